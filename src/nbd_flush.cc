// FLUSH and DISC off the event loop: the syncs of the store's files run on a thread of the
// worker, so a slow device stalls only the sessions that wait for a flush.
// Flushes that wait while one runs share the next one: each of them was received before it
// started, so every write acknowledged before any of them is covered.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "nbd_internal.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"

struct nbd_flush_job {
    struct kelvor_nbd_session *session;
    struct nbd_reply_queue *rec;   // the FLUSH's record; NULL for a disconnect
    GArray *files;                 // the store's files as they were when it was received
    gint result;
};

struct nbd_flusher {
    struct kelvor_nbd_ctx *ctx;
    struct nbd_storage *storage;
    GThread *thread;
    GMutex lock;
    GCond cond;
    GQueue pending;                // received, waiting for the next flush
    GQueue done;                   // flushed, waiting for the loop
    GArray *failed;                // snapshots' files the flushes could not make durable
    guint running;                 // jobs of the flush now running
    gboolean stop;
    gint efd;                      // the thread's signal to the loop
    struct event ev;
};

namespace {

// The files of every job of a batch, each file once (its first descriptor, the one opened
// earliest; the others are closed): one flush covers the whole batch, and each file and the
// slaves are synced once, not once per job. The batch covers the snapshot writes counted by
// the latest of its jobs.
GArray *batch_files(GQueue *batch)
{
    GArray *all = g_array_new(FALSE, FALSE, sizeof(struct nbd_flush_file));
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (GList *l = batch->head; l != nullptr; l = l->next) {
        auto *job = static_cast<struct nbd_flush_job *>(l->data);
        for (guint i = 0; i < job->files->len; i++) {
            const auto &file = g_array_index(job->files, struct nbd_flush_file, i);
            struct stat st;
            if (fstat(file.fd, &st) == 0) {
                std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
                auto at = std::find(seen.begin(), seen.end(), id);
                if (at != seen.end()) {
                    auto &kept = g_array_index(all, struct nbd_flush_file, at - seen.begin());
                    kept.snap_writes = std::max(kept.snap_writes, file.snap_writes);
                    close(file.fd);
                    continue;
                }
                seen.push_back(id);
            }
            else {
                seen.emplace_back(0, 0);   // keeps seen in step with all
            }
            g_array_append_val(all, file);
        }
        g_array_free(job->files, TRUE);
        job->files = nullptr;
    }
    return all;
}

gpointer flusher_thread(gpointer arg)
{
    auto *f = static_cast<struct nbd_flusher *>(arg);
    g_mutex_lock(&f->lock);
    for (;;) {
        while (g_queue_is_empty(&f->pending) && !f->stop) {
            g_cond_wait(&f->cond, &f->lock);
        }
        if (g_queue_is_empty(&f->pending)) {
            break;
        }
        GQueue batch = f->pending;
        g_queue_init(&f->pending);
        f->running = batch.length;
        g_mutex_unlock(&f->lock);

        GArray *failed = g_array_new(FALSE, FALSE, sizeof(struct nbd_file_id));
        gint res = nbd_storage_flush_run(f->storage, batch_files(&batch), failed);

        g_mutex_lock(&f->lock);
        g_array_append_vals(f->failed, failed->data, failed->len);
        g_array_free(failed, TRUE);
        while (auto *job = static_cast<struct nbd_flush_job *>(g_queue_pop_head(&batch))) {
            job->result = res;
            g_queue_push_tail(&f->done, job);
        }
        f->running = 0;
        guint64 one = 1;
        if (write(f->efd, &one, sizeof(one)) != (gssize)sizeof(one)) {
            msg_err("flush thread cannot signal the loop: %s", strerror(errno));
        }
    }
    g_mutex_unlock(&f->lock);
    return nullptr;
}

void finish_job(struct nbd_flush_job *job)
{
    struct kelvor_nbd_session *session = job->session;
    struct nbd_reply_queue *rec = job->rec;

    session->aio_requests_pending--;
    session->in_handler++;
    if (rec != nullptr) {
        if (session->wanna_die) {
            nbd_free_reply_element(rec);
        }
        else {
            // A flush that failed is answered as failed: the client must not take its data
            // as durable. A snapshot's client whose snapshot is corrupted by now (its files
            // could not be made durable) is told EIO and ends alone.
            if (job->result < 0) {
                nbd_reply_fail(rec, job->result);
            }
            else if (session->snap != nullptr && session->snap->corrupted) {
                nbd_reply_fail(rec, NBD_SNAPSHOT_FAULT);
            }
            debug_print("DONE flushing storage %s", session->tag);
            nbd_queue_reply(session, rec);
            nbd_push_reply(session, rec, "flush");
        }
    }
    session->in_handler--;
    g_slice_free(struct nbd_flush_job, job);
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

void flusher_done_cb(gint fd, short what, gpointer arg)
{
    auto *f = static_cast<struct nbd_flusher *>(arg);
    guint64 n;
    while (read(fd, &n, sizeof(n)) == (gssize)sizeof(n)) {
    }
    g_mutex_lock(&f->lock);
    GQueue done = f->done;
    g_queue_init(&f->done);
    GArray *failed = f->failed;
    f->failed = g_array_new(FALSE, FALSE, sizeof(struct nbd_file_id));
    g_mutex_unlock(&f->lock);
    // Before the replies: a snapshot's session learns that its snapshot is corrupted now.
    if (failed->len > 0) {
        nbd_storage_flush_failed(f->storage, failed);
    }
    g_array_free(failed, TRUE);
    while (auto *job = static_cast<struct nbd_flush_job *>(g_queue_pop_head(&done))) {
        finish_job(job);
    }
}

struct nbd_flusher *flusher_get(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage)
{
    if (ctx->flusher != nullptr) {
        return ctx->flusher;
    }
    gint efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd == -1) {
        msg_err("cannot create the flush thread's eventfd: %s", strerror(errno));
        return nullptr;
    }
    auto *f = g_new0(struct nbd_flusher, 1);
    f->ctx = ctx;
    f->storage = storage;
    f->efd = efd;
    g_mutex_init(&f->lock);
    g_cond_init(&f->cond);
    g_queue_init(&f->pending);
    g_queue_init(&f->done);
    f->failed = g_array_new(FALSE, FALSE, sizeof(struct nbd_file_id));
    GError *err = nullptr;
    f->thread = g_thread_try_new("nbd-flush", flusher_thread, f, &err);
    if (f->thread == nullptr) {
        msg_err("cannot start the flush thread: %s", err != nullptr ? err->message : "?");
        g_clear_error(&err);
        close(efd);
        g_array_free(f->failed, TRUE);
        g_mutex_clear(&f->lock);
        g_cond_clear(&f->cond);
        g_free(f);
        return nullptr;
    }
    event_set(&f->ev, efd, EV_READ | EV_PERSIST, flusher_done_cb, f);
    event_base_set(ctx->ev_base, &f->ev);
    event_add(&f->ev, nullptr);
    ctx->flusher = f;
    return f;
}

} // namespace

gboolean nbd_flush_start(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct nbd_flusher *f = flusher_get(session->ctx, session->storage);
    if (f == nullptr) {
        return FALSE;
    }
    auto *job = g_slice_new0(struct nbd_flush_job);
    job->session = session;
    job->rec = rec;
    job->files = nbd_storage_flush_files(session->storage);
    // Counted as the session's request in flight: the session is not torn down before the
    // flush has come back.
    session->aio_requests_pending++;
    g_mutex_lock(&f->lock);
    g_queue_push_tail(&f->pending, job);
    g_mutex_unlock(&f->lock);
    // After the unlock: the thread that wakes finds the lock free instead of waiting for it.
    g_cond_signal(&f->cond);
    return TRUE;
}

gboolean nbd_flush_busy(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_flusher *f = ctx->flusher;
    if (f == nullptr) {
        return FALSE;
    }
    g_mutex_lock(&f->lock);
    gboolean busy = !g_queue_is_empty(&f->pending) || f->running > 0 ||
                    !g_queue_is_empty(&f->done);
    g_mutex_unlock(&f->lock);
    return busy;
}

void nbd_flush_stop(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_flusher *f = ctx->flusher;
    if (f == nullptr) {
        return;
    }
    // Flushes already asked for still run: the store must not be closed under the thread.
    g_mutex_lock(&f->lock);
    f->stop = TRUE;
    g_cond_signal(&f->cond);
    g_mutex_unlock(&f->lock);
    g_thread_join(f->thread);
    event_del(&f->ev);
    // Their sessions still exist: each gets its completion (the shutdown ends them next).
    flusher_done_cb(f->efd, EV_READ, f);
    close(f->efd);
    g_array_free(f->failed, TRUE);
    g_mutex_clear(&f->lock);
    g_cond_clear(&f->cond);
    g_free(f);
    ctx->flusher = nullptr;
}
