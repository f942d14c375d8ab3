// The controller: the daemon's one loop of timers, datagrams and CTRL connections, with
// the local nodes, the destination lists and the traffic counters it keeps.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "netlib.h"
#include "object.h"

// Counter slots; receiving also counts unknown types.
enum StatSlot {
    STAT_ALL = 0,
    STAT_PING = 1,
    STAT_DS_PING = 2,
    STAT_AUX_PING = 3,
    STAT_SV_PING = 4,
    STAT_VDISK_DEL = 5,
    STAT_HEARTBEAT = 6,
    STAT_UNKNOWN = 7,
};
constexpr int STATS_RX = 8;
constexpr int STATS_TX = 7;

// Set by signal handlers; do_reload and force_pings start set, so that the first turn
// reads both list files and announces at once.
extern volatile sig_atomic_t do_exit;
extern volatile sig_atomic_t do_reload;
extern volatile sig_atomic_t force_pings;
extern int controller_module_initialized;

extern NodeList *local_nodes;
extern HostList *unicast_hosts;
extern HostList *multicast_groups;
extern time_t ping_ts, heartbeat_ts, stats_ts;
extern int64_t stats_rx_long[STATS_RX], stats_rx_short[STATS_RX];
extern int64_t stats_tx_long[STATS_TX], stats_tx_short[STATS_TX];

int controller_module_setup(void);
// Runs until SIGINT or SIGTERM: 0 after an orderly end, -1 when its start fails, -2 when
// the datagram socket fails (the daemon then ends with a failure status).
int controller_thread_loop(void);
void controller_module_teardown(void);

// Sends one datagram to every destination and counts it in slot idx: 0, or -1 when any
// send failed (the other destinations are still served).
int xmit_msg(const unsigned char *buf, size_t msglen, int so, int idx);
void count_rx(int idx);

// The two list files; a file with any fault leaves the list in force as it was.
int load_local_nodes(void);
void dump_local_nodes(void);
int load_unicast_hosts(void);
void dump_unicast_hosts(void);
void stats(void);

// The local node with this identifier, by number or by its decimal text; NULL if none.
Node *local_node_find(uint32_t nodeid);
Node *local_node_find_text(const char *nodeuuid);
// True when addr (network order) is one of the unicast hosts.
bool unicast_host_known(struct in_addr addr);
