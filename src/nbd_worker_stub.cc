// Provisional "nbd" worker: registers the worker's parameters and, once forked, only
// waits for the supervisor's signals. The NBD worker proper replaces this file.
#include <csignal>
#include <cstddef>
#include <unistd.h>

#include "config.h"
#include "logger.h"

namespace {

// Supplies a worker that accepts its configuration but serves no requests. init_nbd_worker builds
// a zeroed context, sets a few defaults and ties named parameters to its fields; start_nbd_worker
// then sits in a signal loop until one of the ending signals arrives, reading none of those
// parameters. A field's type has to fit the handler registered for it, because registration passes
// just the context pointer and a byte offset, with no type to check against.
struct stub_nbd_ctx {
    guint64 size;
    guint64 blocksize;
    guint64 extentsize;
    guint64 snap_limit;
    gchar *storage_path;
    gchar *index_path;
    gchar *dedup_path;
    gchar *engine;
    gchar *dev_flag_str;
    gboolean is_xfs;
    gchar *control_path;
    guint32 keepalive_idle;
    guint32 keepalive_count;
    guint32 keepalive_interval;
    gboolean tcp_ndelay;
};

#define CTX_FIELD(f) static_cast<gint>(offsetof(struct stub_nbd_ctx, f))

} // namespace

gpointer init_nbd_worker(void)
{
    // Unlike g_new0, which aborts, g_try_new0 returns NULL when memory runs out, so the check
    // below can be reached. Zeroing leaves the string fields NULL until a parameter sets them.
    auto *ctx = g_try_new0(struct stub_nbd_ctx, 1);
    if (ctx == nullptr) {
        msg_err("failed to allocate memory for kelvor_nbd_ctx!");
        return nullptr;
    }
    // Keepalive times are in milliseconds: 60000 is one minute, 10000 below is ten seconds.
    ctx->keepalive_idle = 60000;
    ctx->keepalive_count = 6;
    ctx->keepalive_interval = 10000;
    ctx->tcp_ndelay = TRUE;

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
    register_worker_opt(type, "keepalive_count", xml_handle_uint32, ctx, CTX_FIELD(keepalive_count));
    register_worker_opt(type, "keepalive_interval", xml_handle_seconds, ctx,
                        CTX_FIELD(keepalive_interval));
    register_worker_opt(type, "tcp_ndelay", xml_handle_boolean, ctx, CTX_FIELD(tcp_ndelay));
    return ctx;
}

// The supervisor forks with its signals blocked, so they are taken here synchronously.
void start_nbd_worker(kelvor_worker *worker)
{
    (void)worker;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGHUP);
    // sigwait needs its signals blocked; an unblocked one would take its default action instead of
    // being collected below.
    sigprocmask(SIG_BLOCK, &set, nullptr);

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        // SIGUSR1 and SIGHUP are collected too but only restart the wait; left out of the set and
        // unblocked, their default action would end the process.
        if (sig == SIGTERM || sig == SIGINT || sig == SIGUSR2) {
            msg_info("worker: exited main event loop, terminating...");
            // _exit skips the atexit handlers and stdio flushing that a forked child inherits from
            // its parent.
            _exit(0);
        }
    }
}
