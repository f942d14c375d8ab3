// Block read and write path of the main disk: requests become AIO elements; completions keep
// the bitmap and the sector counter.
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "logger.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "sha256.h"
#include "util.h"

namespace {

// Bits are only ever set while the storage is open; mirror and work threads read them
// without a lock.
void set_block_bits(struct nbd_storage *storage, guint64 first, guint count)
{
    guint64 end = MIN(first + count, storage->nblocks);
    for (guint64 b = first; b < end; b++) {
        // Eight blocks share a byte, lowest bit first: block 10 is bit 2 (mask 4) of byte 1.
        const guint8 bit = (guint8)(1u << (b % 8));
        // A bit already set is not stored again: a store dirties the mapped page, which the
        // next flush would then write back for nothing.
        if (!(__atomic_load_n(&storage->map_mem[b / 8], __ATOMIC_RELAXED) & bit)) {
            // The atomic OR changes one bit and keeps its neighbours even if another thread
            // updates the same byte. Relaxed order is enough for the bit itself but orders no
            // other memory; readers that need order get it from the write counters.
            __atomic_fetch_or(&storage->map_mem[b / 8], bit, __ATOMIC_RELAXED);
        }
    }
}

struct nbd_chain_callback_data *chain_new(struct nbd_callback_data *req, guint64 blocknum,
                                          guint64 offset)
{
    return nbd_chain_record_new(req, NBD_MAIN_CHAIN, blocknum, req->data,
                                (guint)req->block_count, offset, req->total_len);
}

} // namespace

// Tells whether a request that starts offset bytes into block blocknum ends within the disk. The
// offset must be less than one block, so a given byte has just one valid (blocknum, offset) pair.
gboolean nbd_request_inside_disk(const struct nbd_storage *storage, guint64 blocknum, guint64 len,
                                 guint64 offset)
{
    if (blocknum >= storage->nblocks || offset >= storage->blocksize) {
        return FALSE;
    }
    guint64 start = blocknum * storage->blocksize + offset;
    // Compared by subtraction because start + len could wrap for a huge len. With 10 blocks of
    // 4096 bytes, block 9 at offset 512 starts at 37376 and leaves 3584 bytes, so a len of 4096 is
    // refused.
    return len <= storage->size - start;
}

// The buffer is kept by pointer, not copied, so it must stay valid until the request has
// completed.
struct nbd_callback_data *nbd_storage_request_new(struct nbd_storage *storage, guint8 *data,
                                                  guint64 len, guint64 offset, gpointer user_data)
{
    auto *req = nbd_request_record_new();
    req->storage = storage;
    req->user_data = user_data;
    req->data = data;
    req->total_len = len;
    // Rounds up to count each block touched, including a partly covered first and last one: 4096
    // bytes at offset 512 with 4096-byte blocks give 8703 / 4096 = 2.
    req->block_count = (offset + len + storage->blocksize - 1) / storage->blocksize;
    return req;
}

// Carries out a close that had to wait for requests in flight. The completions call it as their
// very last step, because the storage may be closed inside it and must not be used afterwards.
gboolean nbd_storage_finish_close_if_idle(struct nbd_storage *storage)
{
    if (storage->wanna_die && storage->req_inflight == 0) {
        debug_print("storage is going to be closed");
        // Its jobs ended, with the reason, when the close began.
        nbd_close_storage_hard(storage, nullptr);
        return TRUE;
    }
    return FALSE;
}

// Does no I/O itself: it appends an element to piov, or hands the chain to the snapshot engine.
// TRUE can therefore come back with piov unchanged, and in both cases the chain now belongs to its
// completion.
gboolean nbd_finalize_write_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                  GArray *piov, struct nbd_memory_account *mem_used)
{
    struct nbd_storage *storage = chain->common->storage;
    guint64 len = MIN(chain->wr_len, *remain);
    *remain -= len;
    // Byte position in the data file: physical block 3 at offset 512 with 4096-byte blocks is
    // 12800.
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    chain->wr_len = len;
    g_assert(len >= SECTOR_SIZE && len % SECTOR_SIZE == 0);
    chain->snapshots_locked = nullptr;
    // While snapshots exist the old contents are copied first; the engine then writes the
    // chain itself, possibly before this returns.
    if (!TAILQ_EMPTY(&storage->snapshots) && nbd_snapshot_handle_chain(storage, chain, mem_used)) {
        return TRUE;
    }

    debug_print("write %L bytes at offset of %L for chain of %d blocks starting at %L block, "
                "index will be %s", (gint64)len, (gint64)off, (gint)chain->chain_length,
                (gint64)chain->phys_blocknum,
                chain->type == NBD_OVERWRITE_INDEX ? "overwritten" : "inserted");
    // The chain travels as the user pointer and comes back as ud in nbd_aio_write_cb, which finds
    // the request and the storage through it.
    struct aiovec v = {TRUE, (gsize)len, chain->data, chain, (goffset)off, nbd_aio_write_cb};
    g_array_append_val(piov, v);
    return TRUE;
}

// Starts a write whose length is a non-zero multiple of the sector size. On FALSE the callback is
// not called and no record is left behind; on TRUE the result arrives through cb, unless the
// storage begins to close first.
gboolean nbd_write_storage_block(struct nbd_storage *storage, guint64 blocknum, guint8 *data,
                                 guint64 len, guint64 offset, nbd_write_cb cb, gpointer user_data,
                                 GArray *piov, struct nbd_memory_account *mem_used)
{
    g_return_val_if_fail(len >= SECTOR_SIZE && len % SECTOR_SIZE == 0, FALSE);
    g_return_val_if_fail(nbd_request_inside_disk(storage, blocknum, len, offset), FALSE);
    if (storage->wanna_die) {
        msg_err("write of block %uL refused: storage is closing", blocknum);
        return FALSE;
    }
    struct nbd_callback_data *req = nbd_storage_request_new(storage, data, len, offset, user_data);
    req->wr_cb = cb;
    struct nbd_chain_callback_data *chain = chain_new(req, blocknum, offset);

    // Counted before it is finished: a completion may come before the call returns.
    storage->req_inflight++;
    // The write is tagged with the current epoch, so that its completion lowers the right counter
    // even if a new epoch has started meanwhile.
    req->wr_epoch = storage->wr_epoch;
    req->wr_counted = TRUE;
    storage->wr_inflight_epoch++;
    guint64 remain = len;
    if (!nbd_finalize_write_chain(chain, &remain, piov, mem_used)) {
        storage->req_inflight--;
        // Takes back the epoch count. It reads the request, so it has to come before the record is
        // freed.
        nbd_storage_write_finished(storage, req);
        nbd_chain_record_free(chain);
        nbd_request_record_free(req);
        return FALSE;
    }
    return TRUE;
}

void nbd_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    // Both pointers are fetched now because the chain is freed by nbd_request_chain_done and the
    // request by nbd_request_finish, while storage is needed to the end.
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    debug_print("got write reply with pointer %p", chain);
    if (res < 0) {
        msg_info("write failed: %s", strerror(-res));
    } else if (req->err == 0) {
        // Bits are set before the request is reported finished, so whoever sees the write counters
        // move also sees the bits.
        set_block_bits(storage, chain->logic_blocknum, chain->chain_length);
    }
    // The last reference on a snapshot closes it.
    nbd_release_chain_refs(storage, chain);
    // Frees the chain, so everything that needs it, such as releasing its snapshot references,
    // comes earlier.
    if (nbd_request_chain_done(chain, res, FALSE)) {
        // The counter lives in a shared mapping: the store reaches the file without a system
        // call, and a flush or the close makes it durable. It counts after the callback.
        const guint64 sectors = req->err == 0 ? req->total_len / SECTOR_SIZE : 0;
        // Frees the request, which is why the sector count was taken beforehand. A failure
        // confined to a snapshot file still counts the sectors, since the main data was written.
        nbd_request_finish(req, nbd_request_result(req, 1), flags);
        *storage->seq_no += sectors;
    }
    nbd_storage_finish_close_if_idle(storage);
}

gboolean nbd_finalize_read_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                 GArray *piov)
{
    struct nbd_storage *storage = chain->common->storage;
    guint64 len = MIN((guint64)chain->chain_length * storage->blocksize, *remain);
    *remain -= len;
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    chain->wr_len = len;
    g_assert(len != 0);

    debug_print("read %L bytes at offset of %L for chain of %d blocks starting at %L block",
                (gint64)len, (gint64)off, (gint)chain->chain_length, (gint64)chain->phys_blocknum);
    struct aiovec v = {FALSE, (gsize)len, chain->data, chain, (goffset)off, nbd_aio_read_cb};
    g_array_append_val(piov, v);
    // Counted per chain, matching the decrement in nbd_request_chain_done.
    storage->req_inflight++;
    return TRUE;
}

// Unlike a write, a read may have any non-zero length, and it takes no part in the write epochs.
gboolean nbd_read_storage_block(struct nbd_storage *storage, guint64 blocknum, guint8 *data,
                                guint64 len, guint64 offset, nbd_read_cb cb, gpointer user_data,
                                GArray *piov)
{
    g_return_val_if_fail(len != 0, FALSE);
    g_return_val_if_fail(nbd_request_inside_disk(storage, blocknum, len, offset), FALSE);
    if (storage->wanna_die) {
        msg_err("read of block %uL refused: storage is closing", blocknum);
        return FALSE;
    }
    struct nbd_callback_data *req = nbd_storage_request_new(storage, data, len, offset, user_data);
    req->rd_cb = cb;
    struct nbd_chain_callback_data *chain = chain_new(req, blocknum, offset);

    guint64 remain = len;
    if (!nbd_finalize_read_chain(chain, &remain, piov)) {
        nbd_chain_record_free(chain);
        nbd_request_record_free(req);
        return FALSE;
    }
    return TRUE;
}

void nbd_aio_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    debug_print("got read reply with pointer %p", chain);
    if (res < 0) {
        msg_info("read failed: %s", strerror(-res));
    }
    if (nbd_request_chain_done(chain, res, FALSE)) {
        // A successful read reports its length, capped so that the cast to gint can't turn
        // negative: 3 GiB is reported as 2147483647.
        nbd_request_finish(req, nbd_request_result(req, (gint)MIN(len, (guint64)G_MAXINT)),
                           flags);
    }
    nbd_storage_finish_close_if_idle(storage);
}

// Accounts for one finished chain and frees it. TRUE means it was the last one, and the caller
// must then finish the request. A request of 8 blocks split into chains of 5 and 3 goes 8, 3, 0.
gboolean nbd_request_chain_done(struct nbd_chain_callback_data *chain, gint res,
                                gboolean in_snapshot_file)
{
    struct nbd_callback_data *req = chain->common;
    req->storage->req_inflight--;
    if (res < 0) {
        if (in_snapshot_file) {
            req->snap_failed = TRUE;
        } else {
            // Stored as a positive errno; nbd_request_result negates it again. A later success
            // doesn't clear it.
            req->err = -res;
        }
    }
    req->block_count -= chain->chain_length;
    nbd_chain_record_free(chain);
    return req->block_count == 0;
}

gint nbd_request_result(const struct nbd_callback_data *req, gint ok)
{
    // A failure of the main data file is reported as such, whatever else failed.
    if (req->err != 0) {
        return -req->err;
    }
    return req->snap_failed ? NBD_SNAPSHOT_FAULT : ok;
}

void nbd_request_finish(struct nbd_callback_data *req, gint res, gboolean flags)
{
    struct nbd_storage *storage = req->storage;
    // A write's bits are set by now: a mirror copy that waited for it reads it from now on.
    nbd_storage_write_finished(storage, req);
    // Held across the callback: a close asked for inside it waits until this has returned.
    storage->req_inflight++;
    // Once the storage is closing the callback is skipped, but the record and the snapshot
    // reference are still released below.
    if (!storage->wanna_die) {
        if (req->rd_cb != nullptr) {
            debug_print("chain data was read");
            req->rd_cb(storage, res, req->data, req->user_data, flags);
        } else if (req->wr_cb != nullptr) {
            debug_print("all data written for chain");
            req->wr_cb(storage, res, req->user_data, flags);
        }
    }
    // Saved before the record is freed; the reference is dropped only after the callback has run.
    struct nbd_snapshot *snap = req->snap;
    nbd_request_record_free(req);
    if (snap != nullptr) {
        nbd_snapshot_unref(storage, snap);
    }
    storage->req_inflight--;
}

// Separates the writes already in flight from those that start later. With 3 in flight in epoch 7,
// wr_inflight_before grows by 3, the current count restarts at 0 and new writes carry epoch 8. The
// epoch and its count are plain fields, so this must run on the thread that starts and completes
// writes.
void nbd_storage_write_epoch_start(struct nbd_storage *storage)
{
    // Added rather than stored, since writes from still older epochs may not have finished yet.
    __atomic_add_fetch(&storage->wr_inflight_before, storage->wr_inflight_epoch, __ATOMIC_RELEASE);
    storage->wr_inflight_epoch = 0;
    storage->wr_epoch++;
}

void nbd_storage_write_finished(struct nbd_storage *storage, struct nbd_callback_data *req)
{
    if (!req->wr_counted) {
        return;
    }
    // Cleared so that a second call for the same request changes nothing.
    req->wr_counted = FALSE;
    __atomic_add_fetch(&storage->wr_finished, 1, __ATOMIC_RELEASE);
    // A write of the current epoch lowers the plain counter; an older one was moved to
    // wr_inflight_before by nbd_storage_write_epoch_start and is taken off there.
    if (req->wr_epoch == storage->wr_epoch) {
        storage->wr_inflight_epoch--;
    } else {
        __atomic_sub_fetch(&storage->wr_inflight_before, 1, __ATOMIC_RELEASE);
    }
}

// The acquire load pairs with the release in nbd_storage_write_finished: a thread that reads 0
// here also sees the bitmap bits those older writes set.
guint32 nbd_storage_writes_before_epoch(struct nbd_storage *storage)
{
    return __atomic_load_n(&storage->wr_inflight_before, __ATOMIC_ACQUIRE);
}

// Failed writes are counted too. The value only grows, so two equal readings mean that no write
// was reported finished between them.
guint64 nbd_storage_writes_finished(struct nbd_storage *storage)
{
    return __atomic_load_n(&storage->wr_finished, __ATOMIC_ACQUIRE);
}

// On entry *hlen must be 0 or the full hash size, and dst needs room for BLOCK_HASH_SIZE bytes in
// either case.
void nbd_calculate_data_hash(const guint8 *data, gsize len, guint8 *dst, gsize *hlen)
{
    g_assert(*hlen == 0 || *hlen == BLOCK_HASH_SIZE);
    static_assert(BLOCK_HASH_SIZE == KELVOR_SHA256_LEN);
    kelvor_sha256(data, len, dst);
    *hlen = BLOCK_HASH_SIZE;
}

// Blocks map one to one, so nothing is searched: a valid number is returned as it is, and
// G_MAXUINT64 signals one past the end.
guint64 nbd_find_free_block(struct nbd_storage *storage, guint64 logic_block)
{
    if (logic_block < storage->nblocks) {
        return logic_block;
    }
    msg_err("trying to write after the last block in storage: %z is more that %z",
            (gssize)logic_block, (gssize)storage->nblocks);
    return G_MAXUINT64;
}

gint nbd_trim_storage_block(struct nbd_storage *storage, guint64 blkaddr, guint64 blksize)
{
    // blkaddr counts in units of blksize, not of the storage's own block size: address 3 with 1
    // MiB units starts at byte 3145728.
    guint64 off = blkaddr * blksize;
    if (storage->is_bdev) {
        // BLKDISCARD takes a start and a length, both in bytes, not a start and an end.
        guint64 range[2] = {off, blksize};
        if (ioctl(storage->data_fd, BLKDISCARD, range) == -1) {
            msg_err("BLKDISCARD ioctl( off=%uL, len=%uL) returned error %d: %s", off, blksize,
                    errno, strerror(errno));
            return FALSE;
        }
        return TRUE;
    }
    gboolean r = kelvor_trim_fs_block(storage->data_fd, (off_t)off, (off_t)blksize);
    if (r != TRUE) {
        msg_err("trim error( off=%uL, len=%uL) returned error %d: %s", off, blksize, errno,
                strerror(errno));
        return r;
    }
    return TRUE;
}
