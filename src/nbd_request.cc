// What a complete request header does: the request record, its data buffers and their
// accounting, READ, WRITE and FLUSH through the session's view of the disk, TRIM and DISC,
// and the storage completions that make replies ready.
#include "nbd_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nbd_snapshot.h"
#include "nbd_storage.h"

namespace {

void ready_and_push(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                    const gchar *what)
{
    rec->ready = TRUE;
    nbd_push_reply(session, rec, what);
}

// A completion for a session that is going away sends nothing; the session may now be
// free to go, as this was one of the requests it waited for. `line` is the caller's, for
// the session list.
gboolean completed_for_dying_session(struct kelvor_nbd_session *session, gint line)
{
    if (!session->wanna_die) {
        return FALSE;
    }
    if (session->ctx->nsessions_count > 1) {
        nbd_log_sessions(session->ctx, line);
    }
    nbd_session_maybe_destroy(session);
    return TRUE;
}

void set_error(struct nbd_reply_queue *rec, guint32 err)
{
    nbd_put_be32(rec->rep + offsetof(nbd_reply, error), err);
}

// The room for copies a record holds: while it holds all its memory.
gint64 copy_room_held(const struct nbd_reply_queue *rec)
{
    return rec->memory == NBD_RECORD_HOLDS ? (gint64)rec->copy_room : 0;
}

// Memory a record gives back, from its session's account (and so from the worker's), with
// room for copies from its view's account and its session's sum of rooms, and from the
// reserve when it came from there.
void give_back(struct nbd_reply_queue *rec, gsize bytes, gint64 room)
{
    if (rec->in_reserve) {
        rec->session->ctx->reserve_used -= (gint64)bytes + room;
    }
    nbd_memory_give(&rec->session->memory_used, bytes);
    nbd_memory_copies(rec->session->view.account, 0, -room);
    rec->session->copy_rooms -= room;
    nbd_throttling_count_holder(rec->session);
}

} // namespace

gint64 nbd_request_memory(nbd_req_type_t type, guint32 len)
{
    gsize bytes = sizeof(struct nbd_reply_queue);
    switch (type) {
    case NBD_REQ_TYPE_READ:
    case NBD_REQ_TYPE_WRITE:
        bytes += nbd_data_buf_size(len);
        break;
    case NBD_REQ_TYPE_QHASH:
        bytes += nbd_answer_buf_size(NBD_QUERY_BLKHASH_SIZE);
        break;
    case NBD_REQ_TYPE_QHASHB:
        bytes += nbd_answer_buf_size(NBD_QUERY_BLKHASHBAT_SIZE) + nbd_qhash_batch_state_size();
        break;
    case NBD_REQ_TYPE_SERVER_CMD:
        bytes += nbd_answer_buf_size(NBD_SERVER_CMD_SIZE);
        break;
    case NBD_REQ_TYPE_FLUSH:
        break;
    }
    return (gint64)bytes;
}

gint64 nbd_record_need(const struct nbd_reply_queue *rec)
{
    return nbd_request_memory(rec->req_type, rec->len) + (gint64)rec->copy_room;
}

void nbd_record_take_memory(struct nbd_reply_queue *rec, gboolean reserve)
{
    rec->memory = NBD_RECORD_HOLDS;
    rec->in_reserve = reserve;
    const gsize bytes = nbd_record_memory_held(rec);
    if (reserve) {
        rec->session->ctx->reserve_used += (gint64)(bytes + rec->copy_room);
    }
    nbd_memory_take(&rec->session->memory_used, bytes);
    nbd_memory_copies(rec->session->view.account, 0, (gint64)rec->copy_room);
    rec->session->copy_rooms += (gint64)rec->copy_room;
    nbd_throttling_count_holder(rec->session);
}

gsize nbd_record_memory_held(const struct nbd_reply_queue *rec)
{
    switch (rec->memory) {
    case NBD_RECORD_WAITS:
        break;
    case NBD_RECORD_HOLDS:
        return (gsize)nbd_request_memory(rec->req_type, rec->len);
    case NBD_RECORD_PAYLOAD_BACK:
        return (gsize)nbd_request_memory(rec->req_type, rec->len) - nbd_data_buf_size(rec->len);
    }
    return 0;
}

guint32 nbd_reply_error(const struct nbd_reply_queue *elt)
{
    return nbd_get_be32(elt->rep + offsetof(nbd_reply, error));
}

void nbd_reply_fail(struct nbd_reply_queue *rec, gint result)
{
    switch (rec->req_type) {
    case NBD_REQ_TYPE_QHASH:
    case NBD_REQ_TYPE_QHASHB:
    case NBD_REQ_TYPE_SERVER_CMD:
        set_error(rec, NBD_PEER_REQUEST_FAILED);
        return;
    case NBD_REQ_TYPE_READ:
    case NBD_REQ_TYPE_WRITE:
    case NBD_REQ_TYPE_FLUSH:
        break;
    }
    rec->snap_fault = result == NBD_SNAPSHOT_FAULT;
    set_error(rec, result < 0 && !rec->snap_fault ? (guint32)-result : (guint32)EIO);
}

guint64 nbd_reply_handle(const struct nbd_reply_queue *elt)
{
    guint64 h;
    memcpy(&h, elt->rep + offsetof(nbd_reply, handle), sizeof(h));
    return h;
}

gboolean nbd_reply_has_data(const struct nbd_reply_queue *elt)
{
    return elt->req_type != NBD_REQ_TYPE_WRITE && elt->req_type != NBD_REQ_TYPE_FLUSH;
}

namespace {

gsize answer_alloc_len(gsize len)
{
    return (len + NBD_SECTOR_SIZE - 1) / NBD_SECTOR_SIZE * NBD_SECTOR_SIZE;
}

} // namespace

gsize nbd_answer_buf_size(gsize len)
{
    return answer_alloc_len(len) + NBD_SECTOR_SIZE;
}

guint8 *nbd_alloc_answer_buf(gsize len)
{
    void *p = nullptr;
    gint r = posix_memalign(&p, NBD_SECTOR_SIZE, answer_alloc_len(len));
    if (r != 0) {
        errno = r;
        return nullptr;
    }
    return static_cast<guint8 *>(p);
}

void nbd_free_answer_buf(guint8 *buf)
{
    free(buf);
}

namespace {

// Whether a READ waits for its data buffer, which the buffer thread makes: a large one that no
// recycled buffer stands in for, whose pages the kernel would fault in all at once inside
// io_submit on the loop otherwise (a WRITE's payload pages are faulted in as it is received,
// a socket's worth at a time). Its session reads nothing meanwhile, and takes it on again
// once the buffer is there.
gboolean wait_for_buffer(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    if (rec->made_buf != nullptr || rec->buf_asked || !nbd_data_buf_ask(rec)) {
        return FALSE;
    }
    session->admit_rec = rec;
    return TRUE;
}

// The record's data buffer: the one made for it, or one at hand.
guint8 *take_data_buf(struct nbd_reply_queue *rec)
{
    guint8 *buf = rec->made_buf;
    rec->made_buf = nullptr;
    return buf != nullptr ? buf : nbd_alloc_data_buf(rec->len);
}

} // namespace

gboolean nbd_allocate_sockin_buf(struct nbd_reply_queue *reply)
{
    struct kelvor_nbd_session *session = reply->session;
    guint8 *buf = take_data_buf(reply);
    if (buf == nullptr) {
        msg_err("cannot allocate aligned read buffer (error %d): %s %s", errno, strerror(errno),
                session->tag);
        return FALSE;
    }
    reply->payload = buf;
    reply->sockin_buf.start = buf;
    reply->sockin_buf.pos = buf;
    reply->sockin_buf.len = reply->len;
    reply->sockin_buf.remain = reply->len;
    return TRUE;
}

static void queue_record(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    TAILQ_INSERT_TAIL(&session->replies, rec, next);
    rec->queued = TRUE;
}

void nbd_queue_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply)
{
    if (!reply->queued) {
        queue_record(session, reply);
    }
}

// A request the storage engine refused gets no callback: it is answered here with an error,
// so the client is not left waiting for a reply that never comes.
static void answer_refused(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    nbd_reply_fail(rec, 0);
    ready_and_push(session, rec, "refused");
}

// A record that never reached the view nor the queue goes, with the memory it was admitted
// with.
static void drop_new_record(struct nbd_reply_queue *rec)
{
    give_back(rec, nbd_record_memory_held(rec), copy_room_held(rec));
    g_slice_free(struct nbd_reply_queue, rec);
}

// A failed allocation while a request is taken on stops the worker.
static nbd_next_step out_of_memory(GError **err, const gchar *fmt, const gchar *tag)
{
    g_set_error(err, nbd_server_quark(), ENOMEM, fmt, tag);
    return NBD_NEXT_STOP_WORKER;
}

static nbd_next_step process_read(struct kelvor_nbd_session *session,
                                  struct nbd_reply_queue *rec, GError **err)
{
    if (wait_for_buffer(session, rec)) {
        return NBD_NEXT_WAIT_MEMORY;
    }
    guint8 *buf = take_data_buf(rec);
    if (buf == nullptr) {
        msg_err("cannot allocate aligned write buffer, exiting %s", session->tag);
        drop_new_record(rec);
        return out_of_memory(err, "cannot allocate aligned write buffer, exiting: %s",
                             session->tag);
    }
    rec->sockout_buf.start = buf;
    rec->sockout_buf.pos = buf;
    rec->sockout_buf.remain = rec->len;
    rec->sockout_buf.len = rec->len;
    queue_record(session, rec);
    // Counted first: the read may complete before the call returns.
    session->aio_requests_pending++;
    switch (nbd_view_read(&session->view, rec->blockno, buf, rec->len, rec->block_offset,
                          nbd_block_read_cb, rec, err)) {
    case NBD_VIEW_SUBMITTED:
    case NBD_VIEW_PARKED:   // never a read
        return NBD_NEXT_HEADER;
    case NBD_VIEW_REFUSED:
        session->aio_requests_pending--;
        answer_refused(session, rec);
        return NBD_NEXT_HEADER;
    case NBD_VIEW_CLOSED:
        session->aio_requests_pending--;
        return NBD_NEXT_CLOSE;
    }
    return NBD_NEXT_HEADER;
}

static nbd_next_step process_write(struct kelvor_nbd_session *session,
                                   struct nbd_reply_queue *rec, struct nbd_reply_queue **payload,
                                   GError **err)
{
    // A pass that takes storage requests has a batch from here on, which throttling counts
    // (a READ's opens it in the view).
    nbd_view_batch_open(&session->view);
    queue_record(session, rec);
    if (!nbd_allocate_sockin_buf(rec)) {
        return out_of_memory(err, "cannot allocate aligned read buffer, exiting: %s",
                             session->tag);
    }
    *payload = rec;
    return NBD_NEXT_PAYLOAD;
}

// Queries and commands carry a fixed-size payload into the session's own buffer, made on
// first use and lasting as long as the session.
static nbd_next_step process_peer_record(struct kelvor_nbd_session *session,
                                         struct nbd_reply_queue *rec,
                                         struct nbd_reply_queue **payload)
{
    gboolean is_cmd = rec->req_type == NBD_REQ_TYPE_SERVER_CMD;
    gsize size = is_cmd ? NBD_SERVER_CMD_SIZE : NBD_QHASH_REQUEST_SIZE;
    guint8 **buf = is_cmd ? &session->scmdreq : &session->qhreq;

    debug_print(is_cmd ? "NBD SERVER_CMD received!" : "NBD QUERY_HASH/B received!");
    if (*buf == nullptr) {
        *buf = g_new0(guint8, size);
    }
    else {
        memset(*buf, 0, size);
    }
    rec->block_offset = 0;
    rec->sockin_buf.start = *buf;
    rec->sockin_buf.pos = *buf;
    rec->sockin_buf.len = size;
    rec->sockin_buf.remain = size;
    debug_print(is_cmd ? "EV_READ -> Receiving srvcmd_req_t -> %d bytes handle: 0x%xL"
                       : "EV_READ -> Receiving qhash_req_t -> %d bytes handle: 0x%xL",
                (gint)size, nbd_reply_handle(rec));
    // The read side takes the payload, from what is buffered or from the socket, and hands
    // the record over once it is complete.
    *payload = rec;
    return NBD_NEXT_PAYLOAD;
}

// A FLUSH or a DISC (rec NULL) for the flush thread of the worker.
struct flush_request {
    struct kelvor_nbd_session *session;
    struct nbd_reply_queue *rec;
};

static gboolean start_flush_thread(gpointer ud)
{
    auto *f = static_cast<struct flush_request *>(ud);
    return nbd_flush_start(f->session, f->rec);
}

// Flushes through the session's view: TRUE when the flush thread took it (it comes back on
// the loop), FALSE when it ran here, with *res its result.
static gboolean flush_view(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                           gint *res)
{
    struct flush_request f = {session, rec};
    return nbd_view_flush(&session->view, start_flush_thread, &f, res);
}

static void process_flush(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    msg_info("NBD FLUSH_CMD received, flushing storage %s", session->tag);
    // The reply is queued when the flush thread is done; requests behind the FLUSH go on
    // meanwhile. Without the thread the flush runs here: slower for everyone, but just as
    // durable.
    gint res = 0;
    if (flush_view(session, rec, &res)) {
        return;
    }
    if (res < 0) {
        nbd_reply_fail(rec, res);
    }
    debug_print("DONE flushing storage %s", session->tag);
    queue_record(session, rec);
    ready_and_push(session, rec, "flush");
}

// The record kind of a valid request type that has a reply.
static nbd_req_type_t record_kind(guint32 type)
{
    switch (type) {
    case NBD_CMD_WRITE:
        return NBD_REQ_TYPE_WRITE;
    case NBD_CMD_QHASH:
        return NBD_REQ_TYPE_QHASH;
    case NBD_CMD_QHASHB:
        return NBD_REQ_TYPE_QHASHB;
    case NBD_CMD_SRVCMD:
        return NBD_REQ_TYPE_SERVER_CMD;
    case NBD_CMD_FLUSH:
        return NBD_REQ_TYPE_FLUSH;
    default:
        return NBD_REQ_TYPE_READ;
    }
}

static struct nbd_reply_queue *new_record(struct kelvor_nbd_session *session,
                                          const nbd_request *req)
{
    const guint64 bs = session->storage->blocksize;
    auto *rec = g_slice_new0(struct nbd_reply_queue);
    nbd_reply rep = {NBD_REPLY_MAGIC, 0, req->handle};
    nbd_reply_encode(&rep, rec->rep);
    rec->remain = req->len;
    rec->len = req->len;
    rec->blockno = req->from / bs;
    rec->block_offset = req->from % bs;
    rec->session = session;
    rec->req_type = record_kind(req->type);
    // Counted ahead, as its payload is: the copies its write makes of blocks the snapshots
    // lack.
    if (rec->req_type == NBD_REQ_TYPE_WRITE) {
        const gint64 room = nbd_view_write_copy_room(&session->view, rec->block_offset, rec->len);
        rec->copy_room = (guint32)MIN(room, (gint64)G_MAXUINT32);
    }
    return rec;
}

// An admitted request, by its kind.
static nbd_next_step take_on(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                             struct nbd_reply_queue **payload, GError **err)
{
    session->admit_rec = nullptr;
    switch (rec->req_type) {
    case NBD_REQ_TYPE_READ:
        return process_read(session, rec, err);
    case NBD_REQ_TYPE_WRITE:
        return process_write(session, rec, payload, err);
    case NBD_REQ_TYPE_QHASH:
    case NBD_REQ_TYPE_QHASHB:
    case NBD_REQ_TYPE_SERVER_CMD:
        return process_peer_record(session, rec, payload);
    case NBD_REQ_TYPE_FLUSH:
        process_flush(session, rec);
        return NBD_NEXT_HEADER;
    }
    return NBD_NEXT_HEADER;
}

nbd_next_step nbd_process_received_request(struct kelvor_nbd_session *session,
                                           const nbd_request *req,
                                           struct nbd_reply_queue **payload, GError **err)
{
    struct nbd_reply_queue *rec = session->admit_rec;
    if (req == nullptr) {
        if (rec->memory == NBD_RECORD_WAITS || nbd_record_buf_pending(rec)) {
            return NBD_NEXT_WAIT_MEMORY;
        }
        return take_on(session, rec, payload, err);
    }
    if (req->type == NBD_CMD_TRIM) {
        debug_print("NBD TRIM_CMD received! Ignored for now...");
        return NBD_NEXT_HEADER;
    }
    if (req->type == NBD_CMD_DISC) {
        msg_info("NBD Disconnect (NBD_DISC_CMD) received, terminating connection! %s",
                 session->tag);
        // The session closes once the flush has come back.
        gint res = 0;
        flush_view(session, nullptr, &res);
        return NBD_NEXT_DISCONNECT;
    }
    rec = new_record(session, req);
    // Nothing is allocated for a request before the worker has room for all it will hold: a
    // WRITE counts its payload before the payload is read.
    if (!nbd_memory_admit(session, rec)) {
        return NBD_NEXT_WAIT_MEMORY;
    }
    return take_on(session, rec, payload, err);
}

namespace {

// A WRITE's payload goes, with its memory, once the storage engine is done with it.
void release_payload(struct nbd_reply_queue *rec)
{
    if (rec->payload == nullptr) {
        return;
    }
    const gsize size = nbd_data_buf_size(rec->len);
    // The engine is done with the write: its copies too.
    const gint64 room = copy_room_held(rec);
    nbd_release_data_buf(rec->session->ctx, rec->payload, rec->len);
    rec->payload = nullptr;
    rec->sockin_buf.start = rec->sockin_buf.pos = nullptr;
    rec->memory = NBD_RECORD_PAYLOAD_BACK;
    give_back(rec, size, room);
}

// A parked write has been issued: the session reads on.
void write_resumed(struct nbd_storage *storage, enum nbd_view_status status, gpointer user_data)
{
    auto *rec = static_cast<struct nbd_reply_queue *>(user_data);
    struct kelvor_nbd_session *session = rec->session;
    if (status == NBD_VIEW_SUBMITTED) {
        session->aio_requests_pending++;
    }
    else {
        answer_refused(session, rec);
        release_payload(rec);
    }
    nbd_session_write_issued(session);
}

} // namespace

nbd_next_step nbd_sockin_done_issue_write(struct kelvor_nbd_session *session, GError **err)
{
    struct nbd_reply_queue *rec = session->cur_write_reply;
    rec->remain = 0;
    // Counted first, and the record left alone afterwards: the write may complete, and its
    // record be answered, before the call returns.
    session->aio_requests_pending++;
    switch (nbd_view_write(&session->view, &rec->io, rec->blockno, rec->payload, rec->len,
                           rec->block_offset, nbd_block_write_cb, write_resumed, rec, err)) {
    case NBD_VIEW_SUBMITTED:
        return NBD_NEXT_HEADER;
    case NBD_VIEW_PARKED:
        session->aio_requests_pending--;
        return NBD_NEXT_PARKED;
    case NBD_VIEW_REFUSED:
        session->aio_requests_pending--;
        answer_refused(session, rec);
        release_payload(rec);
        return NBD_NEXT_HEADER;
    case NBD_VIEW_CLOSED:
        session->aio_requests_pending--;
        return NBD_NEXT_CLOSE;
    }
    return NBD_NEXT_HEADER;
}

void nbd_block_read_cb(struct nbd_storage *storage, gint result, guint8 *block_data,
                       gpointer user_data, gboolean flags)
{
    auto *rec = static_cast<struct nbd_reply_queue *>(user_data);
    struct kelvor_nbd_session *session = rec->session;

    session->aio_requests_pending--;
    if (completed_for_dying_session(session, __LINE__)) {
        return;
    }
    if (result <= 0) {
        nbd_reply_fail(rec, result);
    }
    session->ctx->read_ops++;
    if (session->throttling) {
        debug_print("snap %s, throttling: 1, %d remain", nbd_session_snap_text(session),
                    session->aio_requests_pending);
    }
    // Each completion pushes its own reply: re-arming the socket is idempotent, so a batch
    // still costs one change of interest.
    ready_and_push(session, rec, "read");
    nbd_throttling_wake(session->ctx);
    nbd_session_maybe_destroy(session);
}

void nbd_block_write_cb(struct nbd_storage *storage, gint result, gpointer user_data,
                        gboolean flags)
{
    auto *rec = static_cast<struct nbd_reply_queue *>(user_data);
    struct kelvor_nbd_session *session = rec->session;
    struct kelvor_nbd_ctx *ctx = session->ctx;

    session->aio_requests_pending--;
    release_payload(rec);
    if (completed_for_dying_session(session, __LINE__)) {
        return;
    }
    if (result <= 0) {
        nbd_reply_fail(rec, result);
    }
    ctx->write_ops++;
    if (session->throttling) {
        debug_print("[%p] snap %s, throttling: 1, %d remain", session,
                    nbd_session_snap_text(session), session->aio_requests_pending);
    }
    ready_and_push(session, rec, "write");
    nbd_throttling_wake(ctx);
    nbd_session_maybe_destroy(session);
}

void nbd_free_reply_element(struct nbd_reply_queue *elt)
{
    struct kelvor_nbd_session *session = elt->session;
    struct kelvor_nbd_ctx *ctx = session->ctx;

    if (elt->queued) {
        TAILQ_REMOVE(&session->replies, elt, next);
        elt->queued = FALSE;
    }
    if (nbd_reply_has_data(elt) && elt->sockout_buf.start != nullptr) {
        if (elt->req_type == NBD_REQ_TYPE_READ) {
            nbd_release_data_buf(ctx, elt->sockout_buf.start, elt->sockout_buf.len);
        }
        else {
            nbd_free_answer_buf(elt->sockout_buf.start);
        }
        elt->sockout_buf.start = nullptr;
    }
    nbd_view_io_forget(&elt->io);
    nbd_data_buf_forget(elt);
    if (elt->payload != nullptr) {
        nbd_release_data_buf(ctx, elt->payload, elt->len);
        elt->payload = nullptr;
    }
    // Everything it held, buffers and the record itself, goes back at once.
    give_back(elt, nbd_record_memory_held(elt), copy_room_held(elt));
    if (session->admit_rec == elt) {
        session->admit_rec = nullptr;
    }
    if (session->cur_read_reply == elt) {
        session->cur_read_reply = nullptr;
    }
    if (session->cur_write_reply == elt) {
        session->cur_write_reply = nullptr;
    }
    if (session->cur_write_reply_ready == elt) {
        session->cur_write_reply_ready = nullptr;
    }
    nbd_throttling_wake(ctx);
    g_slice_free(struct nbd_reply_queue, elt);
}
