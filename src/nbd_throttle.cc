// Throttling: a session stops taking requests while the AIO queue, the worker's request
// memory or the mirror jobs' slave writes cannot absorb more; replies keep leaving.
//
// Request memory is admitted per request, once its header is read and before it takes any
// buffer (nbd_memory_admit): the worker's memory stays within its bound plus one request,
// whatever its clients do. A request that does not fit waits in the worker's queue, its
// session suspended, and the queue is admitted from its head, in arrival order, as memory
// comes back. A session that holds less than an equal share of the bound among the sessions
// holding memory may go before the waiting requests and past the bound within that one
// request's room (half of it while it holds memory already), so clients that hold memory do
// not keep a new one waiting. The first waiting request is passed so only PASS_LIMIT times:
// then it goes into the room as well, and only a session that holds nothing still goes
// before it, where it leaves the waiting one its room.
//
// While requests wait, a session that holds memory and waits on its client (for a payload,
// or to take replies) must move those bytes at a minimum rate, or it is closed alone; a
// waiting session whose client has left is closed too. Clients that hold memory without
// moving it keep the others waiting for a few seconds at most.
#include <event.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <vector>

#include "nbd_internal.h"
#include "nbd_resynch.h"
#include "nbd_storage.h"

namespace {

constexpr gint AIO_RESERVE = 10;       // free slots kept without a vector of this pass
constexpr gint AIO_RESUME_FREE = 20;   // the timer resumes above this many free slots
constexpr glong TIMER_BASE_US = 500;
constexpr glong FIRST_POLL_US = 50;
constexpr glong SLOW_POLL_US = 100000;
// While requests wait, the worker looks four times a second at the waiting sessions (one
// poll() over them tells which clients have left) and at the sessions that hold memory. An
// idle worker and one whose requests are all admitted never look.
constexpr glong ADMIT_TICK_US = 250000;
// A session that holds memory while requests of other sessions wait, and waits on its
// client, must move STALL_MIN_RATE bytes a second over every STALL_WINDOW_US, or all it holds
// when that is less. 256 KiB/s is far below what a client moves at disk speed (qemu, nbdcopy,
// fio and libnbd move tens of MiB/s and more, also beside a sanitizer build on two busy cores)
// or on a slow link, and six times what a client reading 40 KB/s does; the 2 s pass over a
// client's scheduling hiccups. Time a session waits on the worker (its disk I/O, a FLUSH, a
// slave) never counts: it does not wait on its client then. A stalled client is closed 2 to
// 2.5 s after another request began to wait, so that request is admitted soon after.
constexpr gint64 STALL_WINDOW_US = 2 * G_USEC_PER_SEC;
constexpr gint64 STALL_MIN_RATE = 256 * 1024;
// How often the first waiting request may be passed before it goes first: a client holding
// memory that sends its next request at every reply passes it no more often than this.
constexpr guint PASS_LIMIT = 16;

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

void leave_throttled(struct kelvor_nbd_session *session)
{
    if (session->in_throttled) {
        TAILQ_REMOVE(&session->ctx->throttled, session, throttled_next);
        session->in_throttled = FALSE;
    }
}

void resume(struct kelvor_nbd_session *session)
{
    session->throttling = FALSE;
    leave_throttled(session);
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

/* Admission of request memory */

// The record of a session that waits for memory, or NULL.
struct nbd_reply_queue *waiting_record(const struct kelvor_nbd_session *session)
{
    struct nbd_reply_queue *rec = session->admit_rec;
    return rec != nullptr && rec->memory == NBD_RECORD_WAITS ? rec : nullptr;
}

gint64 record_need(const struct nbd_reply_queue *rec)
{
    return nbd_request_memory(rec->req_type, rec->len);
}

gint64 one_request()
{
    return nbd_request_memory(NBD_REQ_TYPE_READ, NBD_MAX_REQUEST_LEN);
}

// Whether need bytes may be taken now for a request of session. ahead: the first waiting
// request, which this one would pass (NULL when none waits before it).
gboolean admits(const struct kelvor_nbd_session *session, gint64 need,
                const struct nbd_reply_queue *ahead)
{
    const struct kelvor_nbd_ctx *ctx = session->ctx;
    const gint64 used = ctx->memory_used.bytes;
    const gint64 bound = nbd_memory_bound(ctx);
    const gint64 held = session->memory_used.bytes;
    // With nothing held anywhere a request always goes, however large: the worker makes
    // progress under any bound.
    if (used <= 0) {
        return TRUE;
    }
    if (ahead == nullptr && used + need <= bound) {
        return TRUE;
    }
    // Past the bound by one request at most, and only for a session under its share: the
    // memory of sessions whose clients do not read stays theirs, the others are still served.
    // Sessions that hold memory already take at most half of that room, so what is left of
    // it is there for one that holds none.
    const gint64 room = held > 0 ? one_request() / 2 : one_request();
    if (used + need > bound + room) {
        return FALSE;
    }
    const gint64 sharing = (gint64)ctx->holders_count + (held > 0 ? 0 : 1);
    if (held + need > bound / sharing) {
        return FALSE;
    }
    if (ahead == nullptr || ctx->head_passes < PASS_LIMIT) {
        return TRUE;
    }
    // Passed often enough, the waiting request goes first: a session that holds memory
    // waits behind it. One that holds nothing still goes before it where the waiting one
    // still fits beside it, or does not fit now whatever this one takes.
    const gint64 ahead_need = record_need(ahead);
    const gint64 top = bound + one_request();
    return held == 0 && (used + need + ahead_need <= top || used + ahead_need > top);
}

// Whether the first waiting request may take its memory now: as any request, or, once it
// has been passed often enough, into the room past the bound.
gboolean head_admits(const struct kelvor_nbd_session *head, gint64 need)
{
    const struct kelvor_nbd_ctx *ctx = head->ctx;
    return admits(head, need, nullptr) ||
           (ctx->head_passes >= PASS_LIMIT &&
            ctx->memory_used.bytes + need <= nbd_memory_bound(ctx) + one_request());
}

void admit_tick(gint fd, short what, gpointer arg);

void join_waiters(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (session->in_mem_waiters) {
        return;
    }
    if (TAILQ_EMPTY(&ctx->mem_waiters)) {
        ctx->waiting_since_us = g_get_monotonic_time();
        ctx->head_passes = 0;
        if (!ctx->admit_timer_set) {
            event_set(&ctx->admit_timer, -1, EV_PERSIST, admit_tick, ctx);
            event_base_set(ctx->ev_base, &ctx->admit_timer);
            ctx->admit_timer_set = TRUE;
        }
        struct timeval tv = {0, ADMIT_TICK_US};
        event_add(&ctx->admit_timer, &tv);
    }
    TAILQ_INSERT_TAIL(&ctx->mem_waiters, session, mem_wait_next);
    session->in_mem_waiters = TRUE;
    ctx->mem_waiters_count++;
}

void leave_waiters(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (!session->in_mem_waiters) {
        return;
    }
    if (TAILQ_FIRST(&ctx->mem_waiters) == session) {
        ctx->head_passes = 0;
    }
    TAILQ_REMOVE(&ctx->mem_waiters, session, mem_wait_next);
    session->in_mem_waiters = FALSE;
    ctx->mem_waiters_count--;
    if (TAILQ_EMPTY(&ctx->mem_waiters)) {
        event_del(&ctx->admit_timer);
    }
}

// Whether the connection's client has gone (hung up, reset), by its poll events.
gboolean hung_up(short revents)
{
    return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

gboolean client_gone(const struct kelvor_nbd_session *session)
{
    struct pollfd p = {session->fd, POLLRDHUP, 0};
    return session->in_eof || (poll(&p, 1, 0) > 0 && hung_up(p.revents));
}

// A session marked to close leaves the queue and every socket event; the caller ends it
// (nbd_session_maybe_destroy) once it no longer walks a list it may be in.
void stop_session(struct kelvor_nbd_session *session, GError *why, gboolean fault)
{
    leave_waiters(session);
    if (fault) {
        nbd_err_socket(why, session);
    }
    else {
        nbd_close_socket(why, session);
    }
    nbd_session_update_events(session);
}

// A client that left while its request waited: the request goes without any disk I/O.
void client_left(struct kelvor_nbd_session *session)
{
    stop_session(session,
                 g_error_new(nbd_server_quark(), EPIPE,
                             "client left while its request waited for memory %s", session->tag),
                 FALSE);
}

// Admits the waiting requests from the head of the queue as far as memory allows. Sessions
// that it ends (their client left) give back nothing, and a call from inside it returns at
// once.
void admit_waiting(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->admitting) {
        return;
    }
    ctx->admitting = TRUE;
    struct kelvor_nbd_session *s;
    while ((s = TAILQ_FIRST(&ctx->mem_waiters)) != nullptr) {
        struct nbd_reply_queue *rec = waiting_record(s);
        if (rec == nullptr || s->wanna_die) {
            leave_waiters(s);
            continue;
        }
        const gint64 need = record_need(rec);
        if (!head_admits(s, need)) {
            break;
        }
        leave_waiters(s);
        if (client_gone(s)) {
            client_left(s);
            nbd_session_maybe_destroy(s);
            continue;
        }
        nbd_record_take_memory(rec);
        debug_print("[%p] memory for its waiting request: %L bytes, %L in use of %L", s, need,
                    ctx->memory_used.bytes, nbd_memory_bound(ctx));
        resume(s);
    }
    ctx->admitting = FALSE;
}

// A request of this session is admitted now, passing those that wait.
gboolean try_admit(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    struct kelvor_nbd_session *head = TAILQ_FIRST(&ctx->mem_waiters);
    if (!admits(session, record_need(rec), head != nullptr ? head->admit_rec : nullptr)) {
        return FALSE;
    }
    if (head != nullptr) {
        ctx->head_passes++;
    }
    nbd_record_take_memory(rec);
    return TRUE;
}

/* Sessions that hold memory while others wait */

// What the session waits on its client for: the rest of a payload, or room for its replies.
short client_waits(const struct kelvor_nbd_session *session)
{
    short on = 0;
    if (session->read_state == NBD_STATE_READ_DATA) {
        on |= POLLIN;
    }
    if (session->send_blocked && nbd_write_side_busy(session)) {
        on |= POLLOUT;
    }
    return on;
}

// The bytes of its replies the client has taken: those sent less those still in the socket.
// What the session sends only gauges it badly, as the kernel takes megabytes at once and
// takes more only once a third of them have gone.
guint64 bytes_taken(const struct kelvor_nbd_session *session)
{
    gint queued = 0;
    if (ioctl(session->fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        queued = 0;
    }
    return session->bytes_out - MIN(session->bytes_out, (guint64)queued);
}

void stall_mark(struct kelvor_nbd_session *session, gint64 now)
{
    session->stall_mark_us = now;
    session->stall_mark_in = session->bytes_in;
    session->stall_mark_out = bytes_taken(session);
}

// Whether the session has moved too little of what it waits on since its mark; *moved and
// *elapsed_us say how much in how long.
gboolean stalled(struct kelvor_nbd_session *session, gint64 now, guint64 *moved,
                 gint64 *elapsed_us)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    const guint others = ctx->mem_waiters_count - (session->in_mem_waiters ? 1 : 0);
    const short on = client_waits(session);
    // Observed only while it waits on its client and requests of others wait, all the
    // time since its mark.
    if (others == 0 || on == 0 || session->stall_mark_us < ctx->waiting_since_us) {
        stall_mark(session, now);
        return FALSE;
    }
    *elapsed_us = now - session->stall_mark_us;
    if (*elapsed_us < STALL_WINDOW_US) {
        return FALSE;
    }
    // Only what it waits for counts: a client that sends more requests but takes none of
    // its replies moves nothing of what the session holds.
    *moved = ((on & POLLIN) != 0 ? session->bytes_in - session->stall_mark_in : 0) +
             ((on & POLLOUT) != 0 ? bytes_taken(session) - session->stall_mark_out : 0);
    const gint64 due = MIN(session->memory_used.bytes, STALL_MIN_RATE * *elapsed_us / G_USEC_PER_SEC);
    if ((gint64)*moved >= due) {
        stall_mark(session, now);
        return FALSE;
    }
    // What it waits for is there (the payload's bytes, room to send): the worker is behind,
    // not the client.
    struct pollfd p = {session->fd, on, 0};
    return !(poll(&p, 1, 0) > 0 && (p.revents & on) != 0);
}

// Ends the sessions in list, marked to close already (none of them is in a queue any more).
void end_sessions(const std::vector<struct kelvor_nbd_session *> &list)
{
    for (struct kelvor_nbd_session *s : list) {
        nbd_session_maybe_destroy(s);
    }
}

// The sessions that hold memory and move it too slowly while others wait are closed.
void close_stalled(struct kelvor_nbd_ctx *ctx)
{
    const gint64 now = g_get_monotonic_time();
    std::vector<struct kelvor_nbd_session *> slow;
    struct kelvor_nbd_session *s;
    TAILQ_FOREACH(s, &ctx->holders, holder_next) {
        guint64 moved = 0;
        gint64 elapsed = 0;
        if (s->wanna_die || !stalled(s, now, &moved, &elapsed)) {
            continue;
        }
        slow.push_back(s);
        stop_session(s,
                     g_error_new(nbd_server_quark(), ETIMEDOUT,
                                 "client too slow while requests wait for memory: %" G_GUINT64_FORMAT
                                 " bytes in %" G_GINT64_FORMAT " ms, holding %" G_GINT64_FORMAT
                                 " bytes %s",
                                 moved, elapsed / 1000, s->memory_used.bytes, s->tag),
                     TRUE);
    }
    end_sessions(slow);
}

// The waiting sessions whose clients have left are closed.
void close_departed(struct kelvor_nbd_ctx *ctx)
{
    std::vector<struct pollfd> fds;
    std::vector<struct kelvor_nbd_session *> who;
    fds.reserve(ctx->mem_waiters_count);
    who.reserve(ctx->mem_waiters_count);
    struct kelvor_nbd_session *s;
    TAILQ_FOREACH(s, &ctx->mem_waiters, mem_wait_next) {
        fds.push_back({s->fd, POLLRDHUP, 0});
        who.push_back(s);
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) {
        return;
    }
    std::vector<struct kelvor_nbd_session *> gone;
    for (gsize i = 0; i < fds.size(); i++) {
        if (hung_up(fds[i].revents) && !who[i]->wanna_die) {
            client_left(who[i]);
            gone.push_back(who[i]);
        }
    }
    end_sessions(gone);
}

// The worker's look while requests wait: a raised limit gives nothing back, so the queue is
// tried; clients that left and sessions that stall are closed.
void admit_tick(gint fd, short what, gpointer arg)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(arg);
    admit_waiting(ctx);
    close_departed(ctx);
    close_stalled(ctx);
}

} // namespace

gint64 nbd_memory_bound(const struct kelvor_nbd_ctx *ctx)
{
    return ctx->memory_limit > 0 ? ctx->memory_limit : NBD_WORKER_MEMORY_CEILING;
}

gboolean nbd_memory_admit(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (try_admit(session, rec)) {
        // What it passed may go now as well (passed often enough, it fits beside it).
        admit_waiting(ctx);
        return TRUE;
    }
    if (!TAILQ_EMPTY(&ctx->mem_waiters)) {
        admit_waiting(ctx);
        if (try_admit(session, rec)) {
            return TRUE;
        }
    }
    debug_print("[%p] throttling on: memory limit is reached: %L, %d / %d requests pending",
                session, ctx->memory_used.bytes, session->aio_requests_pending,
                (gint)kelvor_aio_get_pending(session->storage->aio));
    session->admit_rec = rec;
    join_waiters(session);
    return FALSE;
}

void nbd_throttling_count_holder(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    const gboolean holds = session->memory_used.bytes > 0;
    if (holds == session->in_holders) {
        return;
    }
    if (holds) {
        TAILQ_INSERT_TAIL(&ctx->holders, session, holder_next);
        ctx->holders_count++;
        // Observed afresh from the next look on.
        session->stall_mark_us = 0;
    }
    else {
        TAILQ_REMOVE(&ctx->holders, session, holder_next);
        ctx->holders_count--;
    }
    session->in_holders = holds;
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
    if (waiting_record(session) != nullptr) {
        // Its request waits in the worker's queue, which admits it; a client that sent it
        // and left is let go at once.
        nbd_session_update_events(session);
        if (client_gone(session)) {
            client_left(session);
        }
        return;
    }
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
        // The worker's queue admits it.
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
    admit_waiting(ctx);
    struct kelvor_nbd_session *s, *tmp;
    for (s = TAILQ_FIRST(&ctx->throttled); s != nullptr; s = tmp) {
        tmp = TAILQ_NEXT(s, throttled_next);
        if (!s->throttling || s->wanna_die) {
            leave_throttled(s);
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
    leave_throttled(session);
    leave_waiters(session);
    if (session->in_holders) {
        TAILQ_REMOVE(&session->ctx->holders, session, holder_next);
        session->ctx->holders_count--;
        session->in_holders = FALSE;
    }
}
