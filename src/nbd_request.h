// Request records of the NBD worker, and the storage callbacks that complete them. The steps
// of the request engine are in nbd_internal.h.
#ifndef KELVOR_NBD_REQUEST_H
#define KELVOR_NBD_REQUEST_H

#include <glib.h>
#include <sys/queue.h>

#include "nbd_proto.h"
#include "nbd_view.h"

struct kelvor_nbd_session;
struct nbd_storage;
struct nbd_buf_job;

enum nbd_req_type_t {
    NBD_REQ_TYPE_READ = 0,
    NBD_REQ_TYPE_WRITE = 1,
    NBD_REQ_TYPE_QHASH = 2,
    NBD_REQ_TYPE_SERVER_CMD = 3,
    NBD_REQ_TYPE_QHASHB = 4,
    NBD_REQ_TYPE_FLUSH = 5,
};

// How much of its request's memory (nbd_request_memory) a record holds: what it gives back
// follows from this, its kind and its length.
enum nbd_record_memory {
    NBD_RECORD_WAITS = 0,     // nothing: its request waits to be admitted
    NBD_RECORD_HOLDS,         // all of it, from its admission on
    NBD_RECORD_PAYLOAD_BACK,  // all but its WRITE payload, which went back when the write ended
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
    // A WRITE's room for the copy-on-write buffers it may make (nbd_view_write_copy_room: its
    // length and two blocks at most), admitted with it and taken in its view's account, and in
    // its session's copy_rooms, while it holds all its memory. In the hole before remain: the
    // record's size is what every request counts.
    guint32 copy_room;
    guint64 remain;
    guint64 block_offset;
    guint64 blockno;
    TAILQ_ENTRY(nbd_reply_queue) next;
    guint32 len;                   // the header's length
    gboolean queued;               // in the session's reply queue
    guint8 *payload;               // WRITE payload buffer, until the write completed
    struct nbd_view_io io;         // the storage engine's record of a WRITE (nbd_view.h)
    nbd_record_memory memory;      // counted in its session's account
    gboolean in_reserve;           // admitted from the reserve of sessions well under their share
    // Its data buffer, made with its pages faulted in by the worker's buffer thread: the
    // thread's job while it is made, the buffer until the record takes it, and whether it was
    // asked for (it is asked for once).
    struct nbd_buf_job *buf_job;
    guint8 *made_buf;
    gboolean buf_asked;
    // Failed by its snapshot's own files: the error reply ends this session only.
    gboolean snap_fault;
};

TAILQ_HEAD(nbd_reply_list, nbd_reply_queue);

// Completion callbacks of the storage requests of READ and WRITE (user_data is the record):
// each makes its record's reply ready, with the error of a failed request.
void nbd_block_read_cb(struct nbd_storage *storage, gint result, guint8 *block_data,
                       gpointer user_data, gboolean flags);
void nbd_block_write_cb(struct nbd_storage *storage, gint result, gpointer user_data,
                        gboolean flags);

#endif
