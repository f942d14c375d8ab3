// The write side of an NBD session: the greeting once, then the replies, each resumed at
// its first unsent byte, ready ones in request order when the write side walks its queue.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "nbd_internal.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"

// Both kinds of send in this code go through this table, so replacing an entry redirects them. A
// replacement must keep the system convention of -1 with errno set, since counted() and its
// callers decide from errno whether to wait or fail.
struct nbd_socket_calls nbd_sock_sys = {::send, ::sendmsg};

namespace {

// SEND_BLOCKED means keep the position and wait for the socket to become writable. SEND_PROGRESS
// from a single send does not mean the reply is complete; data_left() tells that.
enum send_result { SEND_FAILED = -1, SEND_BLOCKED = 0, SEND_PROGRESS = 1 };

gboolean would_block(gint e)
{
    // EINTR is handled like a full socket buffer: the send is not repeated on the spot but resumed
    // from the saved position on a later write event.
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// A send's result, counted for the session: the bytes that went out, and whether the socket
// took less than was offered (its client is not reading as fast); errno is kept.
gssize counted(struct kelvor_nbd_session *session, gssize n, gsize offered)
{
    // If 100 of 160 offered bytes go out, send_blocked becomes TRUE; a later send taken in full
    // clears it. A hard error leaves the flag as it was.
    if (n >= 0) {
        session->bytes_out += (guint64)n;
        session->send_blocked = (gsize)n < offered;
    }
    else if (would_block(errno)) {
        session->send_blocked = TRUE;
    }
    return n;
}

gssize send_bytes(struct kelvor_nbd_session *session, const guint8 *buf, gsize len)
{
    // MSG_NOSIGNAL turns a connection closed by the client into an EPIPE result; without it
    // SIGPIPE would by default end the whole process.
    return counted(session, nbd_sock_sys.send(session->fd, buf, len, MSG_NOSIGNAL), len);
}

gssize send_iov(struct kelvor_nbd_session *session, struct iovec *iov, gint n)
{
    struct msghdr msg;
    // Zeroing leaves the address and control fields empty, as a connected socket needs none of
    // them.
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = (gsize)n;
    gsize offered = 0;
    for (gint i = 0; i < n; i++) {
        offered += iov[i].iov_len;
    }
    return counted(session, nbd_sock_sys.sendmsg(session->fd, &msg, MSG_NOSIGNAL), offered);
}

guint8 *reply_header(struct nbd_reply_queue *rec)
{
    return rec->rep;
}

gboolean data_left(const struct kelvor_nbd_session *session, const struct nbd_reply_queue *rec)
{
    // first_block stays TRUE until the header is fully out, so a reply with an empty payload still
    // counts as unfinished.
    return session->first_block || rec->sockout_buf.remain > 0;
}

gboolean is_peer_request(const struct nbd_reply_queue *rec)
{
    return rec->req_type == NBD_REQ_TYPE_QHASH || rec->req_type == NBD_REQ_TYPE_QHASHB ||
           rec->req_type == NBD_REQ_TYPE_SERVER_CMD;
}

// An error reply whose connection failed before its header was out; errno stays that of the
// failure, for the caller's line.
void error_reply_lost(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    // The handling in between can log and make calls that overwrite errno, so it is saved and put
    // back.
    const gint e = errno;
    nbd_after_error_reply(session, rec, FALSE);
    errno = e;
}

// Makes one send attempt for a reply that may carry data. An error reply sends its header alone; a
// fresh reply sends header and payload in one vector; once the header is out, payload alone
// follows. write_pos counts header bytes sent, while sockout_buf.pos and remain track the payload,
// so a later call continues exactly where this one stopped.
send_result send_data_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    guint32 err = nbd_reply_error(rec);
    guint8 *hdr = reply_header(rec);
    gssize n;

    // This runs again on each retry while the header is pending. The header bytes must not change
    // between retries, because the send continues in the middle of them.
    if (session->first_block || err != 0) {
        nbd_record_reply(session, rec);
    }
    if (err != 0) {
        msg_err("sending error reply for request: 0x%xL", nbd_reply_handle(rec));
        n = send_bytes(session, hdr + session->write_pos, NBD_REPLY_SIZE - session->write_pos);
        if (n < 0) {
            if (would_block(errno)) {
                return SEND_BLOCKED;
            }
            msg_err("write(1) iov failed: %d: %s %s", errno, strerror(errno), session->tag);
            error_reply_lost(session, rec);
            return SEND_FAILED;
        }
        session->write_pos += (gsize)n;
        if (session->write_pos < NBD_REPLY_SIZE) {
            return SEND_PROGRESS;
        }
        // The data of a failed request never follows its header.
        session->first_block = FALSE;
        // With first_block cleared and nothing remaining, data_left() turns false, which ends the
        // loop in push_data_reply().
        rec->sockout_buf.remain = 0;
        nbd_after_error_reply(session, rec, TRUE);
        return SEND_PROGRESS;
    }

    // A complete header means that only payload is left, so the vector send is skipped.
    if (session->first_block && session->write_pos == NBD_REPLY_SIZE) {
        session->first_block = FALSE;
    }
    if (session->first_block) {
        gsize hdr_left = NBD_REPLY_SIZE - session->write_pos;
        struct iovec iov[2] = {{hdr + session->write_pos, hdr_left},
                               {rec->sockout_buf.pos, rec->sockout_buf.remain}};
        // The second entry is left out when there is no payload.
        n = send_iov(session, iov, rec->sockout_buf.remain > 0 ? 2 : 1);
        if (n < 0) {
            if (would_block(errno)) {
                return SEND_BLOCKED;
            }
            msg_err("write(2) iov failed: %d: %s %s", errno, strerror(errno), session->tag);
            return SEND_FAILED;
        }
        // Bytes beyond the header belong to the payload. With 10 header bytes already sent,
        // hdr_left is 6; if 1006 of 6 + 4096 bytes go out, data is 1000 and 3096 payload bytes
        // remain.
        if ((gsize)n >= hdr_left) {
            gsize data = (gsize)n - hdr_left;
            session->first_block = FALSE;
            session->write_pos = NBD_REPLY_SIZE;
            rec->sockout_buf.pos += data;
            rec->sockout_buf.remain -= data;
            debug_print("written vector of %d bytes, %L bytes remain", (gint)n,
                        (gint64)rec->sockout_buf.remain);
        }
        else {
            // first_block stays TRUE here, so the next attempt again offers the rest of the header
            // together with the payload.
            session->write_pos += (gsize)n;
            debug_print("partial nbd reply written: %d", (gint)n);
        }
        return SEND_PROGRESS;
    }

    n = send_bytes(session, rec->sockout_buf.pos, rec->sockout_buf.remain);
    if (n < 0) {
        if (would_block(errno)) {
            return SEND_BLOCKED;
        }
        msg_err("write(3) iov failed: %d: %s %s", errno, strerror(errno), session->tag);
        return SEND_FAILED;
    }
    rec->sockout_buf.pos += n;
    rec->sockout_buf.remain -= (gsize)n;
    debug_print("written %d bytes, %L bytes remain", (gint)n, (gint64)rec->sockout_buf.remain);
    return SEND_PROGRESS;
}

// Sends the current data reply as far as the socket takes it.
send_result push_data_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    // The loop also stops when the session starts dying, for instance after an error reply. The
    // result is then SEND_PROGRESS as for a finished reply, so callers release the reply and test
    // wanna_die before sending more.
    while (data_left(session, rec) && !session->wanna_die) {
        send_result r = send_data_reply(session, rec);
        if (r != SEND_PROGRESS) {
            return r;
        }
    }
    return data_left(session, rec) && !session->wanna_die ? SEND_BLOCKED : SEND_PROGRESS;
}

void become_idle(struct kelvor_nbd_session *session)
{
    // The state is set before the call, so whatever the call starts finds the write side idle.
    session->write_state = NBD_STATE_READ_CMD;
    nbd_session_write_idle(session);
}

// A reply that cannot reach its client ends that session only.
void write_failed(struct kelvor_nbd_session *session, const gchar *fmt)
{
    // A session that is already ending keeps its first error. errno is copied before the message
    // is built, because building it may change errno. fmt must take two strings: the error text
    // and the session tag.
    if (!session->wanna_die) {
        gint e = errno;
        nbd_err_socket(g_error_new(nbd_server_quark(), e, fmt, g_strerror(e), session->tag),
                       session);
    }
}

void queue_or_idle(struct kelvor_nbd_session *session)
{
    // Runs after the current reply is finished. A dying session sends nothing more, even if
    // replies are ready.
    if (session->wanna_die) {
        return;
    }
    // The queue may hold only replies that are not ready; the walk then sends nothing and sets
    // NBD_STATE_READ_CMD itself. become_idle() is reached only when no reply is queued at all.
    if (!TAILQ_EMPTY(&session->replies)) {
        debug_print("[%p] process queue, throttling: %d, fd: %d", session,
                    (gint)session->throttling, session->fd);
        session->write_state = NBD_STATE_PROCESS_QUEUE;
        if (!nbd_process_queue(session)) {
            dump_last_requests("process queue", __func__, session);
            write_failed(session, "process queued reply failed: %s %s");
        }
        return;
    }
    become_idle(session);
}

void send_current_data(struct kelvor_nbd_session *session)
{
    // Resumes the reply in which an earlier send stopped. While the socket is full, cur_read_reply
    // and the write state stay as they are, so the next write event comes back here; after a hard
    // failure the reply also stays in cur_read_reply and is not released here.
    struct nbd_reply_queue *rec = session->cur_read_reply;
    send_result r = push_data_reply(session, rec);
    if (r == SEND_FAILED) {
        write_failed(session, "write reply data failed: %s %s");
        return;
    }
    if (r == SEND_BLOCKED) {
        return;
    }
    nbd_free_reply_element(rec);
    session->cur_read_reply = nullptr;
    queue_or_idle(session);
}

void send_current_header(struct kelvor_nbd_session *session)
{
    struct nbd_reply_queue *rec = session->cur_write_reply_ready;
    // The result is -1 when the header must wait, 0 when the connection failed and 1 when the
    // header is out. The reply is kept only for -1; in the other two cases it is released before
    // anything else is sent.
    gint r = nbd_finalize_request(session, rec, FALSE);
    if (r == -1) {
        return;
    }
    nbd_free_reply_element(rec);
    session->cur_write_reply_ready = nullptr;
    if (r == 0) {
        write_failed(session, "write reply failed: %s %s");
        return;
    }
    queue_or_idle(session);
}

} // namespace

// Decides how far a failed request reaches. Peer requests and snapshot faults end their own
// session, and only once the error reply is out. For other requests, a sent error reply ends the
// session with an error and runs KILLALL(). An unsent one leads to KILL_ME() when the reply
// carries no data; for a reply with data nothing more happens here, and the caller reports the
// broken connection.
void nbd_after_error_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                           gboolean sent)
{
    const guint32 err = nbd_reply_error(rec);
    const gboolean header_only = !nbd_reply_has_data(rec);
    // A failed query or command says nothing about the storage, and any client can send one:
    // it must not stop the service. A request whose snapshot's own files failed (the snapshot
    // is corrupted now) leaves the main disk and every other session sound. Either ends its
    // session only; one whose reply could not be sent is being closed for that already.
    if (is_peer_request(rec) || rec->snap_fault) {
        if (!sent) {
            return;
        }
        // The two messages differ because a peer request is identified by its type, a snapshot
        // request by the snapshot's name, with "?" standing in when the session has no snapshot.
        GError *why =
            is_peer_request(rec)
                ? g_error_new(nbd_server_quark(), (gint)err,
                              "error reply to peer request 0x%" G_GINT64_MODIFIER
                              "x (type %d, error %u) sent, ending this session only %s",
                              (guint64)nbd_reply_handle(rec), (gint)rec->req_type, (guint)err,
                              session->tag)
                : g_error_new(nbd_server_quark(), (gint)err,
                              "error reply to request 0x%" G_GINT64_MODIFIER
                              "x of corrupted snapshot %s sent, ending this session only %s",
                              (guint64)nbd_reply_handle(rec),
                              session->snap != nullptr ? session->snap->name : "?",
                              session->tag);
        nbd_err_socket(why, session);
        return;
    }
    if (sent) {
        msg_err("request %s returned error! Worker thread about to panic! %s",
                header_only ? "I" : "II", session->tag);
        msg_err("ERROR: Blk: %uL, Size: %d, BSize: %d, Error: %d ", rec->blockno,
                (gint)rec->len, (gint)session->storage->blocksize, (gint)err);
        msg_err("ERROR event: read_state: %d, write_state: %d", (gint)session->read_state,
                (gint)session->write_state);
        dump_last_requests("error reply", __func__, session);
        nbd_err_socket(g_error_new(nbd_server_quark(), (gint)err,
                                   "CRITICAL ERROR: request returned \"%s\", exiting",
                                   g_strerror((gint)err)),
                       session);
        KILLALL();
    }
    // A WRITE or FLUSH that failed leaves the disk in doubt: this worker ends as well, also
    // when its client can no longer be told.
    if (header_only) {
        KILL_ME();
    }
}

gboolean nbd_write_side_busy(const struct kelvor_nbd_session *session)
{
    // These are the states in which a send is under way or will be resumed. The greeting state is
    // not among them, so a caller that must also stay silent before the greeting tests for it
    // separately, as nbd_push_reply() does.
    return session->write_state == NBD_STATE_WRITE_DATA ||
           session->write_state == NBD_STATE_PROCESS_QUEUE ||
           session->write_state == NBD_STATE_FINALIZE_REQUEST;
}

void nbd_push_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                    const gchar *what)
{
    // The walk passes over replies without this flag, so it is set before anything can start a
    // walk.
    reply->ready = TRUE;
    nbd_queue_reply(session, reply);
    // Before the greeting has gone out nothing else may; the walk after it sends the rest.
    if (nbd_write_side_busy(session) || session->write_state == NBD_STATE_GREETING) {
        debug_print("[%p] queue %s request 0x%xL", session, what, nbd_reply_handle(reply));
        nbd_session_update_events(session);
        return;
    }
    debug_print("[%p] push %s request 0x%xL without queueing", session, what,
                nbd_reply_handle(reply));
    // The socket is nearly always writable: the reply leaves as soon as the callbacks now
    // running are done, together with every other reply they made ready, in one send.
    if (!session->send_scheduled && !session->wanna_die) {
        // The flag limits this to one pending activation however many replies become ready
        // meanwhile. event_active() leaves the callback to the event loop, so nothing is sent from
        // inside this call and the caller's session state does not change under it.
        session->send_scheduled = TRUE;
        event_active(&session->send_ev, EV_WRITE, 1);
    }
}

void nbd_send_ready_cb(gint fd, short what, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    // Cleared before the walk, so a reply pushed from now on can schedule another run.
    session->send_scheduled = FALSE;
    // The state may have changed since the event was activated. If another path has begun a send,
    // that path will walk the queue, and a second walk here would mix its bytes into an unfinished
    // reply.
    if (!session->wanna_die && session->write_state == NBD_STATE_READ_CMD) {
        // in_handler marks the session as in use during the walk and is lowered before the destroy
        // check. That check comes last because the session may be gone after it.
        session->in_handler++;
        if (!nbd_process_queue(session)) {
            dump_last_requests("process queue", __func__, session);
            write_failed(session, "process queued reply failed: %s %s");
        }
        session->in_handler--;
    }
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

void nbd_handle_socket_greeting(struct kelvor_nbd_session *session)
{
    struct nbd_storage *storage = session->storage;
    gsize len = 0;
    // The greeting is rebuilt on each write event, so no state beyond write_pos has to be kept
    // between partial sends.
    const guint8 *buf = nbd_build_greeting(session->ctx->greeting.data(), session->ctx->size,
                                           storage->path, storage->blocksize, &len);
    // A short write continues at the first unsent byte; the bytes are the same each time.
    gssize n = send_bytes(session, buf + session->write_pos, len - session->write_pos);
    if (n < 0) {
        if (would_block(errno)) {
            return;
        }
        gint e = errno;
        msg_err("write() [1] returned error %d: %s %s", e, strerror(e), session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), e, "write greeting failed: %s",
                                   strerror(e)),
                       session);
        return;
    }
    // If 100 of the 152 bytes go out, the state remains NBD_STATE_GREETING and the next event
    // offers the last 52.
    session->write_pos += (gsize)n;
    if (session->write_pos < len) {
        return;
    }
    // write_pos is reused for reply headers, so it must return to 0 before the first reply is
    // sent.
    session->write_pos = 0;
    session->write_state = NBD_STATE_READ_CMD;
    // Requests sent ahead of the greeting may already have their replies ready.
    if (!TAILQ_EMPTY(&session->replies)) {
        queue_or_idle(session);
    }
}

gboolean nbd_write_io_buf(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                          gboolean have_more)
{
    // Makes one send attempt. TRUE covers a full socket and a partial send as well, so a caller
    // must look at the session's position to know whether the reply is finished.
    return send_data_reply(session, reply) != SEND_FAILED;
}

// Sends a reply that is a header alone. Returns 1 when the header is out, 0 when the connection
// failed, and -1 when the rest must wait. For -1 the state and position are saved, but the caller
// must keep the reply in cur_write_reply_ready, where the next write event looks for it; for 0 and
// 1 the caller releases it.
gint nbd_finalize_request(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                          gboolean has_more)
{
    struct nbd_storage *storage = session->storage;
    guint8 *hdr = reply_header(reply);

    debug_print("NBD FINALIZED: Blk: %uL, Size: %d, BSize: %d ", reply->blockno, (gint)reply->len,
                (gint)storage->blocksize);
    nbd_record_reply(session, reply);
    debug_print("write reply for request: 0x%xL", nbd_reply_handle(reply));

    // After a partial send of 6 bytes, write_pos is 6 and the remaining 10 are offered.
    gsize want = NBD_REPLY_SIZE - session->write_pos;
    gssize n = send_bytes(session, hdr + session->write_pos, want);
    if (n < 0) {
        if (would_block(errno)) {
            session->write_state = NBD_STATE_FINALIZE_REQUEST;
            msg_info("got EAGAIN %s", session->tag);
            return -1;
        }
        msg_err("write() returned error %d: %s %s", errno, strerror(errno), session->tag);
        if (nbd_reply_error(reply) != 0) {
            error_reply_lost(session, reply);
        }
        return 0;
    }
    if ((gsize)n < want) {
        msg_info("PARTIAL MESSAGE %d/%d %s", (gint)n, (gint)want, session->tag);
        session->write_state = NBD_STATE_FINALIZE_REQUEST;
        session->write_pos += (gsize)n;
        return -1;
    }
    // Reset for the next reply, whose header starts at byte 0.
    session->write_pos = 0;
    // The error is acted on after the header is out, so the client has been sent the result before
    // its session ends. The 1 returned still lets the caller release the reply; the caller then
    // stops on wanna_die.
    if (nbd_reply_error(reply) != 0) {
        nbd_after_error_reply(session, reply, TRUE);
        return 1;
    }
    if (session->write_state == NBD_STATE_PROCESS_QUEUE) {
        debug_print("processing queue");
    }
    return 1;
}

namespace {

// Each reply takes up to two vector entries, so 32 replies need at most 64, far below the 1024
// Linux allows in one call.
constexpr gint GATHER_MAX_REPLIES = 32;
constexpr gsize GATHER_MAX_BYTES = 4 * 1024 * 1024;

// Replies that can share one send: error replies and unknown kinds go alone.
gboolean gatherable(const struct nbd_reply_queue *rec)
{
    // The comparison relies on the numeric order of the request types: a new type numbered at or
    // below NBD_REQ_TYPE_FLUSH would be gathered too.
    return nbd_reply_error(rec) == 0 && rec->req_type <= NBD_REQ_TYPE_FLUSH;
}

// The reply a send stopped in becomes the current one, resumed at its first unsent byte.
void resume_partial(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec, gsize sent)
{
    // sent counts from the first byte of this reply's header, and 0 is allowed: the whole reply is
    // then still to go. The state chosen here decides whether the next write event enters
    // send_current_header() or send_current_data().
    if (!nbd_reply_has_data(rec)) {
        session->write_pos = sent;
        session->cur_write_reply_ready = rec;
        session->write_state = NBD_STATE_FINALIZE_REQUEST;
        return;
    }
    session->cur_read_reply = rec;
    session->write_state = NBD_STATE_WRITE_DATA;
    if (sent < NBD_REPLY_SIZE) {
        session->write_pos = sent;
        session->first_block = TRUE;
        return;
    }
    session->write_pos = NBD_REPLY_SIZE;
    session->first_block = FALSE;
    // With sent at 1016 and 4096 payload bytes, 1000 of them are out, so pos moves on by 1000 and
    // 3096 remain. With sent at exactly 16 the payload has not been touched.
    rec->sockout_buf.pos += sent - NBD_REPLY_SIZE;
    rec->sockout_buf.remain -= sent - NBD_REPLY_SIZE;
}

// One reply alone, as the reply walk sends it: TRUE to go on, FALSE on failure;
// *stop when the write side must wait or the session is ending.
gboolean send_single(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                     gboolean *stop, gint *sent)
{
    if (!nbd_reply_has_data(rec)) {
        session->write_pos = 0;
        debug_print("[%p] process queued request 0x%xL", session, nbd_reply_handle(rec));
        // A reply that must wait becomes the current one and stops the walk. Otherwise it is
        // released even when the connection failed.
        gint r = nbd_finalize_request(session, rec, FALSE);
        if (r == -1) {
            debug_print("partial write of request, repeat state");
            session->cur_write_reply_ready = rec;
            session->write_state = NBD_STATE_FINALIZE_REQUEST;
            *stop = TRUE;
            return TRUE;
        }
        nbd_free_reply_element(rec);
        if (r == 0) {
            return FALSE;
        }
        (*sent)++;
        return TRUE;
    }
    debug_print("[%p] processing READ/SERVER_CMD reply in the queue", session);
    session->write_pos = 0;
    // State, current reply and first_block are set before sending, so if the socket fills up, the
    // next write event can resume through send_current_data() with nothing more to save.
    session->write_state = NBD_STATE_WRITE_DATA;
    session->cur_read_reply = rec;
    session->first_block = TRUE;
    send_result r = push_data_reply(session, rec);
    if (r == SEND_FAILED) {
        return FALSE;
    }
    if (r == SEND_BLOCKED) {
        debug_print("partial write of buffer, repeat state");
        *stop = TRUE;
        return TRUE;
    }
    nbd_free_reply_element(rec);
    session->cur_read_reply = nullptr;
    // The reply went out whole, so the state returns to the walk, which goes on with the next one.
    session->write_state = NBD_STATE_PROCESS_QUEUE;
    debug_print("processed read element in queue");
    (*sent)++;
    return TRUE;
}

} // namespace

// Repeats rounds of collect and send until no ready reply is left, the socket is full, or the
// session ends. FALSE means the connection failed; TRUE covers the other outcomes, with the write
// state telling whether a reply is waiting to be resumed. Each round starts at the head of the
// queue, so releasing a reply must also take it off the queue.
gboolean nbd_process_queue(struct kelvor_nbd_session *session)
{
    gint sent = 0, waiting = 0;

    session->write_state = NBD_STATE_PROCESS_QUEUE;
    for (;;) {
        if (session->wanna_die) {
            return TRUE;
        }
        // Ready replies in request order, as many as one send takes.
        struct nbd_reply_queue *recs[GATHER_MAX_REPLIES];
        struct iovec iov[2 * GATHER_MAX_REPLIES];
        gint n = 0, niov = 0;
        gsize bytes = 0;
        struct nbd_reply_queue *alone = nullptr;
        waiting = 0;
        for (struct nbd_reply_queue *rec = TAILQ_FIRST(&session->replies); rec != nullptr;
             rec = TAILQ_NEXT(rec, next)) {
            // A slow request does not hold up those behind it: NBD clients match replies by
            // handle, so a reply may overtake an earlier request's.
            if (!rec->ready) {
                waiting++;
                continue;
            }
            if (!gatherable(rec)) {
                // If replies have already been collected, they go out first, and the next round
                // meets this one as the first ready reply and sends it alone. That keeps the order
                // among ready replies.
                if (n == 0) {
                    alone = rec;
                }
                break;
            }
            // The byte limit is tested before a reply is added, so the last one may go past it.
            // With 3 MiB replies, the second is still taken at 3 MiB + 16 bytes, and the third is
            // left for the next round.
            if (n == GATHER_MAX_REPLIES || bytes >= GATHER_MAX_BYTES) {
                break;
            }
            nbd_record_reply(session, rec);
            recs[n++] = rec;
            // The vector points into the reply records and their buffers, so none of them may be
            // released until the send has returned.
            iov[niov++] = {rec->rep, NBD_REPLY_SIZE};
            bytes += NBD_REPLY_SIZE;
            if (nbd_reply_has_data(rec) && rec->sockout_buf.remain > 0) {
                iov[niov++] = {rec->sockout_buf.pos, rec->sockout_buf.remain};
                bytes += rec->sockout_buf.remain;
            }
        }
        if (alone != nullptr) {
            gboolean stop = FALSE;
            if (!send_single(session, alone, &stop, &sent)) {
                return FALSE;
            }
            if (stop) {
                return TRUE;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        gssize r = send_iov(session, iov, niov);
        if (r < 0) {
            if (would_block(errno)) {
                // Nothing went out, so the first reply becomes the current one with 0 bytes sent.
                // The others stay queued and ready, and are collected again once it is done.
                resume_partial(session, recs[0], 0);
                return TRUE;
            }
            msg_err("write(2) iov failed: %d: %s %s", errno, strerror(errno), session->tag);
            return FALSE;
        }
        // The bytes sent are dealt out to the replies in order. For replies of 16, 4112 and 16
        // bytes and a send of 2000, the first is released, the second resumes after 1984 bytes
        // (1968 of its payload), and the third stays queued.
        gsize left = (gsize)r;
        for (gint i = 0; i < n; i++) {
            struct nbd_reply_queue *rec = recs[i];
            gsize need = NBD_REPLY_SIZE + (nbd_reply_has_data(rec) ? rec->sockout_buf.remain : 0);
            if (left < need) {
                resume_partial(session, rec, left);
                debug_print("partial write of queued replies, repeat state");
                return TRUE;
            }
            left -= need;
            nbd_free_reply_element(rec);
            sent++;
        }
        session->write_state = NBD_STATE_PROCESS_QUEUE;
    }
    // Replies still waiting need no further attention here: when one becomes ready,
    // nbd_push_reply() finds this idle state and schedules a new walk.
    session->write_state = NBD_STATE_READ_CMD;
    debug_print("[%p] processed queue of %d elements, remain %d elements, %p", session, sent,
                waiting, session);
    return TRUE;
}

void nbd_handle_socket_write(struct kelvor_nbd_session *session)
{
    // Entry point for a writable socket: the write state selects the step that was interrupted,
    // and each step moves the state on when it finishes. In NBD_STATE_READ_CMD there is nothing to
    // resume, so the event is ignored.
    switch (session->write_state) {
    case NBD_STATE_GREETING:
        nbd_handle_socket_greeting(session);
        break;
    case NBD_STATE_WRITE_DATA:
        send_current_data(session);
        break;
    case NBD_STATE_FINALIZE_REQUEST:
        send_current_header(session);
        break;
    case NBD_STATE_PROCESS_QUEUE:
        if (!nbd_process_queue(session)) {
            dump_last_requests("process queue", __func__, session);
            write_failed(session, "process queued reply failed: %s %s");
        }
        break;
    case NBD_STATE_READ_CMD:
        break;
    default:
        msg_err("unexpected state: %d, want write %s", (gint)session->write_state, session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), EINVAL,
                                   "Internal Error: unexpected state: %d (write)",
                                   (gint)session->write_state),
                       session);
        KILL_ME();
        break;
    }
}
