// The controller loop: timers, the datagram socket, the CTRL listener and connections,
// the local nodes and unicast hosts files, the traffic counters.
#include "controller.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/select.h>
#include <unistd.h>

#include "announce.h"
#include "config.h"
#include "ctrl.h"
#include "io.h"
#include "records.h"
#include "syslog.h"

// Runs a select loop that sends the local nodes' messages on timers, receives datagrams and serves
// control connections. Signal handlers only raise flags, which the loop tests between waits.
// controller_module_setup allocates the lists and installs the handlers, controller_thread_loop
// opens the sockets and runs until told to exit or until receiving fails, and
// controller_module_teardown frees the lists last. A reload replaces a list only after its whole
// file was read without error. xmit_msg sends a message to each host of the active list and feeds
// the counters that stats reports.
volatile sig_atomic_t do_exit = 0;
// Both this and force_pings start at 1, so the first pass loads the list files and the first pings
// go out without waiting for an interval.
volatile sig_atomic_t do_reload = 1;
volatile sig_atomic_t force_pings = 1;
int controller_module_initialized = 0;

NodeList *local_nodes = nullptr;
HostList *unicast_hosts = nullptr;
HostList *multicast_groups = nullptr;
time_t ping_ts, heartbeat_ts, stats_ts;
int64_t stats_rx_long[STATS_RX], stats_rx_short[STATS_RX];
int64_t stats_tx_long[STATS_TX], stats_tx_short[STATS_TX];

namespace {

constexpr size_t kListLine = 256; // list file lines, newline included, are shorter

void sigint(int)
{
    do_exit = 1;
}

void sighup(int)
{
    do_reload = 1;
}

void sigusr1(int)
{
    force_pings = 1;
}

// Reads a list file line by line: each line that is neither empty nor a comment goes to
// add(text); 0 when the whole file was good, -1 otherwise (logged here or by add).
template <typename Add> int read_list(const char *func, const char *path, Add add)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        vux_log(LOG_ERR, func, "fopen(%s): %s", path, strerror(errno));
        return -1;
    }
    char line[kListLine];
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof(line), f) != nullptr) {
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            vux_log(LOG_ERR, func, "Malformed file %s", path);
            rc = -1;
            break;
        }
        line[len - 1] = '\0';
        if (line[0] == '#' || line[0] == '\0')
            continue;
        rc = add(line);
    }
    if (rc == 0 && ferror(f)) {
        vux_log(LOG_ERR, func, "Error reading %s", path);
        rc = -1;
    }
    fclose(f);
    return rc;
}

// The loop's sockets and connections, released in every way out of the loop.
struct LoopState {
    // The null and -1 values mark what was not opened yet, so loop_start can fail at any step and
    // the destructor releases just what exists.
    unsigned char *buf = nullptr;
    int udp = -1;
    int lso = -1;
    CtrlConnList conns;
    VDiskTree tree;
    fd_set master;
    int nfds = 0;

    // An empty TAILQ head points into itself, so a LoopState must be passed by reference and not
    // copied.
    LoopState() { TAILQ_INIT(&conns); }
    ~LoopState()
    {
        VDiskTreeFlush(&tree);
        CtrlConn *c;
        while ((c = TAILQ_FIRST(&conns)) != nullptr) {
            TAILQ_REMOVE(&conns, c, link);
            CtrlConnFree(c);
        }
        if (lso >= 0)
            fd_close(lso);
        if (udp >= 0)
            fd_close(udp);
        free(buf);
    }

    // Rebuilt from scratch whenever a connection comes or goes. select wants the highest
    // descriptor plus one: with sockets 5 and 6 and a connection on 9, nfds is 10. Both sockets
    // must be open, as FD_SET on -1 is undefined.
    void update_fds()
    {
        FD_ZERO(&master);
        FD_SET(udp, &master);
        FD_SET(lso, &master);
        nfds = (udp > lso ? udp : lso) + 1;
        CtrlConn *c;
        TAILQ_FOREACH(c, &conns, link) {
            // Connections are only accepted below FD_SETSIZE.
            FD_SET(c->so, &master);
            if (c->so >= nfds)
                nfds = c->so + 1;
        }
    }
};

int parse_groups(void)
{
    std::unique_ptr<char, decltype(&free)> copy(strdup(cfg_multicast_address), free);
    if (!copy) {
        log_err("strdup(%s): %s", cfg_multicast_address, strerror(errno));
        return -1;
    }
    char *save = nullptr;
    for (char *g = strtok_r(copy.get(), ", ", &save); g != nullptr;
         g = strtok_r(nullptr, ", ", &save)) {
        Host *h;
        if (HostMake(g, cfg_bind_port, &h) < 0) {
            vux_log(LOG_ERR, "controller_thread_loop", "Malformed multicast address: %s", g);
            return -1;
        }
        vux_log(LOG_DEBUG, "controller_thread_loop", "MULTICAST_GROUP: %s:%u (%s)", h->ipaddr,
                (unsigned)cfg_bind_port, g);
        TAILQ_INSERT_TAIL(multicast_groups, h, link);
    }
    if (TAILQ_EMPTY(multicast_groups)) {
        vux_log(LOG_ERR, "controller_thread_loop", "Multicast groups missing");
        return -1;
    }
    return 0;
}

int loop_start(LoopState &ls)
{
    const char *F = "controller_thread_loop";
    ls.buf = (unsigned char *)malloc(MSG_MAX);
    if (ls.buf == nullptr) {
        vux_log(LOG_ERR, F, "malloc(%zu): %s", MSG_MAX, strerror(errno));
        return -1;
    }
    struct in_addr if_addr;
    if (get_interface_addr(cfg_bind_interface, &if_addr) < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // The interface address goes only to the multicast calls. The socket itself is bound to the
    // wildcard address, because on Linux one bound to the interface's own address would not get
    // datagrams sent to a group.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons((uint16_t)cfg_bind_port);
    ls.udp = open_socket(&sa);
    if (ls.udp < 0)
        return -1;
    ls.lso = tcp_listen(cfg_ctrl_address, cfg_ctrl_port, 0);
    if (ls.lso < 0 || fd_blocking(ls.lso, 0) < 0)
        return -1;
    if (ls.udp >= FD_SETSIZE || ls.lso >= FD_SETSIZE) {
        vux_log(LOG_ERR, F, "Descriptors %d and %d beyond the select limit %d", ls.udp, ls.lso,
                FD_SETSIZE);
        return -1;
    }
    if (cfg_unicast_mode == 0) {
        HostListFlush(multicast_groups);
        if (parse_groups() < 0 || set_mcast_socket(ls.udp, &if_addr) < 0)
            return -1;
        Host *h;
        TAILQ_FOREACH(h, multicast_groups, link)
            if (add_mcast_membership(ls.udp, h->ipaddr, &if_addr) < 0)
                return -1;
    }
    ls.update_fds();
    return 0;
}

void read_ctrl_conns(LoopState &ls, fd_set *ready)
{
    bool changed = false;
    CtrlConn *c = TAILQ_FIRST(&ls.conns);
    while (c != nullptr) {
        CtrlConn *next = TAILQ_NEXT(c, link);
        if (FD_ISSET(c->so, ready) && ctrl_read(c, ls.udp, ls.buf) < 0) {
            TAILQ_REMOVE(&ls.conns, c, link);
            CtrlConnFree(c);
            changed = true;
        }
        c = next;
    }
    // A closed descriptor left in master would make the next select fail with EBADF.
    if (changed)
        ls.update_fds();
}

} // namespace

// The negative results tell which list could not be allocated; those allocated before it are freed
// again, so a failed setup leaves nothing to tear down.
int controller_module_setup(void)
{
    assert(!controller_module_initialized);
    if (NodeListAlloc(&local_nodes) < 0)
        return -1;
    if (HostListAlloc(&unicast_hosts) < 0) {
        NodeListFree(local_nodes);
        local_nodes = nullptr;
        return -2;
    }
    if (HostListAlloc(&multicast_groups) < 0) {
        HostListFree(unicast_hosts);
        NodeListFree(local_nodes);
        unicast_hosts = nullptr;
        local_nodes = nullptr;
        return -3;
    }
    // Empty masks and no SA_RESTART: a signal interrupts the select and is acted on at once.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    [[maybe_unused]] int rc = sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = sigint;
    rc |= sigaction(SIGINT, &sa, nullptr);
    rc |= sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = sighup;
    rc |= sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = sigusr1;
    rc |= sigaction(SIGUSR1, &sa, nullptr);
    assert(rc == 0);
    memset(stats_rx_long, 0, sizeof(stats_rx_long));
    memset(stats_rx_short, 0, sizeof(stats_rx_short));
    memset(stats_tx_long, 0, sizeof(stats_tx_long));
    memset(stats_tx_short, 0, sizeof(stats_tx_short));
    time_t now = time(nullptr);
    // The offsets keep the timers apart. With the default intervals of 30 and 60 seconds the first
    // heartbeat is due 33 seconds after setup and the first report after 67.
    ping_ts = now;
    heartbeat_ts = now + 3;
    stats_ts = now + 7;
    controller_module_initialized = 1;
    return 0;
}

// Returns 0 after an exit signal, -1 when the start fails and -2 when receiving a datagram fails;
// in each case the LoopState destructor closes the sockets and connections.
int controller_thread_loop(void)
{
    LoopState ls;
    if (loop_start(ls) < 0)
        return -1;
    for (;;) {
        if (do_exit) {
            log_notice("Exit...");
            return 0;
        }
        if (do_reload) {
            load_local_nodes();
            dump_local_nodes();
            load_unicast_hosts();
            dump_unicast_hosts();
            do_reload = 0;
        }
        // select overwrites the set, and on Linux the timeout too, so both are made anew each
        // pass. The one second limit keeps the timers running on an idle network and bounds the
        // wait for a flag raised just before the call.
        fd_set ready = ls.master;
        struct timeval tv = {1, 0};
        int n = select(ls.nfds, &ready, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno != EINTR)
                log_err("select(): %s", strerror(errno));
            continue;
        }
        time_t now = time(nullptr);
        if (now >= stats_ts + cfg_stats_interval) {
            stats();
            stats_ts = now;
        }
        // A forced ping also restarts the interval. The sends come before the reads because both
        // use buf, and no received datagram is waiting in it at this point.
        if (force_pings || now >= ping_ts + cfg_ping_interval) {
            send_pings(ls.udp, ls.buf);
            force_pings = 0;
            ping_ts = now;
        }
        if (now >= heartbeat_ts + cfg_heartbeat_interval) {
            send_heartbeats(ls.udp, ls.buf);
            heartbeat_ts = now;
        }
        if (n == 0) {
            log_debug("Waiting...");
            continue;
        }
        if (FD_ISSET(ls.udp, &ready) && receive_datagram(ls.udp, ls.buf, &ls.tree) < 0)
            return -2;
        // Existing connections are read before new ones are accepted: accept may reuse a
        // descriptor number closed here, whose bit in ready would still be set from the old
        // connection.
        read_ctrl_conns(ls, &ready);
        if (FD_ISSET(ls.lso, &ready) && ctrl_accept(ls.lso, &ls.conns) == 0)
            ls.update_fds();
    }
}

void controller_module_teardown(void)
{
    assert(controller_module_initialized);
    log_notice("Starting shutdown sequence...");
    NodeListFree(local_nodes);
    HostListFree(unicast_hosts);
    HostListFree(multicast_groups);
    local_nodes = nullptr;
    unicast_hosts = nullptr;
    multicast_groups = nullptr;
    log_notice("Shutdown sequence finished!");
    controller_module_initialized = 0;
}

// One failing host does not stop the rest; -1 then tells that at least one send failed, and an
// empty list gives 0. Counting is per host: a message with idx 2 sent to three hosts adds 3 to
// slot 2 and 3 to the total. An idx outside 1 to STATS_TX - 1 counts in the total alone.
int xmit_msg(const unsigned char *buf, size_t msglen, int so, int idx)
{
    HostList *dst = cfg_unicast_mode != 0 ? unicast_hosts : multicast_groups;
    int rc = 0;
    Host *h;
    TAILQ_FOREACH(h, dst, link) {
        unsigned port = ntohs(h->sa.sin_port);
        ssize_t n;
        do
            n = sendto(so, buf, msglen, 0, (const struct sockaddr *)&h->sa, sizeof(h->sa));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            log_err("sendto(%s:%u, %zu): %s", h->ipaddr, port, msglen, strerror(errno));
            rc = -1;
        } else if ((size_t)n != msglen) {
            log_err("sendto(%s:%u, %zu): %zd", h->ipaddr, port, msglen, n);
            rc = -1;
        } else {
            log_debug("sendto(%s:%u, %zu): %zd", h->ipaddr, port, msglen, n);
            stats_tx_long[STAT_ALL]++;
            stats_tx_short[STAT_ALL]++;
            if (idx >= 1 && idx < STATS_TX) {
                stats_tx_long[idx]++;
                stats_tx_short[idx]++;
            }
        }
    }
    return rc;
}

// Raises the one slot and not the total, which needs a call of its own. idx is not checked and
// must lie from 0 to STATS_RX - 1.
void count_rx(int idx)
{
    stats_rx_long[idx]++;
    stats_rx_short[idx]++;
}

int load_local_nodes(void)
{
    log_notice("Loading %s", cfg_local_nodes);
    NodeList *fresh;
    if (NodeListAlloc(&fresh) < 0)
        return -1;
    const char *path = cfg_local_nodes;
    int rc = read_list(__func__, path, [&](const char *line) {
        char *end;
        // strtoul sets errno on overflow but does not clear it on success. Where long has 32 bits,
        // errno is all that tells 4294967296 from the valid 4294967295.
        errno = 0;
        unsigned long id = strtoul(line, &end, 10);
        if (end == line || id == 0 || id > UINT32_MAX || errno != 0) {
            vux_log(LOG_ERR, "load_local_nodes", "Malformed file %s", path);
            return -1;
        }
        Node *np;
        if (NodeAlloc(&np) < 0)
            return -1;
        np->nodeid = (uint32_t)id;
        // The text comes from the number and not from the line: "007" is stored as "7", which is
        // the form local_node_find_text compares with.
        snprintf(np->nodeuuid, sizeof(np->nodeuuid), "%u", np->nodeid);
        TAILQ_INSERT_TAIL(fresh, np, link);
        vux_log(LOG_DEBUG, "load_local_nodes", "LOCAL_NODE: %u (%s)", np->nodeid, line);
        return 0;
    });
    if (rc < 0) {
        NodeListFree(fresh);
        return -1;
    }
    NodeListFree(local_nodes);
    local_nodes = fresh;
    return 0;
}

void dump_local_nodes(void)
{
    int count = 0, i = 0;
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link)
        count++;
    TAILQ_FOREACH(np, local_nodes, link)
        log_notice("[%d/%d] %u", ++i, count, np->nodeid);
}

int load_unicast_hosts(void)
{
    log_notice("Loading %s", cfg_unicast_hosts);
    HostList *fresh;
    if (HostListAlloc(&fresh) < 0)
        return -1;
    int rc = read_list(__func__, cfg_unicast_hosts, [&](const char *line) {
        Host *h;
        // Each host gets the port this process binds itself, so all hosts have to listen on the
        // same one. One malformed line rejects the whole file and keeps the previous hosts.
        if (HostMake(line, cfg_bind_port, &h) < 0) {
            vux_log(LOG_ERR, "load_unicast_hosts", "Malformed unicast address: %s", line);
            return -1;
        }
        TAILQ_INSERT_TAIL(fresh, h, link);
        vux_log(LOG_DEBUG, "load_unicast_hosts", "UNICAST_HOST: %s:%u (%s)", h->ipaddr,
                (unsigned)cfg_bind_port, line);
        return 0;
    });
    if (rc < 0) {
        HostListFree(fresh);
        return -1;
    }
    HostListFree(unicast_hosts);
    unicast_hosts = fresh;
    return 0;
}

void dump_unicast_hosts(void)
{
    int count = 0, i = 0;
    Host *h;
    TAILQ_FOREACH(h, unicast_hosts, link)
        count++;
    TAILQ_FOREACH(h, unicast_hosts, link)
        log_notice("[%d/%d] %s", ++i, count, h->ipaddr);
}

// Each pair is the count since the last report, then the count since setup; only the first is
// cleared. The casts are there because int64_t is not long long on every platform, while %lld
// demands it.
void stats(void)
{
    const int64_t *rs = stats_rx_short, *rl = stats_rx_long;
    log_notice("RX: ALL=%lld/%lld PING=%lld/%lld DS_PING=%lld/%lld AUX_PING=%lld/%lld "
               "SV_PING=%lld/%lld VDISK_DEL=%lld/%lld HEARTBEAT=%lld/%lld UNKNOWN=%lld/%lld",
               (long long)rs[0], (long long)rl[0], (long long)rs[1], (long long)rl[1],
               (long long)rs[2], (long long)rl[2], (long long)rs[3], (long long)rl[3],
               (long long)rs[4], (long long)rl[4], (long long)rs[5], (long long)rl[5],
               (long long)rs[6], (long long)rl[6], (long long)rs[7], (long long)rl[7]);
    memset(stats_rx_short, 0, sizeof(stats_rx_short));
    const int64_t *ts = stats_tx_short, *tl = stats_tx_long;
    log_notice("TX: ALL=%lld/%lld PING=%lld/%lld DS_PING=%lld/%lld AUX_PING=%lld/%lld "
               "SV_PING=%lld/%lld VDISK_DEL=%lld/%lld HEARTBEAT=%lld/%lld",
               (long long)ts[0], (long long)tl[0], (long long)ts[1], (long long)tl[1],
               (long long)ts[2], (long long)tl[2], (long long)ts[3], (long long)tl[3],
               (long long)ts[4], (long long)tl[4], (long long)ts[5], (long long)tl[5],
               (long long)ts[6], (long long)tl[6]);
    memset(stats_tx_short, 0, sizeof(stats_tx_short));
}

// A number listed twice gives two nodes, of which the first is found. The next successful reload
// frees the node, so the pointer must not be kept beyond it.
Node *local_node_find(uint32_t nodeid)
{
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link)
        if (np->nodeid == nodeid)
            return np;
    return nullptr;
}

Node *local_node_find_text(const char *nodeuuid)
{
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link)
        if (strcmp(np->nodeuuid, nodeuuid) == 0)
            return np;
    return nullptr;
}

// Compares the addresses in network byte order and ignores the port. The list is loaded in
// multicast mode as well, so the answer does not depend on cfg_unicast_mode.
bool unicast_host_known(struct in_addr addr)
{
    Host *h;
    TAILQ_FOREACH(h, unicast_hosts, link)
        if (h->sa.sin_addr.s_addr == addr.s_addr)
            return true;
    return false;
}
