// What a complete request header does: the request record, its data buffers and their
// accounting, READ/WRITE through the storage engine, FLUSH, TRIM and DISC, and the storage
// completions that make replies ready.
#include "nbd_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mem_pool.h"
#include "nbd_resynch.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"

namespace {

// Aligned data buffers are recycled in power-of-two classes from 4 KiB to the longest
// request, so the hot path does not go to the allocator for every request. Event loop only.
constexpr guint BUF_MIN_SHIFT = 12;
constexpr guint BUF_MAX_SHIFT = 25;  // NBD_MAX_REQUEST_LEN
constexpr guint BUF_CLASSES = BUF_MAX_SHIFT - BUF_MIN_SHIFT + 1;
constexpr gsize BUF_CACHE_PER_CLASS = 64;
constexpr gsize BUF_CACHE_MAX_BYTES = 64 * 1024 * 1024;
static_assert((G_GUINT64_CONSTANT(1) << BUF_MAX_SHIFT) == NBD_MAX_REQUEST_LEN);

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

struct kelvor_nbd_ctx *session_ctx(struct kelvor_nbd_session *session)
{
    return session->ctx;
}

void ready_and_push(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                    const gchar *what)
{
    rec->ready = TRUE;
    nbd_push_reply(session, rec, what);
}

// A failed allocation while a request is processed stops the worker.
gboolean fatal_path(struct kelvor_nbd_session *session, GError **err, const gchar *fmt,
                    const gchar *arg)
{
    dump_last_requests("fatal path", __func__, session);
    g_set_error(err, nbd_server_quark(), ENOMEM, fmt, arg);
    KILL_ME();
    return FALSE;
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

// Storage results: above 0 is success; anything else a failure with its errno (a result of
// 0 carries none, and must not read as success on the wire).
guint32 result_errno(gint result)
{
    return result == 0 ? (guint32)EIO : (guint32)-result;
}

// The error reply of a failed storage request. One that only its snapshot's files failed
// (the snapshot is corrupted by now) tells the client EIO and ends its session alone.
void set_failed(struct nbd_reply_queue *rec, gint result)
{
    rec->snap_fault = result == NBD_SNAPSHOT_FAULT;
    nbd_reply_set_error(rec, rec->snap_fault ? (guint32)EIO : result_errno(result));
}

} // namespace

void nbd_hold_memory(struct nbd_reply_queue *rec, gint64 bytes)
{
    nbd_mem_account_add(&rec->session->ctx->memory_used, bytes);
    rec->session->mem_held += bytes;
    rec->held += bytes;
}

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

guint32 nbd_reply_error(const struct nbd_reply_queue *elt)
{
    return nbd_get_be32(elt->rep + offsetof(nbd_reply, error));
}

void nbd_reply_set_error(struct nbd_reply_queue *elt, guint32 err)
{
    nbd_put_be32(elt->rep + offsetof(nbd_reply, error), err);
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

guint8 *nbd_alloc_data_buf(gsize len)
{
    gint cls = buf_class(len);
    if (cls >= 0 && data_buf_cache.count[cls] > 0) {
        data_buf_cache.cached_bytes -= class_size(cls);
        return data_buf_cache.free_bufs[cls][--data_buf_cache.count[cls]];
    }
    void *p = nullptr;
    gsize size = cls >= 0 ? class_size(cls) : len;
    gint r = posix_memalign(&p, NBD_DATA_BUF_ALIGN, size);
    if (r != 0) {
        errno = r;
        return nullptr;
    }
    return static_cast<guint8 *>(p);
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

gsize nbd_data_buf_size(gsize len)
{
    gint cls = buf_class(len);
    return (cls >= 0 ? class_size(cls) : len) + NBD_DATA_BUF_ALIGN;
}

void nbd_free_data_buf(guint8 *buf, gsize len)
{
    if (buf == nullptr) {
        return;
    }
    gint cls = buf_class(len);
    if (cls >= 0 && data_buf_cache.count[cls] < BUF_CACHE_PER_CLASS &&
        data_buf_cache.cached_bytes + class_size(cls) <= BUF_CACHE_MAX_BYTES) {
        data_buf_cache.free_bufs[cls][data_buf_cache.count[cls]++] = buf;
        data_buf_cache.cached_bytes += class_size(cls);
        return;
    }
    free(buf);
}

gboolean bufdata_is_zero(const guint8 *data, gsize len)
{
    if (len == 0) {
        return FALSE;
    }
    if (len % 8 == 0) {
        for (gsize i = 0; i < len; i += 8) {
            guint64 w;
            memcpy(&w, data + i, sizeof(w));
            if (w != 0) {
                return FALSE;
            }
        }
        return TRUE;
    }
    for (gsize i = 0; i < len; i++) {
        if (data[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

gboolean all_blocks_invalid(const struct nbd_storage *storage, guint64 blkno, guint64 blkcount)
{
    for (guint64 b = blkno; b < blkno + blkcount; b++) {
        if (nbd_storage_block_is_set(storage, b)) {
            return FALSE;
        }
    }
    return TRUE;
}

void nbd_submit_vector(struct kelvor_nbd_session *session, GArray *ar, gint line)
{
    if (ar == nullptr || ar->len == 0) {
        return;
    }
    struct nbd_storage *storage = session->storage;
    gint r = kelvor_aio_process_vector(storage->data_fd, ar, storage->aio);
    if (r == 0) {
        debug_print("aio_vector returned: %d @ line %d, errno=%d\n", r, line, errno);
    }
    else if (r < 0) {
        msg_err("aio_vector returned: %d @ line %d, errno=%d\n", r, line, errno);
    }
    g_array_set_size(ar, 0);
}

gboolean nbd_allocate_sockin_buf(struct nbd_reply_queue *reply)
{
    struct kelvor_nbd_session *session = reply->session;
    guint8 *buf = nbd_alloc_data_buf(reply->len);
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
    session->queued_count++;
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
    nbd_reply_set_error(rec, EIO);
    ready_and_push(session, rec, "refused");
}

// A snapshot session reads the snapshot's own view, whose reads the storage engine submits
// itself; a corrupted snapshot ends the session.
static void process_snapshot_read(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    struct nbd_snapshot *snap = session->snap;
    if (snap->corrupted) {
        msg_err("cannot read from a snapshot as it is deprecated %s", session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), 0, "aborting..."), session);
        return;
    }
    // Counted first: the read may complete before the call returns.
    session->aio_requests_pending++;
    if (!nbd_read_storage_block_snapshot(session->storage, snap, rec->blockno,
                                         rec->sockout_buf.start, rec->len, rec->block_offset,
                                         nbd_block_read_cb, rec)) {
        session->aio_requests_pending--;
        msg_err("nbd_read_storage_block_snapshot FAILED! %s block: %L offset: %L len: %L",
                session->tag, (gint64)rec->blockno, (gint64)rec->block_offset, (gint64)rec->len);
        answer_refused(session, rec);
    }
}

// A snapshot write goes into the snapshot (no lock range, no mirror copy). One the storage
// engine refuses is never answered: an error reply would stop the daemon, a success would
// acknowledge data that was not written. The session ends instead.
static gboolean issue_snapshot_write(struct kelvor_nbd_session *session,
                                     struct nbd_reply_queue *rec)
{
    struct nbd_snapshot *snap = session->snap;
    struct kelvor_nbd_ctx *ctx = session->ctx;
    if (snap->corrupted) {
        msg_err("cannot write to this snapshot as it is deprecated %s", session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), 0,
                                   "cannot write to deprecated snapshot, aborting..."),
                       session);
        return FALSE;
    }
    debug_print("wanna write %L bytes at SNAPSHOT offset of %L for block %L", (gint64)rec->len,
                (gint64)rec->block_offset, (gint64)rec->blockno);
    const guint64 blockno = rec->blockno;
    rec->remain = 0;
    session->read_state = NBD_STATE_READ_CMD;
    session->read_pos = 0;
    // Counted first, and the record left alone afterwards: the write may complete, and its
    // record be answered, before the call returns.
    session->aio_requests_pending++;
    if (nbd_write_storage_block_snapshot(session->storage, snap, blockno, rec->payload, rec->len,
                                         rec->block_offset, nbd_block_write_cb, rec,
                                         &ctx->memory_used)) {
        return TRUE;
    }
    session->aio_requests_pending--;
    if (snap->corrupted) {
        msg_err("failed write to deprecated snapshot %s %s", snap->name, session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), 0,
                                   "failed write to deprecated snapshot, aborting..."),
                       session);
    }
    else {
        msg_err("write to snapshot %s refused at block %L %s", snap->name, (gint64)blockno,
                session->tag);
        nbd_err_socket(g_error_new(nbd_server_quark(), 0,
                                   "refused write to snapshot, aborting..."),
                       session);
    }
    return FALSE;
}

static gboolean process_read(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                             GArray *ar, GError **err)
{
    guint8 *buf = nbd_alloc_data_buf(rec->len);
    if (buf == nullptr) {
        msg_err("cannot allocate aligned write buffer, exiting %s", session->tag);
        nbd_free_reply_element(rec);
        return fatal_path(session, err, "cannot allocate aligned write buffer, exiting: %s",
                          session->tag);
    }
    rec->sockout_buf.start = buf;
    rec->sockout_buf.pos = buf;
    rec->sockout_buf.remain = rec->len;
    rec->sockout_buf.len = rec->len;
    queue_record(session, rec);
    if (session->snap != nullptr) {
        process_snapshot_read(session, rec);
        return TRUE;
    }

    debug_print("wanna read %L block at %L offset of %L length", (gint64)rec->blockno,
                (gint64)rec->block_offset, (gint64)rec->len);
    // Counted first: a queue-full submission completes at once, inside the submission.
    session->aio_requests_pending++;
    if (!nbd_read_storage_block(session->storage, rec->blockno, buf, rec->len, rec->block_offset,
                                nbd_block_read_cb, rec, ar)) {
        session->aio_requests_pending--;
        msg_err("nbd_read_storage_block FAILED! %s block: %L offset: %L len: %L", session->tag,
                (gint64)rec->blockno, (gint64)rec->block_offset, (gint64)rec->len);
        answer_refused(session, rec);
    }
    return TRUE;
}

static gboolean process_write(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                              GError **err)
{
    rec->req_type = NBD_REQ_TYPE_WRITE;
    queue_record(session, rec);
    session->cur_write_reply = rec;
    session->read_state = NBD_STATE_READ_DATA;
    if (!nbd_allocate_sockin_buf(rec)) {
        return fatal_path(session, err, "cannot allocate aligned read buffer, exiting: %s",
                          session->tag);
    }
    return TRUE;
}

// Queries and commands carry a fixed-size payload into the session's own buffer.
static gboolean process_peer_record(struct kelvor_nbd_session *session,
                                    struct nbd_reply_queue *rec, GError **err)
{
    gboolean is_cmd = rec->req_type == NBD_REQ_TYPE_SERVER_CMD;
    gsize size = is_cmd ? NBD_SERVER_CMD_SIZE : NBD_QHASH_REQUEST_SIZE;
    guint8 **buf = is_cmd ? &session->scmdreq : &session->qhreq;

    debug_print(is_cmd ? "NBD SERVER_CMD received!" : "NBD QUERY_HASH/B received!");
    if (*buf == nullptr) {
        *buf = static_cast<guint8 *>(memory_pool_alloc0(session->pool, size));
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
    session->cur_write_reply = rec;
    session->read_state = NBD_STATE_READ_DATA;
    return TRUE;
}

static void process_flush(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec)
{
    msg_info("NBD FLUSH_CMD received, flushing storage %s", session->tag);
    rec->req_type = NBD_REQ_TYPE_FLUSH;
    session->read_state = NBD_STATE_READ_CMD;
    session->read_pos = 0;
    // The reply is queued when the flush thread is done; requests behind the FLUSH go on
    // meanwhile.
    if (nbd_flush_start(session, rec)) {
        return;
    }
    // Without the thread the flush runs here: slower for everyone, but just as durable.
    gint res = nbd_flush_storage(session->storage);
    if (res < 0) {
        nbd_reply_set_error(rec, (guint32)-res);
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

// The record of a complete header, checked; NULL with *err set (or not, for a DISC) when
// the session must end, and for a TRIM, which has no reply.
static struct nbd_reply_queue *new_record(struct kelvor_nbd_session *session,
                                          gboolean *disconnect, GError **err, gboolean *ok)
{
    nbd_record_request(session);

    nbd_request req;
    nbd_request_decode(session->cur_request, &req);
    struct nbd_storage *storage = session->storage;
    *ok = FALSE;

    switch (nbd_check_request(&req, storage->size, session->tag)) {
    case NBD_REQUEST_VALID:
        break;
    case NBD_REQUEST_BAD_MAGIC:
        return nullptr;
    case NBD_REQUEST_BAD_TYPE:
        g_set_error(err, nbd_server_quark(), EINVAL, "invalid cmd type %d, exiting: %s",
                    (gint)req.type, session->tag);
        return nullptr;
    case NBD_REQUEST_BAD_RANGE:
        g_set_error(err, nbd_server_quark(), EINVAL,
                    "invalid I/O request len or size, exiting: %s", session->tag);
        return nullptr;
    }

    if (req.type == NBD_CMD_TRIM) {
        debug_print("NBD TRIM_CMD received! Ignored for now...");
        *ok = TRUE;
        return nullptr;
    }
    if (req.type == NBD_CMD_DISC) {
        msg_info("NBD Disconnect (NBD_DISC_CMD) received, terminating connection! %s",
                 session->tag);
        // The session closes once the flush has come back.
        if (!nbd_flush_start(session, nullptr)) {
            nbd_flush_storage(storage);
        }
        *disconnect = TRUE;
        return nullptr;
    }

    auto *rec = g_slice_new0(struct nbd_reply_queue);
    nbd_reply rep = {NBD_REPLY_MAGIC, 0, req.handle};
    nbd_reply_encode(&rep, rec->rep);
    rec->remain = req.len;
    rec->len = req.len;
    rec->blockno = req.from / storage->blocksize;
    rec->block_offset = req.from % storage->blocksize;
    rec->session = session;
    rec->req_type = record_kind(req.type);
    *ok = TRUE;
    return rec;
}

gboolean nbd_process_received_request(struct kelvor_nbd_session *session, GArray **ar,
                                      gboolean *disconnect, GError **err)
{
    struct nbd_reply_queue *rec = session->admit_rec;
    if (rec == nullptr) {
        gboolean ok = FALSE;
        rec = new_record(session, disconnect, err, &ok);
        if (rec == nullptr) {
            return ok;
        }
        // Nothing is allocated for a request before the worker has room for all it will
        // hold: a WRITE counts its payload before the payload is read.
        if (!nbd_memory_admit(session, rec)) {
            return TRUE;
        }
    }
    else if (rec->held == 0) {
        return TRUE;
    }
    session->admit_rec = nullptr;

    if ((rec->req_type == NBD_REQ_TYPE_READ || rec->req_type == NBD_REQ_TYPE_WRITE) &&
        *ar == nullptr) {
        *ar = session->read_vec;
    }

    switch (rec->req_type) {
    case NBD_REQ_TYPE_READ:
        return process_read(session, rec, *ar, err);
    case NBD_REQ_TYPE_WRITE:
        return process_write(session, rec, err);
    case NBD_REQ_TYPE_QHASH:
    case NBD_REQ_TYPE_QHASHB:
    case NBD_REQ_TYPE_SERVER_CMD:
        return process_peer_record(session, rec, err);
    case NBD_REQ_TYPE_FLUSH:
        process_flush(session, rec);
        return TRUE;
    }
    nbd_free_reply_element(rec);
    return FALSE;
}

namespace {

// A WRITE's payload goes, with its memory, once the storage engine is done with it.
void release_payload(struct nbd_reply_queue *rec)
{
    if (rec->payload == nullptr) {
        return;
    }
    nbd_free_data_buf(rec->payload, rec->len);
    rec->payload = nullptr;
    rec->sockin_buf.start = rec->sockin_buf.pos = nullptr;
    nbd_hold_memory(rec, -(gint64)nbd_data_buf_size(rec->len));
}

void release_range(struct nbd_storage *storage, struct nbd_reply_queue *rec)
{
    if (rec->range_blocks > 0) {
        nbd_storage_block_unlock_range(storage, rec->blockno, rec->range_blocks);
        rec->range_blocks = 0;
    }
}

gboolean ranges_overlap(guint64 a, guint acount, guint64 b, guint bcount)
{
    return a < b + bcount && b < a + acount;
}

guint write_blocks(const struct nbd_reply_queue *rec)
{
    guint64 bs = rec->session->storage->blocksize;
    return (guint)((rec->len + rec->block_offset + bs - 1) / bs);
}

// A write waiting for its range keeps later writes to any of its blocks behind it, so that
// writes to one block are issued in the order they arrived. Looks at the waiting writes
// before stop (all of them for NULL).
gboolean overlaps_waiting(struct kelvor_nbd_ctx *ctx, const struct nbd_reply_queue *rec,
                          guint blkcount, const struct nbd_reply_queue *stop)
{
    const struct nbd_reply_queue *w;
    TAILQ_FOREACH(w, &ctx->range_waits, range_next) {
        if (w == stop) {
            break;
        }
        if (ranges_overlap(rec->blockno, blkcount, w->blockno, write_blocks(w))) {
            return TRUE;
        }
    }
    return FALSE;
}

// Takes the write's block range without waiting; when it is taken, the release hook is
// called after the next unlock.
gboolean take_range(struct nbd_reply_queue *rec, guint blkcount)
{
    if (!nbd_storage_block_trylock_range_notify(rec->session->storage, rec->blockno, blkcount)) {
        return FALSE;
    }
    rec->range_blocks = blkcount;
    return TRUE;
}

// Issues the write. With its range held it is submitted at once and then mirrored; the
// range and the payload go only once both the completion and the mirroring have run, as a
// completion may come inside the submission (the AIO layer carries out what the kernel
// does not take at once). Without a range it joins vec, which the caller submits.
void issue_write(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec, GArray *vec)
{
    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session_ctx(session);
    const gboolean mirrored = rec->range_blocks > 0;
    const guint64 blockno = rec->blockno;

    rec->issuing = mirrored;
    session->aio_requests_pending++;
    gboolean ok = nbd_write_storage_block(storage, rec->blockno, rec->payload, rec->len,
                                          rec->block_offset, nbd_block_write_cb, rec, vec,
                                          &ctx->memory_used);
    rec->remain = 0;
    if (!ok) {
        rec->issuing = FALSE;
        session->aio_requests_pending--;
        msg_err("Write Error for block No. %L", (gint64)blockno);
        nbd_resync_fail_all_active_slaves(storage);
        release_range(storage, rec);
        release_payload(rec);
        answer_refused(session, rec);
        return;
    }
    if (!mirrored) {
        return;
    }
    nbd_submit_vector(session, vec, __LINE__);
    // A write that already failed on the data file is not copied: its failure fails the jobs.
    if (!(rec->completed_inline && rec->wr_result <= 0) &&
        !nbd_resync_write_to_active_slaves(storage, rec->blockno, rec->payload, rec->len,
                                           rec->block_offset)) {
        msg_err("Active Slave Write Error for block No. %L", (gint64)blockno);
    }
    rec->issuing = FALSE;
    if (rec->completed_inline) {
        rec->completed_inline = FALSE;
        nbd_block_write_cb(storage, rec->wr_result, rec, FALSE);
    }
}

// The write of a session that waited for its range is issued: its read side goes on.
void resume_waiting_write(struct nbd_reply_queue *rec, gboolean mirrored)
{
    struct kelvor_nbd_session *session = rec->session;
    session->in_handler++;
    if (!mirrored) {
        g_array_set_size(session->write_vec, 0);
    }
    issue_write(session, rec, session->write_vec);
    if (!mirrored) {
        nbd_submit_vector(session, session->write_vec, __LINE__);
    }
    session->cur_write_reply = nullptr;
    session->read_state = NBD_STATE_READ_CMD;
    session->read_pos = 0;
    session->in_handler--;
    nbd_session_update_events(session);
    nbd_session_kick_read(session);
    nbd_session_maybe_destroy(session);
}

// Release hook: each waiting write tries once, in arrival order; one that finds its range
// still taken stays queued (its failed try armed the hook again).
void range_released(struct nbd_storage *storage, gpointer ud)
{
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(ud);
    struct nbd_reply_queue *rec = TAILQ_FIRST(&ctx->range_waits);
    while (rec != nullptr) {
        // A session has at most one write waiting: issuing this one cannot free the next.
        struct nbd_reply_queue *next = TAILQ_NEXT(rec, range_next);
        guint blkcount = write_blocks(rec);
        gboolean mirrored = nbd_resync_active_count(storage) > 0;
        if (!overlaps_waiting(ctx, rec, blkcount, rec) &&
            (!mirrored || take_range(rec, blkcount))) {
            TAILQ_REMOVE(&ctx->range_waits, rec, range_next);
            rec->range_waiting = FALSE;
            resume_waiting_write(rec, mirrored);
        }
        rec = next;
    }
}

} // namespace

gboolean nbd_sockin_done_issue_write(struct kelvor_nbd_session *session, GArray **ar)
{
    struct nbd_reply_queue *rec = session->cur_write_reply;
    struct nbd_storage *storage = session->storage;
    struct kelvor_nbd_ctx *ctx = session_ctx(session);
    guint64 bs = storage->blocksize;
    guint64 blkcount = (rec->len + rec->block_offset + bs - 1) / bs;
    if (session->snap != nullptr) {
        return issue_snapshot_write(session, rec);
    }

    // Skipping is only sound where unwritten blocks read as zeros: a block device returns
    // whatever it held before.
    if (storage->zero_data_skip && !storage->is_bdev &&
        all_blocks_invalid(storage, rec->blockno, blkcount) &&
        bufdata_is_zero(rec->payload, rec->len)) {
        session->aio_requests_pending++;
        rec->remain = 0;
        session->read_state = NBD_STATE_READ_CMD;
        session->read_pos = 0;
        nbd_block_write_cb(storage, 1, rec, FALSE);
        return TRUE;
    }

    debug_print("wanna write %L bytes at offset of %L for block %L", (gint64)rec->len,
                (gint64)rec->block_offset, (gint64)rec->blockno);
    GArray *vec;
    // Asked once per write: the count takes the mirror list's mutex and walks the jobs.
    const gboolean mirrors = nbd_resync_active_count(storage) > 0;
    if (mirrors && nbd_storage_block_set_release_hook(storage, range_released, ctx)) {
        if (overlaps_waiting(ctx, rec, (guint)blkcount, nullptr) ||
            !take_range(rec, (guint)blkcount)) {
            debug_print("write of %L bytes at block %L waits for its block range",
                        (gint64)rec->len, (gint64)rec->blockno);
            rec->range_waiting = TRUE;
            TAILQ_INSERT_TAIL(&ctx->range_waits, rec, range_next);
            return FALSE;
        }
        vec = session->write_vec;
        g_array_set_size(vec, 0);
    }
    else {
        // Without a release hook nothing could resume a waiting write: the jobs are failed
        // instead of copying blocks whose writes they would not see in order.
        if (mirrors) {
            nbd_resync_fail_all_active_slaves(storage);
        }
        if (*ar == nullptr) {
            *ar = session->read_vec;
        }
        vec = *ar;
    }
    // The record may be answered and freed inside this (a completion that comes at once).
    issue_write(session, rec, vec);
    session->read_state = NBD_STATE_READ_CMD;
    session->read_pos = 0;
    return TRUE;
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
        set_failed(rec, result);
    }
    session->ctx->read_ops++;
    if (session->throttling) {
        debug_print("snap %s, throttling: 1, %d remain", session->snap != nullptr ? "true" : "false",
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

    if (rec->issuing) {
        // Inside its own submission: the mirroring still needs the payload and the range.
        rec->completed_inline = TRUE;
        rec->wr_result = result;
        return;
    }
    session->aio_requests_pending--;
    // The bits are set: a copy that reads these blocks from now on sees this data.
    release_range(storage, rec);
    release_payload(rec);
    if (completed_for_dying_session(session, __LINE__)) {
        return;
    }
    if (result <= 0) {
        set_failed(rec, result);
        // Mirrors copy the main disk: a snapshot's fault says nothing about them.
        if (!rec->snap_fault) {
            nbd_resync_fail_all_active_slaves(storage);
        }
    }
    ctx->write_ops++;
    if (session->throttling) {
        debug_print("[%p] snap %s, throttling: 1, %d remain", session,
                    session->snap != nullptr ? "true" : "false", session->aio_requests_pending);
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
        session->queued_count--;
    }
    if (nbd_reply_has_data(elt) && elt->sockout_buf.start != nullptr) {
        if (elt->req_type == NBD_REQ_TYPE_READ) {
            nbd_free_data_buf(elt->sockout_buf.start, elt->sockout_buf.len);
        }
        else {
            nbd_free_answer_buf(elt->sockout_buf.start);
        }
        elt->sockout_buf.start = nullptr;
    }
    if (elt->range_waiting) {
        TAILQ_REMOVE(&ctx->range_waits, elt, range_next);
        elt->range_waiting = FALSE;
    }
    release_range(session->storage, elt);
    if (elt->payload != nullptr) {
        nbd_free_data_buf(elt->payload, elt->len);
        elt->payload = nullptr;
    }
    // Everything it held, buffers and the record itself, goes back at once.
    nbd_hold_memory(elt, -elt->held);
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
