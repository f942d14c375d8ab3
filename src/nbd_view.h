// Views of the disk: the main disk or one snapshot, as one client connection sees it. A view is
// a small table of operations (read, write, flush) that its user picks when it makes the
// connection; from then on it calls the view, and every request the view accepts gets exactly
// one completion.
//
// Below the table the storage engine keeps every rule that keeps the main disk, its snapshots
// and the mirrors' slaves consistent, so that no caller has to:
// - while mirror jobs are active, a main-disk write takes its block range in the lock list
//   before it is issued, without waiting. When the range is taken, or an earlier write to one
//   of its blocks still waits, the write is parked; parked writes are issued in arrival order
//   from the lock list's release hook, and each one's caller is told through its resumed
//   callback;
// - such a write is submitted to the data file at once, then mirrored to the jobs' slaves, and
//   its range is released only once its completion has come (its bits are set by then) and
//   the mirroring is done. A completion that comes inside the submission is held back until
//   then, and a write that failed there is not mirrored: a slave never keeps older data than
//   the master for a block the copy has passed;
// - a write that fails, or that the engine cannot issue, fails the mirror jobs (a fault of a
//   snapshot's own files does not: the mirrors copy the main disk);
// - the reads of one read pass, and its writes that take no range, are collected in the view's
//   batch. The batch goes to the kernel NBD_SUBMIT_BATCH elements at a time, the completions
//   already there collected between two of them, and what is left when its user closes it;
// - write epochs, copy-on-write into the snapshots and the zero-data skip happen inside.
// Everything here runs on the worker's event-loop thread.
#ifndef KELVOR_NBD_VIEW_H
#define KELVOR_NBD_VIEW_H

#include <glib.h>
#include <sys/queue.h>

#include "nbd_storage.h"

struct nbd_snapshot;
struct nbd_view;

// A read pass hands its storage requests to the kernel in batches of this many.
constexpr guint NBD_SUBMIT_BATCH = 8;

enum nbd_view_status {
    NBD_VIEW_SUBMITTED,  // one completion follows, possibly made before the call returned
    NBD_VIEW_PARKED,     // a write that waits for its block range (see nbd_view_resumed_cb)
    NBD_VIEW_REFUSED,    // no completion follows: the caller answers the request itself
    NBD_VIEW_CLOSED,     // no completion follows, and the view serves nothing any more (its
                         // snapshot is corrupted): *err says why; the request must never be
                         // acknowledged
};

// A parked write has been issued, from the lock list's release hook. SUBMITTED: its
// completion follows, never before this has returned; REFUSED: none follows.
typedef void (*nbd_view_resumed_cb)(struct nbd_storage *storage, enum nbd_view_status status,
                                    gpointer user_data);

// Hands a flush to the caller's flush thread; FALSE when that cannot take it.
typedef gboolean (*nbd_view_flush_start)(gpointer ud);

// The storage engine's record of one write. Its memory is the caller's (inside the caller's
// own request record, so a write allocates nothing more), its content the engine's from the
// write call until the completion has been made (or the write was refused), or until
// nbd_view_io_forget. Zero-filled memory is the record of no write.
struct nbd_view_io {
    struct nbd_view *view;
    guint64 blocknum;
    guint8 *data;
    guint64 len;
    guint64 offset;
    nbd_write_cb cb;
    nbd_view_resumed_cb resumed;
    gpointer user_data;
    guint range_blocks;          // blocks from blocknum it holds in the lock list
    gboolean issuing;            // being issued: a completion now is held back in result
    gboolean completed_inline;
    gint result;
    gboolean parked;             // waits for its range, in the storage's range_waits (the
                                 // caller may read this)
    TAILQ_ENTRY(nbd_view_io) park_next;
};

// The operations of one kind of view. read and write take the arguments of
// nbd_read_storage_block and nbd_write_storage_block; err is set for NBD_VIEW_CLOSED.
struct nbd_view_ops {
    // Opens the view's batch whatever it answers.
    enum nbd_view_status (*read)(struct nbd_view *view, guint64 blocknum, guint8 *data,
                                 guint64 len, guint64 offset, nbd_read_cb cb, gpointer user_data,
                                 GError **err);
    // io: the write's record; resumed: called when a parked write has been issued.
    enum nbd_view_status (*write)(struct nbd_view *view, struct nbd_view_io *io,
                                  guint64 blocknum, guint8 *data, guint64 len, guint64 offset,
                                  nbd_write_cb cb, nbd_view_resumed_cb resumed,
                                  gpointer user_data, GError **err);
    // FLUSH and DISC: makes what the view's writes reached durable. TRUE: start (when given)
    // took the flush, and the caller answers once its thread is done. FALSE: the flush ran
    // here and *res is its result (0 or a negative errno).
    gboolean (*flush)(struct nbd_view *view, nbd_view_flush_start start, gpointer start_ud,
                      gint *res);
};

struct nbd_view {
    const struct nbd_view_ops *ops;
    struct nbd_storage *storage;
    struct nbd_snapshot *snap;          // the snapshot it serves; NULL for the main disk
    struct nbd_memory_account *account;    // where its writes' copy-on-write buffers count
    const gchar *tag;                   // names the view's user in log lines
    GArray *batch;                      // aiovec of the read pass
    gboolean batch_open;
    GArray *single;                     // the element of a write submitted on its own
};

// A view of the main disk, or of snap; tag must outlive the view. Closed with nbd_view_close,
// when no request of it is in flight any more.
void nbd_view_open_main(struct nbd_view *view, struct nbd_storage *storage,
                        struct nbd_memory_account *account, const gchar *tag);
void nbd_view_open_snapshot(struct nbd_view *view, struct nbd_storage *storage,
                            struct nbd_snapshot *snap, struct nbd_memory_account *account,
                            const gchar *tag);
void nbd_view_close(struct nbd_view *view);

// The entry points: the operations of the view's table.
enum nbd_view_status nbd_view_read(struct nbd_view *view, guint64 blocknum, guint8 *data,
                                   guint64 len, guint64 offset, nbd_read_cb cb,
                                   gpointer user_data, GError **err);
enum nbd_view_status nbd_view_write(struct nbd_view *view, struct nbd_view_io *io,
                                    guint64 blocknum, guint8 *data, guint64 len, guint64 offset,
                                    nbd_write_cb cb, nbd_view_resumed_cb resumed,
                                    gpointer user_data, GError **err);
gboolean nbd_view_flush(struct nbd_view *view, nbd_view_flush_start start, gpointer start_ud,
                        gint *res);

// The batch of a read pass: open from the pass's first READ (every read opens it) or WRITE
// header on, again after each submission of NBD_SUBMIT_BATCH elements; closed, and what it
// holds submitted, when the pass ends. line names the place in the log line of a failed
// submission. Its length is -1 while it is not open (batch_open tells the same).
void nbd_view_batch_open(struct nbd_view *view);
void nbd_view_batch_close(struct nbd_view *view, gint line);
gint nbd_view_batch_length(const struct nbd_view *view);

// The most the copy-on-write of a write of len bytes, offset bytes into its first block,
// may buffer in the view's account (nbd_memory_copies): the old contents of the blocks it
// spans, read once for all snapshots, while the disk has snapshots; else 0. The buffers are
// made once the write is issued and go before its completion.
gint64 nbd_view_write_copy_room(const struct nbd_view *view, guint64 offset, guint64 len);

// The caller's record goes away: a parked write is dropped, a range still held released.
void nbd_view_io_forget(struct nbd_view_io *io);

// The zero-data skip's tests: every byte is zero (and len is not 0); no block of the range has
// been written.
gboolean bufdata_is_zero(const guint8 *data, gsize len);
gboolean all_blocks_invalid(const struct nbd_storage *storage, guint64 blkno, guint64 blkcount);

#endif
