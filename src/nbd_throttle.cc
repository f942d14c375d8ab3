// Throttling: a session stops taking requests while the AIO queue, the worker's request
// memory or the mirror jobs' slave writes cannot absorb more; replies keep leaving.
//
// Request memory is admitted per request, once its header is read and before it takes any
// buffer (nbd_memory_admit): the worker's memory stays within its bound plus one request,
// whatever its clients do. Requests that wait are admitted in the order they came as memory
// comes back. A session that holds less than an equal share of the bound among the sessions
// holding memory is not queued behind them and may go past the bound within that one
// request's room (half of it while it holds memory already), so clients that never read
// their replies cannot keep the others from being served.
#include <event.h>

#include "nbd_internal.h"
#include "nbd_resynch.h"
#include "nbd_storage.h"

namespace {

constexpr gint AIO_RESERVE = 10;       // free slots kept without a vector of this pass
constexpr gint AIO_RESUME_FREE = 20;   // the timer resumes above this many free slots
constexpr glong TIMER_BASE_US = 500;
constexpr glong FIRST_POLL_US = 50;
constexpr glong SLOW_POLL_US = 100000;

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
    nbd_throttling_forget(session);
    if (session->ctx->nsessions_count > 1) {
        nbd_log_sessions(session->ctx, __LINE__);
    }
    evtimer_del(&session->throttling_timer);
    nbd_session_update_events(session);
    nbd_session_kick_read(session);
}

gboolean session_memory_full(const struct kelvor_nbd_session *session)
{
    return session->memory_used.bytes > NBD_SESSION_MEMORY_BOUND;
}

// Why a suspended session may read again, or NULL. Asked for every suspended session at
// every completion: the mirror limits, the dearest part, are asked only when the rest holds.
const gchar *resume_reason(struct kelvor_nbd_session *session)
{
    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (session_memory_full(session)) {
        return nullptr;
    }
    const gchar *why = nullptr;
    if (ctx->memory_limit > 0 && ctx->memory_used.bytes < ctx->memory_limit &&
        session->aio_requests_pending == 0) {
        why = "memory";
    }
    else {
        gint free_slots = (gint)kelvor_aio_get_max_pending(storage->aio) -
                          (gint)kelvor_aio_get_pending(storage->aio);
        if (free_slots > AIO_RESUME_FREE) {
            why = "aio";
        }
    }
    return why != nullptr && nbd_resync_should_disable_throttling(storage) ? why : nullptr;
}

// The record of a session that waits for memory, or NULL.
struct nbd_reply_queue *waiting_record(const struct kelvor_nbd_session *session)
{
    struct nbd_reply_queue *rec = session->admit_rec;
    return rec != nullptr && rec->memory == NBD_RECORD_WAITS ? rec : nullptr;
}

gboolean someone_waits_for_memory(const struct kelvor_nbd_ctx *ctx)
{
    const struct kelvor_nbd_session *s;
    TAILQ_FOREACH(s, &ctx->throttled, throttled_next) {
        if (waiting_record(s) != nullptr) {
            return TRUE;
        }
    }
    return FALSE;
}

// The sessions that hold memory, counted when first asked for (*counted below 0) and kept
// up to date by the caller while it admits.
gint64 holders(const struct kelvor_nbd_ctx *ctx, gint64 *counted)
{
    if (*counted < 0) {
        *counted = 0;
        const struct kelvor_nbd_session *s;
        TAILQ_FOREACH(s, &ctx->nsessions, next) {
            *counted += s->memory_used.bytes > 0 ? 1 : 0;
        }
    }
    return *counted;
}

// Whether need bytes may be taken now for a request of session. queue_ahead: a request that
// came earlier still waits, and the limit is not taken past it. *counted: see holders().
gboolean admits(const struct kelvor_nbd_session *session, gint64 need, gboolean queue_ahead,
                gint64 *counted)
{
    const struct kelvor_nbd_ctx *ctx = session->ctx;
    const gint64 used = ctx->memory_used.bytes;
    const gint64 bound = nbd_memory_bound(ctx);
    // With nothing held anywhere a request always goes, however large: the worker makes
    // progress under any bound.
    if (used <= 0) {
        return TRUE;
    }
    if (!queue_ahead && used + need <= bound) {
        return TRUE;
    }
    // Past the bound by one request at most, and only for a session under its share: the
    // memory of sessions whose clients do not read stays theirs, the others are still served.
    // Sessions that hold memory already take at most half of that room, so what is left of
    // it is there for one that holds none.
    const gint64 one_request = nbd_request_memory(NBD_REQ_TYPE_READ, NBD_MAX_REQUEST_LEN);
    const gint64 room = session->memory_used.bytes > 0 ? one_request / 2 : one_request;
    if (used + need > bound + room) {
        return FALSE;
    }
    const gint64 sharing = holders(ctx, counted) + (session->memory_used.bytes > 0 ? 0 : 1);
    return session->memory_used.bytes + need <= bound / sharing;
}

} // namespace

gint64 nbd_memory_bound(const struct kelvor_nbd_ctx *ctx)
{
    return ctx->memory_limit > 0 ? ctx->memory_limit : NBD_WORKER_MEMORY_CEILING;
}

gboolean nbd_memory_admit(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    const gint64 need = nbd_request_memory(rec->req_type, rec->len);
    gint64 counted = -1;
    if (admits(session, need, someone_waits_for_memory(ctx), &counted)) {
        nbd_record_take_memory(rec);
        return TRUE;
    }
    debug_print("[%p] throttling on: memory limit is reached: %L, %d / %d requests pending",
                session, ctx->memory_used.bytes, session->aio_requests_pending,
                (gint)kelvor_aio_get_pending(session->storage->aio));
    session->admit_rec = rec;
    return FALSE;
}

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

gboolean nbd_throttling_should_suspend(struct kelvor_nbd_session *session)
{
    struct nbd_storage *storage = session->storage;
    gint64 p = kelvor_aio_get_pending(storage->aio);
    gint64 m = kelvor_aio_get_max_pending(storage->aio);

    if (session_memory_full(session)) {
        debug_print("[%p] throttling on: its records hold %L bytes, fd: %d", session,
                    session->memory_used.bytes, session->fd);
        return TRUE;
    }

    const gint batched = nbd_view_batch_length(&session->view);
    if (batched >= 0) {
        if (p > m - batched) {
            debug_print("[%p] throttling on: aio queue is overflowed, fd: %d", session, session->fd);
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
    if (!session->throttling && nbd_resync_should_enable_throttling(storage)) {
        debug_print("[%p] throttling on(2): resync limit(s) reached", session);
        return TRUE;
    }
    return FALSE;
}

void nbd_throttling_suspend(struct kelvor_nbd_session *session)
{
    session->throttling = TRUE;
    if (!session->in_throttled) {
        TAILQ_INSERT_TAIL(&session->ctx->throttled, session, throttled_next);
        session->in_throttled = TRUE;
    }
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
        // Resumed meanwhile: an admitted request, or requests in the read-ahead, wait for
        // the read side, and no socket event announces them.
        if (!session->wanna_die &&
            (session->admit_rec != nullptr || session->in_end > session->in_start)) {
            nbd_handle_socket(session->fd, EV_READ, session);
        }
        return;
    }

    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (waiting_record(session) != nullptr) {
        // Admitted in turn by the wake, which memory given back runs; the timer only looks
        // now and then (a raised limit gives back nothing).
        nbd_throttling_wake(ctx);
        if (session->throttling) {
            arm_timer_us(session, SLOW_POLL_US);
        }
        return;
    }
    gint free_slots = (gint)kelvor_aio_get_max_pending(storage->aio) -
                      (gint)kelvor_aio_get_pending(storage->aio);
    const gchar *why = resume_reason(session);
    if (why != nullptr && why[0] == 'm') {
        debug_print("[%p] turn off throttling, mem usage less than limit %L < %L AND no requests "
                    "pending (rsync: %d)!", session, ctx->memory_used.bytes, ctx->memory_limit,
                    rsync_flag(storage));
        resume(session);
        return;
    }
    if (why != nullptr) {
        debug_print("[%p] turn off throttling, we processed %d requests per %d msec, fd: %d, "
                    "io_ev: %p, rsync: %d", session, free_slots, (gint)TIMER_BASE_US, session->fd,
                    &session->io_ev, rsync_flag(storage));
        resume(session);
        return;
    }
    debug_print("throttling timer AGAIN: processed %d requests per %d msec", free_slots,
                (gint)TIMER_BASE_US);
    // A session held back by its own memory resumes when its client reads; the timer only
    // looks now and then.
    arm_timer_us(session, session_memory_full(session) ? SLOW_POLL_US
                                                       : nbd_throttling_interval_us(free_slots));
}

void nbd_throttling_wake(struct kelvor_nbd_ctx *ctx)
{
    struct kelvor_nbd_session *s, *tmp;
    // The list is in the order the sessions stopped: a request that waits for memory keeps
    // those behind it from passing it under the limit.
    gboolean queue_ahead = FALSE;
    gint64 counted = -1;
    for (s = TAILQ_FIRST(&ctx->throttled); s != nullptr; s = tmp) {
        tmp = TAILQ_NEXT(s, throttled_next);
        if (!s->throttling || s->wanna_die) {
            nbd_throttling_forget(s);
            continue;
        }
        if (struct nbd_reply_queue *rec = waiting_record(s)) {
            const gint64 need = nbd_request_memory(rec->req_type, rec->len);
            if (!admits(s, need, queue_ahead, &counted)) {
                queue_ahead = TRUE;
                continue;
            }
            if (counted >= 0 && s->memory_used.bytes == 0) {
                counted++;
            }
            nbd_record_take_memory(rec);
            debug_print("[%p] memory for its waiting request: %L bytes, %L in use of %L", s, need,
                        ctx->memory_used.bytes, nbd_memory_bound(ctx));
            resume(s);
            continue;
        }
        if (resume_reason(s) == nullptr) {
            continue;
        }
        debug_print("[%p] restore commands processing as we have sufficient resources, fd: %d, "
                    "rsync: %d", s, s->fd, rsync_flag(s->storage));
        if (!(s->io_interest & EV_READ)) {
            debug_print("[%p] restore read event", s);
        }
        resume(s);
    }
}

void nbd_throttling_forget(struct kelvor_nbd_session *session)
{
    if (session->in_throttled) {
        TAILQ_REMOVE(&session->ctx->throttled, session, throttled_next);
        session->in_throttled = FALSE;
    }
}
