// NBD sessions: accepting connections, the session's socket event, the read side (headers
// and payloads), marking a session to close, its teardown and its ring of last requests.
#include "nbd_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "events.h"
#include "mem_pool.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "printf.h"
#include "util_net.h"

namespace {

// The batch of one read pass goes to the AIO layer whenever the read side returns, whichever
// way it returns.
struct pass_batch {
    // Borrowed pointer: the batch uses the session's view and must not outlive it, which holds
    // because a pass_batch lives on the stack of one read pass.
    struct nbd_view *view;
    // Source line at which the pass ended, handed to the view when the batch is closed. It stays 0
    // when the pass leaves without setting it.
    gint line = 0;

    explicit pass_batch(struct nbd_view *v) : view(v) {}
    // Runs on each return from the read pass. After an early submit() it calls
    // nbd_view_batch_close a second time, so that function has to accept a view whose batch was
    // closed before.
    ~pass_batch() { submit(); }
    void submit() { nbd_view_batch_close(view, line); }
};

// The format must hold exactly one %s, since arg is the single value passed on. Messages with
// other values call g_error_new directly. The caller owns the result until it hands it to
// nbd_err_socket or nbd_close_socket.
GError *session_error(gint code, const gchar *fmt, const gchar *arg)
{
    return g_error_new(nbd_server_quark(), code, fmt, arg);
}

// A fault of the connection or of one of its requests: the rings go to the log, and the
// session is marked to close with the reason.
void session_fail(struct kelvor_nbd_session *session, GError *err, const gchar *where)
{
    dump_last_requests(where, __func__, session);
    // This frees err, so it must not be used afterwards. The session itself stays allocated,
    // because the call just sets wanna_die; callers may still touch it until
    // nbd_session_maybe_destroy runs.
    nbd_err_socket(err, session);
}

// A failure of the worker's own while it reads: the session ends, and the worker with it.
void worker_fail(struct kelvor_nbd_session *session, GError *err, const gchar *where)
{
    session_fail(session, err, where);
    KILL_ME();
}

// A session in its greeting state counts as having output although no reply is queued yet. Without
// that, the write event of a new session would not be asked for and the greeting would not go out.
gboolean write_side_has_output(const struct kelvor_nbd_session *session)
{
    return nbd_write_side_busy(session) || session->write_state == NBD_STATE_GREETING;
}

/* The read state: the only writers of read_state and read_pos. */

void expect_header(struct kelvor_nbd_session *session)
{
    // nbd_free_session frees a cur_write_reply that is not queued. A record that has been handed
    // to someone else must therefore be dropped from here, or it would be freed twice.
    session->cur_write_reply = nullptr;
    session->read_state = NBD_STATE_READ_CMD;
    session->read_pos = 0;
}

// Progress within a payload is kept in the record's sockin_buf and not in read_pos, which is
// already back at 0 since the header was complete.
void expect_payload(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    session->cur_write_reply = rec;
    session->read_state = NBD_STATE_READ_DATA;
}

void header_partial(struct kelvor_nbd_session *session, gsize n)
{
    // With a 28-byte request of which 10 bytes came, read_pos becomes 10; the next read then asks
    // for 18 bytes and stores them behind the first 10 in cur_request.
    session->read_pos += n;
    session->read_state = NBD_STATE_READ_CMD_PARTIAL;
}

// The write of cur_write_reply was not issued: nothing more is read until the view issues
// it (or, closed, until the session ends).
void wait_for_write(struct kelvor_nbd_session *session)
{
    session->read_state = NBD_STATE_FINALIZE_REQUEST;
}

gboolean reading_headers(const struct kelvor_nbd_session *session)
{
    // The greeting state is included, so a request that arrives before the greeting has been sent
    // is read like any other header.
    return session->read_state == NBD_STATE_GREETING ||
           session->read_state == NBD_STATE_READ_CMD ||
           session->read_state == NBD_STATE_READ_CMD_PARTIAL;
}

gboolean write_parked(const struct kelvor_nbd_session *session)
{
    // Tells a regular wait for the view from a FINALIZE_REQUEST state with no parked write behind
    // it, which nbd_handle_socket_read treats as an internal error.
    return session->read_state == NBD_STATE_FINALIZE_REQUEST &&
           session->cur_write_reply != nullptr && session->cur_write_reply->io.parked;
}

// Declared ahead because the two functions call each other: follow_step starts a payload, and a
// completed payload yields the next step.
gboolean payload_step(struct kelvor_nbd_session *session, pass_batch &pass);

// Does what the request engine said; FALSE when the pass ends here.
gboolean follow_step(struct kelvor_nbd_session *session, nbd_next_step step,
                     struct nbd_reply_queue *payload, GError *err, pass_batch &pass)
{
    switch (step) {
    case NBD_NEXT_HEADER:
        expect_header(session);
        // The request just handled may have marked the session to close; no further header is
        // taken from it then.
        return !session->wanna_die;
    case NBD_NEXT_PAYLOAD:
        expect_payload(session, payload);
        // The payload is tried at once, because part or all of it may already sit in the
        // read-ahead buffer, for which the socket would raise no further readable event.
        return payload_step(session, pass);
    case NBD_NEXT_PARKED:
        // The view resumes the write (nbd_session_write_issued).
        return FALSE;
    case NBD_NEXT_WAIT_MEMORY:
        // The batch is closed before the suspension and not by the destructor after it, so the
        // requests collected so far are on their way when the session starts to wait for memory.
        pass.submit();
        nbd_throttling_suspend(session);
        return FALSE;
    case NBD_NEXT_DISCONNECT:
        // A disconnect asked for by the client is an orderly end: it is logged as a termination,
        // and the request rings are not dumped as they are in session_fail.
        nbd_close_socket(g_error_new(nbd_server_quark(), EPIPE,
                                     "RECEIVED nbd disconnect command, exiting session"),
                         session);
        return FALSE;
    case NBD_NEXT_CLOSE:
        nbd_err_socket(err, session);
        return FALSE;
    case NBD_NEXT_STOP_WORKER:
        worker_fail(session, err, "request processing");
        return FALSE;
    }
    // Reached just for a value outside the listed steps; the pass then ends without changing the
    // session.
    return FALSE;
}

// The payload of cur_write_reply, as far as it has come; once complete the record goes on to
// whoever takes it. FALSE when the pass ends here.
// A payload is read only into a WRITE, query or command record.
void payload_state_broken(struct kelvor_nbd_session *session)
{
    worker_fail(session, session_error(EINVAL, "invalid read_state for request! %s",
                                       session->tag), "payload");
}

gboolean payload_step(struct kelvor_nbd_session *session, pass_batch &pass)
{
    struct nbd_reply_queue *rec = session->cur_write_reply;
    if (rec == nullptr) {
        payload_state_broken(session);
        return FALSE;
    }
    // FALSE means end of file or a real error, with errno set for the message below. A socket that
    // has nothing to give at the moment counts as success and shows up as remain > 0.
    if (!nbd_fill_sockin_buf(rec)) {
        GError *err = g_error_new(nbd_server_quark(), EIO, "read data failed: %s %s",
                                  strerror(errno), session->tag);
        session_fail(session, err, "payload read");
        return FALSE;
    }
    if (rec->sockin_buf.remain > 0) {
        // The state stays READ_DATA and cur_write_reply stays set, so the next readable event goes
        // on filling the same record where this one stopped.
        return FALSE;
    }
    switch (rec->req_type) {
    case NBD_REQ_TYPE_WRITE: {
        GError *err = nullptr;
        nbd_next_step step = nbd_sockin_done_issue_write(session, &err);
        // For steps other than NBD_NEXT_HEADER the record has to remain cur_write_reply, since
        // write_parked looks for it there. The state is set before follow_step runs, so a pass
        // that ends finds it in place and the read event goes off.
        if (step != NBD_NEXT_HEADER) {
            wait_for_write(session);
        }
        // No payload record is passed, because the payload of this write has just been completed;
        // the usual results are the next header, a parked write or the end of the session.
        return follow_step(session, step, nullptr, err, pass);
    }
    case NBD_REQ_TYPE_QHASH:
    case NBD_REQ_TYPE_QHASHB:
        // Handed over once: the handler queues the reply now or later, without touching
        // the read state.
        expect_header(session);
        debug_print("EV_READ -> DONE Receiving qhash_request_t -> %d bytes",
                    (gint)NBD_QHASH_REQUEST_SIZE);
        nbd_exec_query_hash_req(session, rec);
        return !session->wanna_die;
    case NBD_REQ_TYPE_SERVER_CMD:
        // The read state is reset before the record is handed over. From here the handler answers
        // for rec, and the session must not hold a second reference that its teardown would free.
        expect_header(session);
        nbd_exec_finalize_server_cmd_req(session, rec);
        return !session->wanna_die;
    // Reads and flushes carry no payload, so finding one as the record being received means that
    // the read state is broken.
    case NBD_REQ_TYPE_READ:
    case NBD_REQ_TYPE_FLUSH:
        break;
    }
    payload_state_broken(session);
    return FALSE;
}

// A complete header goes into the ring before it is checked, and is decoded into *req; an
// invalid one ends its session alone (FALSE).
gboolean take_header(struct kelvor_nbd_session *session, nbd_request *req)
{
    nbd_record_request(session);
    // cur_request holds the raw bytes as received; the checks and the later processing work on the
    // decoded copy in req.
    nbd_request_decode(session->cur_request, req);
    GError *err = nullptr;
    switch (nbd_check_request(req, session->storage->size, session->tag)) {
    case NBD_REQUEST_VALID:
        return TRUE;
    case NBD_REQUEST_BAD_MAGIC:
        err = session_error(EINVAL, "nbd command failure %s", session->tag);
        break;
    case NBD_REQUEST_BAD_TYPE:
        err = g_error_new(nbd_server_quark(), EINVAL, "invalid cmd type %d, exiting: %s",
                          (gint)req->type, session->tag);
        break;
    case NBD_REQUEST_BAD_RANGE:
        err = session_error(EINVAL, "invalid I/O request len or size, exiting: %s",
                            session->tag);
        break;
    }
    session_fail(session, err, "request processing");
    return FALSE;
}

// text must have room for NBD_ADDR_TEXT_SIZE bytes. The port is turned from network to host byte
// order.
void fill_addr(const struct sockaddr_in *sin, gchar *text, guint16 *port)
{
    inet_ntop(AF_INET, &sin->sin_addr, text, NBD_ADDR_TEXT_SIZE);
    *port = ntohs(sin->sin_port);
}

void dump_ring(struct kelvor_nbd_session *session, gboolean requests)
{
    // This is the index of the slot written next, not a number of entries; it returns to 0 each
    // time the ring has been filled.
    gint cnt = requests ? session->last_req_cnt : session->last_rep_cnt;
    gint wrap = requests ? session->req_list_wrap : session->rep_list_wrap;
    const gchar *what = requests ? "REQ" : "SENT REPLY";

    // The wrap value is 0 until the first entry is recorded. It is needed because an index of 0
    // fits both an empty ring and one that has just been filled.
    if (wrap == 0) {
        if (requests) {
            msg_info("====> REQUEST LIST EMPTY [Session: %p]", session);
        }
        else {
            msg_info("====> SENT REPLY LIST EMPTY [Session: %p]", session);
        }
        return;
    }
    auto line = [&](gint i) {
        if (requests) {
            nbd_request r;
            nbd_request_decode(session->last_requests[i], &r);
            msg_info(" REQ[%d] magic: 0x%xd type: %d handle: 0x%xL from: %uL len: %d", i,
                     (gint)r.magic, (gint)r.type, r.handle, r.from, (gint)r.len);
        }
        else {
            nbd_reply r;
            nbd_reply_decode(session->last_replies[i], &r);
            msg_info(" REPLY[%d] magic: 0x%xd error: %d handle: 0x%xL", i, (gint)r.magic,
                     (gint)r.error, r.handle);
        }
    };
    // Slots start out zeroed with the session, so a slot whose first four bytes and handle are all
    // zero is taken as not written yet. Either of them being non-zero is enough to print it.
    auto used = [&](gint i) {
        const guint8 *p = requests ? session->last_requests[i] : session->last_replies[i];
        gsize hoff = requests ? offsetof(nbd_request, handle) : offsetof(nbd_reply, handle);
        for (gsize b = 0; b < 4; b++) {
            if (p[b] != 0) {
                return true;
            }
        }
        for (gsize b = hoff; b < hoff + 8; b++) {
            if (p[b] != 0) {
                return true;
            }
        }
        return false;
    };

    msg_info("====> LATEST %s LIST [Session: %p] ============", what, session);
    // In a ring of 8 slots with 10 entries recorded, cnt is 2: slots 0 and 1 hold the 9th and 10th
    // and are printed here, slots 2 to 7 hold the 3rd to 8th and follow below. After exactly 8
    // entries cnt is 0 and they appear under PREVIOUS.
    for (gint i = 0; i < cnt; i++) {
        line(i);
    }
    msg_info("====> PREVIOUS %s LIST [Session: %p] ============", what, session);
    for (gint i = cnt; i < MAX_LAST_ITEMS; i++) {
        if (used(i)) {
            line(i);
        }
    }
    msg_info("====> ENDOF %s LIST  [Session: %p] ============", what, session);
}

// A header read that returned no bytes (n is 0 or -1): end of file and errors end the
// session; with nothing more to read the pass ends.
void header_read_stopped(struct kelvor_nbd_session *session, gssize n)
{
    if (n == 0) {
        session_fail(session, session_error(0, "got EOF - DISCONNECT %s", session->tag), "EOF");
        return;
    }
    // EAGAIN and EINTR are no faults: the session stays open and its partial header, if there is
    // one, is kept for the next event.
    if (errno != EAGAIN && errno != EINTR) {
        // errno is copied first, because the logging call may change it before the error is built
        // from it.
        gint e = errno;
        msg_err("read() [2] returned error %d: %s %s", e, strerror(e), session->tag);
        session_fail(session, session_error(e, "read command failed: %s", strerror(e)),
                     "read error");
        return;
    }
    if (!session->view.batch_open) {
        gint e = errno;
        debug_print("read() [3] returned error %d: %s AND ar == NULL! %s", e, strerror(e),
                    session->tag);
        debug_print("read() [3] ===> read_state: %d, write_state: %d, throttling: %d, "
                    "aio_requests_pending: %d / %d", (gint)session->read_state,
                    (gint)session->write_state, (gint)session->throttling,
                    session->aio_requests_pending,
                    (gint)kelvor_aio_get_pending(session->storage->aio));
        debug_print("read() [3] ===> memory_used: %L, memory_limit: %L",
                    session->ctx->memory_used.bytes, session->ctx->memory_limit);
    }
}

} // namespace

// For a unix socket, or a family other than AF_INET, the output arguments are left as they are.
// The caller passes in empty strings and zero ports, and nbd_session_new takes an empty remote
// address as a sign that there are no TCP options to set.
void nbd_accepted_addrs(gint fd, const struct sockaddr_storage *ss, gchar *local, guint16 *lport,
                        gchar *remote, guint16 *rport)
{
    if (ss->ss_family == AF_UNIX) {
        msg_info("accepted connection from unix socket");
    }
    else if (ss->ss_family == AF_INET) {
        struct sockaddr_in lsin;
        socklen_t llen = sizeof(lsin);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&lsin), &llen) == 0 &&
            lsin.sin_family == AF_INET) {
            fill_addr(&lsin, local, lport);
        }
        fill_addr(reinterpret_cast<const struct sockaddr_in *>(ss), remote, rport);
    }
}

gboolean nbd_set_tcp_options(gint fd, struct kelvor_nbd_ctx *ctx)
{
    gint on = 1;
    // The settings are kept in milliseconds while the socket options take whole seconds: 30000
    // becomes 30, and a remainder is cut off, so 1500 becomes 1.
    gint intvl = (gint)(ctx->keepalive_interval / 1000);
    gint idle = (gint)(ctx->keepalive_idle / 1000);
    gint cnt = (gint)ctx->keepalive_count;

    // The options are set one by one, and the first failure ends the function: options set before
    // it stay in force, the later ones are not tried.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == -1) {
        msg_err("setsockopt SO_KEEPALIVE failed: %s", strerror(errno));
        return FALSE;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) == -1) {
        msg_err("setsockopt TCP_KEEPINTVL failed: %s", strerror(errno));
        return FALSE;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == -1) {
        msg_err("setsockopt TCP_KEEPIDLE failed: %s", strerror(errno));
        return FALSE;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)) == -1) {
        msg_err("setsockopt TCP_KEEPCNT failed: %s", strerror(errno));
        return FALSE;
    }
    // TCP_NODELAY sends small replies without waiting for earlier data to be acknowledged. It is
    // set just when configured; otherwise the socket keeps its default.
    if (ctx->tcp_ndelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1) {
        msg_err("setsockopt TCP_NODELAY failed: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

void nbd_accept_socket(gint fd, short what, gpointer arg)
{
    auto *worker = static_cast<kelvor_worker *>(arg);
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(worker->ctx);
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    gint nfd = accept_from_socket(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    if (nfd <= 0) {
        // A failed accept is reported with its errno, which must be read before another call
        // changes it.
        kelvor_accept_pause_after(&ctx->accept_pause, nfd, errno);
        return;
    }
    gchar local[NBD_ADDR_TEXT_SIZE] = "";
    gchar remote[NBD_ADDR_TEXT_SIZE] = "";
    guint16 lport = 0, rport = 0;
    nbd_accepted_addrs(fd, &ss, local, &lport, remote, &rport);
    struct kelvor_nbd_session *session =
        nbd_session_new(ctx, nfd, local, lport, remote, rport, nullptr);
    // nbd_session_new has closed nfd itself when it returns nullptr, so closing it here would hit
    // a descriptor number that may already be in use again.
    if (session == nullptr) {
        return;
    }
    // Batched hash queries of a main-port session run on a work thread of its own.
    if (!nbd_workqueue_init(session)) {
        // The reason is saved at once, since both the logging and the teardown below can overwrite
        // errno, and the accept pause depends on it.
        gint e = errno;
        // Out of descriptors the step's own line ("cannot open work queue socket ...") is the
        // one this session gets: every connection of a shortage would log two otherwise.
        if (e != EMFILE && e != ENFILE) {
            msg_err("failed to initialize work queue / thread!");
        }
        // The session owns nfd by now and is linked into the context with its events set up, so it
        // is taken down through its async session and not by closing the descriptor.
        destroy_session(session->s);
        // Out of descriptors, a set-up fails like the accept itself: accepting pauses, and
        // the connections still waiting are taken once descriptors are free again instead
        // of being set up and closed one after the other meanwhile.
        kelvor_accept_pause_after(&ctx->accept_pause, -1, e);
        return;
    }
    kelvor_accept_pause_after(&ctx->accept_pause, nfd, 0);
    // Counted after the work queue is up, so a connection whose set-up failed does not appear in
    // the statistics.
    if (worker->srv != nullptr && worker->srv->stat != nullptr) {
        worker->srv->stat->connections_count++;
    }
    if (ss.ss_family == AF_INET) {
        msg_info("accepted connection from %s:%d to %s:%d, session: %p", remote, (gint)rport,
                 local, (gint)lport, session);
    }
}

// Takes over fd: it is closed on both failure paths and otherwise belongs to the session until
// nbd_free_session. A null snap opens the main storage, a non-null one that snapshot.
struct kelvor_nbd_session *nbd_session_new(struct kelvor_nbd_ctx *ctx, gint fd,
                                           const gchar *local_addr, guint16 local_port,
                                           const gchar *remote_addr, guint16 remote_port,
                                           struct nbd_snapshot *snap)
{
    // The zeroed memory is relied on later: null record pointers, an io_interest of 0, an empty
    // work queue path and unused ring slots are all read before anything has set them.
    auto *session = static_cast<struct kelvor_nbd_session *>(
        g_try_malloc0(sizeof(struct kelvor_nbd_session)));
    if (session == nullptr) {
        msg_err("failed to allocate memory for session!");
        close(fd);
        return nullptr;
    }
    session->storage = ctx->global_storage;
    session->pool = memory_pool_new(memory_pool_get_size());
    if (session->pool == nullptr) {
        msg_err("failed to allocate memory for session pool!");
        g_free(session);
        close(fd);
        return nullptr;
    }
    TAILQ_INIT(&session->replies);
    kelvor_strlcpy(session->local_addr, local_addr, sizeof(session->local_addr));
    kelvor_strlcpy(session->remote_addr, remote_addr, sizeof(session->remote_addr));
    session->local_port = local_port;
    session->remote_port = remote_port;
    // Built from the copied addresses and before the view is opened, because the view is given the
    // tag.
    kelvor_snprintf(session->tag, sizeof(session->tag), "[session %p FROM %s:%d TO %s:%d]",
                    session, session->remote_addr, (gint)remote_port, session->local_addr,
                    (gint)local_port);
    session->fd = fd;
    session->ctx = ctx;
    session->memory_used.within = &ctx->memory_used;
    if (remote_addr[0] != '\0') {
        // The result is not used: a socket that refuses an option is still served, with the
        // failure in the log.
        nbd_set_tcp_options(fd, ctx);
    }
    session->inbuf = static_cast<guint8 *>(memory_pool_alloc(session->pool, NBD_INBUF_SIZE));
    // The view is chosen here, once: every request of the session goes through it.
    session->snap = snap;
    if (snap != nullptr) {
        nbd_view_open_snapshot(&session->view, session->storage, snap, &ctx->memory_used,
                               session->tag);
    }
    else {
        nbd_view_open_main(&session->view, session->storage, &ctx->memory_used, session->tag);
    }

    TAILQ_INSERT_TAIL(&ctx->nsessions, session, next);
    ctx->nsessions_count++;

    session->read_state = NBD_STATE_GREETING;
    session->write_state = NBD_STATE_GREETING;
    // Reading and writing get an event each on the same descriptor, so either can be switched off
    // without touching the other. Both are persistent and stay armed until deleted. The base is
    // set after event_set, which assigns a default one, and before the event is added.
    event_set(&session->io_ev, fd, EV_READ | EV_PERSIST, nbd_handle_socket, session);
    event_base_set(ctx->ev_base, &session->io_ev);
    event_set(&session->wr_ev, fd, EV_WRITE | EV_PERSIST, nbd_handle_socket, session);
    event_base_set(ctx->ev_base, &session->wr_ev);
    // With descriptor -1 and no event flags this event does not fire by itself; it has to be
    // activated by code.
    event_set(&session->send_ev, -1, 0, nbd_send_ready_cb, session);
    event_base_set(ctx->ev_base, &session->send_ev);
    evtimer_set(&session->throttling_timer, nbd_throttling_timer_cb, session);
    event_base_set(ctx->ev_base, &session->throttling_timer);
    nbd_qhash_slices_init(session);
    // The first writable event sends the greeting.
    nbd_session_update_events(session);

    session->s = new_async_session(session->pool, nbd_fin_session, nullptr, nbd_free_session,
                                   session);
    return session;
}

// Brings both socket events in line with the session's state. It has to be called after a change
// to wanna_die, throttling, the read state, the hash slices or the pending output; calling it
// without a change costs nothing.
void nbd_session_update_events(struct kelvor_nbd_session *session)
{
    short want = 0;
    // A session that is closing wants neither event, so it gets no more socket calls while its
    // pending requests run out.
    if (!session->wanna_die) {
        if (!session->throttling && session->read_state != NBD_STATE_FINALIZE_REQUEST &&
            !nbd_qhash_slices_full(session)) {
            want |= EV_READ;
        }
        if (write_side_has_output(session)) {
            want |= EV_WRITE;
        }
    }
    // The XOR leaves the flags that differ. If reading was on and now writing alone is wanted,
    // both bits are set: the read event is deleted and the write event added. An unchanged flag
    // leads to no event call.
    short change = want ^ session->io_interest;
    if (change & EV_READ) {
        if (want & EV_READ) {
            event_add(&session->io_ev, nullptr);
        }
        else {
            event_del(&session->io_ev);
        }
    }
    if (change & EV_WRITE) {
        if (want & EV_WRITE) {
            event_add(&session->wr_ev, nullptr);
        }
        else {
            event_del(&session->wr_ev);
        }
    }
    // The next comparison starts from this value, so adding or deleting either event elsewhere
    // during the session's life would make it wrong.
    session->io_interest = want;
}

// Ends a closing session once no request is pending and no handler is running on it, since both
// still use the pointer. After TRUE the session must not be touched, so callers make this their
// last step.
gboolean nbd_session_maybe_destroy(struct kelvor_nbd_session *session)
{
    if (!session->wanna_die || session->aio_requests_pending > 0 || session->in_handler > 0) {
        return FALSE;
    }
    destroy_session(session->s);
    return TRUE;
}

void nbd_session_kick_read(struct kelvor_nbd_session *session)
{
    // Bytes already moved into inbuf no longer make the socket readable, so waiting for its event
    // could stall the session. A kick is needed just for such bytes or for a request held in
    // admit_rec.
    if (session->wanna_die ||
        (session->admit_rec == nullptr && session->in_end <= session->in_start)) {
        return;
    }
    // A zero timeout lets the event loop continue the reading soon, instead of entering the read
    // side from within the caller.
    struct timeval now = {0, 0};
    evtimer_add(&session->throttling_timer, &now);
}

const gchar *nbd_session_snap_text(const struct kelvor_nbd_session *session)
{
    return session->snap != nullptr ? "true" : "false";
}

void nbd_handle_socket(gint fd, short what, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);

    debug_print("session %p get event: read: %d, write: %d, read_state: %d, write_state: %d",
                session, (gint)((what & EV_READ) != 0), (gint)((what & EV_WRITE) != 0),
                (gint)session->read_state, (gint)session->write_state);
    session->ctx->activity++;
    // Keeps nbd_session_maybe_destroy from freeing the session when it is called from somewhere
    // below this handler.
    session->in_handler++;
    if (what & EV_READ) {
        // A readable event is the news that the socket has data again, so nbd_session_read may
        // call readv once more.
        session->in_drained = FALSE;
        nbd_handle_socket_read(session);
    }
    if (session->wanna_die) {
        debug_print("[%p] wanna_die = 1, snap: %s, throttling: %d, pending: %d", session,
                    nbd_session_snap_text(session), (gint)session->throttling,
                    session->aio_requests_pending);
    }
    else if (what & EV_WRITE) {
        nbd_handle_socket_write(session);
        if (session->wanna_die) {
            debug_print("[%p] wanna_die = 2, snap: %s, throttling: %d, pending: %d", session,
                        nbd_session_snap_text(session), (gint)session->throttling,
                        session->aio_requests_pending);
        }
    }
    // The count goes down first, or the last call would refuse to end the session. The events are
    // updated before that call because the session may be gone after it.
    session->in_handler--;
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

// Behaves like read(): a positive count that may be less than want, 0 at end of file, or -1 with
// errno set. want must be above 0, or a result of 0 could not be told from end of file. Buffered
// bytes are given out before the socket is asked.
gssize nbd_session_read(struct kelvor_nbd_session *session, guint8 *dst, gsize want)
{
    gsize got = 0;
    gsize avail = session->in_end - session->in_start;
    if (avail > 0) {
        got = MIN(avail, want);
        memcpy(dst, session->inbuf + session->in_start, got);
        session->in_start += got;
        if (session->in_start == session->in_end) {
            session->in_start = session->in_end = 0;
        }
        if (got == want) {
            return (gssize)got;
        }
    }
    // The end was seen by an earlier call that still had bytes to return; once those are used up,
    // got is 0 here and the caller learns of it.
    if (session->in_eof) {
        return (gssize)got;
    }
    // The socket gave less than asked last time: it is empty until the next readable
    // event says otherwise.
    if (session->in_drained) {
        if (got > 0) {
            return (gssize)got;
        }
        errno = EAGAIN;
        return -1;
    }
    // The rest goes straight to its place; what follows it (the next headers) lands in the
    // read-ahead with the same call.
    struct iovec iov[2] = {{dst + got, want - got}, {session->inbuf, NBD_INBUF_SIZE}};
    gssize r = readv(session->fd, iov, 2);
    // With want 28, got 10 and a 4096-byte buffer, 4114 bytes are asked for. If 100 come, the
    // socket counts as drained, 18 complete the header, in_end becomes 82 and 28 is returned. If
    // all 4114 come, more may be waiting and the next call reads again.
    session->in_drained = r < 0 || (gsize)r < want - got + NBD_INBUF_SIZE;
    if (r > 0) {
        session->bytes_in += (guint64)r;
        if ((gsize)r > want - got) {
            session->in_start = 0;
            session->in_end = (gsize)r - (want - got);
            return (gssize)want;
        }
        return (gssize)(got + (gsize)r);
    }
    // Nothing was copied from the buffer, so the result of readv is passed on as it is, with its
    // errno.
    if (got == 0) {
        return r;
    }
    if (r == 0) {
        // The bytes already copied must reach the caller first, so the end of file is remembered
        // for the next call.
        session->in_eof = TRUE;
    }
    return (gssize)got;
}

// TRUE does not mean that the buffer is full: it is also returned when the socket had too little
// or nothing, so the caller has to look at remain.
gboolean nbd_fill_sockin_buf(struct nbd_reply_queue *reply)
{
    struct kelvor_nbd_session *session = reply->session;
    // An empty or completed buffer must not reach nbd_session_read: a request for 0 bytes could
    // return 0, which is taken as end of file below.
    if (reply->sockin_buf.remain == 0) {
        return TRUE;
    }
    gssize r = nbd_session_read(session, reply->sockin_buf.pos, reply->sockin_buf.remain);
    if (r > 0) {
        reply->sockin_buf.pos += r;
        reply->sockin_buf.remain -= (gsize)r;
    }
    else if (r == 0) {
        msg_err("read() got EOF %s", session->tag);
        // End of file sets no errno, yet the caller builds its message from it.
        errno = EPIPE;
        return FALSE;
    }
    else if (errno != EINTR && errno != EAGAIN) {
        gint e = errno;
        msg_err("read() returned error %d: %s %s", e, strerror(e), session->tag);
        // Restored because the logging call may have changed it.
        errno = e;
        return FALSE;
    }
    return TRUE;
}

void nbd_handle_socket_read(struct kelvor_nbd_session *session)
{
    pass_batch pass(&session->view);

    if (session->read_state == NBD_STATE_FINALIZE_REQUEST) {
        // A write waits for its block range: nothing more is read until it is issued.
        if (write_parked(session)) {
            return;
        }
        msg_err("unexpected state: %d, want read %s", (gint)session->read_state, session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), EINVAL,
                                   "Internal Error: unexpected state: %d (read)",
                                   (gint)session->read_state),
                       session);
        return;
    }
    // A payload left over from an earlier event is finished first. When it completes, the same
    // pass goes on with the headers behind it.
    if (session->read_state == NBD_STATE_READ_DATA) {
        pass.line = __LINE__;
        if (!payload_step(session, pass)) {
            return;
        }
    }
    if (session->read_state == NBD_STATE_READ_CMD && session->throttling) {
        debug_print("[%p] throttling: 1, remove read event, fd: %d", session, session->fd);
        return;
    }

    // Takes as many requests as are at hand, so that they share one batch. It ends when the data
    // runs out, when a limit on memory or slices is reached, or when a step says stop.
    while (reading_headers(session)) {
        // A request that waited for memory and is admitted now is taken on before the next
        // header.
        nbd_request req;
        // Stays nullptr for an admitted request, which tells nbd_process_received_request that
        // there is no new header and that the waiting record is to be continued.
        const nbd_request *header = nullptr;
        if (session->admit_rec == nullptr) {
            // Batches answered on the event loop wait in slices: while enough of them wait,
            // the session's further requests stay where they are and its read event is off.
            if (nbd_qhash_slices_full(session)) {
                pass.line = __LINE__;
                return;
            }
            if (nbd_throttling_should_suspend(session)) {
                pass.line = __LINE__;
                // As in follow_step, the collected requests go out before the session is
                // suspended.
                pass.submit();
                nbd_throttling_suspend(session);
                return;
            }
            gsize want = NBD_REQUEST_SIZE - session->read_pos;
            gssize n = nbd_session_read(session, session->cur_request + session->read_pos, want);
            if (n <= 0) {
                pass.line = __LINE__;
                header_read_stopped(session, n);
                return;
            }
            if ((gsize)n < want) {
                header_partial(session, (gsize)n);
                pass.line = __LINE__;
                return;
            }
            // The header is complete, so read_pos goes back to 0 before anything is done with it:
            // the next header has to start at the beginning of cur_request.
            expect_header(session);
            if (!take_header(session, &req)) {
                pass.line = __LINE__;
                return;
            }
            header = &req;
        }
        struct nbd_reply_queue *payload = nullptr;
        GError *err = nullptr;
        nbd_next_step step = nbd_process_received_request(session, header, &payload, &err);
        // payload and err are passed on to follow_step, which stores the record in the session or
        // gives the error to the closing functions.
        if (!follow_step(session, step, payload, err, pass)) {
            pass.line = __LINE__;
            return;
        }
    }
}

void nbd_session_write_issued(struct kelvor_nbd_session *session)
{
    // The view has taken the write on, so the session lets go of the record and is ready for a
    // header. The events follow from that state, the kick covers requests already in the buffer,
    // and the check that may free the session has to come last.
    expect_header(session);
    nbd_session_update_events(session);
    nbd_session_kick_read(session);
    nbd_session_maybe_destroy(session);
}

void nbd_session_write_idle(struct kelvor_nbd_session *session)
{
    // A read side that is receiving a header or a payload goes on with it, and one whose
    // write waits for its block range goes on waiting: only the view's resumption may take
    // that write's place as cur_write_reply.
    if (session->read_state == NBD_STATE_GREETING ||
        (session->read_state == NBD_STATE_FINALIZE_REQUEST && !write_parked(session))) {
        expect_header(session);
    }
}

// Takes ownership of err, which may be null, and marks the session to close. It frees nothing
// else, so it can be called deep inside a handler; nbd_session_maybe_destroy ends the session
// later.
void nbd_err_socket(GError *err, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    msg_err("abnormally closing connection from %s:%d to %s:%d, error: %s", session->remote_addr,
            (gint)session->remote_port, session->local_addr, (gint)session->local_port,
            err != nullptr ? err->message : "(NULL)");
    g_clear_error(&err);
    session->wanna_die = TRUE;
}

// Same contract as nbd_err_socket, with a log line for an expected end in place of an abnormal
// one.
void nbd_close_socket(GError *err, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    msg_err("terminating connection from %s:%d to %s:%d, reason: %s", session->remote_addr,
            (gint)session->remote_port, session->local_addr, (gint)session->local_port,
            err != nullptr ? err->message : "(NULL)");
    g_clear_error(&err);
    session->wanna_die = TRUE;
}

gboolean nbd_fin_session(gpointer arg)
{
    // There is nothing to finish at this point; the resources are released in nbd_free_session.
    return TRUE;
}

void nbd_log_sessions(struct kelvor_nbd_ctx *ctx, gint line)
{
    struct kelvor_nbd_session *s;
    // A session being freed is still in this list and is logged too, since nbd_free_session calls
    // this before it removes the session.
    TAILQ_FOREACH(s, &ctx->nsessions, next) {
        debug_print("SESSION %p -> wanna_die= %d, snap: %s, throttling: %d, pending: %d [Line: %d]",
                    s, (gint)s->wanna_die, nbd_session_snap_text(s), (gint)s->throttling,
                    s->aio_requests_pending, line);
    }
}

void nbd_free_session(gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    gint i = 0;
    struct nbd_reply_queue *rec;

    TAILQ_FOREACH(rec, &session->replies, next) {
        msg_info("DISCARDING SESSION %p REPLY[%d] block: %L, error: %d handle: 0x%xL", session, i++,
                 (gint64)rec->blockno, (gint)nbd_reply_error(rec), nbd_reply_handle(rec));
    }
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (ctx->nsessions_count > 1) {
        nbd_log_sessions(ctx, __LINE__);
    }
    if (session->snap != nullptr) {
        debug_print("CLOSING SNAPSHOT SESSION %p fd: %d -> ref: %d", session, session->fd,
                    session->snap->ref);
    }
    else {
        debug_print("CLOSING PARENT SESSION %p fd: %d", session, session->fd);
    }
    // The path is empty when no work queue was opened for the session, and there is nothing to
    // destroy then.
    if (session->worq_sock_path[0] != '\0') {
        nbd_workqueue_destroy(session);
    }
    nbd_qhash_slices_drop(session);

    // The events are deleted before the descriptor is closed: its number can be given to a new
    // connection at once, and an event still registered would then refer to the wrong socket.
    event_del(&session->io_ev);
    event_del(&session->wr_ev);
    event_del(&session->send_ev);
    evtimer_del(&session->throttling_timer);
    nbd_throttling_forget(session);
    close(session->fd);

    // A record being received is not in the queue yet (queries and commands join it when
    // answered).
    if (session->cur_write_reply != nullptr && !session->cur_write_reply->queued) {
        nbd_free_reply_element(session->cur_write_reply);
    }
    if (session->admit_rec != nullptr) {
        nbd_free_reply_element(session->admit_rec);
    }
    // Relies on nbd_free_reply_element taking the record out of the queue; otherwise the loop
    // would meet the same first element again.
    while (!TAILQ_EMPTY(&session->replies)) {
        nbd_free_reply_element(TAILQ_FIRST(&session->replies));
    }
    nbd_view_close(&session->view);
    g_free(session->qhreq);
    g_free(session->scmdreq);
    // Its last reference may close the snapshot (and remove it, when it was stopped).
    nbd_snapshot_session_end(session);

    msg_info("terminating session %p FROM %s:%d TO %s:%d]", session, session->remote_addr,
             (gint)session->remote_port, session->local_addr, (gint)session->local_port);
    TAILQ_REMOVE(&ctx->nsessions, session, next);
    ctx->nsessions_count--;
    // The read buffer comes from this pool, so it goes after everything that may still use it. The
    // session was allocated separately and is freed on its own.
    memory_pool_delete(session->pool);
    g_free(session);
}

// Copies the raw header into the current slot and moves on, overwriting the oldest entry once the
// ring is full. req_list_wrap stops at 2, so it cannot overflow; dump_ring just asks whether it is
// 0.
void nbd_record_request(struct kelvor_nbd_session *session)
{
    memcpy(session->last_requests[session->last_req_cnt], session->cur_request, NBD_REQUEST_SIZE);
    session->last_req_cnt = (session->last_req_cnt + 1) % MAX_LAST_ITEMS;
    session->req_list_wrap = MIN(session->req_list_wrap + 1, 2);
}

void nbd_record_reply(struct kelvor_nbd_session *session, const struct nbd_reply_queue *reply)
{
    // The reply is kept in its encoded form, which dump_ring decodes when it prints.
    memcpy(session->last_replies[session->last_rep_cnt], reply->rep, NBD_REPLY_SIZE);
    session->last_rep_cnt = (session->last_rep_cnt + 1) % MAX_LAST_ITEMS;
    session->rep_list_wrap = MIN(session->rep_list_wrap + 1, 2);
}

// Changes nothing in the session, so it can be called at any point of a failure. location and func
// are printed to show who asked.
void dump_last_requests(const gchar *location, const gchar *func,
                        struct kelvor_nbd_session *session)
{
    msg_info("=====> Session: %p - last_req_cnt: %d, last_rep_cnt: %d [MAX: %d]", session,
             session->last_req_cnt, session->last_rep_cnt, MAX_LAST_ITEMS);
    dump_ring(session, TRUE);
    dump_ring(session, FALSE);
    msg_info("=====> Called from: %s (%s)", location, func);
    msg_info("=====> Session: %p - Requests pending: %d / %d - storage->req_inflight: %d", session,
             session->aio_requests_pending,
             session->storage != nullptr ? (gint)kelvor_aio_get_pending(session->storage->aio) : 0,
             session->storage != nullptr ? (gint)session->storage->req_inflight : 0);
    msg_info("=====> Events: read_state: %d, write_state: %d", (gint)session->read_state,
             (gint)session->write_state);
}
