// The "nbd" worker: parameters and their checks, start-up, signals and the shutdown;
// nbd_owner.cc gets the control socket's paths and the store from the worker before, and
// nbd_control_path.cc keeps the control socket's paths.
#include "nbd_worker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "aio_event.h"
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

// A start tried again for a want that can pass (the host's AIO events, say) whose line is
// not due: its routine lines go to debug, so that a disk that cannot start yet writes a few
// lines a minute, not each of its starts. Cleared once the worker serves.
gboolean quiet_start = FALSE;

G_GNUC_NORETURN void worker_shutdown(struct kelvor_nbd_ctx *ctx, gint status = 0);
G_GNUC_NORETURN void worker_exit(gint status);

// Descriptors a worker opens at its start beyond those it has when it begins: the control
// socket's lock, its socket and temporary name, the store's locks (its bitmap's and its
// data's), its data file, bitmap and counter with their flush descriptors, the AIO context's
// eventfd, and room for its first clients.
constexpr gint NBD_WORKER_START_FDS = 16;

// The descriptors this process has open.
gint open_fds()
{
    gint n = 0;
    if (GDir *d = g_dir_open("/proc/self/fd", 0, nullptr)) {
        while (g_dir_read_name(d) != nullptr) {
            n++;
        }
        g_dir_close(d);
        return n - 1; // the directory's own
    }
    // At its limit this process can open no directory: each descriptor below the limit is
    // asked for instead.
    struct rlimit lim = {};
    getrlimit(RLIMIT_NOFILE, &lim);
    for (rlim_t fd = 0; fd < lim.rlim_cur && fd < 65536; fd++) {
        n += fcntl(static_cast<gint>(fd), F_GETFD) != -1;
    }
    return n;
}

// This worker's limit of open files is below what its start needs: a fault of the section's
// configuration, not a want that passes, whichever step of the start met it (EMFILE). Said
// once; the worker ends with status 0 and is not forked again before a reload.
G_GNUC_NORETURN void files_limit_too_low(struct kelvor_nbd_ctx *ctx, kelvor_worker *worker)
{
    struct rlimit lim = {};
    getrlimit(RLIMIT_NOFILE, &lim);
    const gint have = open_fds();
    msg_err("this worker's limit of open files, %uL (the section's maxfiles %ud), is below what "
            "a worker needs at its start: the %d it has open and about %d more for its store, "
            "control socket and first clients; raise the section's maxfiles (it is not started "
            "again before a reload)",
            (guint64)lim.rlim_cur, worker->cf != nullptr ? (guint)worker->cf->rlimit_nofile : 0u,
            have, NBD_WORKER_START_FDS);
    // The orderly end (a sanitizer build's leak check reads /proc) needs descriptors of its
    // own, which the section's limit may not leave.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (ctx->ev_base == nullptr) {
        // Met before anything of the worker was set up.
        if (kelvor_get_logger() != nullptr) {
            close_log(kelvor_get_logger());
        }
        worker_exit(0);
    }
    worker_shutdown(ctx);
}

// Whether a start that failed with err failed for a want that can pass: the host's AIO events
// (io_setup's EAGAIN, or ENOMEM) or open files (ENFILE) used up. *what then says what is
// short, with its figures, and what to raise. This worker's own limit of open files (EMFILE)
// does not pass by waiting: files_limit_too_low.
gboolean start_want_can_pass(const GError *err, std::string *what)
{
    const gint aio = kelvor_aio_init_failure();
    if (aio == EAGAIN || aio == ENOMEM) {
        gchar figures[256];
        kelvor_aio_host_figures(figures, sizeof(figures));
        *what = std::string(aio == EAGAIN ? "the host's AIO events are used up"
                                          : "the kernel has no memory for an AIO context") +
                " (" + figures + "): raise fs.aio-max-nr";
        return TRUE;
    }
    const gint code = err != nullptr ? err->code : 0;
    if (code == ENFILE) {
        *what = "the host's open files are used up (fs.file-nr " + kelvor_fs_sysctl("file-nr") +
                ", fs.file-max " + kelvor_fs_sysctl("file-max") + "): raise fs.file-max";
        return TRUE;
    }
    return FALSE;
}

// The store or its lock could not be had: err says why, and is freed. A want that can pass
// ends the worker with KELVOR_WORKER_EXIT_RETRY, so that the supervisor forks it again after
// its delay, its line logged when the supervisor says it is due (the first failure, then now
// and then); any other failure (a bad store, a configuration fault) ends it with 0, and it is
// not forked again before a reload.
G_GNUC_NORETURN void storage_init_failed(struct kelvor_nbd_ctx *ctx, kelvor_worker *worker,
                                         GError *err)
{
    std::string what;
    const gchar *reason = err != nullptr ? err->message : "unknown error";
    if (err != nullptr && err->code == EMFILE) {
        msg_err("storage init failed: %s", reason);
        g_clear_error(&err);
        files_limit_too_low(ctx, worker);
    }
    if (!start_want_can_pass(err, &what)) {
        msg_err("storage init failed: %s", reason);
        g_clear_error(&err);
        worker_shutdown(ctx);
    }
    if (worker->cf == nullptr || worker->cf->retry.note_due) {
        msg_err("storage init failed: %s: %s; the worker is started again every 2 s until "
                "it serves",
                reason, what.c_str());
    }
    else {
        debug_print("storage init failed again: %s", reason);
    }
    g_clear_error(&err);
    // Its end is routine: the line above says what it waits for.
    quiet_start = TRUE;
    worker_shutdown(ctx, KELVOR_WORKER_EXIT_RETRY);
}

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
    nbd_owner_free(ctx);
    if (kelvor_get_logger() != nullptr) {
        close_log(kelvor_get_logger());
    }
    worker_exit(1);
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

// Signal-context handler of the handled signals; SIGTERM and SIGINT are taken over by loop
// signal events before the loop runs, so nothing here touches the loop.
void sig_handler(gint signo, siginfo_t *info, void *unused)
{
}

void unblock_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    for (gint s : KELVOR_HANDLED_SIGNALS) {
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

G_GNUC_NORETURN void worker_shutdown(struct kelvor_nbd_ctx *ctx, gint status)
{
    msg_info_unless(quiet_start, "worker: exited main event loop, terminating...");
    nbd_destroy_snapshot_listeners(ctx);
    drain_sessions(ctx);
    msg_info_unless(quiet_start, "worker: closing storage...");
    nbd_owner_store_closing(ctx);
    // Why, for the lines of what the close ends (the mirror jobs).
    nbd_close_storage(ctx->global_storage, ctx->wanna_die  ? "the worker ends at a stop"
                                           : ctx->draining ? "the worker ends at a reload"
                                                           : "the worker ends");
    ctx->global_storage = nullptr;
    msg_info_unless(quiet_start, "worker: closing log and control socket...");
    if (ctx->control_path != nullptr) {
        remove_control_socket(ctx, 1);
    }
    nbd_owner_free(ctx);
    if (kelvor_get_logger() != nullptr) {
        close_log(kelvor_get_logger());
    }
    worker_exit(status);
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
    ctx->control_lock_fd = -1;
    ctx->memory_limit = -1;
    TAILQ_INIT(&ctx->nsessions);
    TAILQ_INIT(&ctx->throttled);
    TAILQ_INIT(&ctx->mem_waiters);
    TAILQ_INIT(&ctx->well_under_waiters);
    TAILQ_INIT(&ctx->holders);
}

void nbd_worker_claims(gpointer p, struct kelvor_claims *claims)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(p);
    if (ctx == nullptr) {
        return;
    }
    kelvor_claims_add(claims, KELVOR_CLAIM_CONTROL, ctx->control_path);
    kelvor_claims_add(claims, KELVOR_CLAIM_STORE, ctx->index_path);
    kelvor_claims_add(claims, KELVOR_CLAIM_DATA, ctx->storage_path);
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
        msg_info_unless(quiet_start, "dev_flags not given: the storage is opened %s", applied);
    }
    else if (recognised) {
        msg_info_unless(quiet_start, "dev_flags \"%s\": the storage is opened %s", value,
                        applied);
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
    quiet_start = worker->cf != nullptr && worker->cf->retry.attempts > 0 &&
                  !worker->cf->retry.note_due;

    // The supervisor stored this process's pid in its state before calling here.
    gperf_profiler_init(worker->srv != nullptr ? worker->srv->cfg : nullptr, "worker");
    g_set_printerr_handler(nbd_printerr_func);

    // Before anything that opens a descriptor, the event base's first: a limit below what the
    // start needs gets one verdict, wherever the start would meet it.
    {
        struct rlimit lim = {};
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
            lim.rlim_cur < static_cast<rlim_t>(open_fds() + NBD_WORKER_START_FDS)) {
            files_limit_too_low(ctx, worker);
        }
    }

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

    ctx->supervisor_pid = worker->supervisor;
    if (!config_nbd_worker(ctx)) {
        worker_exit(1);
    }
    ctx->nbd_port = worker->cf->bind_port;

    GError *err = nullptr;
    gint lock_fd = -1;
    gint data_lock_fd = -1;
    nbd_owner_init(ctx, worker);
    switch (nbd_owner_claim(ctx, &lock_fd, &data_lock_fd, &err)) {
    case nbd_claim_end::held:
        break;
    case nbd_claim_end::failed:
        storage_init_failed(ctx, worker, err);
    case nbd_claim_end::stand_down:
        worker_shutdown(ctx);
    case nbd_claim_end::refused:
        control_refused_exit(ctx, lock_fd);
    }
    // The store is this worker's, and so are the control socket's paths: nothing of the
    // store is opened before.
    ctx->global_storage = nbd_init_storage_locked(
        ctx->storage_path, ctx->index_path, ctx->dedup_path, ctx->size, ctx->blocksize,
        ctx->extentsize, ctx->snap_limit, ctx->dev_flags, nullptr, ctx->ev_base, lock_fd,
        data_lock_fd, &err);
    if (ctx->global_storage == nullptr) {
        storage_init_failed(ctx, worker, err);
    }
    nbd_owner_store_opened(ctx);
    if (ctx->global_storage->snap_limit != ctx->snap_limit) {
        msg_warn("Inconsistent snap_limit values! ctx: %uL storage: %uL", ctx->snap_limit,
                 ctx->global_storage->snap_limit);
    }
    nbd_open_snapshots(ctx);

    gchar tmp[NBD_TEMP_PATH_SIZE];
    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
        msg_err("failed to create temp name for control socket %s",
                ctx->control_path != nullptr ? ctx->control_path : "(NULL)");
        worker_exit(1);
    }
    // Only the holder of the paths' lock renames: at a reload the worker being replaced has
    // removed its socket before it gave the lock up, so nothing answers at the control path
    // from then until here.
    if (!nbd_control_path_activate(ctx)) {
        control_refused_exit(ctx, -1);
    }
    quiet_start = FALSE;
    msg_info("activating pid %d:%d port %d control %s size %uL flags: %d", (gint)getppid(),
             (gint)getpid(), (gint)ctx->nbd_port, ctx->control_path, ctx->size, ctx->dev_flags);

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
