// What peers ask of this server inside NBD: block-hash queries (one block on the event loop,
// batches on the session's work thread, or in slices on the event loop for a session without
// one) and the text server commands.
//
// A failed query or a malformed command gets an error reply, after which only its session
// ends (the write side does that); a work thread that cannot hand its results back ends its
// session too, so its client learns it from the connection closing instead of waiting.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events.h"
#include "nbd_internal.h"
#include "nbd_resynch.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "util_net.h"
#include "util.h"

namespace {

/* Block-hash queries */

constexpr gsize WORKQ_TOKEN_SIZE = sizeof(guint64);
// Tokens taken back in one pass of the event loop.
constexpr gsize WORKQ_TOKENS_PER_READ = 64;

gsize answer_size(gboolean batched)
{
    return batched ? NBD_QUERY_BLKHASHBAT_SIZE : NBD_QUERY_BLKHASH_SIZE;
}

void set_output(struct nbd_reply_queue *reply, guint8 *buf, gsize len, gsize remain)
{
    reply->sockout_buf.start = buf;
    reply->sockout_buf.pos = buf;
    reply->sockout_buf.remain = remain;
    reply->sockout_buf.len = len;
}

// Frees an answer buffer; its memory stays counted with its record, which was admitted
// with room for it.
void drop_output(struct nbd_reply_queue *reply)
{
    if (reply->sockout_buf.start != nullptr) {
        nbd_free_answer_buf(reply->sockout_buf.start);
    }
    set_output(reply, nullptr, 0, 0);
}

struct work_queue_item *item_new(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                                 void *priv_data, gboolean (*exec_function)(void *),
                                 gboolean (*reply_function)(void *))
{
    auto *item = g_slice_new0(struct work_queue_item);
    item->priv_data = priv_data;
    item->session = session;
    item->reply = reply;
    item->state = WORK_PENDING;
    item->item_exec_func = exec_function;
    item->item_reply_func = reply_function;
    return item;
}

void free_item(struct work_queue_item *item)
{
    g_free(item->priv_data);
    g_slice_free(struct work_queue_item, item);
}

// Items of a stopped work thread: their requests are not answered (the session is ending),
// their records and answer buffers go back. Event loop, after the thread has ended.
void free_items(struct work_queue_list *q)
{
    while (struct work_queue_item *item = TAILQ_FIRST(q)) {
        TAILQ_REMOVE(q, item, next);
        if (item->reply != nullptr) {
            nbd_free_reply_element(item->reply);
        }
        free_item(item);
    }
}

// The session ends for a reason of its work thread; its client sees the connection close.
void end_session(struct kelvor_nbd_session *session, const gchar *why)
{
    if (!session->wanna_die) {
        nbd_err_socket(g_error_new(nbd_server_quark(), EPIPE, "%s %s", why, session->tag),
                       session);
    }
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

void stop_token_events(struct kelvor_nbd_session *session)
{
    if (session->workq_event_set) {
        event_del(&session->workq_event);
        session->workq_event_set = FALSE;
    }
}

void close_channel(struct kelvor_nbd_session *session)
{
    for (gint *fd : {&session->worq_fd, &session->worq_reply_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

gboolean workq_up(struct kelvor_nbd_session *session)
{
    mutex_guard g(&session->worq_mutex);
    return session->workq_up;
}

// One token, waiting for room while the event loop is behind; FALSE when it cannot be
// written or the session is stopping meanwhile.
gboolean write_token(struct kelvor_nbd_session *session, gint fd, guint64 token)
{
    const auto *p = reinterpret_cast<const guint8 *>(&token);
    gsize done = 0;
    while (done < WORKQ_TOKEN_SIZE) {
        gssize r = send(fd, p + done, WORKQ_TOKEN_SIZE - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += (gsize)r;
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            poll_sync_socket(fd, NBD_WORKQ_CHECK_MS, POLLOUT);
            if (!workq_up(session)) {
                errno = ECANCELED;
                return FALSE;
            }
            continue;
        }
        return FALSE;
    }
    return TRUE;
}

// One item back from the work thread and its reply sent on; FALSE when none came.
gboolean take_back_item(struct kelvor_nbd_session *session)
{
    struct work_queue_item *item;
    {
        mutex_guard g(&session->worq_mutex);
        item = TAILQ_FIRST(&session->work_reply_queue);
        if (item == nullptr) {
            return FALSE;
        }
        if (!session->workq_up) {
            msg_err("Work Thread: Failed to get reply, or thread pool is down!");
            return FALSE;
        }
        TAILQ_REMOVE(&session->work_reply_queue, item, next);
    }
    debug_print("Sending reply from Work Thread...");
    if (item->item_reply_func != nullptr && item->item_reply_func(item)) {
        debug_print("Reply SENT OK...");
    }
    else {
        msg_err("ERROR Sending Reply from wait queue!");
    }
    free_item(item);
    return TRUE;
}

// A hash answer computed block by block: the query as decoded and the answer so far.
struct qhash_progress {
    nbd_qhash_request_t q;
    nbd_query_blkhashbat_t ans;
    guint max;   // entries of the answer: 1 for a single query, 64 for a batch
    guint done;  // blocks of the query computed so far
};

// The query decoded and checked; FALSE after logging why it cannot be answered.
gboolean qhash_begin(const struct nbd_storage *storage, const guint8 *query, gboolean batched,
                     qhash_progress *p)
{
    p->max = batched ? NBD_QHASHB_MAX_BLOCKS : 1;
    p->done = 0;
    debug_print(batched ? "Handling query_hash_bat" : "Handling query_hash");
    nbd_qhash_request_decode(query, &p->q);
    memset(&p->ans, 0, sizeof(p->ans));
    debug_print("SLAVE GET HASH%c: BlkAddr: %uL Size: %d Count: %d HashLen: %d",
                batched ? 'B' : ' ', p->q.blkaddr, (gint)p->q.blksize, (gint)p->q.blkcount,
                (gint)p->q.hash_len);
    if (p->q.blkaddr + p->q.blkcount > storage->nblocks) {
        msg_err("Invalid query_hash(bat) range beyond device size: %uL + %d > %uL ", p->q.blkaddr,
                (gint)p->q.blkcount, storage->nblocks);
        return FALSE;
    }
    if (p->q.blkcount == 0 || p->q.blkcount > p->max) {
        msg_err("QHash CMD ERROR: Invalid number of block count (%d) requested!",
                (gint)p->q.blkcount);
        return FALSE;
    }
    return TRUE;
}

// The next blocks of the answer, at most n of them; FALSE after logging why not.
gboolean qhash_step(struct nbd_storage *storage, qhash_progress *p, guint n)
{
    const guint count = MIN(n, (guint)p->q.blkcount - p->done);
    nbd_blkinfo_t infos[NBD_QHASHB_MAX_BLOCKS];
    memset(infos, 0, sizeof(infos));
    if (!nbd_get_master_block_info_range(storage, p->q.blkaddr + p->done, count, infos)) {
        msg_err("QHash CMD ERROR: Retrieving block info and hash FAILED!");
        return FALSE;
    }
    for (guint k = 0; k < count; k++) {
        const guint i = p->done + k;
        const guint64 block = p->q.blkaddr + i;
        const nbd_blkinfo_t &info = infos[k];
        if ((gint)info.hash_type != (gint)p->q.hash_type) {
            msg_err("QHash CMD ERROR: Different hash type (%d) requested!", (gint)p->q.hash_type);
            return FALSE;
        }
        if (info.bvalid) {
            debug_print("EV_WRITE -> Block %d -> VALID - Copying hash data!", (gint)block);
            p->ans.blkmap |= nbd_qhash_valid_bit(i, p->max);
            memcpy(p->ans.blkhash[i], info.bhash, MIN((gsize)info.hash_len, NBD_QHASH_HASH_SIZE));
        }
        else {
            debug_print("EV_WRITE -> Block %d -> NOT VALID !!", (gint)block);
        }
    }
    p->done += count;
    return TRUE;
}

// The finished answer into out (64 bytes for a single query, 2080 for a batch), its first
// 20 bytes the query as received.
void qhash_finish(const guint8 *query, gboolean batched, const qhash_progress *p, guint8 *out)
{
    debug_print("EV_WRITE -> sending HASH OK reply: %d bytes", (gint)answer_size(batched));
    debug_print("BlkAddr: %uL Size: %d Count: %d Bitmap: 0x%xL", p->q.blkaddr,
                (gint)p->q.blksize, (gint)p->q.blkcount, p->ans.blkmap);
    if (batched) {
        nbd_query_blkhashbat_encode(query, &p->ans, out);
        return;
    }
    nbd_query_blkhash_t one;
    memset(&one, 0, sizeof(one));
    one.blkmap = p->ans.blkmap;
    memcpy(one.blkhash[0], p->ans.blkhash[0], NBD_QHASH_HASH_SIZE);
    nbd_query_blkhash_encode(query, &one, out);
}

// A batch waiting for the event loop: its query as received and its answer so far.
struct qhash_slice {
    guint8 query[NBD_QHASH_REQUEST_SIZE];
    qhash_progress progress;
};

guint slice_blocks(const struct nbd_storage *storage)
{
    const guint64 by_size = NBD_QHASH_SLICE_BYTES / MAX(storage->blocksize, (guint64)1);
    return (guint)CLAMP(by_size, (guint64)1, (guint64)NBD_QHASH_SLICE_BLOCKS);
}

// A zero timeout runs once the loop has polled its descriptors again: every other session's
// event that is ready by then runs before the next slice.
void arm_slice(struct kelvor_nbd_session *session)
{
    struct timeval now = {0, 0};
    evtimer_add(&session->slice_ev, &now);
}

// The batch is answered on the event loop, behind the session's batches queued before it.
void queue_on_loop(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply)
{
    auto *slice = g_new0(struct qhash_slice, 1);
    memcpy(slice->query, session->qhreq, NBD_QHASH_REQUEST_SIZE);
    struct work_queue_item *item =
        item_new(session, reply, slice, nullptr, nbd_async_reply_query_hash_req);
    TAILQ_INSERT_TAIL(&session->sliced_batches, item, next);
    session->sliced_count++;
    arm_slice(session);
}

// A batched query is answered later, on the session's work thread or in slices on the event
// loop, into an answer buffer taken now (counted with the request since its admission).
// FALSE: no buffer.
gboolean hand_over_batch(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply)
{
    const gsize size = answer_size(TRUE);
    guint8 *buf = nbd_alloc_answer_buf(size);
    if (buf == nullptr) {
        msg_err("cannot allocate %d bytes", (gint)size);
        return FALSE;
    }
    set_output(reply, buf, size, 0);
    if (session->worq_sock_path[0] != '\0') {
        void *copy = g_memdup2(session->qhreq, NBD_QHASH_REQUEST_SIZE);
        if (nbd_add_work_queue_item(session, reply, copy, nbd_async_exec_query_hash_req,
                                    nbd_async_reply_query_hash_req)) {
            return TRUE;
        }
        msg_err("Adding work queue item failed, going synchronous...");
    }
    queue_on_loop(session, reply);
    return TRUE;
}

// A batch's answer, computed into its buffer (ok) or failed: the item says which reply it
// brings back.
void settle_batch(struct work_queue_item *item, gboolean ok)
{
    struct nbd_reply_queue *reply = item->reply;
    if (ok) {
        reply->sockout_buf.pos = reply->sockout_buf.start;
        reply->sockout_buf.remain = reply->sockout_buf.len;
        item->state = WORK_DONE_SEND_REPLY;
        return;
    }
    msg_err("error executing query_hash request 0x%xL", nbd_reply_handle(reply));
    nbd_reply_fail(reply, 0);
    item->state = WORK_DONE_FAIL;
}

void log_queue_or_push(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                       const gchar *queueing, const gchar *push)
{
    if (nbd_write_side_busy(session) || session->write_state == NBD_STATE_GREETING) {
        debug_print(queueing, nbd_reply_handle(reply));
    }
    else {
        debug_print(push, nbd_reply_handle(reply));
    }
}

/* Server commands */

constexpr gint SRV_CMD_MAX_ARGS = 6;
constexpr gint SRV_CMD_ARG_SIZE = 32;
// Only the start of a command text is split into words.
constexpr gsize SRV_CMD_PARSE_LEN = SRV_CMD_ARG_SIZE - 1;
constexpr gsize SRV_CMD_TEXT_MIN = 2;
constexpr gsize SRV_CMD_TEXT_MAX = NBD_SERVER_CMD_TEXT_SIZE - 1;
constexpr glong SRV_RATE_MAX = 10000000;

typedef gint (*srv_cmd_exec_t)(struct kelvor_nbd_session *session, char *cmdbytes,
                               char *cmd_response, int cmd_response_maxlen, int cmdargc,
                               char cmdarg[][SRV_CMD_ARG_SIZE]);

struct srv_cmd_info_t {
    gchar opkey[32];
    gint keylen;
    gint argc;  // words, the keyword included
    srv_cmd_exec_t cmd_exec;
};

gint nbd_feat_req_exec(struct kelvor_nbd_session *session, char *cmdbytes, char *cmd_response,
                       int cmd_response_maxlen, int cmdargc, char cmdarg[][SRV_CMD_ARG_SIZE])
{
    const glong ftset_maxlen = atol(cmdarg[1]);
    const glong ftuuid_len = atol(cmdarg[2]);
    if (ftuuid_len != 2) {
        snprintf(cmd_response, (gsize)cmd_response_maxlen, "SRV_FEAT_REQ Error: invalid ftuuid_len %d!",
                 (int)ftuuid_len);
        return NBD_SRVCMD_INVALID_ARGS;
    }
    if (ftset_maxlen < (glong)NBD_MAX_FEATURES) {
        snprintf(cmd_response, (gsize)cmd_response_maxlen,
                 "SRV_FEAT_REQ Error: too large ftset_maxlen %d !", (int)ftset_maxlen);
        return NBD_SRVCMD_INVALID_ARGS;
    }
    debug_print("Server CMD: SRV_FEAT_REQ ftset_maxlen=%d ftuuid_len=%d", (gint)ftset_maxlen,
                (gint)ftuuid_len);
    const gsize max = (gsize)cmd_response_maxlen;
    gsize len = (gsize)snprintf(cmd_response, max, "OK SFRQ %s %d %d FT=",
                                server_features.server_id, (int)server_features.release_id,
                                (int)server_features.ftset_count);
    for (guint i = 0; i < server_features.ftset_count && len < max; i++) {
        const nbd_server_feature_t &f = server_features.features[i];
        len += (gsize)snprintf(cmd_response + len, max - len, "%s:%d:%d,", f.uuid,
                               (int)f.req_mesg_size, (int)f.rep_mesg_size);
    }
    debug_print("Feature Response %d: %s", (gint)strlen(cmd_response), cmd_response);
    return NBD_SRVCMD_OK;
}

gint nbd_blk_trim_exec(struct kelvor_nbd_session *session, char *cmdbytes, char *cmd_response,
                       int cmd_response_maxlen, int cmdargc, char cmdarg[][SRV_CMD_ARG_SIZE])
{
    snprintf(cmd_response, (gsize)cmd_response_maxlen, "ERROR BLK_TRIM NOT SUPPORTED");
    return NBD_SRVCMD_NOT_SUPPORTED;
}

gint set_out_rate_exec(struct kelvor_nbd_session *session, char *cmdbytes, char *cmd_response,
                       int cmd_response_maxlen, int cmdargc, char cmdarg[][SRV_CMD_ARG_SIZE])
{
    const gsize max = (gsize)cmd_response_maxlen;
    const glong rate = atol(cmdarg[1]);
    const gboolean mbps = strcmp(cmdarg[2], "mbps") == 0;
    if (!mbps && strcmp(cmdarg[2], "rqps") != 0) {
        snprintf(cmd_response, max, "Error: expected mbps or rqps rates!");
        return NBD_SRVCMD_INVALID_ARGS;
    }
    if (rate < 0 || rate > SRV_RATE_MAX) {
        snprintf(cmd_response, max, "Error: invalid mbps or rqps rate (max 10M, 0: off)!");
        return NBD_SRVCMD_INVALID_ARGS;
    }
    if (mbps) {
        msg_info("Server CMD: setting max_rate_out_mbps= %d", (gint)rate);
        session->max_rate_out_mbps = (guint)rate;
        snprintf(cmd_response, max, "OK set max_rate_out_mbps= %d", (int)rate);
    }
    else {
        msg_info("Server CMD: setting max_rate_out_rqps= %d", (gint)rate);
        session->max_rate_out_rqps = (guint)rate;
        snprintf(cmd_response, max, "OK set max_rate_out_rqps= %d", (int)rate);
    }
    return NBD_SRVCMD_OK;
}

gint print_stats_exec(struct kelvor_nbd_session *session, char *cmdbytes, char *cmd_response,
                      int cmd_response_maxlen, int cmdargc, char cmdarg[][SRV_CMD_ARG_SIZE])
{
    const struct kelvor_nbd_ctx *ctx = session->ctx;
    const struct nbd_storage *storage = session->storage;
    msg_info("PRINT_STATS:: memory used: %L memory limit: %L", ctx->memory_used.bytes,
             ctx->memory_limit);
    gint i = 0;
    const struct nbd_snapshot *snap;
    TAILQ_FOREACH(snap, &storage->snapshots, next) {
        msg_info("SNAP_STATS :: snapshot[%d] name= %s occupied= %uL", i++, snap->name,
                 snap->occupied);
    }
    msg_info("SNAP_STATS :: snap_limit=%uL cur_snap_space=%uL", storage->snap_limit,
             storage->cur_snap_space);
    snprintf(cmd_response, (gsize)cmd_response_maxlen,
             "OK mem_use=%lld mem_lim=%lld snap_lim=%lld snap_space=%lld",
             (long long)ctx->memory_used.bytes, (long long)ctx->memory_limit,
             (long long)storage->snap_limit, (long long)storage->cur_snap_space);
    return NBD_SRVCMD_OK;
}

const srv_cmd_info_t cmds[] = {
    {"SRV_FEAT_REQ", 12, 3, nbd_feat_req_exec},
    {"BLK_TRIM", 8, 4, nbd_blk_trim_exec},
    {"set_rate_out", 12, 3, set_out_rate_exec},
    {"print_stats", 11, 1, print_stats_exec},
};

} // namespace

/* Block-hash queries */

gboolean nbd_exec_query_hash_req(struct kelvor_nbd_session *session,
                                 struct nbd_reply_queue *reply)
{
    nbd_qhash_request_t q;
    nbd_qhash_request_decode(session->qhreq, &q);
    if (q.blkaddr != reply->blockno || q.blksize != session->storage->blocksize) {
        msg_err("qhash read(): got invalid blkaddr: %uL or blksize: %d", q.blkaddr,
                (gint)q.blksize);
        nbd_reply_fail(reply, 0);
        return nbd_finalize_query_hash_req(session, reply);
    }
    if (reply->req_type == NBD_REQ_TYPE_QHASHB && hand_over_batch(session, reply)) {
        return TRUE;
    }
    if (!nbd_get_block_hashes(session, reply)) {
        msg_err("error executing query_hash request 0x%xL", nbd_reply_handle(reply));
    }
    return nbd_finalize_query_hash_req(session, reply);
}

gboolean nbd_compute_block_hashes(struct nbd_storage *storage, const guint8 *query,
                                  gboolean batched, guint8 *out)
{
    qhash_progress p;
    if (!qhash_begin(storage, query, batched, &p) || !qhash_step(storage, &p, p.q.blkcount)) {
        return FALSE;
    }
    qhash_finish(query, batched, &p, out);
    return TRUE;
}

gboolean nbd_get_block_hashes(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply)
{
    const gboolean batched = reply->req_type == NBD_REQ_TYPE_QHASHB;
    const gsize size = answer_size(batched);
    guint8 *buf = nbd_alloc_answer_buf(size);
    if (buf == nullptr) {
        msg_err("cannot allocate %d bytes", (gint)size);
        set_output(reply, nullptr, 0, 0);
        nbd_reply_fail(reply, 0);
        return FALSE;
    }
    if (!nbd_compute_block_hashes(session->storage, session->qhreq, batched, buf)) {
        nbd_free_answer_buf(buf);
        set_output(reply, nullptr, 0, 0);
        nbd_reply_fail(reply, 0);
        return FALSE;
    }
    set_output(reply, buf, size, size);
    return TRUE;
}

gboolean nbd_finalize_query_hash_req(struct kelvor_nbd_session *session,
                                     struct nbd_reply_queue *reply)
{
    reply->ready = TRUE;
    // The answer echoes its query; a batch answered later no longer has it in the session.
    nbd_qhash_request_t q;
    nbd_qhash_request_decode(reply->sockout_buf.start != nullptr ? reply->sockout_buf.start
                                                                 : session->qhreq,
                             &q);
    debug_print("QUERY_HASH -> Blksize= %d == %d blocksize, Blkcount= %d", (gint)q.blksize,
                (gint)session->storage->blocksize, (gint)q.blkcount);
    log_queue_or_push(session, reply, "queueing query_hash request 0x%xL",
                      "QHASH CMD: push query_hash reply 0x%xL without queueing");
    nbd_push_reply(session, reply, "query_hash");
    return TRUE;
}

gboolean nbd_async_exec_query_hash_req(void *arg)
{
    auto *item = static_cast<struct work_queue_item *>(arg);
    struct nbd_reply_queue *reply = item->reply;
    debug_print("Computing Block HASHES!");
    settle_batch(item, nbd_compute_block_hashes(item->session->storage,
                                                static_cast<guint8 *>(item->priv_data), TRUE,
                                                reply->sockout_buf.start));
    return TRUE;
}

gboolean nbd_async_reply_query_hash_req(void *arg)
{
    auto *item = static_cast<struct work_queue_item *>(arg);
    struct nbd_reply_queue *reply = item->reply;
    struct kelvor_nbd_session *session = item->session;
    debug_print("Replying to Block HASH!");
    if (item->state != WORK_DONE_SEND_REPLY) {
        drop_output(reply);
        nbd_reply_fail(reply, 0);
    }
    return nbd_finalize_query_hash_req(session, reply);
}

gboolean nbd_add_work_queue_item(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                                 void *priv_data, gboolean (*exec_function)(void *),
                                 gboolean (*reply_function)(void *))
{
    struct work_queue_item *item =
        item_new(session, reply, priv_data, exec_function, reply_function);
    {
        mutex_guard g(&session->worq_mutex);
        if (session->worq_thread_pool != nullptr && session->workq_up) {
            TAILQ_INSERT_TAIL(&session->work_queue, item, next);
            g_cond_signal(&session->work_queued);
            return TRUE;
        }
    }
    msg_err("Work Thread: Failed to start work, thread pool is down!");
    free_item(item);
    return FALSE;
}

gboolean nbd_workqueue_open_socket(struct kelvor_nbd_session *session)
{
    session->worq_fd = -1;
    session->worq_reply_fd = -1;
    // Made before the thread starts and known only to this process: no name in the file
    // system that another user could take, block or read. Neither end is inherited by a
    // program the worker runs; the loop's end never blocks the loop, and the thread waits for
    // room for a token in poll.
    gint sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == -1) {
        gint e = errno;
        msg_err("cannot open work queue socket %s: %s", "socketpair", strerror(e));
        errno = e;
        return FALSE;
    }
    session->worq_reply_fd = sv[0];
    session->worq_fd = sv[1];
    snprintf(session->worq_sock_path, NBD_WORKQ_PATH_SIZE, "socketpair %d/%d", sv[0], sv[1]);
    debug_print("NEW work queue path: %s", session->worq_sock_path);
    session->workq_token_fill = 0;
    g_cond_init(&session->work_queued);
    g_mutex_init(&session->worq_mutex);
    TAILQ_INIT(&session->work_queue);
    TAILQ_INIT(&session->work_reply_queue);

    event_set(&session->workq_event, sv[0], EV_READ | EV_PERSIST, nbd_workq_event_cb, session);
    event_base_set(session->ctx->ev_base, &session->workq_event);
    event_add(&session->workq_event, nullptr);
    session->workq_event_set = TRUE;
    return TRUE;
}

gboolean nbd_workqueue_start_thread(struct kelvor_nbd_session *session)
{
    GError *err = nullptr;
    GThreadPool *pool = g_thread_pool_new(work_queue_runner, session, 1, TRUE, &err);
    if (pool == nullptr || err != nullptr) {
        msg_err("session thread pool create failed: %s", err != nullptr ? err->message : "(NULL)");
        g_clear_error(&err);
        if (pool != nullptr) {
            g_thread_pool_free(pool, TRUE, TRUE);
        }
        return FALSE;
    }
    {
        mutex_guard g(&session->worq_mutex);
        session->worq_thread_pool = pool;
        session->workq_up = TRUE;
    }
    if (!g_thread_pool_push(pool, session, &err)) {
        msg_err("Work thread run failed: %s", err != nullptr ? err->message : "(NULL)");
        g_clear_error(&err);
        return FALSE;
    }
    msg_info("Work Thread Started Successfully, using socket %s", session->worq_sock_path);
    return TRUE;
}

gboolean nbd_workqueue_init(struct kelvor_nbd_session *session)
{
    if (!nbd_workqueue_open_socket(session)) {
        return FALSE;
    }
    if (!nbd_workqueue_start_thread(session)) {
        nbd_workqueue_destroy(session);
        // A thread that cannot start is no shortage of descriptors.
        errno = EAGAIN;
        return FALSE;
    }
    return TRUE;
}

void nbd_workqueue_destroy(struct kelvor_nbd_session *session)
{
    g_mutex_lock(&session->worq_mutex);
    GThreadPool *pool = session->worq_thread_pool;
    session->worq_thread_pool = nullptr;
    session->workq_up = FALSE;
    g_cond_broadcast(&session->work_queued);
    g_mutex_unlock(&session->worq_mutex);

    stop_token_events(session);
    // A thread waiting for room for a token finds its peer gone at once.
    if (session->worq_reply_fd >= 0) {
        shutdown(session->worq_reply_fd, SHUT_RDWR);
    }
    if (pool != nullptr) {
        // The thread finishes the item it is running first; then nothing else touches the
        // queues or the thread's end of the pair.
        g_thread_pool_free(pool, FALSE, TRUE);
        msg_info("Work Thread Stopped Successfully, using socket: %s", session->worq_sock_path);
    }
    else {
        msg_err("ERROR: Aborted destroying work queue, thread pool is already down!");
    }
    free_items(&session->work_queue);
    free_items(&session->work_reply_queue);
    close_channel(session);
    g_cond_clear(&session->work_queued);
    g_mutex_clear(&session->worq_mutex);
    session->worq_sock_path[0] = '\0';
}

void work_queue_runner(gpointer data, gpointer user_data)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(data);

    g_mutex_lock(&session->worq_mutex);
    if (!session->workq_up) {
        // Stopped before it ran: the session is ending.
        g_mutex_unlock(&session->worq_mutex);
        return;
    }
    debug_print("Work Thread: Opening worq socket: %s", session->worq_sock_path);
    // Its end of the pair, made before the thread started and closed only after it ended.
    const gint fd = session->worq_fd;
    while (session->workq_up) {
        debug_print("Work Thread: Waiting for work...");
        while (TAILQ_EMPTY(&session->work_queue) && session->workq_up) {
            g_cond_wait(&session->work_queued, &session->worq_mutex);
        }
        if (!session->workq_up) {
            break;
        }
        struct work_queue_item *item = TAILQ_FIRST(&session->work_queue);
        TAILQ_REMOVE(&session->work_queue, item, next);
        g_mutex_unlock(&session->worq_mutex);
        debug_print("Work Thread: Got some work to do...");

        item->state = WORK_IN_PROGRESS;
        if (item->item_exec_func == nullptr || !item->item_exec_func(item)) {
            item->state = WORK_DONE_FAIL;
        }
        else if (item->state == WORK_IN_PROGRESS) {
            item->state = WORK_DONE_OK;
        }

        g_mutex_lock(&session->worq_mutex);
        if (item->reply == nullptr ||
            (item->state != WORK_DONE_SEND_REPLY && item->state != WORK_DONE_FAIL)) {
            free_item(item);
            continue;
        }
        debug_print("Work Thread: SCHEDULING REPLY...");
        // The item joins the reply queue before its token leaves: the event loop takes back
        // only items whose token it has read, so the token is written without the mutex.
        TAILQ_INSERT_TAIL(&session->work_reply_queue, item, next);
        g_mutex_unlock(&session->worq_mutex);
        gboolean sent = write_token(session, fd, (guint64)(guintptr)item);
        gint e = errno;
        g_mutex_lock(&session->worq_mutex);
        if (!sent) {
            // The item stays for the teardown; the end of file below ends the session.
            if (session->workq_up) {
                msg_err("error writing reply to main thread - error: %s", strerror(e));
            }
            session->workq_up = FALSE;
            break;
        }
    }
    g_mutex_unlock(&session->worq_mutex);
    msg_err("Work Thread: Failed to start work, thread pool is down!");
    // The loop's end reads end of file: a thread that stopped by itself ends its session.
    shutdown(fd, SHUT_WR);
}

void nbd_workq_event_cb(gint fd, short what, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    guint8 buf[WORKQ_TOKEN_SIZE * WORKQ_TOKENS_PER_READ];

    debug_print("Work Thread: READING REPLY...");
    gssize r = read(fd, buf, sizeof(buf));
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        msg_err("error reading reply from main thread - error: %s", strerror(errno));
        stop_token_events(session);
        end_session(session, "the work thread's socket failed");
        return;
    }
    if (r == 0) {
        stop_token_events(session);
        end_session(session, "the work thread is gone");
        return;
    }
    // Tokens arrive whole or, rarely, in parts; one token brings back one item.
    gsize total = session->workq_token_fill + (gsize)r;
    session->workq_token_fill = total % WORKQ_TOKEN_SIZE;
    session->in_handler++;
    for (gsize n = total / WORKQ_TOKEN_SIZE; n > 0 && take_back_item(session); n--) {
    }
    session->in_handler--;
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

void nbd_qhash_slices_init(struct kelvor_nbd_session *session)
{
    TAILQ_INIT(&session->sliced_batches);
    session->sliced_count = 0;
    evtimer_set(&session->slice_ev, nbd_qhash_slice_cb, session);
    event_base_set(session->ctx->ev_base, &session->slice_ev);
}

gboolean nbd_qhash_slices_full(const struct kelvor_nbd_session *session)
{
    return session->sliced_count >= NBD_QHASH_SLICED_MAX;
}

void nbd_qhash_slice_cb(gint fd, short what, gpointer arg)
{
    auto *session = static_cast<struct kelvor_nbd_session *>(arg);
    struct work_queue_item *item = TAILQ_FIRST(&session->sliced_batches);
    // A session that is closing answers nothing more: its teardown frees what waits.
    if (item == nullptr || session->wanna_die) {
        return;
    }
    auto *slice = static_cast<struct qhash_slice *>(item->priv_data);
    struct nbd_reply_queue *reply = item->reply;
    struct nbd_storage *storage = session->storage;
    gboolean ok = TRUE;
    if (item->state == WORK_PENDING) {
        debug_print("Computing Block HASHES!");
        item->state = WORK_IN_PROGRESS;
        ok = qhash_begin(storage, slice->query, TRUE, &slice->progress);
    }
    if (ok) {
        ok = qhash_step(storage, &slice->progress, slice_blocks(storage));
    }
    if (ok && slice->progress.done < slice->progress.q.blkcount) {
        arm_slice(session);
        return;
    }

    const gboolean was_full = nbd_qhash_slices_full(session);
    TAILQ_REMOVE(&session->sliced_batches, item, next);
    session->sliced_count--;
    if (ok) {
        qhash_finish(slice->query, TRUE, &slice->progress, reply->sockout_buf.start);
    }
    settle_batch(item, ok);
    session->in_handler++;
    item->item_reply_func(item);
    free_item(item);
    if (!TAILQ_EMPTY(&session->sliced_batches)) {
        arm_slice(session);
    }
    if (was_full) {
        // Room for a batch again: the requests that waited in the read-ahead are read now.
        nbd_session_kick_read(session);
    }
    session->in_handler--;
    nbd_session_update_events(session);
    nbd_session_maybe_destroy(session);
}

gsize nbd_qhash_batch_state_size(void)
{
    return sizeof(struct work_queue_item) + MAX(sizeof(struct qhash_slice), NBD_QHASH_REQUEST_SIZE);
}

void nbd_qhash_slices_drop(struct kelvor_nbd_session *session)
{
    evtimer_del(&session->slice_ev);
    free_items(&session->sliced_batches);
    session->sliced_count = 0;
}

/* Server commands */

gboolean nbd_exec_finalize_server_cmd_req(struct kelvor_nbd_session *session,
                                          struct nbd_reply_queue *reply)
{
    debug_print("EV_READ -> DONE Receiving srvcmd_req_t -> %d bytes", (gint)NBD_SERVER_CMD_SIZE);
    nbd_server_cmd_t cmd;
    nbd_server_cmd_request_decode(session->scmdreq, &cmd);
    if (cmd.connected != 1 || cmd.err_code != 0) {
        msg_err("srvcmd read(): got invalid cmd buffer: Connected= %ud or err_code: %d",
                (guint)cmd.connected, (gint)cmd.err_code);
        nbd_reply_fail(reply, 0);
    }
    else if (!nbd_exec_server_cmd(session, reply)) {
        msg_err("error executing server_cmd request 0x%xL", nbd_reply_handle(reply));
    }
    reply->ready = TRUE;
    log_queue_or_push(session, reply, "queueing server_cmd request 0x%xL",
                      "SERVER CMD: push server_cmd reply 0x%xL without queueing");
    nbd_push_reply(session, reply, "server_cmd");
    return TRUE;
}

gboolean nbd_exec_server_cmd(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply)
{
    guint8 *answer = nbd_alloc_answer_buf(NBD_SERVER_CMD_SIZE);
    if (answer == nullptr) {
        msg_err("cannot allocate %d bytes", (gint)NBD_SERVER_CMD_SIZE);
        set_output(reply, nullptr, 0, 0);
        nbd_reply_fail(reply, 0);
        return FALSE;
    }
    nbd_server_cmd_t req;
    nbd_server_cmd_request_decode(session->scmdreq, &req);
    const gsize text_len = nbd_server_cmd_text_len(&req);
    if (text_len < SRV_CMD_TEXT_MIN || text_len > SRV_CMD_TEXT_MAX) {
        nbd_free_answer_buf(answer);
        set_output(reply, nullptr, 0, 0);
        nbd_reply_fail(reply, 0);
        return FALSE;
    }
    debug_print("EXECUTING SERVER CMD -> cmd= %s", req.cmdbytes);
    nbd_server_cmd_t ans;
    memset(&ans, 0, sizeof(ans));
    ans.connected = 1;
    ans.err_code = (guint16)server_cmd_dispatcher(session, req.cmdbytes, ans.cmdbytes,
                                                  (gint)sizeof(ans.cmdbytes));
    nbd_server_cmd_answer_encode(&ans, answer);
    debug_print("EV_WRITE -> sending SERVER CMD OK reply: %d bytes [req type= %d]",
                (gint)NBD_SERVER_CMD_SIZE, (gint)reply->req_type);
    set_output(reply, answer, NBD_SERVER_CMD_SIZE, NBD_SERVER_CMD_SIZE);
    return TRUE;
}

gint server_cmd_dispatcher(struct kelvor_nbd_session *session, const gchar *cmdbytes,
                           gchar *cmd_response, gint cmd_response_maxlen)
{
    gchar text[SRV_CMD_PARSE_LEN + 1];
    g_strlcpy(text, cmdbytes, sizeof(text));
    gchar cmdarg[SRV_CMD_MAX_ARGS][SRV_CMD_ARG_SIZE];
    memset(cmdarg, 0, sizeof(cmdarg));
    const gsize max = (gsize)cmd_response_maxlen;

    gint argc = server_cmd_parse(text, cmdarg, SRV_CMD_MAX_ARGS, SRV_CMD_ARG_SIZE);
    if (argc == 0) {
        snprintf(cmd_response, max, "Error: parsing command arguments!");
        return NBD_SRVCMD_UNKNOWN;
    }
    for (const srv_cmd_info_t &row : cmds) {
        debug_print("CMD parsed %s - key: %s", cmdarg[0], row.opkey);
        // Only the keyword's length is compared: further characters of the word do not count.
        if (strncmp(cmdarg[0], row.opkey, (gsize)row.keylen) != 0) {
            continue;
        }
        if (argc != row.argc) {
            snprintf(cmd_response, max, "Error: Invalid arguments for command!");
            return NBD_SRVCMD_INVALID_ARGS;
        }
        return row.cmd_exec(session, text, cmd_response, cmd_response_maxlen, argc, cmdarg);
    }
    snprintf(cmd_response, max, "Error: Unknown command!");
    return NBD_SRVCMD_UNKNOWN;
}

gint server_cmd_parse(const gchar *cmdstring, gchar cmdarg[][32], gint max_depth,
                      gint max_arg_name)
{
    gint n = 0;
    const gchar *p = cmdstring;
    for (;;) {
        while (*p == ' ') {
            p++;
        }
        if (*p == '\0') {
            return n;
        }
        const gchar *start = p;
        while (*p != '\0' && *p != ' ') {
            p++;
        }
        const gsize wlen = (gsize)(p - start);
        if (n == max_depth) {
            msg_err("Max cmd len exceeded for: %s\n", cmdstring);
            return 0;
        }
        if (wlen >= (gsize)max_arg_name) {
            g_autofree gchar *word = g_strndup(start, wlen);
            msg_err("Max cmd arg name len exceeded for: %s\n", word);
            return 0;
        }
        memcpy(cmdarg[n], start, wlen);
        cmdarg[n][wlen] = '\0';
        debug_print("CMD Arg %d: %s", n, cmdarg[n]);
        n++;
    }
}
