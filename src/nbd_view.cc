// The two kinds of views, main disk and snapshot, and the write protocol under them: block
// ranges while mirror jobs are active, parked writes and their resumption, submission, the
// mirroring after it and the release after both, and the batch of a read pass.
#include "nbd_view.h"

#include <cerrno>
#include <cstring>

#include "logger.h"
#include "nbd_resynch.h"
#include "nbd_snapshot.h"

namespace {

void submit(struct nbd_storage *storage, GArray *vec, gint line)
{
    if (vec->len == 0) {
        return;
    }
    gint r = kelvor_aio_process_vector(storage->data_fd, vec, storage->aio);
    if (r == 0) {
        debug_print("aio_vector returned: %d @ line %d, errno=%d\n", r, line, errno);
    }
    else if (r < 0) {
        msg_err("aio_vector returned: %d @ line %d, errno=%d\n", r, line, errno);
    }
    g_array_set_size(vec, 0);
}

// A burst of requests goes to the kernel in small batches, and what completed meanwhile is
// collected between them, so the disk's queue stays steady and the early replies do not wait
// for the whole burst.
void batch_added(struct nbd_view *view)
{
    if (view->batch->len < NBD_SUBMIT_BATCH) {
        return;
    }
    nbd_view_batch_close(view, __LINE__);
    kelvor_aio_poll(view->storage->aio);
}

/* Writes */

guint io_blocks(const struct nbd_view_io *io)
{
    const guint64 bs = io->view->storage->blocksize;
    return (guint)((io->len + io->offset + bs - 1) / bs);
}

gboolean ranges_overlap(guint64 a, guint acount, guint64 b, guint bcount)
{
    return a < b + bcount && b < a + acount;
}

// A parked write keeps later writes to any of its blocks behind it, so that writes to one
// block are issued in the order they arrived. Looks at the parked writes before stop (all
// of them for NULL).
gboolean overlaps_parked(struct nbd_storage *storage, const struct nbd_view_io *io,
                         guint blkcount, const struct nbd_view_io *stop)
{
    const struct nbd_view_io *w;
    TAILQ_FOREACH(w, &storage->range_waits, park_next) {
        if (w == stop) {
            break;
        }
        if (ranges_overlap(io->blocknum, blkcount, w->blocknum, io_blocks(w))) {
            return TRUE;
        }
    }
    return FALSE;
}

// Takes the write's block range without waiting; when it is taken, the release hook is
// called after the next unlock.
gboolean take_range(struct nbd_view_io *io, guint blkcount)
{
    if (!nbd_storage_block_trylock_range_notify(io->view->storage, io->blocknum, blkcount)) {
        return FALSE;
    }
    io->range_blocks = blkcount;
    return TRUE;
}

void release_range(struct nbd_view_io *io)
{
    if (io->range_blocks > 0) {
        nbd_storage_block_unlock_range(io->view->storage, io->blocknum, io->range_blocks);
        io->range_blocks = 0;
    }
}

// The storage's completion of every write of a view: one that comes while its write is being
// issued waits for the end of the issue (the mirroring still needs the data and the range).
void write_done(struct nbd_storage *storage, gint res, gpointer ud, gboolean flags)
{
    auto *io = static_cast<struct nbd_view_io *>(ud);
    if (io->issuing) {
        io->completed_inline = TRUE;
        io->result = res;
        return;
    }
    // The bits are set: a copy that reads these blocks from now on sees this data.
    release_range(io);
    // Mirrors copy the main disk: a fault of a snapshot's own files says nothing about them.
    if (res <= 0 && res != NBD_SNAPSHOT_FAULT) {
        nbd_resync_fail_all_active_slaves(storage);
    }
    io->cb(storage, res, io->user_data, flags);
}

// The completion that came inside the issue, now that the issue is done. The record is the
// caller's again once this has run.
void deliver_held(struct nbd_view_io *io)
{
    if (io->completed_inline) {
        io->completed_inline = FALSE;
        write_done(io->view->storage, io->result, io, FALSE);
    }
}

// Issues a main-disk write into vec; submit: vec goes to the kernel at once (a write that
// holds its range, or one resumed outside a read pass). A write that holds its range is
// mirrored after its submission. A completion meanwhile is held back for deliver_held.
enum nbd_view_status issue(struct nbd_view_io *io, GArray *vec, gboolean submit_now)
{
    struct nbd_view *view = io->view;
    struct nbd_storage *storage = view->storage;
    io->issuing = TRUE;
    if (!nbd_write_storage_block(storage, io->blocknum, io->data, io->len, io->offset,
                                 write_done, io, vec, view->account)) {
        io->issuing = FALSE;
        msg_err("Write Error for block No. %L", (gint64)io->blocknum);
        nbd_resync_fail_all_active_slaves(storage);
        release_range(io);
        return NBD_VIEW_REFUSED;
    }
    if (submit_now) {
        submit(storage, vec, __LINE__);
    }
    // A write that already failed on the data file is not copied: its failure fails the jobs.
    if (io->range_blocks > 0 && !(io->completed_inline && io->result <= 0) &&
        !nbd_resync_write_to_active_slaves(storage, io->blocknum, io->data, io->len,
                                           io->offset)) {
        msg_err("Active Slave Write Error for block No. %L", (gint64)io->blocknum);
    }
    io->issuing = FALSE;
    return NBD_VIEW_SUBMITTED;
}

// A parked write whose range came free: issued on its own, its caller told, then its
// completion delivered if it came inside the issue (the caller counts it in flight first).
void resume(struct nbd_view_io *io)
{
    struct nbd_storage *storage = io->view->storage;
    enum nbd_view_status status = issue(io, io->view->single, TRUE);
    io->resumed(storage, status, io->user_data);
    if (status == NBD_VIEW_SUBMITTED) {
        deliver_held(io);
    }
}

// Release hook: each parked write tries once, in arrival order; one that finds its range
// still taken stays parked (its failed try armed the hook again).
void range_released(struct nbd_storage *storage, gpointer)
{
    struct nbd_view_io *io = TAILQ_FIRST(&storage->range_waits);
    while (io != nullptr) {
        // A caller parks one write at a time and reads nothing meanwhile: what resuming this
        // one ends is its own, never the next one.
        struct nbd_view_io *next = TAILQ_NEXT(io, park_next);
        const guint blkcount = io_blocks(io);
        const gboolean mirrored = nbd_resync_active_count(storage) > 0;
        if (!overlaps_parked(storage, io, blkcount, io) &&
            (!mirrored || take_range(io, blkcount))) {
            TAILQ_REMOVE(&storage->range_waits, io, park_next);
            io->parked = FALSE;
            resume(io);
        }
        io = next;
    }
}

void io_init(struct nbd_view_io *io, struct nbd_view *view, guint64 blocknum, guint8 *data,
             guint64 len, guint64 offset, nbd_write_cb cb, nbd_view_resumed_cb resumed,
             gpointer user_data)
{
    io->view = view;
    io->blocknum = blocknum;
    io->data = data;
    io->len = len;
    io->offset = offset;
    io->cb = cb;
    io->resumed = resumed;
    io->user_data = user_data;
    io->range_blocks = 0;
    io->issuing = FALSE;
    io->completed_inline = FALSE;
    io->result = 0;
    io->parked = FALSE;
}

/* The main disk */

enum nbd_view_status main_read(struct nbd_view *view, guint64 blocknum, guint8 *data,
                               guint64 len, guint64 offset, nbd_read_cb cb, gpointer user_data,
                               GError **err)
{
    debug_print("wanna read %L block at %L offset of %L length", (gint64)blocknum,
                (gint64)offset, (gint64)len);
    if (!nbd_read_storage_block(view->storage, blocknum, data, len, offset, cb, user_data,
                                view->batch)) {
        msg_err("nbd_read_storage_block FAILED! %s block: %L offset: %L len: %L", view->tag,
                (gint64)blocknum, (gint64)offset, (gint64)len);
        return NBD_VIEW_REFUSED;
    }
    batch_added(view);
    return NBD_VIEW_SUBMITTED;
}

enum nbd_view_status main_write(struct nbd_view *view, struct nbd_view_io *io, guint64 blocknum,
                                guint8 *data, guint64 len, guint64 offset, nbd_write_cb cb,
                                nbd_view_resumed_cb resumed, gpointer user_data, GError **err)
{
    struct nbd_storage *storage = view->storage;
    io_init(io, view, blocknum, data, len, offset, cb, resumed, user_data);
    const guint blkcount = io_blocks(io);

    // Skipping is only sound where unwritten blocks read as zeros: a block device returns
    // whatever it held before.
    if (storage->zero_data_skip && !storage->is_bdev &&
        all_blocks_invalid(storage, blocknum, blkcount) && bufdata_is_zero(data, len)) {
        cb(storage, 1, user_data, FALSE);
        return NBD_VIEW_SUBMITTED;
    }

    debug_print("wanna write %L bytes at offset of %L for block %L", (gint64)len,
                (gint64)offset, (gint64)blocknum);
    // Asked once per write: the count takes the mirror list's mutex and walks the jobs.
    const gboolean mirrors = nbd_resync_active_count(storage) > 0;
    if (mirrors && nbd_storage_block_set_release_hook(storage, range_released, nullptr)) {
        if (overlaps_parked(storage, io, blkcount, nullptr) || !take_range(io, blkcount)) {
            debug_print("write of %L bytes at block %L waits for its block range", (gint64)len,
                        (gint64)blocknum);
            io->parked = TRUE;
            TAILQ_INSERT_TAIL(&storage->range_waits, io, park_next);
            return NBD_VIEW_PARKED;
        }
        enum nbd_view_status status = issue(io, view->single, TRUE);
        if (status == NBD_VIEW_SUBMITTED) {
            deliver_held(io);
        }
        return status;
    }
    // Without a release hook nothing could resume a parked write: the jobs are failed instead
    // of copying blocks whose writes they would not see in order.
    if (mirrors) {
        nbd_resync_fail_all_active_slaves(storage);
    }
    nbd_view_batch_open(view);
    enum nbd_view_status status = issue(io, view->batch, FALSE);
    if (status != NBD_VIEW_SUBMITTED) {
        return status;
    }
    // Copy-on-write may have completed it inside the issue; from here on the record is the
    // caller's.
    deliver_held(io);
    batch_added(view);
    return NBD_VIEW_SUBMITTED;
}

// Every view flushes the whole store: the data file, the bitmap, the counter and the files of
// every open snapshot.
gboolean store_flush(struct nbd_view *view, nbd_view_flush_start start, gpointer start_ud,
                     gint *res)
{
    if (start != nullptr && start(start_ud)) {
        return TRUE;
    }
    *res = nbd_flush_storage(view->storage);
    return FALSE;
}

const struct nbd_view_ops main_ops = {main_read, main_write, store_flush};

/* A snapshot: its own copy of a block, else the main data file's, else zeros. It submits its
   own I/O, and its writes are neither locked nor mirrored. */

GError *closed_error(const gchar *message)
{
    return g_error_new_literal(nbd_error_quark(), 0, message);
}

enum nbd_view_status snapshot_read(struct nbd_view *view, guint64 blocknum, guint8 *data,
                                   guint64 len, guint64 offset, nbd_read_cb cb,
                                   gpointer user_data, GError **err)
{
    struct nbd_snapshot *snap = view->snap;
    if (snap->corrupted) {
        msg_err("cannot read from a snapshot as it is deprecated %s", view->tag);
        g_propagate_error(err, closed_error("aborting..."));
        return NBD_VIEW_CLOSED;
    }
    if (!nbd_read_storage_block_snapshot(view->storage, snap, blocknum, data, len, offset, cb,
                                         user_data)) {
        msg_err("nbd_read_storage_block_snapshot FAILED! %s block: %L offset: %L len: %L",
                view->tag, (gint64)blocknum, (gint64)offset, (gint64)len);
        return NBD_VIEW_REFUSED;
    }
    return NBD_VIEW_SUBMITTED;
}

// A write the snapshot refuses is never answered: an error reply would stop the daemon, a
// success would acknowledge data that was not written. The view closes instead.
enum nbd_view_status snapshot_write(struct nbd_view *view, struct nbd_view_io *io,
                                    guint64 blocknum, guint8 *data, guint64 len, guint64 offset,
                                    nbd_write_cb cb, nbd_view_resumed_cb resumed,
                                    gpointer user_data, GError **err)
{
    struct nbd_snapshot *snap = view->snap;
    if (snap->corrupted) {
        msg_err("cannot write to this snapshot as it is deprecated %s", view->tag);
        g_propagate_error(err, closed_error("cannot write to deprecated snapshot, aborting..."));
        return NBD_VIEW_CLOSED;
    }
    debug_print("wanna write %L bytes at SNAPSHOT offset of %L for block %L", (gint64)len,
                (gint64)offset, (gint64)blocknum);
    io_init(io, view, blocknum, data, len, offset, cb, resumed, user_data);
    // The record is left alone afterwards: the write may complete before the call returns.
    if (nbd_write_storage_block_snapshot(view->storage, snap, blocknum, data, len, offset,
                                         write_done, io, view->account)) {
        return NBD_VIEW_SUBMITTED;
    }
    if (snap->corrupted) {
        msg_err("failed write to deprecated snapshot %s %s", snap->name, view->tag);
        g_propagate_error(err, closed_error("failed write to deprecated snapshot, aborting..."));
    }
    else {
        msg_err("write to snapshot %s refused at block %L %s", snap->name, (gint64)blocknum,
                view->tag);
        g_propagate_error(err, closed_error("refused write to snapshot, aborting..."));
    }
    return NBD_VIEW_CLOSED;
}

const struct nbd_view_ops snapshot_ops = {snapshot_read, snapshot_write, store_flush};

void view_init(struct nbd_view *view, const struct nbd_view_ops *ops,
               struct nbd_storage *storage, struct nbd_snapshot *snap,
               struct nbd_memory_account *account, const gchar *tag)
{
    view->ops = ops;
    view->storage = storage;
    view->snap = snap;
    view->account = account;
    view->tag = tag;
    view->batch = g_array_sized_new(FALSE, FALSE, sizeof(struct aiovec), 32);
    view->batch_open = FALSE;
    view->single = g_array_sized_new(FALSE, FALSE, sizeof(struct aiovec), 1);
}

} // namespace

enum nbd_view_status nbd_view_read(struct nbd_view *view, guint64 blocknum, guint8 *data,
                                   guint64 len, guint64 offset, nbd_read_cb cb,
                                   gpointer user_data, GError **err)
{
    nbd_view_batch_open(view);
    return view->ops->read(view, blocknum, data, len, offset, cb, user_data, err);
}

enum nbd_view_status nbd_view_write(struct nbd_view *view, struct nbd_view_io *io,
                                    guint64 blocknum, guint8 *data, guint64 len, guint64 offset,
                                    nbd_write_cb cb, nbd_view_resumed_cb resumed,
                                    gpointer user_data, GError **err)
{
    return view->ops->write(view, io, blocknum, data, len, offset, cb, resumed, user_data, err);
}

gboolean nbd_view_flush(struct nbd_view *view, nbd_view_flush_start start, gpointer start_ud,
                        gint *res)
{
    return view->ops->flush(view, start, start_ud, res);
}

void nbd_view_open_main(struct nbd_view *view, struct nbd_storage *storage,
                        struct nbd_memory_account *account, const gchar *tag)
{
    view_init(view, &main_ops, storage, nullptr, account, tag);
}

void nbd_view_open_snapshot(struct nbd_view *view, struct nbd_storage *storage,
                            struct nbd_snapshot *snap, struct nbd_memory_account *account,
                            const gchar *tag)
{
    view_init(view, &snapshot_ops, storage, snap, account, tag);
}

void nbd_view_close(struct nbd_view *view)
{
    if (view->batch != nullptr) {
        g_array_free(view->batch, TRUE);
        g_array_free(view->single, TRUE);
        view->batch = view->single = nullptr;
    }
    view->batch_open = FALSE;
}

void nbd_view_batch_open(struct nbd_view *view)
{
    view->batch_open = TRUE;
}

void nbd_view_batch_close(struct nbd_view *view, gint line)
{
    if (view->batch_open) {
        view->batch_open = FALSE;
        submit(view->storage, view->batch, line);
    }
}

gint64 nbd_view_write_copy_room(const struct nbd_view *view, guint64 offset, guint64 len)
{
    const struct nbd_storage *storage = view->storage;
    if (TAILQ_EMPTY(&storage->snapshots) || len == 0) {
        return 0;
    }
    const guint64 bs = storage->blocksize;
    return (gint64)((offset % bs + len + bs - 1) / bs * bs);
}

gint nbd_view_batch_length(const struct nbd_view *view)
{
    return view->batch_open ? (gint)view->batch->len : -1;
}

void nbd_view_io_forget(struct nbd_view_io *io)
{
    if (io->parked) {
        TAILQ_REMOVE(&io->view->storage->range_waits, io, park_next);
        io->parked = FALSE;
    }
    release_range(io);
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
