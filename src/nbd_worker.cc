// The "nbd" worker: parameters and their checks, start-up, signals, the control socket's
// life (temporary name, rename, removal) and the shutdown.
#include "nbd_worker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "cfg_file.h"
#include "cfg_xml.h"
#include "dns.h"
#include "events.h"
#include "nbd_control.h"
#include "nbd_internal.h"
#include "nbd_storage.h"
#include "printf.h"
#include "util.h"
#include "util_net.h"
#include "util_proc.h"

namespace {

constexpr guint64 NBD_DEFAULT_BLOCKSIZE = 4096;
// XFS_IOC_FSGEOMETRY_V1: the file system's geometry, its block size first.
constexpr gulong XFS_IOC_FSGEOMETRY_V1_CMD = 0x80705864;
constexpr gsize NBD_DEV_FLAGS_MAXLEN = 11;
// While another process holds the store, its lock is tried this often, and a line says so
// this often.
constexpr glong NBD_STORE_WAIT_RETRY_MS = 10;
constexpr gint64 NBD_STORE_WAIT_NOTE_SECS = 30;
// While it waits, the control socket's paths are looked at every this many tries.
constexpr guint NBD_STORE_WAIT_CONTROL_TICKS = 25;

struct xfs_fsop_geom_v1 {
    guint32 blocksize;
    guint8 rest[108];
};
static_assert(sizeof(xfs_fsop_geom_v1) == 112);

#define CTX_FIELD(f) static_cast<gint>(offsetof(struct kelvor_nbd_ctx, f))

// The XFS block size of the storage path, 0 when unknown; clears is_xfs off XFS.
guint64 probe_xfs_block_size(struct kelvor_nbd_ctx *ctx)
{
    gint fd = open(ctx->storage_path, O_RDONLY);
    if (fd == -1) {
        msg_err("cannot probe block size error: %s", strerror(errno));
        return 0;
    }
    guint64 bs = 0;
    if (!platform_test_xfs_fd(fd)) {
        msg_info("%s in not an xfs mount point, turned option off", ctx->storage_path);
        ctx->is_xfs = FALSE;
    }
    else {
        xfs_fsop_geom_v1 geo;
        memset(&geo, 0, sizeof(geo));
        if (xfsctl(ctx->storage_path, fd, XFS_IOC_FSGEOMETRY_V1_CMD, &geo) == -1) {
            msg_err("cannot probe block size error: %s", strerror(errno));
        }
        else {
            bs = geo.blocksize;
        }
    }
    close(fd);
    return bs;
}

// Whether path is the socket file this worker made. Asked while the worker's listening
// descriptor is open: that keeps the file's inode from being reused by another socket.
gboolean control_socket_is_ours(const struct kelvor_nbd_ctx *ctx, const gchar *path)
{
    struct stat st;
    return ctx->control_place != NBD_CONTROL_NONE && lstat(path, &st) == 0 &&
           S_ISSOCK(st.st_mode) && st.st_dev == ctx->control_dev &&
           st.st_ino == ctx->control_ino;
}

// What stands at one of the control socket's paths: nothing (a stale socket is removed), a
// live socket of another worker of this supervisor, or anything else, which this worker
// never removes (logged).
enum class control_path_state { free, sibling, refused };

control_path_state look_at_control_path(const gchar *path, const gchar *desc, pid_t *listener)
{
    *listener = 0;
    if (check_unlink_existing_path(path, desc, listener)) {
        return control_path_state::free;
    }
    if (errno != EADDRINUSE) {
        return control_path_state::refused;
    }
    // A worker forked by the same supervisor: one being replaced, or one still starting.
    if (*listener > 0 && *listener != getpid() && kelvor_parent_pid(*listener) == getppid()) {
        return control_path_state::sibling;
    }
    if (*listener > 0) {
        msg_err("%s %s is in use by process %P, which is not a worker of this daemon: this "
                "worker does not start while that process listens there", desc, path,
                *listener);
    }
    else {
        msg_err("%s %s is in use by a process this worker cannot name, not a worker of this "
                "daemon: this worker does not start while it listens there", desc, path);
    }
    return control_path_state::refused;
}

// The listening descriptor is closed and the path left alone: it is not this worker's file
// any more.
void forget_control_socket(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->control_fd > 0) {
        close(ctx->control_fd);
    }
    ctx->control_fd = -1;
    ctx->control_place = NBD_CONTROL_NONE;
}

enum class control_step { done, later, failed };

// This worker's socket at the temporary path. Where another worker of this supervisor listens
// there, it is left to it (later) until this worker holds the store (holder): that one's
// start is over then (it waits for the store, or stands down), and its socket is replaced.
control_step open_temp_socket(struct kelvor_nbd_ctx *ctx, const gchar *tmp, gboolean holder)
{
    if (ctx->control_place == NBD_CONTROL_AT_TEMP) {
        if (control_socket_is_ours(ctx, tmp)) {
            return control_step::done;
        }
        msg_info("temp control socket %s is not this worker's any more: it makes a new one",
                 tmp);
        forget_control_socket(ctx);
    }
    pid_t listener = 0;
    switch (look_at_control_path(tmp, "temp control socket", &listener)) {
    case control_path_state::refused:
        return control_step::failed;
    case control_path_state::sibling:
        if (!holder) {
            return control_step::later;
        }
        msg_info("temp control socket %s of worker %P is replaced", tmp, listener);
        if (unlink(tmp) == -1 && errno != ENOENT) {
            msg_err("cannot unlink temp control socket path %s: %s", tmp, strerror(errno));
            return control_step::failed;
        }
        break;
    case control_path_state::free:
        break;
    }
    debug_print("IN config_nbd_worker-> temp control path: %s", tmp);
    // Only the worker's own user may drive it.
    gint fd = nbd_listen_owner_only(tmp, "temp control socket", "control socket");
    if (fd == -1) {
        // Another worker's socket came first: looked at again.
        return errno == EADDRINUSE ? control_step::later : control_step::failed;
    }
    struct stat st;
    if (lstat(tmp, &st) == -1) {
        msg_err("cannot open temp control socket %s: %s", tmp, strerror(errno));
        close(fd);
        return control_step::failed;
    }
    ctx->control_fd = fd;
    ctx->control_place = NBD_CONTROL_AT_TEMP;
    ctx->control_dev = st.st_dev;
    ctx->control_ino = st.st_ino;
    return control_step::done;
}

// The final path holds nothing, or the socket of another worker of this supervisor, which the
// rename replaces once this worker holds the store.
gboolean final_path_usable(const struct kelvor_nbd_ctx *ctx, pid_t *listener)
{
    return look_at_control_path(ctx->control_path, "control socket", listener) !=
           control_path_state::refused;
}

gboolean open_control_socket(struct kelvor_nbd_ctx *ctx)
{
    gchar tmp[NBD_TEMP_PATH_SIZE];

    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
        msg_err("failed to create temp name for control socket %s", ctx->control_path);
        return FALSE;
    }
    pid_t listener = 0;
    if (!final_path_usable(ctx, &listener)) {
        return FALSE;
    }
    switch (open_temp_socket(ctx, tmp, FALSE)) {
    case control_step::done:
        return TRUE;
    case control_step::later:
        msg_info("temp control socket %s is another worker's of this daemon: this worker makes "
                 "its own once that one is gone, or once it holds the store", tmp);
        return TRUE;
    case control_step::failed:
        break;
    }
    ctx->control_path = nullptr;
    return FALSE;
}

// How long a worker whose temporary control socket vanished watches for a newer worker's
// socket: the newer one removes this one's as stale, then at once makes its own there.
constexpr gint64 CONTROL_TAKEN_WAIT_US = 2 * G_USEC_PER_SEC;

// Whether a worker started after this one took the control socket's place (this worker's
// temporary socket is not its own any more): another socket stands at the temporary or the
// final path, or appears there within CONTROL_TAKEN_WAIT_US while neither path holds
// anything.
gboolean newer_worker_took_control(const struct kelvor_nbd_ctx *ctx, const gchar *tmp)
{
    const gint64 until = g_get_monotonic_time() + CONTROL_TAKEN_WAIT_US;
    for (;;) {
        struct stat st_tmp, st;
        const gboolean tmp_exists = lstat(tmp, &st_tmp) == 0;
        const gboolean final_exists = lstat(ctx->control_path, &st) == 0;
        if ((tmp_exists && S_ISSOCK(st_tmp.st_mode) && !control_socket_is_ours(ctx, tmp)) ||
            (final_exists && S_ISSOCK(st.st_mode))) {
            return TRUE;
        }
        if (tmp_exists || final_exists || g_get_monotonic_time() >= until) {
            return FALSE;
        }
        g_usleep(10 * 1000);
    }
}

G_GNUC_NORETURN void worker_shutdown(struct kelvor_nbd_ctx *ctx);
G_GNUC_NORETURN void worker_exit(gint status);

// The newer worker serves the storage: this one ends in order and with status 0, so that it
// is not forked again.
G_GNUC_NORETURN void stand_down_for_newer_worker(struct kelvor_nbd_ctx *ctx, const gchar *tmp)
{
    msg_warn("temp control socket %s was taken by a worker started after this one, which "
             "serves the storage: this worker stands down", tmp);
    worker_shutdown(ctx);
}

void remove_control_socket(struct kelvor_nbd_ctx *ctx, gint which);

// Something else's socket at a control path (logged where it was found): this worker does
// not start, and the supervisor forks it again after its delay. The store, when open, is
// closed; its lock (lock_fd, -1 for none or when the storage owns it) is given back.
G_GNUC_NORETURN void control_refused_exit(struct kelvor_nbd_ctx *ctx, gint lock_fd)
{
    if (ctx->global_storage != nullptr) {
        nbd_destroy_snapshot_listeners(ctx);
        nbd_close_storage(ctx->global_storage, "the worker does not start");
        ctx->global_storage = nullptr;
    }
    if (lock_fd != -1) {
        close(lock_fd);
    }
    remove_control_socket(ctx, 1);
    if (kelvor_get_logger() != nullptr) {
        close_log(kelvor_get_logger());
    }
    worker_exit(1);
}

// The temporary socket of the worker that holds the store: a socket another worker of this
// supervisor made there meanwhile is replaced. FALSE when something else is there (logged).
gboolean temp_socket_as_holder(struct kelvor_nbd_ctx *ctx, const gchar *tmp)
{
    for (gint attempt = 0; attempt < NBD_UNLINK_ATTEMPTS; attempt++) {
        switch (open_temp_socket(ctx, tmp, TRUE)) {
        case control_step::done:
            return TRUE;
        case control_step::failed:
            return FALSE;
        case control_step::later:
            break;
        }
    }
    msg_err("cannot make temp control socket %s: other sockets keep coming there", tmp);
    return FALSE;
}

// Stops accepting on the control socket and removes its path, but only while the path still
// is the socket this worker made: at a reload the new worker removes the old socket as stale
// or replaces it, and its own socket must stay.
void remove_control_socket(struct kelvor_nbd_ctx *ctx, gint which)
{
    kelvor_accept_pause_cancel(&ctx->control_pause);
    if (ctx->control_event_set) {
        event_del(&ctx->control_event);
        ctx->control_event_set = FALSE;
    }
    if (ctx->control_place != NBD_CONTROL_NONE) {
        gchar tmp[NBD_TEMP_PATH_SIZE];
        const gchar *path = ctx->control_path;
        if (ctx->control_place == NBD_CONTROL_AT_TEMP &&
            get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
            path = tmp;
        }
        if (!control_socket_is_ours(ctx, path)) {
            msg_info("control socket %s is not this worker's socket any more, left in place",
                     path);
        }
        else if (unlink(path) == -1) {
            msg_err("failed (%d) to unlink control socket %s : %s", which, path,
                    strerror(errno));
        }
        ctx->control_place = NBD_CONTROL_NONE;
    }
    if (ctx->control_fd > 0) {
        close(ctx->control_fd);
        ctx->control_fd = -1;
    }
}

void on_term_signal(gint sig, short what, gpointer arg)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(arg);
    if (ctx->wanna_die) {
        return;
    }
    ctx->wanna_die = TRUE;
    struct timeval now = {0, 0};
    event_base_loopexit(ctx->ev_base, &now);
}

void sigusr1_handler(gint sig, short what, gpointer arg)
{
    if (kelvor_get_logger() != nullptr) {
        reopen_log(kelvor_get_logger());
    }
}

// A reload: a new worker serves the store once this one has closed it. This worker takes no
// more connections and changes nothing on its control connections; it serves its sessions
// for the grace, or until none is left, and then closes the store.
void start_draining(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->wanna_die || ctx->draining) {
        return;
    }
    ctx->draining = TRUE;
    event_del(&ctx->sigusr1_ev);
    event_del(&ctx->sigusr2_ev);
    kelvor_accept_pause_cancel(&ctx->accept_pause);
    if (ctx->accept_event_set) {
        event_del(&ctx->accept_ev);
        ctx->accept_event_set = FALSE;
    }
    // The new worker listens on the same snapshot ports: they are freed now, while the
    // sessions on them go on until this worker ends.
    nbd_close_snapshot_ports(ctx);
    if (ctx->control_path != nullptr) {
        remove_control_socket(ctx, 2);
    }
    msg_info("worker's shutdown is pending in %d sec", NBD_SHUTDOWN_PENDING_SECS);
    struct timeval tv = {NBD_SHUTDOWN_PENDING_SECS, 0};
    event_base_loopexit(ctx->ev_base, &tv);
}

void sigusr2_handler(gint sig, short what, gpointer arg)
{
    start_draining(static_cast<struct kelvor_nbd_ctx *>(arg));
}

// The store lock tried again on a timer of the loop, while another process holds it; the
// control socket's paths are looked at every NBD_STORE_WAIT_CONTROL_TICKS tries.
struct store_wait {
    struct kelvor_nbd_ctx *ctx;
    struct event retry;
    enum nbd_store_lock_state state;
    gint fd;
    GError *err;
    gint64 since;
    gint64 note_at;
    guint ticks;
    gboolean control_refused;
};

// While the worker waits for the store: its temporary socket is made once the path is free
// (another worker of this supervisor may hold it), and a socket of anything else at either
// path ends the wait: this worker does not start then.
gboolean control_paths_while_waiting(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->control_path == nullptr) {
        return TRUE;
    }
    gchar tmp[NBD_TEMP_PATH_SIZE];
    pid_t listener = 0;
    return get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp)) &&
           final_path_usable(ctx, &listener) &&
           open_temp_socket(ctx, tmp, FALSE) != control_step::failed;
}

void store_wait_retry(gint fd, short what, gpointer arg)
{
    auto *w = static_cast<store_wait *>(arg);
    if (++w->ticks % NBD_STORE_WAIT_CONTROL_TICKS == 0 &&
        !control_paths_while_waiting(w->ctx)) {
        w->control_refused = TRUE;
        return;
    }
    w->state = nbd_store_lock_try(w->ctx->index_path, &w->fd, &w->err);
    if (w->state != NBD_STORE_LOCK_BUSY) {
        return;
    }
    const gint64 now = g_get_monotonic_time();
    if (now >= w->note_at) {
        msg_info("still waiting for the store %s after %L s", w->ctx->index_path,
                 (now - w->since) / G_USEC_PER_SEC);
        w->note_at = now + NBD_STORE_WAIT_NOTE_SECS * G_USEC_PER_SEC;
    }
    struct timeval tv = {0, NBD_STORE_WAIT_RETRY_MS * 1000};
    evtimer_add(&w->retry, &tv);
}

enum class store_wait_end { held, stand_down, failed, control_refused };

// The store is one process's at a time: at a reload the worker being replaced holds it until
// it has closed it, and this worker waits for it on its loop, so that its signals are
// answered meanwhile: SIGTERM or SIGINT end it, and a reload that comes first makes it stand
// down. Signals that came before the wait began are taken first, so that a worker a reload
// has replaced already never takes the store. New connections wait in the listening socket's
// queue (their handshake is done, none is refused) until a worker that holds the store
// accepts them: one that stands down leaves them to the next. held: the store may be opened,
// with *lock_fd (-1 where the file system has no locks); failed: *err says why the index
// directory or its lock is unusable; stand_down: the worker is to end (a reload or a stop);
// control_refused: something else's socket stands at the control path (logged).
store_wait_end wait_for_store(struct kelvor_nbd_ctx *ctx, gint *lock_fd, GError **err)
{
    store_wait w{};
    w.ctx = ctx;
    w.fd = -1;
    w.state = NBD_STORE_LOCK_BUSY;
    event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
    if (!ctx->wanna_die && !ctx->draining) {
        w.state = nbd_store_lock_try(ctx->index_path, &w.fd, &w.err);
    }
    if (w.state == NBD_STORE_LOCK_BUSY && !ctx->wanna_die && !ctx->draining) {
        msg_info("the store %s is held by another process (at a reload the worker being "
                 "replaced, until it has closed it): waiting for it; new connections are "
                 "served once this worker holds it", ctx->index_path);
        w.since = g_get_monotonic_time();
        w.note_at = w.since + NBD_STORE_WAIT_NOTE_SECS * G_USEC_PER_SEC;
        evtimer_set(&w.retry, store_wait_retry, &w);
        event_base_set(ctx->ev_base, &w.retry);
        struct timeval tv = {0, NBD_STORE_WAIT_RETRY_MS * 1000};
        evtimer_add(&w.retry, &tv);
        while (w.state == NBD_STORE_LOCK_BUSY && !w.control_refused && !ctx->wanna_die &&
               !ctx->draining) {
            event_base_loop(ctx->ev_base, EVLOOP_ONCE);
        }
        evtimer_del(&w.retry);
        if (w.state == NBD_STORE_LOCK_TAKEN || w.state == NBD_STORE_LOCK_NONE) {
            msg_info("the store %s is this worker's after %L ms of waiting", ctx->index_path,
                     (g_get_monotonic_time() - w.since) / 1000);
        }
    }
    // A reload's SIGUSR2 that came while the lock was taken: the newer worker is to have it.
    if (w.state == NBD_STORE_LOCK_TAKEN || w.state == NBD_STORE_LOCK_NONE) {
        event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
    }
    store_wait_end end = store_wait_end::held;
    if (ctx->wanna_die || ctx->draining) {
        if (ctx->draining && !ctx->wanna_die) {
            msg_warn("a reload came while this worker was starting, before it served the store "
                     "%s: this worker stands down", ctx->index_path);
        }
        end = store_wait_end::stand_down;
    }
    else if (w.control_refused) {
        end = store_wait_end::control_refused;
    }
    else if (w.state == NBD_STORE_LOCK_FAILED) {
        g_propagate_error(err, w.err);
        w.err = nullptr;
        return store_wait_end::failed;
    }
    if (end != store_wait_end::held) {
        if (w.fd != -1) {
            close(w.fd);
        }
        g_clear_error(&w.err);
        return end;
    }
    *lock_fd = w.fd;
    return end;
}

// Signal-context handler of the seven signals; SIGTERM and SIGINT are taken over by loop
// signal events before the loop runs, so nothing here touches the loop.
void sig_handler(gint signo, siginfo_t *info, void *unused)
{
}

void unblock_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    for (gint s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&set, s);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void add_signal_event(struct kelvor_nbd_ctx *ctx, struct event *ev, gint sig,
                      void (*cb)(gint, short, gpointer))
{
    signal_set(ev, sig, cb, ctx);
    event_base_set(ctx->ev_base, ev);
    signal_add(ev, nullptr);
}

// Sessions still waiting for storage requests are ended once these completed: their
// buffers are the kernel's until then. Bounded, so a stuck device cannot hold the exit.
void drain_sessions(struct kelvor_nbd_ctx *ctx)
{
    struct kelvor_nbd_session *s;
    TAILQ_FOREACH(s, &ctx->nsessions, next) {
        s->wanna_die = TRUE;
        s->throttling = FALSE;
        nbd_session_update_events(s);
    }
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (ctx->global_storage != nullptr &&
           (ctx->global_storage->req_inflight > 0 || nbd_flush_busy(ctx)) &&
           g_get_monotonic_time() < deadline) {
        event_base_loop(ctx->ev_base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        g_usleep(1000);
    }
    // The store is closed next: no flush may still run on it.
    nbd_flush_stop(ctx);
    while (!TAILQ_EMPTY(&ctx->nsessions)) {
        s = TAILQ_FIRST(&ctx->nsessions);
        destroy_session(s->s);
    }
    nbd_data_buf_stop(ctx);
}

// While the worker is busy the loop polls instead of sleeping: on a fast disk a wake-up from
// sleep costs more than a request, and it would come twice per request (the request, then its
// completion). It polls for a short window after the last event or completion, then waits in
// the loop as usual: an idle worker costs nothing, and one whose disk answers more slowly than
// the window sleeps while its requests are in flight instead of spinning through them.
void run_loop(struct kelvor_nbd_ctx *ctx)
{
    gint64 last_active = 0;
    for (;;) {
        // A draining worker ends as soon as no NBD session is left: the grace is for its
        // clients, and the new worker waits for the store until then. Control connections do
        // not count; they change nothing any more.
        if (ctx->draining && TAILQ_EMPTY(&ctx->nsessions)) {
            msg_info("worker: no session is left, ending before the grace is over");
            return;
        }
        struct nbd_storage *storage = ctx->global_storage;
        struct aio_context *aio = storage != nullptr ? storage->aio : nullptr;
        guint64 seen = ctx->activity;
        gint64 now = g_get_monotonic_time();
        if (now - last_active < NBD_POLL_WINDOW_US) {
            if (aio != nullptr && kelvor_aio_poll(aio) > 0) {
                ctx->activity++;
            }
            event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
        }
        else {
            event_base_loop(ctx->ev_base, EVLOOP_ONCE);
            now = g_get_monotonic_time();
            // A wake-up while clients' requests are in flight starts a window: more of their
            // completions are near. A mirror job's background copy alone does not.
            storage = ctx->global_storage;
            if (storage != nullptr && storage->req_inflight > 0) {
                last_active = now;
            }
        }
        if (event_base_got_exit(ctx->ev_base) || event_base_got_break(ctx->ev_base)) {
            return;
        }
        if (ctx->activity != seen) {
            last_active = now;
        }
    }
}

// A forked worker ends without the exit handlers and stdio state it inherited from the
// supervisor: those are the supervisor's (its pid file, its event base), not this process's.
// Everything of the worker's own is closed and flushed before, so the leak check of a
// sanitizer build finds nothing of it left unreachable.
G_GNUC_NORETURN void worker_exit(gint status)
{
    kelvor_leak_check();
    _exit(status);
}

G_GNUC_NORETURN void worker_shutdown(struct kelvor_nbd_ctx *ctx)
{
    msg_info("worker: exited main event loop, terminating...");
    nbd_destroy_snapshot_listeners(ctx);
    drain_sessions(ctx);
    msg_info("worker: closing storage...");
    // Why, for the lines of what the close ends (the mirror jobs).
    nbd_close_storage(ctx->global_storage, ctx->wanna_die  ? "the worker ends at a stop"
                                           : ctx->draining ? "the worker ends at a reload"
                                                           : "the worker ends");
    ctx->global_storage = nullptr;
    msg_info("worker: closing log and control socket...");
    if (ctx->control_path != nullptr) {
        remove_control_socket(ctx, 1);
    }
    if (kelvor_get_logger() != nullptr) {
        close_log(kelvor_get_logger());
    }
    worker_exit(0);
}

} // namespace

GQuark nbd_server_quark(void)
{
    return g_quark_from_static_string("nbd-server-error");
}

void nbd_printerr_func(const gchar *msg)
{
    msg_err("unexpected error occured: %s", msg);
}

void nbd_ctx_init(struct kelvor_nbd_ctx *ctx)
{
    *ctx = {};
    TAILQ_INIT(&ctx->snap_servers);
    ctx->keepalive_idle = 60 * 1000;
    ctx->keepalive_count = 6;
    ctx->keepalive_interval = 10 * 1000;
    ctx->tcp_ndelay = TRUE;
    ctx->control_fd = -1;
    ctx->memory_limit = -1;
    TAILQ_INIT(&ctx->nsessions);
    TAILQ_INIT(&ctx->throttled);
    TAILQ_INIT(&ctx->mem_waiters);
    TAILQ_INIT(&ctx->well_under_waiters);
    TAILQ_INIT(&ctx->holders);
}

gpointer init_nbd_worker(void)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(g_try_malloc0(sizeof(struct kelvor_nbd_ctx)));
    if (ctx == nullptr) {
        msg_err("failed to allocate memory for kelvor_nbd_ctx!");
        return nullptr;
    }
    nbd_ctx_init(ctx);

    GQuark type = g_quark_from_static_string("nbd");
    register_worker_opt(type, "size", xml_handle_size_64, ctx, CTX_FIELD(size));
    register_worker_opt(type, "blocksize", xml_handle_size_64, ctx, CTX_FIELD(blocksize));
    register_worker_opt(type, "extentsize", xml_handle_size_64, ctx, CTX_FIELD(extentsize));
    register_worker_opt(type, "snap_limit", xml_handle_size_64, ctx, CTX_FIELD(snap_limit));
    register_worker_opt(type, "storage_path", xml_handle_string, ctx, CTX_FIELD(storage_path));
    register_worker_opt(type, "index_path", xml_handle_string, ctx, CTX_FIELD(index_path));
    register_worker_opt(type, "dedup_path", xml_handle_string, ctx, CTX_FIELD(dedup_path));
    register_worker_opt(type, "engine", xml_handle_string, ctx, CTX_FIELD(engine));
    register_worker_opt(type, "dev_flags", xml_handle_string, ctx, CTX_FIELD(dev_flag_str));
    register_worker_opt(type, "xfs", xml_handle_boolean, ctx, CTX_FIELD(is_xfs));
    register_worker_opt(type, "control_socket", xml_handle_string, ctx, CTX_FIELD(control_path));
    register_worker_opt(type, "keepalive_idle", xml_handle_seconds, ctx, CTX_FIELD(keepalive_idle));
    register_worker_opt(type, "keepalive_count", xml_handle_uint32, ctx,
                        CTX_FIELD(keepalive_count));
    register_worker_opt(type, "keepalive_interval", xml_handle_seconds, ctx,
                        CTX_FIELD(keepalive_interval));
    register_worker_opt(type, "tcp_ndelay", xml_handle_boolean, ctx, CTX_FIELD(tcp_ndelay));
    return ctx;
}

gint nbd_parse_dev_flags(const gchar *value)
{
    gint flags = O_DIRECT;
    static_assert(O_DIRECT == NBD_DEV_FLAG_DIRECT);
    gboolean recognised = FALSE;

    if (value != nullptr && strlen(value) <= NBD_DEV_FLAGS_MAXLEN) {
        debug_print("Dev_flags option: %s [Default: %d]", value, (gint)O_DIRECT);
        gchar lower[NBD_DEV_FLAGS_MAXLEN + 1];
        kelvor_strlcpy(lower, value, sizeof(lower));
        gsize len = strlen(lower);
        convert_to_lowercase(lower, (guint)len);
        // The value is a prefix of a keyword over its own length: "n" means "none".
        if (strncmp(lower, "direct", len) == 0 || strncmp(lower, "o_direct", len) == 0) {
            flags = O_DIRECT;
            recognised = TRUE;
        }
        else if (strncmp(lower, "none", len) == 0 || strncmp(lower, "null", len) == 0) {
            flags = 0;
            recognised = TRUE;
        }
    }
    else if (value != nullptr) {
        msg_info("dev_flags value not found or invalid. Ignoring flags.");
    }
    debug_print("dev_flags= %d", flags);

    // The operator learns what applies, whatever was written.
    const gchar *applied = flags == O_DIRECT ? "with O_DIRECT" : "without O_DIRECT";
    if (value == nullptr) {
        msg_info("dev_flags not given: the storage is opened %s", applied);
    }
    else if (recognised) {
        msg_info("dev_flags \"%s\": the storage is opened %s", value, applied);
    }
    else {
        msg_info("dev_flags \"%s\" not recognised: the storage is opened %s", value, applied);
    }
    return flags;
}

gboolean config_nbd_worker(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->storage_path == nullptr || ctx->index_path == nullptr || ctx->dedup_path == nullptr) {
        msg_err("storage_path, index_path and dedup_path must be specified for configuration; "
                "exiting");
        return FALSE;
    }
    if (ctx->size == 0 || ctx->size < ctx->blocksize) {
        msg_err("storage size cannot be less than blocksize, now it is %z", (gssize)ctx->size);
        return FALSE;
    }

    guint64 xfs_bs = ctx->is_xfs ? probe_xfs_block_size(ctx) : 0;
    if (ctx->blocksize == 0) {
        ctx->blocksize = NBD_DEFAULT_BLOCKSIZE;
        if (xfs_bs != 0) {
            ctx->blocksize = xfs_bs;
            msg_info("set block size to xfs extent size: %z", (gssize)ctx->blocksize);
        }
    }
    else if (xfs_bs != 0 && (ctx->blocksize < xfs_bs || ctx->blocksize % xfs_bs != 0)) {
        ctx->blocksize = ctx->blocksize < xfs_bs ? xfs_bs : ctx->blocksize - ctx->blocksize % xfs_bs;
        msg_info("block size is not multiple of xfs block size; set block size to: %z",
                 (gssize)ctx->blocksize);
    }

    if (ctx->size % ctx->blocksize != 0) {
        msg_info("blocksize %z is not matching size %z", (gssize)ctx->blocksize, (gssize)ctx->size);
        ctx->size -= ctx->size % ctx->blocksize;
        msg_info("new storage size: %z", (gssize)ctx->size);
    }
    // A default or enlarged block size can leave nothing of a small disk.
    if (ctx->size == 0) {
        msg_err("storage size cannot be less than blocksize, now it is %z", (gssize)ctx->size);
        return FALSE;
    }

    if (ctx->extentsize == 0 || ctx->extentsize < ctx->blocksize) {
        ctx->extentsize = ctx->blocksize;
    }
    else if (ctx->extentsize % ctx->blocksize != 0) {
        msg_info("extentsize %z is not matching size %z", (gssize)ctx->extentsize,
                 (gssize)ctx->blocksize);
        ctx->extentsize -= ctx->extentsize % ctx->blocksize;
        msg_info("new extent size: %z", (gssize)ctx->extentsize);
    }

    ctx->dev_flags = nbd_parse_dev_flags(ctx->dev_flag_str);

    if (ctx->control_path != nullptr && !open_control_socket(ctx)) {
        return FALSE;
    }
    ctx->memory_limit = -1;
    ctx->read_ops = 0;
    ctx->write_ops = 0;
    return TRUE;
}

gboolean get_temp_control_path_name(const gchar *control_path, gchar *tmp_control_path,
                                    gsize tsize)
{
    if (control_path == nullptr || tmp_control_path == nullptr ||
        strlen(control_path) + 6 >= tsize) {
        msg_err("Invalid control_path name or temp buffer size %d", (gint)tsize);
        return FALSE;
    }
    // A longer path would be cut when bound, and the socket would land at another name.
    if (strlen(control_path) + 4 >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        msg_err("Invalid control_path name or temp buffer size %d", (gint)tsize);
        return FALSE;
    }
    g_snprintf(tmp_control_path, tsize, "%s.tmp", control_path);
    return TRUE;
}

gboolean check_unlink_existing_path(const gchar *path, const gchar *pathdesc, pid_t *listener)
{
    gint attempts = 0;
    gint unlink_errno = 0;
    pid_t pid = 0;
    for (;;) {
        struct stat st;
        gint e = 0;
        switch (kelvor_probe_unix_socket(path, &st, &pid, &e)) {
        case KELVOR_SOCKET_ABSENT:
            return TRUE;
        case KELVOR_SOCKET_NOT_SOCKET:
            // A file, link or directory there is someone else's.
            msg_err("cannot unlink %s path %s: it exists and is not a socket", pathdesc, path);
            errno = EEXIST;
            return FALSE;
        case KELVOR_SOCKET_UNKNOWN:
            msg_err("cannot access %s path %s: %s", pathdesc, path, strerror(e));
            errno = e;
            return FALSE;
        case KELVOR_SOCKET_LIVE:
            // Somebody listens there: never stale, whoever made it.
            if (listener != nullptr) {
                *listener = pid;
            }
            errno = EADDRINUSE;
            return FALSE;
        case KELVOR_SOCKET_STALE:
            break;
        }
        attempts++;
        if (attempts > NBD_UNLINK_ATTEMPTS) {
            msg_err("cannot unlink %s path %s after %d retries: %s", pathdesc, path, attempts,
                    strerror(unlink_errno));
            errno = unlink_errno;
            return FALSE;
        }
        // Only the file that was found stale: one renamed there meanwhile is looked at anew.
        struct stat now;
        if (lstat(path, &now) == -1 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            continue;
        }
        if (unlink(path) == -1) {
            unlink_errno = errno;
            if (attempts < NBD_UNLINK_ATTEMPTS) {
                g_usleep(G_USEC_PER_SEC);
            }
            continue;
        }
        msg_warn("WARNING: removed stale %s path %s! (%d)", pathdesc, path, attempts);
    }
}

gint nbd_listen_owner_only(const gchar *path, const gchar *open_what, const gchar *listen_what)
{
    // Created under the mask, so that no other user can connect before the mode is set.
    struct sockaddr_un un;
    mode_t old_mask = umask(077);
    gint fd = make_unix_socket(path, &un, TRUE, TRUE);
    umask(old_mask);
    if (fd == -1) {
        const gint e = errno;
        msg_err("cannot open %s %s: %s", open_what, path, strerror(e));
        errno = e;
        return -1;
    }
    // Listening right after the bind: a socket found at the path while nobody listens on it
    // is taken for stale.
    if (listen(fd, SOMAXCONN) == -1 || chmod(path, 0600) == -1) {
        const gint e = errno;
        msg_err("cannot listen on %s %s: %s", listen_what, path, strerror(e));
        close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}

void storage_flush_log(gint fd, short what, gpointer arg)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(arg);
    struct timeval tv = {10, 0};
    evtimer_add(&ctx->flush_ev, &tv);
    struct nbd_storage *storage = ctx->global_storage;
    if (storage != nullptr && storage->map_mem != nullptr) {
        debug_print("flushing storage");
        msync(storage->map_mem, (storage->nblocks + 7) / 8, MS_ASYNC);
    }
}

void start_nbd_worker(kelvor_worker *worker)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(worker->ctx);

    // The supervisor stored this process's pid in its state before calling here.
    gperf_profiler_init(worker->srv != nullptr ? worker->srv->cfg : nullptr, "worker");
    g_set_printerr_handler(nbd_printerr_func);

    ctx->ev_base = event_init();

    // The supervisor forked this process with its signals blocked, so that those it sends from
    // the fork on (SIGUSR2 at a reload, SIGUSR1, SIGTERM) wait: they are unblocked only once
    // each has its loop event, which the loop then runs. SIGTERM and SIGINT end the loop from
    // the loop itself: nothing of libevent is safe in signal context.
    struct sigaction sa;
    init_signals(&sa, sig_handler);
    add_signal_event(ctx, &ctx->sigterm_ev, SIGTERM, on_term_signal);
    add_signal_event(ctx, &ctx->sigint_ev, SIGINT, on_term_signal);
    add_signal_event(ctx, &ctx->sigusr2_ev, SIGUSR2, sigusr2_handler);
    add_signal_event(ctx, &ctx->sigusr1_ev, SIGUSR1, sigusr1_handler);
    unblock_signals();

    if (worker->srv != nullptr && worker->srv->cfg != nullptr) {
        struct config_file *cfg = worker->srv->cfg;
        struct kelvor_dns_settings dns = {cfg->cfg_pool, cfg->dns_timeout, cfg->dns_retransmits,
                                          cfg->dns_throttling_errors, cfg->dns_throttling_time,
                                          cfg->nameservers};
        ctx->resolver = dns_resolver_init(ctx->ev_base, &dns);
    }

    if (!config_nbd_worker(ctx)) {
        worker_exit(1);
    }
    ctx->nbd_port = worker->cf->bind_port;

    GError *err = nullptr;
    gint lock_fd = -1;
    switch (wait_for_store(ctx, &lock_fd, &err)) {
    case store_wait_end::held:
        break;
    case store_wait_end::failed:
        msg_err("storage init failed: %s", err != nullptr ? err->message : "unknown error");
        g_clear_error(&err);
        worker_shutdown(ctx);
    case store_wait_end::stand_down:
        worker_shutdown(ctx);
    case store_wait_end::control_refused:
        control_refused_exit(ctx, lock_fd);
    }
    // The store is this worker's: what stands at the control socket's paths now is either
    // another worker's of this supervisor, whose start is over (it waits for the store, or
    // stands down) or which has closed the store (it is ending), and is replaced; or anything
    // else, and this worker does not start. Nothing of the store is opened before.
    gchar tmp[NBD_TEMP_PATH_SIZE];
    if (ctx->control_path != nullptr && get_temp_control_path_name(ctx->control_path, tmp,
                                                                   sizeof(tmp))) {
        pid_t listener = 0;
        if (!final_path_usable(ctx, &listener) || !temp_socket_as_holder(ctx, tmp)) {
            control_refused_exit(ctx, lock_fd);
        }
    }
    const gboolean locked = lock_fd != -1;
    ctx->global_storage = nbd_init_storage_locked(
        ctx->storage_path, ctx->index_path, ctx->dedup_path, ctx->size, ctx->blocksize,
        ctx->extentsize, ctx->snap_limit, ctx->dev_flags, nullptr, ctx->ev_base, lock_fd, &err);
    if (ctx->global_storage == nullptr) {
        msg_err("storage init failed: %s", err != nullptr ? err->message : "unknown error");
        g_clear_error(&err);
        worker_shutdown(ctx);
    }
    if (ctx->global_storage->snap_limit != ctx->snap_limit) {
        msg_warn("Inconsistent snap_limit values! ctx: %uL storage: %uL", ctx->snap_limit,
                 ctx->global_storage->snap_limit);
    }
    nbd_open_snapshots(ctx);

    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
        msg_err("failed to create temp name for control socket %s",
                ctx->control_path != nullptr ? ctx->control_path : "(NULL)");
        worker_exit(1);
    }
    // The temporary path must still be this worker's socket. Where the store has no lock,
    // another worker may have opened it as well: when another worker's socket stands at
    // either path, that newer worker serves the storage and this one stands down, in order
    // and with status 0, so that it is not forked again. Holding the lock, this worker alone
    // serves the store, and makes its temporary socket again. A socket at the final path is
    // one of a worker being replaced (or a stale one): the rename replaces it in one step, so
    // clients always find a control socket there. Anything else at the final path is not a
    // socket to replace.
    if (!control_socket_is_ours(ctx, tmp)) {
        if (!locked && newer_worker_took_control(ctx, tmp)) {
            stand_down_for_newer_worker(ctx, tmp);
        }
        if (locked && !temp_socket_as_holder(ctx, tmp)) {
            control_refused_exit(ctx, -1);
        }
    }
    struct stat st;
    gboolean final_exists = lstat(ctx->control_path, &st) == 0;
    if (!control_socket_is_ours(ctx, tmp) || (final_exists && !S_ISSOCK(st.st_mode))) {
        msg_err("temp control socket disappeared or control socket %s path exists!",
                ctx->control_path);
        worker_exit(1);
    }
    pid_t listener = 0;
    if (final_exists) {
        if (!final_path_usable(ctx, &listener)) {
            control_refused_exit(ctx, -1);
        }
        if (listener > 0) {
            msg_warn("control socket %s of worker %P is replaced", ctx->control_path, listener);
        }
    }
    msg_info("activating pid %d:%d port %d control %s size %uL flags: %d", (gint)getppid(),
             (gint)getpid(), (gint)ctx->nbd_port, ctx->control_path, ctx->size, ctx->dev_flags);
    if (rename(tmp, ctx->control_path) == -1) {
        const gint saved = errno;
        // Without the lock, a newer worker's start may remove the temporary socket between
        // the check above and the rename.
        if (saved == ENOENT && !locked && newer_worker_took_control(ctx, tmp)) {
            stand_down_for_newer_worker(ctx, tmp);
        }
        msg_err("renaming control socket %s -> %s failed: %s", tmp, ctx->control_path,
                strerror(saved));
        worker_exit(1);
    }
    ctx->control_place = NBD_CONTROL_AT_FINAL;

    // The connections that came while the store was another's are taken from here on.
    event_set(&ctx->accept_ev, worker->cf->listen_sock, EV_READ | EV_PERSIST, nbd_accept_socket,
              worker);
    event_base_set(ctx->ev_base, &ctx->accept_ev);
    event_add(&ctx->accept_ev, nullptr);
    ctx->accept_event_set = TRUE;
    kelvor_accept_pause_init(&ctx->accept_pause, ctx->ev_base, &ctx->accept_ev);
    if (ctx->control_fd > 0) {
        event_set(&ctx->control_event, ctx->control_fd, EV_READ | EV_PERSIST,
                  nbd_accept_control_socket, worker);
        event_base_set(ctx->ev_base, &ctx->control_event);
        event_add(&ctx->control_event, nullptr);
        ctx->control_event_set = TRUE;
        kelvor_accept_pause_init(&ctx->control_pause, ctx->ev_base, &ctx->control_event);
    }

    run_loop(ctx);
    worker_shutdown(ctx);
}
