// Request engine of the NBD worker: request records, data buffers and their accounting,
// the read, write and flush paths through the storage engine, and throttling.
#ifndef KELVOR_NBD_REQUEST_H
#define KELVOR_NBD_REQUEST_H

#include <glib.h>
#include <sys/queue.h>

#include "nbd_proto.h"

struct kelvor_nbd_session;
struct nbd_storage;

enum nbd_req_type_t {
    NBD_REQ_TYPE_READ = 0,
    NBD_REQ_TYPE_WRITE = 1,
    NBD_REQ_TYPE_QHASH = 2,
    NBD_REQ_TYPE_SERVER_CMD = 3,
    NBD_REQ_TYPE_QHASHB = 4,
    NBD_REQ_TYPE_FLUSH = 5,
};

// One request in flight with its reply.
struct nbd_reply_queue {
    nbd_req_type_t req_type;
    guint8 rep[NBD_REPLY_SIZE];    // reply header in wire order
    struct kelvor_nbd_session *session;
    struct {
        guint8 *start;
        guint8 *pos;
        gsize remain;
        gsize len;
    } sockout_buf;                 // READ data, or a query/command answer
    struct {
        guint8 *start;
        guint8 *pos;
        gsize len;
        gsize remain;
    } sockin_buf;                  // WRITE payload, or the session's query/command buffer
    gboolean ready;
    guint64 remain;
    guint64 block_offset;
    guint64 blockno;
    TAILQ_ENTRY(nbd_reply_queue) next;
    guint32 len;                   // the header's length
    gboolean queued;               // in the session's reply queue
    guint8 *payload;               // WRITE payload buffer, until the write completed
};

TAILQ_HEAD(nbd_reply_list, nbd_reply_queue);

// Error field of a reply, in host order.
guint32 nbd_reply_error(const struct nbd_reply_queue *elt);
void nbd_reply_set_error(struct nbd_reply_queue *elt, guint32 err);
// The reply's handle as stored (the client's bytes).
guint64 nbd_reply_handle(const struct nbd_reply_queue *elt);
// Whether the reply carries data or an answer record behind its header.
gboolean nbd_reply_has_data(const struct nbd_reply_queue *elt);

// 512-byte aligned data buffers, recycled per size class (event loop only). Every output
// buffer of a record (READ data, query and command answers) comes from here.
guint8 *nbd_alloc_data_buf(gsize len);
void nbd_free_data_buf(guint8 *buf, gsize len);

// FALSE: the session must end; *disconnect tells a DISC, *err (may stay NULL) the reason.
// ar is the read side's vector of this pass, created here when needed.
gboolean nbd_process_received_request(struct kelvor_nbd_session *session, GArray **ar,
                                      gboolean *disconnect, GError **err);
gboolean nbd_allocate_sockin_buf(struct nbd_reply_queue *reply);
// ar: the read side's vector of this pass (created when needed). Without mirror jobs the
// write joins it and goes to the AIO layer with the pass's reads; with mirror jobs it is
// submitted at once, inside its block-range lock.
gboolean nbd_sockin_done_issue_write(struct kelvor_nbd_session *session, GArray **ar);
void nbd_block_read_cb(struct nbd_storage *storage, gint result, guint8 *block_data,
                       gpointer user_data, gboolean flags);
void nbd_block_write_cb(struct nbd_storage *storage, gint result, gpointer user_data,
                        gboolean flags);
// Takes the record out of its session's queue (when in it) and frees it with its buffers.
void nbd_free_reply_element(struct nbd_reply_queue *elt);
gboolean bufdata_is_zero(const guint8 *data, gsize len);
gboolean all_blocks_invalid(const struct nbd_storage *storage, guint64 blkno, guint64 blkcount);

// Submits the read side's vector of this pass on the storage's data file and empties it.
void nbd_submit_vector(struct kelvor_nbd_session *session, GArray *ar, gint line);

// Hand-over of the system's own request types once their payload is complete; the reply
// is queued by the handler, now or later.
gboolean nbd_exec_query_hash_req(struct kelvor_nbd_session *session,
                                 struct nbd_reply_queue *reply);
gboolean nbd_exec_finalize_server_cmd_req(struct kelvor_nbd_session *session,
                                          struct nbd_reply_queue *reply);

// Throttling

// TRUE when the session must stop reading before its next header (ar: this pass's vector).
gboolean nbd_throttling_should_suspend(struct kelvor_nbd_session *session, GArray *ar);
void nbd_throttling_suspend(struct kelvor_nbd_session *session);
void nbd_throttling_timer_cb(gint fd, short what, gpointer arg);
// Resume check after a record of the session was released.
void nbd_throttling_release_check(struct kelvor_nbd_session *session);
// Re-arm interval of the throttling timer in microseconds for free AIO slots.
glong nbd_throttling_interval_us(gint free_slots);

#endif
