// The "nbd" worker process: its context and parameters, start-up (event base, signals,
// control socket, storage), the event loop and the shutdown.
#ifndef KELVOR_NBD_WORKER_H
#define KELVOR_NBD_WORKER_H

#include <glib.h>
#include <event.h>
#include <sys/queue.h>
#include <csignal>
#include <unistd.h>

#include "config.h"
#include "logger.h"

struct nbd_storage;
struct kelvor_nbd_session;
struct kelvor_dns_resolver;

struct kelvor_nbd_ctx {
    guint32 timeout;               // not used
    struct kelvor_dns_resolver *resolver; // NULL without a usable nameserver; nothing queries it
    struct event_base *ev_base;
    struct event control_event;    // accept event of the control socket
    struct event flush_ev;         // periodic bitmap flush; nothing arms it
    guint64 size;
    guint64 blocksize;
    guint64 extentsize;
    guint64 snap_limit;
    gchar *storage_path;
    gchar *index_path;
    gchar *dedup_path;
    gchar *engine;                 // not used
    gboolean is_xfs;
    gchar *control_path;
    gint control_fd;
    gint dev_flags;                // open flags of the data file: O_DIRECT or 0
    gchar *dev_flag_str;
    GList *snap_servers;           // snapshot listeners
    guint16 nbd_port;
    guint32 keepalive_interval;    // milliseconds, as the time handler yields them
    guint32 keepalive_count;
    guint32 keepalive_idle;        // milliseconds
    gboolean tcp_ndelay;
    gint64 memory_limit;           // -1: no limit
    gint64 memory_used;            // request and reply buffers of all sessions
    guint64 read_ops;
    guint64 write_ops;
    // Not parameters: the worker's own bookkeeping.
    gboolean control_event_set;
    struct event sigterm_ev;
    struct event sigint_ev;
    struct event sigusr1_ev;
    struct event sigusr2_ev;
    struct event accept_ev;
    gboolean accept_event_set;
};

TAILQ_HEAD(nbd_session_list, kelvor_nbd_session);

// The worker process's one open storage; NULL until it is open.
extern struct nbd_storage *global_storage;
// Every NBD session of the process, main port and snapshot ports.
extern struct nbd_session_list nsessions;
extern guint nsessions_count;
// Set by the first SIGTERM or SIGINT.
extern gboolean wanna_die;

// Buffers for temporary socket names and the like.
constexpr gsize NBD_TEMP_PATH_SIZE = 256;
// Extra time the old worker keeps serving after SIGUSR2.
constexpr gint NBD_SHUTDOWN_PENDING_SECS = 10;
// A stale path is removed at most this often before the worker gives up.
constexpr gint NBD_UNLINK_ATTEMPTS = 5;
// The O_DIRECT bit as the storage's open flags carry it.
constexpr gint NBD_DEV_FLAG_DIRECT = 0x4000;

GQuark nbd_server_quark(void);

gboolean config_nbd_worker(struct kelvor_nbd_ctx *ctx);
gboolean get_temp_control_path_name(const gchar *control_path, gchar *tmp_control_path,
                                    gsize tsize);
// TRUE when nothing (or nothing any more) is at path. Only a UNIX socket is ever removed:
// anything else at the path is left alone and refused.
gboolean check_unlink_existing_path(const gchar *path, const gchar *pathdesc);
void nbd_printerr_func(const gchar *msg);
void storage_flush_log(gint fd, short what, gpointer arg);

// Parses a dev_flags value into open flags (O_DIRECT or 0).
gint nbd_parse_dev_flags(const gchar *value);

// Stopping on a fault. KILL_ME: the worker ends (exit status 0, not forked again).
// KILLALL: the supervisor is told to stop every worker and end.
#define KILL_ME()                                                  \
    do {                                                           \
        msg_err("KILL_ME called @ line %d", (gint)__LINE__);       \
        kill(getpid(), SIGTERM);                                   \
    } while (0)
#define KILLALL()                                                  \
    do {                                                           \
        msg_err("KILLALL called @ line %d", (gint)__LINE__);       \
        kill(getppid(), SIGTERM);                                  \
    } while (0)

#endif
