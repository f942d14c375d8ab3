// The "nbd" worker process: its context and the entry points the supervisor calls.
#ifndef KELVOR_NBD_WORKER_H
#define KELVOR_NBD_WORKER_H

#include <glib.h>
#include <event.h>
#include <sys/queue.h>
#include <sys/types.h>
#include <csignal>
#include <unistd.h>

#include <array>

#include "config.h"
#include "logger.h"
#include "nbd_proto.h"
#include "nbd_snapserver.h"
#include "nbd_storage.h"
#include "util_net.h"

struct nbd_storage;
struct kelvor_nbd_session;
struct kelvor_dns_resolver;
struct nbd_reply_queue;
struct nbd_flusher;
struct nbd_buf_maker;
struct nbd_owner;

TAILQ_HEAD(nbd_session_list, kelvor_nbd_session);
TAILQ_HEAD(nbd_throttled_list, kelvor_nbd_session);

enum nbd_control_place { NBD_CONTROL_NONE = 0, NBD_CONTROL_AT_TEMP, NBD_CONTROL_AT_FINAL };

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
    struct nbd_snap_server_list snap_servers;  // snapshot listeners, newest first
    guint16 nbd_port;
    guint32 keepalive_interval;    // milliseconds, as the time handler yields them
    guint32 keepalive_count;
    guint32 keepalive_idle;        // milliseconds
    gboolean tcp_ndelay;
    gint64 memory_limit;           // -1: no limit
    // Request and reply buffers of all sessions, and the storage engine's copy-on-write
    // buffers of their writes.
    struct nbd_memory_account memory_used;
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
    struct kelvor_accept_pause accept_pause;   // main port, out of descriptors
    struct kelvor_accept_pause control_pause;  // control socket, out of descriptors
    // The control socket's file as this worker made it, and where it is: the worker removes
    // a path only while it still is that file.
    nbd_control_place control_place;
    dev_t control_dev;
    ino_t control_ino;
    // The lock that makes this worker the one that changes the control socket's paths
    // (nbd_control_path.cc): its descriptor while held (> 0, as control_fd) and the file it
    // locks.
    gint control_lock_fd;
    dev_t control_lock_dev;
    ino_t control_lock_ino;
    // The supervisor that forked this worker, as it was recorded before the fork.
    pid_t supervisor_pid;
    // What this worker will own and how it gets it from the worker before it (nbd_owner.cc);
    // NULL for a worker on its own.
    struct nbd_owner *owner;

    // The worker's state: every session and storage of the worker hangs off its context, so
    // further ports (snapshots) and threads (resync) find theirs without process globals.
    struct nbd_storage *global_storage;  // the open storage; NULL until it is open
    struct nbd_session_list nsessions;   // every NBD session, main port and snapshot ports
    guint nsessions_count;
    struct nbd_throttled_list throttled; // sessions whose reading is suspended (AIO, mirrors,
                                         // their own memory)
    // Admission of request memory: the sessions whose request waits, in arrival order, and
    // those of them well under their share, in their own order; what the reserve of such
    // sessions holds; the sessions that hold memory; how often requests went past the first
    // waiting one; one timer of the worker, armed while requests wait, and when the wait
    // began.
    struct nbd_throttled_list mem_waiters;
    guint mem_waiters_count;
    struct nbd_throttled_list well_under_waiters;
    gint64 reserve_used;
    struct nbd_throttled_list holders;
    guint holders_count;
    guint head_passes;
    gboolean admitting;                  // the waiting requests are being admitted
    struct event admit_timer;
    gboolean admit_timer_set;            // admit_timer is set up on ev_base
    gint64 waiting_since_us;
    gboolean wanna_die;                  // set by the first SIGTERM or SIGINT
    // Set by SIGUSR2 (a reload): this worker only finishes its sessions, its control
    // connections change nothing of the storage any more, and a new worker takes the store
    // over once this one has closed it.
    gboolean draining;
    struct nbd_flusher *flusher;         // the flush thread, started by the first flush
    struct nbd_buf_maker *buf_maker;     // the buffer thread, started by the first large buffer
    guint64 activity;                    // counts the events of sessions, to tell a busy loop
    // The greeting is built here for each send: a partial send resumes over the same bytes.
    std::array<guint8, NBD_GREETING_SIZE> greeting;
};

// A context with no storage, no sessions and the defaults of the parameters (for a worker
// process, init_nbd_worker; tests use it on contexts of their own).
void nbd_ctx_init(struct kelvor_nbd_ctx *ctx);

// The worker type's entry points (its descriptor is in the supervisor's table).
gpointer init_nbd_worker(void);
void start_nbd_worker(kelvor_worker *worker);
// What a worker of the section ctx will own: the control socket's paths and the store's.
void nbd_worker_claims(gpointer ctx, struct kelvor_claims *claims);

// The GLib error domain of the worker's GError values.
GQuark nbd_server_quark(void);

#endif
