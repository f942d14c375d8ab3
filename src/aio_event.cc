// Native AIO through the raw system calls, completions collected on the event loop.
#include "aio_event.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logger.h"
#include "util_net.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// One submitted request; the kernel control block is embedded, its aio_data points back here.
struct io_cbdata {
    gint fd;
    kelvor_aio_cb cb;
    guint64 len;       // what the callback is told (see kelvor_aio_cb)
    gpointer buf;      // the caller's buffer
    gpointer io_buf;   // set for writes
    gpointer ud;
    struct iocb iocb;
};

constexpr guint64 AIO_LEN_FAILED = G_MAXUINT64;

// The completion ring the kernel maps into the process: the context's value is its address.
// Completions are read from it without a system call; the kernel takes the head back from
// here. A ring with unknown features is left to io_getevents.
struct aio_ring {
    guint32 id;
    guint32 nr;
    guint32 head;
    guint32 tail;
    guint32 magic;
    guint32 compat_features;
    guint32 incompat_features;
    guint32 header_length;
    struct io_event io_events[];
};
constexpr guint32 AIO_RING_MAGIC = 0xa10a10a1;

struct aio_ring *usable_ring(aio_context_t ctx)
{
    auto *ring = reinterpret_cast<struct aio_ring *>(ctx);
    if (ring == nullptr || ring->magic != AIO_RING_MAGIC || ring->incompat_features != 0 ||
        ring->header_length != sizeof(struct aio_ring) || ring->nr == 0) {
        return nullptr;
    }
    return ring;
}

// The context whose completions this thread is collecting, and whether it was released from
// inside one of the callbacks: the collector still uses it until it returns.
thread_local struct aio_context *collecting = nullptr;
thread_local gboolean release_when_collected = FALSE;

// Records of released contexts stay allocated: callers may still hold their pointer.
GPtrArray *released_contexts = nullptr;

// The errno of the last kelvor_aio_init of the process, 0 when it succeeded.
gint last_init_failure = 0;

void release_now(struct aio_context *ctx)
{
    event_del(&ctx->eventfd_ev);
    if (syscall(__NR_io_destroy, ctx->io_ctx) == -1) {
        msg_err("io_destroy failed: %s", strerror(errno));
    }
    close(ctx->event_fd);
    ctx->event_fd = -1;
    ctx->io_ctx = 0;
    ctx->has_aio = FALSE;
    if (released_contexts == nullptr) {
        released_contexts = g_ptr_array_new();
    }
    g_ptr_array_add(released_contexts, ctx);
}

void inflight_add(struct aio_context *ctx, gint n)
{
    __atomic_add_fetch(&ctx->aio_inflight, (guint)n, __ATOMIC_SEQ_CST);
}

void inflight_sub(struct aio_context *ctx, gint n)
{
    __atomic_sub_fetch(&ctx->aio_inflight, (guint)n, __ATOMIC_SEQ_CST);
}

io_cbdata *cbdata_new(struct aio_context *ctx, gint fd, gboolean is_write, gpointer buf,
                      guint64 nbytes, guint64 offset, kelvor_aio_cb cb, gpointer ud, guint64 len)
{
    auto *rec = g_slice_new0(io_cbdata);
    rec->fd = fd;
    rec->cb = cb;
    rec->len = len;
    rec->buf = buf;
    rec->io_buf = is_write ? buf : nullptr;
    rec->ud = ud;
    rec->iocb.aio_data = (guint64)(guintptr)rec;
    rec->iocb.aio_lio_opcode = is_write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    rec->iocb.aio_reqprio = 0;
    rec->iocb.aio_fildes = (guint32)fd;
    rec->iocb.aio_buf = (guint64)(guintptr)buf;
    rec->iocb.aio_nbytes = nbytes;
    rec->iocb.aio_offset = (gint64)offset;
    rec->iocb.aio_flags = IOCB_FLAG_RESFD;
    rec->iocb.aio_resfd = (guint32)ctx->event_fd;
    return rec;
}

// The kernel carries a request from the thread that submits it (a mirror thread, too) to the
// loop thread that collects it, an edge that ThreadSanitizer cannot see; its build is told.
void handed_to_kernel(io_cbdata *rec)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(rec);
#endif
}

void taken_from_kernel(io_cbdata *rec)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(rec);
#endif
}

gboolean rec_is_write(const io_cbdata *rec)
{
    return rec->iocb.aio_lio_opcode == IOCB_CMD_PWRITE;
}

// Positioned transfer of the whole range: no file offset is shared with other threads. Returns
// the bytes done, or -1 with *err set; a transfer that ends early (end of file, device full)
// is an error, never an endless retry.
gssize sync_transfer(gint fd, gboolean is_write, guint8 *buf, guint64 len, guint64 offset, gint *err)
{
    guint64 done = 0;

    while (done < len) {
        gssize r = is_write ? pwrite(fd, buf + done, len - done, (off_t)(offset + done))
                            : pread(fd, buf + done, len - done, (off_t)(offset + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            *err = errno;
            return -1;
        }
        if (r == 0) {
            *err = is_write ? ENOSPC : EIO;
            return -1;
        }
        done += (guint64)r;
    }
    return (gssize)done;
}

// Carries out a request the kernel did not take; its callback runs before this returns.
gssize run_sync(io_cbdata *rec)
{
    gint err = 0;
    gboolean is_write = rec_is_write(rec);
    gssize r = sync_transfer(rec->fd, is_write, (guint8 *)(guintptr)rec->iocb.aio_buf,
                             rec->iocb.aio_nbytes, (guint64)rec->iocb.aio_offset, &err);

    if (r < 0) {
        if (is_write) {
            msg_err("write() returned error %d: %s", err, strerror(err));
        } else {
            msg_err("read() returned error %d: %s", err, strerror(err));
        }
        rec->cb(rec->fd, -err, AIO_LEN_FAILED, rec->buf, rec->ud, FALSE);
    } else {
        rec->cb(rec->fd, 0, (guint64)r, rec->buf, rec->ud, FALSE);
    }
    g_slice_free(io_cbdata, rec);
    return r;
}

// The return value of a request that was taken: a length past the gint range must not read
// as a failure while its callback is still to come, so it is capped.
gint positive_length(guint64 len)
{
    return (gint)MIN(len, (guint64)G_MAXINT);
}

gint submit_single(gint fd, gboolean is_write, gpointer buf, guint64 len, guint64 offset,
                   struct aio_context *ctx, kelvor_aio_cb cb, gpointer ud)
{
    io_cbdata *rec = cbdata_new(ctx, fd, is_write, buf, len, offset, cb, ud, len);
    struct iocb *list[1] = {&rec->iocb};

    inflight_add(ctx, 1);
    handed_to_kernel(rec);
    if (kelvor_aio_sys.submit(ctx->io_ctx, 1, list) == 1) {
        return positive_length(len);
    }
    gint err = errno;
    inflight_sub(ctx, 1);

    if (err == EAGAIN || err == ENOSYS) {
        gssize r = run_sync(rec);
        return r < 0 ? KELVOR_AIO_SYNC_FAILED : positive_length((guint64)r);
    }
    msg_err("io_submit() returned error %d: %s", err, strerror(err));
    g_slice_free(io_cbdata, rec);
    errno = err;
    return KELVOR_AIO_REFUSED;
}

// A short transfer continues where it stopped; TRUE when the rest is in flight again.
gboolean continue_short(struct aio_context *ctx, io_cbdata *rec, guint64 done, gint *res)
{
    rec->iocb.aio_buf += done;
    rec->iocb.aio_offset += (gint64)done;
    rec->iocb.aio_nbytes -= done;

    struct iocb *list[1] = {&rec->iocb};
    inflight_add(ctx, 1);
    handed_to_kernel(rec);
    if (kelvor_aio_sys.submit(ctx->io_ctx, 1, list) == 1) {
        return TRUE;
    }
    gint err = errno;
    inflight_sub(ctx, 1);
    if (err == EAGAIN || err == ENOSYS) {
        gint serr = 0;
        gssize r = sync_transfer(rec->fd, rec_is_write(rec), (guint8 *)(guintptr)rec->iocb.aio_buf,
                                 rec->iocb.aio_nbytes, (guint64)rec->iocb.aio_offset, &serr);
        *res = r < 0 ? -serr : 0;
        if (r < 0) {
            msg_err("%s() returned error %d: %s", rec_is_write(rec) ? "write" : "read", serr,
                    strerror(serr));
        }
        return FALSE;
    }
    msg_err("io_submit failed: %s", strerror(err));
    *res = -err;
    return FALSE;
}

// The result of one kernel completion: 0, a negative errno, or 1 when the request was
// continued and no callback is due yet.
gint completion_result(struct aio_context *ctx, io_cbdata *rec, const struct io_event *ev)
{
    if (ev->res2 != 0) {
        return (gint)ev->res2;
    }
    if (ev->res < 0) {
        return (gint)ev->res;
    }
    guint64 done = (guint64)ev->res;
    guint64 asked = rec->iocb.aio_nbytes;

    if (done > asked) {
        msg_err("aio completion reports %uL bytes for a request of %uL bytes", done, asked);
        return -EIO;
    }
    if (done == asked) {
        return 0;
    }
    if (done == 0) {
        // End of file or device: resubmitting would only complete empty again.
        msg_err("aio %s of %uL bytes at offset %L transferred nothing",
                rec_is_write(rec) ? "write" : "read", asked, (gint64)rec->iocb.aio_offset);
        return rec_is_write(rec) ? -ENOSPC : -EIO;
    }
    gint res = 0;
    if (continue_short(ctx, rec, done, &res)) {
        return 1;
    }
    return res;
}

guint collect_events(struct aio_context *ctx);

void aio_collect(gint fd, short what, gpointer arg)
{
    auto *ctx = static_cast<struct aio_context *>(arg);
    // Edge-triggered, the eventfd announces each completion once and need not be read;
    // otherwise its counter is cleared before the ring is looked at.
    if (!ctx->edge_triggered) {
        guint64 ready = 0;
        if (read(fd, &ready, sizeof(ready)) != (gssize)sizeof(ready)) {
            if (errno != EAGAIN) {
                msg_err("eventfd read returned error: %s", strerror(errno));
            }
            return;
        }
    }
    kelvor_aio_poll(ctx);
}

guint collect_events(struct aio_context *ctx)
{
    struct io_event events[KELVOR_AIO_MAX_REQUESTS];
    guint total = 0;
    for (;;) {
        struct timespec nowait = {0, 0};
        long n = kelvor_aio_sys.getevents(ctx->io_ctx, 0, KELVOR_AIO_MAX_REQUESTS, events, &nowait);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            msg_err("io_getevents failed: %s", strerror(errno));
            break;
        }
        total += (guint)n;

        for (long i = 0; i < n; i++) {
            auto *rec = (io_cbdata *)(guintptr)events[i].data;
            taken_from_kernel(rec);
            inflight_sub(ctx, 1);

            gint res = completion_result(ctx, rec, &events[i]);
            if (res == 1) {
                continue;
            }
            gboolean same = FALSE;
            if (i + 1 < n) {
                auto *next = (io_cbdata *)(guintptr)events[i + 1].data;
                taken_from_kernel(next);
                same = next->cb == rec->cb && next->ud == rec->ud;
            }
            rec->cb(rec->fd, res, rec->len, rec->buf, rec->ud, same);
            g_slice_free(io_cbdata, rec);
        }
        if (n < (long)KELVOR_AIO_MAX_REQUESTS || !ctx->has_aio) {
            break;
        }
    }
    return total;
}

} // namespace

long kelvor_sys_io_submit(aio_context_t ctx, long nr, struct iocb **iocbpp)
{
    return syscall(__NR_io_submit, ctx, nr, iocbpp);
}

long kelvor_sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
                             struct timespec *timeout)
{
    struct aio_ring *ring = min_nr == 0 ? usable_ring(ctx) : nullptr;
    if (ring == nullptr) {
        return syscall(__NR_io_getevents, ctx, min_nr, nr, events, timeout);
    }
    // One consumer: only the loop thread collects. The tail is read before the events it
    // covers, and the head is handed back after they have been copied.
    guint32 head = ring->head;
    guint32 tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    long n = 0;
    while (head != tail && n < nr) {
        events[n++] = ring->io_events[head];
        head = head + 1 == ring->nr ? 0 : head + 1;
    }
    if (n > 0) {
        __atomic_store_n(&ring->head, head, __ATOMIC_RELEASE);
    }
    return n;
}

struct kelvor_aio_syscalls kelvor_aio_sys = {kelvor_sys_io_submit, kelvor_sys_io_getevents};

struct aio_context *kelvor_aio_init(struct event_base *base)
{
    auto *ctx = g_new0(struct aio_context, 1);
    ctx->base = base;
    // Each failure keeps its errno through the clean-up and is not logged here: the caller
    // tells the store it was for, and whether the worker is started again.
    auto fail = [&](gint err) -> struct aio_context * {
        if (ctx->event_fd != -1) {
            event_del(&ctx->eventfd_ev);
            close(ctx->event_fd);
        }
        g_free(ctx);
        last_init_failure = err;
        errno = err;
        return nullptr;
    };

    ctx->event_fd = eventfd(0, 0);
    if (ctx->event_fd == -1) {
        return fail(errno);
    }
    if (make_socket_nonblocking(ctx->event_fd) == -1) {
        const gint err = errno;
        close(ctx->event_fd);
        ctx->event_fd = -1;
        return fail(err);
    }
    ctx->edge_triggered = (event_base_get_features(base) & EV_FEATURE_ET) != 0;
    event_set(&ctx->eventfd_ev, ctx->event_fd,
              EV_READ | EV_PERSIST | (ctx->edge_triggered ? EV_ET : 0), aio_collect, ctx);
    event_base_set(base, &ctx->eventfd_ev);
    event_add(&ctx->eventfd_ev, nullptr);

    if (syscall(__NR_io_setup, KELVOR_AIO_MAX_REQUESTS, &ctx->io_ctx) == -1) {
        return fail(errno);
    }
    last_init_failure = 0;
    ctx->has_aio = TRUE;
    msg_info("AIO INIT: SUCCESS");
    return ctx;
}

gint kelvor_aio_init_failure(void)
{
    return last_init_failure;
}

std::string kelvor_fs_sysctl(const gchar *name)
{
    gchar *text = nullptr;
    std::string v = "unknown";
    if (g_file_get_contents((std::string("/proc/sys/fs/") + name).c_str(), &text, nullptr,
                            nullptr)) {
        v = g_strstrip(text);
    }
    g_free(text);
    return v;
}

void kelvor_aio_host_figures(gchar *buf, gsize size)
{
    // Older kernels count a context as twice the events asked for, and at least four per
    // possible CPU before the doubling; newer ones count what was asked for.
    const glong cpus = sysconf(_SC_NPROCESSORS_CONF);
    const guint most = 2 * MAX(KELVOR_AIO_MAX_REQUESTS, 4 * static_cast<guint>(MAX(cpus, 1)));
    g_snprintf(buf, size,
               "fs.aio-nr %s of fs.aio-max-nr %s; a worker takes %u AIO events, counted as up "
               "to %u by older kernels",
               kelvor_fs_sysctl("aio-nr").c_str(), kelvor_fs_sysctl("aio-max-nr").c_str(), KELVOR_AIO_MAX_REQUESTS,
               most);
}

gint kelvor_aio_open(struct aio_context *ctx, const gchar *path, gint flags)
{
    return open(path, flags);
}

gint kelvor_aio_read(gint fd, gpointer buf, guint64 len, guint64 offset, struct aio_context *ctx,
                     kelvor_aio_cb cb, gpointer ud)
{
    return submit_single(fd, FALSE, buf, len, offset, ctx, cb, ud);
}

gint kelvor_aio_write(gint fd, gpointer buf, guint64 len, guint64 offset, struct aio_context *ctx,
                      kelvor_aio_cb cb, gpointer ud)
{
    return submit_single(fd, TRUE, buf, len, offset, ctx, cb, ud);
}

gint kelvor_aio_process_vector(gint fd, GArray *vec, struct aio_context *ctx)
{
    if (vec == nullptr || vec->len == 0) {
        return 0;
    }
    const gint n = (gint)vec->len;
    // The usual batch fits on the stack.
    constexpr gint ON_STACK = 64;
    io_cbdata *recs_stack[ON_STACK];
    struct iocb *list_stack[ON_STACK];
    io_cbdata **recs = n <= ON_STACK ? recs_stack : g_new(io_cbdata *, n);
    struct iocb **list = n <= ON_STACK ? list_stack : g_new(struct iocb *, n);

    for (gint i = 0; i < n; i++) {
        const auto &v = g_array_index(vec, struct aiovec, i);
        recs[i] = cbdata_new(ctx, fd, v.is_write, v.iov_base, v.iov_len, (guint64)v.iov_off, v.cb,
                             v.ud, (guint64)n);
        list[i] = &recs[i]->iocb;
        handed_to_kernel(recs[i]);
    }

    inflight_add(ctx, n);
    long accepted = kelvor_aio_sys.submit(ctx->io_ctx, n, list);
    gint err = accepted < 0 ? errno : 0;
    if (accepted < 0) {
        accepted = 0;
    }
    inflight_sub(ctx, n - (gint)accepted);

    gint ret = n;
    if (accepted < n) {
        if (accepted > 0) {
            msg_err("io_submit() returned partial result: %d, while it was required to submit %d "
                    "requests", (gint)accepted, n);
        }
        if (accepted > 0 || err == EAGAIN || err == ENOSYS) {
            // The kernel queue is full: the rest is done now, so no request is left unanswered.
            for (gint i = (gint)accepted; i < n; i++) {
                run_sync(recs[i]);
            }
        } else {
            msg_err("io_submit() returned error %d: %s", err, strerror(err));
            for (gint i = 0; i < n; i++) {
                recs[i]->cb(fd, -err, AIO_LEN_FAILED, recs[i]->buf, recs[i]->ud, FALSE);
                g_slice_free(io_cbdata, recs[i]);
            }
            ret = -1;
        }
    }
    if (n > ON_STACK) {
        g_free(list);
        g_free(recs);
    }
    if (ret == -1) {
        errno = err;
    }
    return ret;
}

void kelvor_aio_close(gint fd, struct aio_context *ctx, gboolean do_sync, gboolean do_syncfs)
{
    if (do_sync && fsync(fd) == -1) {
        msg_err("fsync failed: %s", strerror(errno));
    }
    if (do_syncfs && syncfs(fd) == -1) {
        msg_err("syncfs failed: %s", strerror(errno));
    }
    close(fd);
}

gboolean kelvor_aio_release(struct aio_context *ctx)
{
    if (ctx == nullptr || !ctx->has_aio) {
        return TRUE;
    }
    guint pending = kelvor_aio_get_pending(ctx);
    if (pending > 0) {
        msg_warn("AIO context kept: %ud requests still in flight", pending);
        return FALSE;
    }
    if (ctx == collecting) {
        release_when_collected = TRUE;
        return TRUE;
    }
    release_now(ctx);
    return TRUE;
}

guint kelvor_aio_poll(struct aio_context *ctx)
{
    if (ctx == nullptr || !ctx->has_aio) {
        return 0;
    }
    struct aio_context *outer = collecting;
    gboolean outer_release = release_when_collected;

    collecting = ctx;
    release_when_collected = FALSE;
    guint n = collect_events(ctx);
    if (release_when_collected) {
        release_now(ctx);
    }
    collecting = outer;
    release_when_collected = outer_release;
    return n;
}

guint kelvor_aio_get_pending(struct aio_context *ctx)
{
    return __atomic_load_n(&ctx->aio_inflight, __ATOMIC_SEQ_CST);
}

guint kelvor_aio_get_max_pending(struct aio_context *ctx)
{
    return KELVOR_AIO_MAX_REQUESTS;
}
