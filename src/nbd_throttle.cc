// Throttling: a session stops taking requests while the AIO queue, the worker's request
// memory or the mirror jobs' slave writes cannot absorb more; replies keep leaving.
#include <event.h>

#include "nbd_internal.h"
#include "nbd_resynch.h"
#include "nbd_storage.h"

namespace {

constexpr gint AIO_RESERVE = 10;       // free slots kept without a vector of this pass
constexpr gint AIO_RESUME_FREE = 20;   // the timer resumes above this many free slots
constexpr glong TIMER_BASE_US = 500;
constexpr glong FIRST_POLL_US = 50;

// The "rsync" figure of the debug lines: mirror jobs exist and have a limit on their slave
// writes.
gint rsync_flag(struct nbd_storage *storage)
{
    return !TAILQ_EMPTY(&storage->rsyncs) &&
           (storage->resync_aio_maxreqs != 0 || storage->resync_aio_memlimit != 0);
}

void arm_timer_us(struct kelvor_nbd_session *session, glong usec)
{
    struct timeval tv = {usec / G_USEC_PER_SEC, usec % G_USEC_PER_SEC};
    evtimer_add(&session->throttling_timer, &tv);
}

void resume(struct kelvor_nbd_session *session)
{
    session->throttling = FALSE;
    if (session->ctx->nsessions_count > 1) {
        nbd_log_sessions(session->ctx, __LINE__);
    }
    evtimer_del(&session->throttling_timer);
    nbd_session_update_events(session);
    nbd_session_kick_read(session);
}

} // namespace

glong nbd_throttling_interval_us(gint free_slots)
{
    // Past the resume threshold the divisor would reach zero and below: poll at the
    // slowest rate instead.
    if (free_slots > AIO_RESUME_FREE) {
        return TIMER_BASE_US;
    }
    if (free_slots < 0) {
        free_slots = 0;
    }
    glong d = 10 * (AIO_RESUME_FREE - free_slots) / AIO_RESUME_FREE + 1;
    return TIMER_BASE_US / MAX(d, 1);
}

gboolean nbd_throttling_should_suspend(struct kelvor_nbd_session *session, GArray *ar)
{
    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session->ctx;
    gint64 p = kelvor_aio_get_pending(storage->aio);
    gint64 m = kelvor_aio_get_max_pending(storage->aio);
    gboolean mem_full = ctx->memory_limit > 0 && p > 0 && ctx->memory_used >= ctx->memory_limit;

    if (ar != nullptr) {
        if (p > m - (gint64)ar->len) {
            debug_print("[%p] throttling on: aio queue is overflowed, fd: %d", session, session->fd);
            return TRUE;
        }
        if (mem_full) {
            debug_print("[%p] throttling on: memory limit is reached: %L, %d / %d requests pending",
                        session, ctx->memory_used, session->aio_requests_pending, (gint)p);
            return TRUE;
        }
        if (!session->throttling && nbd_resync_should_enable_throttling(storage)) {
            debug_print("[%p] throttling on: resync limit(s) reached", session);
            return TRUE;
        }
        return FALSE;
    }
    if (p > m - AIO_RESERVE) {
        debug_print("[%p] throttling on(2): aio queue is overflowed, fd: %d", session, session->fd);
        return TRUE;
    }
    if (mem_full) {
        debug_print("throttling on(2): memory limit is reached: %L, %d / %d requests pending",
                    ctx->memory_used, session->aio_requests_pending, (gint)p);
        return TRUE;
    }
    if (!session->throttling && nbd_resync_should_enable_throttling(storage)) {
        debug_print("[%p] throttling on(2): resync limit(s) reached", session);
        return TRUE;
    }
    return FALSE;
}

void nbd_throttling_suspend(struct kelvor_nbd_session *session)
{
    session->throttling = TRUE;
    nbd_session_update_events(session);
    arm_timer_us(session, FIRST_POLL_US);
}

void nbd_throttling_timer_cb(gint fd, short what, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    if (session == nullptr) {
        return;
    }
    if (!session->throttling) {
        // Resumed meanwhile: requests may wait in the read-ahead, which no socket event
        // announces.
        if (!session->wanna_die && session->in_end > session->in_start) {
            nbd_handle_socket(session->fd, EV_READ, session);
        }
        return;
    }

    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session->ctx;
    gint free_slots = (gint)kelvor_aio_get_max_pending(storage->aio) -
                      (gint)kelvor_aio_get_pending(storage->aio);
    gboolean mirrors_ok = nbd_resync_should_disable_throttling(storage);

    if (ctx->memory_limit > 0 && ctx->memory_used < ctx->memory_limit &&
        session->aio_requests_pending == 0 && mirrors_ok) {
        debug_print("[%p] turn off throttling, mem usage less than limit %L < %L AND no requests "
                    "pending (rsync: %d)!", session, ctx->memory_used, ctx->memory_limit,
                    rsync_flag(storage));
        resume(session);
        return;
    }
    if (free_slots > AIO_RESUME_FREE && mirrors_ok) {
        debug_print("[%p] turn off throttling, we processed %d requests per %d msec, fd: %d, "
                    "io_ev: %p, rsync: %d", session, free_slots, (gint)TIMER_BASE_US, session->fd,
                    &session->io_ev, rsync_flag(storage));
        resume(session);
        return;
    }
    debug_print("throttling timer AGAIN: processed %d requests per %d msec", free_slots,
                (gint)TIMER_BASE_US);
    arm_timer_us(session, nbd_throttling_interval_us(free_slots));
}

void nbd_throttling_release_check(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (!session->throttling || session->wanna_die) {
        return;
    }
    if (!(ctx->memory_used < ctx->memory_limit || session->aio_requests_pending == 0) ||
        !nbd_resync_should_disable_throttling(session->storage)) {
        return;
    }
    debug_print("[%p] restore commands processing as we have sufficient resources, fd: %d, "
                "rsync: %d", session, session->fd, rsync_flag(session->storage));
    session->throttling = FALSE;
    if (!(session->io_interest & EV_READ)) {
        debug_print("[%p] restore read event", session);
        nbd_session_update_events(session);
    }
    // The timer stays armed and finds the session resumed; it also serves the read-ahead.
    nbd_session_kick_read(session);
}
