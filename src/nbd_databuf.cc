// Data buffers of READs and WRITEs: 4 KiB aligned, recycled per size class, and the large
// ones faulted in and given back to the system off the event loop.
//
// A buffer that the allocator maps afresh has no pages yet: the kernel faults them in at
// their first use, for a READ with O_DIRECT all at once inside io_submit on the event loop
// (about 0.1 s for 32 MiB on a busy machine), and unmapping a large buffer frees its pages
// there too. A READ's large buffer that no recycled one stands in for is therefore made by
// the worker's buffer thread, its pages faulted in there, while its request waits for it (its
// session reads nothing meanwhile); and a large buffer that the recycling does not keep is
// unmapped by that thread.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nbd_internal.h"

namespace {

// Buffers are recycled in power-of-two classes from 4 KiB to the longest request, so the hot
// path does not go to the allocator for every request. Event loop only.
constexpr guint BUF_MIN_SHIFT = 12;
constexpr guint BUF_MAX_SHIFT = 25;  // NBD_MAX_REQUEST_LEN
constexpr guint BUF_CLASSES = BUF_MAX_SHIFT - BUF_MIN_SHIFT + 1;
constexpr gsize BUF_CACHE_PER_CLASS = 64;
constexpr gsize BUF_CACHE_MAX_BYTES = 64 * 1024 * 1024;
static_assert((G_GUINT64_CONSTANT(1) << BUF_MAX_SHIFT) == NBD_MAX_REQUEST_LEN);
// Buffers of this size and more are made and unmapped by the buffer thread; faulting in or
// unmapping a smaller one costs the loop a fraction of a millisecond.
constexpr gsize THREAD_MIN_BYTES = 256 * 1024;

struct buf_cache {
    guint8 *free_bufs[BUF_CLASSES][BUF_CACHE_PER_CLASS];
    gsize count[BUF_CLASSES];
    gsize cached_bytes;
};
buf_cache data_buf_cache;

// The class of a length, or -1 for lengths outside the classes (allocated as they are).
gint buf_class(gsize len)
{
    if (len == 0 || len > NBD_MAX_REQUEST_LEN) {
        return -1;
    }
    guint shift = BUF_MIN_SHIFT;
    while ((G_GUINT64_CONSTANT(1) << shift) < len) {
        shift++;
    }
    return (gint)(shift - BUF_MIN_SHIFT);
}

gsize class_size(gint cls)
{
    return (gsize)1 << (BUF_MIN_SHIFT + (guint)cls);
}

gsize alloc_size(gsize len)
{
    gint cls = buf_class(len);
    return cls >= 0 ? class_size(cls) : len;
}

// Whether a buffer of len bytes is one the buffer thread makes and unmaps.
gboolean for_thread(gsize len)
{
    return buf_class(len) >= 0 && alloc_size(len) >= THREAD_MIN_BYTES;
}

// A buffer is kept for reuse while its class and the cache have room; TRUE when it was.
gboolean cache_keep(guint8 *buf, gsize len)
{
    gint cls = buf_class(len);
    if (cls < 0 || data_buf_cache.count[cls] >= BUF_CACHE_PER_CLASS ||
        data_buf_cache.cached_bytes + class_size(cls) > BUF_CACHE_MAX_BYTES) {
        return FALSE;
    }
    data_buf_cache.free_bufs[cls][data_buf_cache.count[cls]++] = buf;
    data_buf_cache.cached_bytes += class_size(cls);
    return TRUE;
}

// A new buffer of size bytes with every page faulted in, or NULL. Buffer thread.
guint8 *make_buf(gsize size)
{
    void *p = nullptr;
    if (posix_memalign(&p, NBD_DATA_BUF_ALIGN, size) != 0) {
        return nullptr;
    }
    // The kernel faults the pages in at once; without MADV_POPULATE_WRITE (before Linux
    // 5.14) a write into each page does.
    if (madvise(p, size, MADV_POPULATE_WRITE) != 0) {
        volatile guint8 *b = static_cast<volatile guint8 *>(p);
        for (gsize off = 0; off < size; off += NBD_DATA_BUF_ALIGN) {
            b[off] = 0;
        }
    }
    return static_cast<guint8 *>(p);
}

} // namespace

// One buffer for the thread to make for a record, or to unmap.
struct nbd_buf_job {
    struct nbd_reply_queue *rec;  // the record it is made for; NULL once that went (loop only)
    gsize len;                    // the request's length
    guint8 *buf;                  // the buffer made (NULL: none could be), or the one to unmap
    gboolean unmap;
};

struct nbd_buf_maker {
    GThread *thread;
    GMutex lock;
    GCond cond;
    GQueue todo;
    GQueue done;                  // buffers made, for the loop
    gboolean stop;                // buffers asked for are no longer made; unmapping goes on
    gint efd;                     // the thread's signal to the loop
    struct event ev;
};

namespace {

gpointer maker_thread(gpointer arg)
{
    auto *m = static_cast<struct nbd_buf_maker *>(arg);
    g_mutex_lock(&m->lock);
    for (;;) {
        while (g_queue_is_empty(&m->todo) && !m->stop) {
            g_cond_wait(&m->cond, &m->lock);
        }
        auto *job = static_cast<struct nbd_buf_job *>(g_queue_pop_head(&m->todo));
        if (job == nullptr) {
            break;
        }
        const gboolean stopping = m->stop;
        g_mutex_unlock(&m->lock);
        if (job->unmap) {
            free(job->buf);
            g_free(job);
            g_mutex_lock(&m->lock);
            continue;
        }
        if (!stopping) {
            job->buf = make_buf(alloc_size(job->len));
        }
        g_mutex_lock(&m->lock);
        g_queue_push_tail(&m->done, job);
        guint64 one = 1;
        if (write(m->efd, &one, sizeof(one)) != (gssize)sizeof(one)) {
            msg_err("buffer thread cannot signal the loop: %s", strerror(errno));
        }
    }
    g_mutex_unlock(&m->lock);
    return nullptr;
}

// A buffer made comes to its record, whose session goes on with it; one whose record went
// meanwhile is released (freed here once the thread has stopped).
void finish_job(struct kelvor_nbd_ctx *ctx, struct nbd_buf_job *job, gboolean stopped)
{
    struct nbd_reply_queue *rec = job->rec;
    if (rec == nullptr) {
        if (stopped) {
            nbd_free_data_buf(job->buf, job->len);
        }
        else {
            nbd_release_data_buf(ctx, job->buf, job->len);
        }
    }
    else {
        // A buffer that could not be made is tried once more on the loop, which stops the
        // worker when that fails too.
        rec->buf_job = nullptr;
        rec->made_buf = job->buf;
        if (!stopped) {
            nbd_throttling_resume(rec->session);
        }
    }
    g_free(job);
}

void take_done(struct kelvor_nbd_ctx *ctx, struct nbd_buf_maker *m, gboolean stopped)
{
    guint64 n;
    while (read(m->efd, &n, sizeof(n)) == (gssize)sizeof(n)) {
    }
    g_mutex_lock(&m->lock);
    GQueue done = m->done;
    g_queue_init(&m->done);
    g_mutex_unlock(&m->lock);
    while (auto *job = static_cast<struct nbd_buf_job *>(g_queue_pop_head(&done))) {
        finish_job(ctx, job, stopped);
    }
}

void maker_done_cb(gint fd, short what, gpointer arg)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(arg);
    take_done(ctx, ctx->buf_maker, FALSE);
}

// The worker's buffer thread, started on first use; NULL when it cannot be (the loop then
// does its work).
struct nbd_buf_maker *maker_get(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->buf_maker != nullptr) {
        return ctx->buf_maker;
    }
    gint efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd == -1) {
        msg_err("cannot create the buffer thread's eventfd: %s", strerror(errno));
        return nullptr;
    }
    auto *m = g_new0(struct nbd_buf_maker, 1);
    m->efd = efd;
    g_mutex_init(&m->lock);
    g_cond_init(&m->cond);
    g_queue_init(&m->todo);
    g_queue_init(&m->done);
    GError *err = nullptr;
    m->thread = g_thread_try_new("nbd-buffers", maker_thread, m, &err);
    if (m->thread == nullptr) {
        msg_err("cannot start the buffer thread: %s", err != nullptr ? err->message : "?");
        g_clear_error(&err);
        close(efd);
        g_mutex_clear(&m->lock);
        g_cond_clear(&m->cond);
        g_free(m);
        return nullptr;
    }
    event_set(&m->ev, efd, EV_READ | EV_PERSIST, maker_done_cb, ctx);
    event_base_set(ctx->ev_base, &m->ev);
    event_add(&m->ev, nullptr);
    ctx->buf_maker = m;
    return m;
}

void give_to_thread(struct nbd_buf_maker *m, struct nbd_buf_job *job)
{
    g_mutex_lock(&m->lock);
    g_queue_push_tail(&m->todo, job);
    g_mutex_unlock(&m->lock);
    g_cond_signal(&m->cond);
}

} // namespace

gsize nbd_data_buf_size(gsize len)
{
    return alloc_size(len) + NBD_DATA_BUF_ALIGN;
}

guint8 *nbd_alloc_data_buf(gsize len)
{
    gint cls = buf_class(len);
    if (cls >= 0 && data_buf_cache.count[cls] > 0) {
        data_buf_cache.cached_bytes -= class_size(cls);
        return data_buf_cache.free_bufs[cls][--data_buf_cache.count[cls]];
    }
    void *p = nullptr;
    gint r = posix_memalign(&p, NBD_DATA_BUF_ALIGN, alloc_size(len));
    if (r != 0) {
        errno = r;
        return nullptr;
    }
    return static_cast<guint8 *>(p);
}

void nbd_free_data_buf(guint8 *buf, gsize len)
{
    if (buf != nullptr && !cache_keep(buf, len)) {
        free(buf);
    }
}

void nbd_release_data_buf(struct kelvor_nbd_ctx *ctx, guint8 *buf, gsize len)
{
    if (buf == nullptr || cache_keep(buf, len)) {
        return;
    }
    struct nbd_buf_maker *m = for_thread(len) ? maker_get(ctx) : nullptr;
    if (m == nullptr) {
        free(buf);
        return;
    }
    auto *job = g_new0(struct nbd_buf_job, 1);
    job->len = len;
    job->buf = buf;
    job->unmap = TRUE;
    give_to_thread(m, job);
}

gboolean nbd_data_buf_ask(struct nbd_reply_queue *rec)
{
    gint cls = buf_class(rec->len);
    if (!for_thread(rec->len) || data_buf_cache.count[cls] > 0) {
        return FALSE;
    }
    struct nbd_buf_maker *m = maker_get(rec->session->ctx);
    if (m == nullptr) {
        return FALSE;
    }
    auto *job = g_new0(struct nbd_buf_job, 1);
    job->rec = rec;
    job->len = rec->len;
    rec->buf_job = job;
    rec->buf_asked = TRUE;
    give_to_thread(m, job);
    return TRUE;
}

gboolean nbd_record_buf_pending(const struct nbd_reply_queue *rec)
{
    return rec != nullptr && rec->buf_job != nullptr;
}

void nbd_data_buf_forget(struct nbd_reply_queue *rec)
{
    if (rec->buf_job != nullptr) {
        // The thread never looks at the record: the loop alone reads this field.
        rec->buf_job->rec = nullptr;
        rec->buf_job = nullptr;
    }
    if (rec->made_buf != nullptr) {
        nbd_release_data_buf(rec->session->ctx, rec->made_buf, rec->len);
        rec->made_buf = nullptr;
    }
}

void nbd_data_buf_stop(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_buf_maker *m = ctx->buf_maker;
    if (m == nullptr) {
        return;
    }
    g_mutex_lock(&m->lock);
    m->stop = TRUE;
    g_mutex_unlock(&m->lock);
    g_cond_signal(&m->cond);
    g_thread_join(m->thread);
    event_del(&m->ev);
    ctx->buf_maker = nullptr;
    take_done(ctx, m, TRUE);
    close(m->efd);
    g_mutex_clear(&m->lock);
    g_cond_clear(&m->cond);
    g_free(m);
}
