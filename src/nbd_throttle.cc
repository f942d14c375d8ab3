// Throttling: a session stops taking requests while the AIO queue, the worker's request
// memory or the mirror jobs' slave writes cannot absorb more; replies keep leaving.
//
// Request memory is admitted per request, once its header is read and before it takes any
// buffer (nbd_memory_admit). A request that does not fit waits in the worker's queue, its
// session suspended, and the queue is admitted from its head, in arrival order, as memory
// comes back. A session that holds less than an equal share of the bound among the sessions
// holding memory may go before the waiting requests and past the bound within that one
// request's room (half of it while it holds memory already), so clients that hold memory do
// not keep a new one waiting. The first waiting request is passed so only PASS_LIMIT times:
// then it goes into the room as well, and a session still goes before it only where it leaves
// the waiting one its room.
//
// Besides, while the first waiting request is not well under its share, sessions that are
// (holding, with the request, a quarter of an equal share and WELL_UNDER_BYTES at most) go
// before it into a reserve of RESERVE_BYTES past the bound and the room, which the first
// waiting request never counts: a client with several small requests in flight is served
// beside holders of large ones, and the waiting request goes as soon as the memory held
// outside the reserve allows. Those that find the reserve full wait in a list of their own
// and take it, in their order, as it comes back. The worker's memory stays within its bound
// and one request, or the one request it admitted while it held nothing outside the reserve
// when that is more (under a small bound, a WRITE with its room for copies), and the reserve.
//
// What a session holds, for every rule of its own (its share, well under it, what a slow
// client must move), is its records' memory and its WRITEs' rooms for copies: the rooms count
// in the worker's account, beside the engine's copy buffers, and in a sum of the session's.
//
// Two totals of the worker's memory are compared with the bound: all it holds, for any
// request, and what it holds outside the reserve, for the first waiting request.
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
// The reserve of sessions well under their share, and what such a session holds at most with
// its request: a few clients with dozens of small requests in flight each, or a few of 1 MiB.
constexpr gint64 RESERVE_BYTES = 8 * 1024 * 1024;
constexpr gint64 WELL_UNDER_BYTES = 2 * 1024 * 1024;
static_assert(NBD_MEMORY_LIMIT_MAX < G_MAXINT64 / 4, "the admission's sums of the bound, a "
              "request, the reserve and what is held stay far from overflowing");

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

// Its replies and payloads only: its WRITEs' rooms for copies, which go back with their
// payloads, are for the admission's rules.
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

gint64 one_request()
{
    return nbd_request_memory(NBD_REQ_TYPE_READ, NBD_MAX_REQUEST_LEN);
}

// The memory the first waiting request waits on: all but the reserve's.
gint64 outside_reserve(const struct kelvor_nbd_ctx *ctx)
{
    return ctx->memory_used.bytes - ctx->reserve_used;
}

// Among how many sessions the bound is shared once this one holds memory too.
gint64 sharing(const struct kelvor_nbd_session *session)
{
    return (gint64)session->ctx->holders_count + (nbd_session_memory_held(session) > 0 ? 0 : 1);
}

// Whether a session that takes need bytes more stays well under its share: within a quarter
// of an equal share of the bound, and WELL_UNDER_BYTES at most.
gboolean well_under_share(const struct kelvor_nbd_session *session, gint64 need)
{
    const gint64 quarter = nbd_memory_bound(session->ctx) / sharing(session) / 4;
    return nbd_session_memory_held(session) + need <= MIN(quarter, WELL_UNDER_BYTES);
}

// Whether a session may take need bytes past the bound, the worker holding total (as the
// request counts it: all, or outside the reserve): only under its share, so the memory of
// sessions whose clients do not read stays theirs and the others are still served, and
// within one request's room. Sessions that hold memory already take at most half of it, so
// what is left of it is there for one that holds none.
gboolean fits_room(const struct kelvor_nbd_session *session, gint64 total, gint64 need)
{
    const gint64 bound = nbd_memory_bound(session->ctx);
    const gint64 held = nbd_session_memory_held(session);
    const gint64 room = held > 0 ? one_request() / 2 : one_request();
    return total + need <= bound + room && held + need <= bound / sharing(session);
}

// Whether a request of session passes ahead, the first waiting request, by the reserve: this
// session stays well under its share, ahead's does not (those well under theirs go in their
// order), and the reserve holds need bytes more.
gboolean passes_by_reserve(const struct kelvor_nbd_session *session, gint64 need,
                           const struct nbd_reply_queue *ahead)
{
    return session->ctx->reserve_used + need <= RESERVE_BYTES && well_under_share(session, need) &&
           !well_under_share(ahead->session, nbd_record_need(ahead));
}

enum class admission {
    WAITS,     // not now
    ADMITTED,  // within the bound and the room
    RESERVE,   // from the reserve, which the first waiting request does not count
};

// How need bytes may be taken now for a request of session. ahead: the first waiting
// request, which this one would pass (NULL when none waits before it).
admission admits(const struct kelvor_nbd_session *session, gint64 need,
                 const struct nbd_reply_queue *ahead)
{
    const struct kelvor_nbd_ctx *ctx = session->ctx;
    const gint64 total = ctx->memory_used.bytes;
    const gint64 bound = nbd_memory_bound(ctx);
    // With nothing held anywhere a request always goes, however large (the worker makes
    // progress under any bound); with nothing waiting, one that fits under the bound.
    if (total <= 0 || (ahead == nullptr && total + need <= bound)) {
        return admission::ADMITTED;
    }
    if (ahead == nullptr) {
        return fits_room(session, total, need) ? admission::ADMITTED : admission::WAITS;
    }
    // The reserve first: passing by it costs the waiting request nothing.
    if (passes_by_reserve(session, need, ahead)) {
        return admission::RESERVE;
    }
    if (!fits_room(session, total, need)) {
        return admission::WAITS;
    }
    if (ctx->head_passes < PASS_LIMIT) {
        return admission::ADMITTED;
    }
    // Passed often enough, the waiting request goes first: a session that holds memory waits
    // behind it, one that holds nothing goes before it only where it leaves it its room.
    const gboolean leaves_room =
        outside_reserve(ctx) + need + nbd_record_need(ahead) <= bound + one_request();
    return nbd_session_memory_held(session) == 0 && leaves_room ? admission::ADMITTED
                                                                : admission::WAITS;
}

// Whether the first waiting request may take its memory now. It does not count the reserve:
// it goes as soon as the memory held outside it allows, as any request would, or, once it has
// been passed often enough, into the whole room past the bound.
gboolean head_admits(const struct kelvor_nbd_session *head, gint64 need)
{
    const struct kelvor_nbd_ctx *ctx = head->ctx;
    const gint64 outside = outside_reserve(ctx);
    const gint64 bound = nbd_memory_bound(ctx);
    return outside <= 0 || outside + need <= bound || fits_room(head, outside, need) ||
           (ctx->head_passes >= PASS_LIMIT && outside + need <= bound + one_request());
}

void admit_tick(gint fd, short what, gpointer arg);

void leave_well_under(struct kelvor_nbd_session *session)
{
    if (session->in_well_under_waiters) {
        TAILQ_REMOVE(&session->ctx->well_under_waiters, session, well_under_wait_next);
        session->in_well_under_waiters = FALSE;
    }
}

// A waiting session, not the first, that stays well under its share with its request waits
// for the reserve as well.
void join_well_under(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    struct nbd_reply_queue *rec = waiting_record(session);
    if (session->in_well_under_waiters || !session->in_mem_waiters || rec == nullptr ||
        TAILQ_FIRST(&ctx->mem_waiters) == session ||
        !well_under_share(session, nbd_record_need(rec))) {
        return;
    }
    TAILQ_INSERT_TAIL(&ctx->well_under_waiters, session, well_under_wait_next);
    session->in_well_under_waiters = TRUE;
}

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
    join_well_under(session);
}

void leave_waiters(struct kelvor_nbd_session *session)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    leave_well_under(session);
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

// The waiting request of s takes its memory (from the reserve when asked) and s reads on;
// a session whose client has left meanwhile is let go instead.
void let_in(struct kelvor_nbd_session *s, struct nbd_reply_queue *rec, gboolean reserve)
{
    leave_waiters(s);
    if (client_gone(s)) {
        client_left(s);
        nbd_session_maybe_destroy(s);
        return;
    }
    nbd_record_take_memory(rec, reserve);
    debug_print("[%p] memory for its waiting request: %L bytes, %L in use of %L", s,
                nbd_record_need(rec), s->ctx->memory_used.bytes, nbd_memory_bound(s->ctx));
    resume(s);
}

// The request s waits with; NULL when it has none any more or ends, and it leaves the lists.
struct nbd_reply_queue *request_of_waiter(struct kelvor_nbd_session *s)
{
    struct nbd_reply_queue *rec = waiting_record(s);
    if (rec == nullptr || s->wanna_die) {
        leave_waiters(s);
        return nullptr;
    }
    return rec;
}

// The first waiting request goes when it may (or leaves the queue with its session);
// FALSE when nothing changed.
gboolean admit_head(struct kelvor_nbd_ctx *ctx)
{
    struct kelvor_nbd_session *s = TAILQ_FIRST(&ctx->mem_waiters);
    if (s == nullptr) {
        return FALSE;
    }
    struct nbd_reply_queue *rec = request_of_waiter(s);
    if (rec == nullptr) {
        return TRUE;
    }
    if (!head_admits(s, nbd_record_need(rec))) {
        return FALSE;
    }
    let_in(s, rec, FALSE);
    return TRUE;
}

// The first of the waiting sessions well under their share goes when it may pass the first
// waiting request; FALSE when nothing changed.
gboolean admit_well_under(struct kelvor_nbd_ctx *ctx)
{
    struct kelvor_nbd_session *s = TAILQ_FIRST(&ctx->well_under_waiters);
    if (s == nullptr) {
        return FALSE;
    }
    struct nbd_reply_queue *rec = request_of_waiter(s);
    if (rec == nullptr) {
        return TRUE;
    }
    struct kelvor_nbd_session *head = TAILQ_FIRST(&ctx->mem_waiters);
    const gint64 need = nbd_record_need(rec);
    // The first waiting request goes by its own rule, and one no longer well under its share
    // in the queue's order.
    if (s == head || !well_under_share(s, need)) {
        leave_well_under(s);
        return TRUE;
    }
    const admission how = admits(s, need, waiting_record(head));
    if (how == admission::WAITS) {
        return FALSE;
    }
    if (how == admission::ADMITTED) {
        ctx->head_passes++;
    }
    let_in(s, rec, how == admission::RESERVE);
    return TRUE;
}

// Admits the waiting requests as far as memory allows: the first, then those of sessions well
// under their share, in turn. Sessions that it ends (their client left) give back nothing,
// and a call from inside it returns at once.
void admit_waiting(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->admitting) {
        return;
    }
    ctx->admitting = TRUE;
    while (admit_head(ctx) || admit_well_under(ctx)) {
    }
    ctx->admitting = FALSE;
}

// A request of this session is admitted now, passing those that wait.
gboolean try_admit(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct kelvor_nbd_ctx *ctx = session->ctx;
    struct kelvor_nbd_session *head = TAILQ_FIRST(&ctx->mem_waiters);
    const gint64 need = nbd_record_need(rec);
    // Sessions well under their share that wait go in their order: a new one does not pass
    // them.
    if (!TAILQ_EMPTY(&ctx->well_under_waiters) && well_under_share(session, need)) {
        return FALSE;
    }
    const admission how = admits(session, need, head != nullptr ? waiting_record(head) : nullptr);
    if (how == admission::WAITS) {
        return FALSE;
    }
    if (head != nullptr && how == admission::ADMITTED) {
        ctx->head_passes++;
    }
    nbd_record_take_memory(rec, how == admission::RESERVE);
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
    const gint64 due =
        MIN(nbd_session_memory_held(session), STALL_MIN_RATE * *elapsed_us / G_USEC_PER_SEC);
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
                                 moved, elapsed / 1000, nbd_session_memory_held(s), s->tag),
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
    return ctx->memory_limit > 0 ? MIN(ctx->memory_limit, NBD_MEMORY_LIMIT_MAX)
                                 : NBD_WORKER_MEMORY_CEILING;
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
    const gboolean holds = nbd_session_memory_held(session) > 0;
    if (holds != session->in_holders) {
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
    // A waiting session whose own requests gave memory back may be well under its share now.
    if (session->in_mem_waiters) {
        join_well_under(session);
    }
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
    if (nbd_record_buf_pending(session->admit_rec)) {
        // Its admitted request waits for its buffer, which nbd_throttling_resume brings.
        nbd_session_update_events(session);
        return;
    }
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
    if (waiting_record(session) != nullptr || nbd_record_buf_pending(session->admit_rec)) {
        // The worker's queue admits it, or its buffer comes.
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

void nbd_throttling_resume(struct kelvor_nbd_session *session)
{
    if (session->throttling && !session->wanna_die) {
        resume(session);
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
