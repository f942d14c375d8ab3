// Copy-on-write of the main disk's old contents into snapshots, and the reads and writes of a
// snapshot's own view of the disk.
//
// Ordering rules of copy-on-write, which every path below keeps:
// - a block's old contents are copied into every snapshot that lacks it before anything
//   overwrites the block in the main data file;
// - a write of the main data file is submitted only when none of its blocks has a copy in
//   flight (into any snapshot, by any chain) and none is being read from the main data file
//   for a snapshot's view; a chain that has to wait is parked in a snapshot's wait queue and
//   released by the completion that ends the last thing it waited for;
// - a write into a snapshot of a block it lacked is submitted only after that block's copy
//   into it has completed, so a partial write keeps the rest of the block.
// AIO submissions may complete before they return (a full kernel queue runs them at once),
// and a completion may end a request, close a snapshot or even close the storage; so each
// path submits as its last step and touches nothing of what it submitted afterwards.
#include "nbd_snapshot.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "logger.h"

namespace {

constexpr guint64 AIO_LEN_FAILED = G_MAXUINT64;

gpointer block_key(guint64 block)
{
    return (gpointer)(guintptr)block;
}

void snap_set_bit(struct nbd_snapshot *snap, guint64 block)
{
    snap->map_mem[block / 8] |= (guint8)(1u << (block % 8));
}

// Whether any block of the range is in the table; walks whichever of the two is smaller, as
// long chains are tested against every queue at each copy completion.
gboolean range_in(GHashTable *blocks, guint64 first, guint count)
{
    guint size = g_hash_table_size(blocks);
    if (size == 0) {
        return FALSE;
    }
    if (size < count) {
        GHashTableIter it;
        gpointer key;
        g_hash_table_iter_init(&it, blocks);
        while (g_hash_table_iter_next(&it, &key, nullptr)) {
            guint64 b = (guint64)(guintptr)key;
            if (b >= first && b < first + count) {
                return TRUE;
            }
        }
        return FALSE;
    }
    for (guint64 b = first; b < first + count; b++) {
        if (g_hash_table_contains(blocks, block_key(b))) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

/* Copy-on-write */

namespace {

// Whether nothing the chain depends on is in flight any more. A main-disk chain waits for
// every copy of its blocks (the copy reads the block from the data file) and every read of
// them for a snapshot's view; a chain into a snapshot waits only for the copies into that
// snapshot (its write must land on the copied block).
gboolean chain_may_write(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        return !range_in(chain->common->snap->cow_blocks, chain->logic_blocknum,
                         chain->chain_length);
    }
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (range_in(s->cow_blocks, chain->logic_blocknum, chain->chain_length) ||
            range_in(s->main_reads, chain->logic_blocknum, chain->chain_length)) {
            return FALSE;
        }
    }
    return TRUE;
}

// A chain the engine holds references every snapshot it may copy into or wait on, so none
// of them closes under it.
void take_chain_refs(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (!s->corrupted) {
            nbd_snapshot_ref(s);
            chain->snapshots_locked = g_list_prepend(chain->snapshots_locked, s);
        }
    }
}

// Queued in a snapshot the chain holds a reference on, so the queue outlives its wait.
void park_chain(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    struct nbd_snapshot *s;
    if (chain->snapshots_locked != nullptr) {
        s = static_cast<struct nbd_snapshot *>(chain->snapshots_locked->data);
    } else {
        s = TAILQ_FIRST(&storage->snapshots);
        nbd_snapshot_ref(s);
        chain->snapshots_locked = g_list_prepend(nullptr, s);
    }
    g_queue_push_tail(s->write_requests_locked, chain);
}

// Submits a chain's own write; a refused submission completes the chain with its error, so
// the request is answered exactly once either way.
void submit_chain_write(struct nbd_storage *storage, gint fd, struct nbd_chain_callback_data *chain,
                        kelvor_aio_cb cb)
{
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    if (kelvor_aio_write(fd, chain->data, chain->wr_len, off, storage->aio, cb, chain) ==
        KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        msg_err("write op failed: %d", -e);
        cb(fd, -e, AIO_LEN_FAILED, chain->data, chain, FALSE);
    }
}

void write_released_chain(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        debug_print("snapshot local write %L bytes at offset of %L for chain of %d blocks "
                    "starting at %L block, cow completed", (gint64)chain->wr_len,
                    (gint64)(chain->phys_blocknum * storage->blocksize + chain->offset),
                    (gint)chain->chain_length, (gint64)chain->phys_blocknum);
        submit_chain_write(storage, chain->common->snap->fd, chain, nbd_snap_aio_write_cb);
        return;
    }
    debug_print("unblocking request to block %L, with length: %L and pointer %p",
                (gint64)chain->phys_blocknum, (gint64)chain->wr_len, chain);
    submit_chain_write(storage, storage->data_fd, chain, nbd_aio_write_cb);
}

// Takes every queued chain that may now be written out of its queue first, then submits
// them: a completion inside a submission may change the queues and close snapshots. The
// chains still to be submitted keep req_inflight above 0, so the storage stays; after the
// last submission nothing is touched.
void release_waiting_chains(struct nbd_storage *storage)
{
    std::vector<struct nbd_chain_callback_data *> ready;
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        GList *l = s->write_requests_locked->head;
        while (l != nullptr) {
            GList *following = l->next;
            auto *chain = static_cast<struct nbd_chain_callback_data *>(l->data);
            if (chain_may_write(storage, chain)) {
                g_queue_delete_link(s->write_requests_locked, l);
                ready.push_back(chain);
            }
            l = following;
        }
    }
    for (auto *chain : ready) {
        write_released_chain(storage, chain);
    }
}

struct nbd_snapshot_chain_data *chain_data_new(struct nbd_storage *storage,
                                               struct nbd_chain_callback_data *chain,
                                               struct nbd_memory_account *mem_used)
{
    auto *cd = g_new0(struct nbd_snapshot_chain_data, 1);
    cd->chain = chain;
    cd->storage = storage;
    cd->read_buf_len = (guint64)chain->chain_length * storage->blocksize;
    cd->read_buf = static_cast<guint8 *>(g_aligned_alloc(cd->read_buf_len, 1, NBD_DATA_BUF_ALIGN));
    cd->initial_block = chain->logic_blocknum;
    cd->mem_used = mem_used;
    nbd_memory_copies(mem_used, (gint64)cd->read_buf_len, 0);
    TAILQ_INIT(&cd->snaps_data);
    return cd;
}

// The chain's copies are all done: their blocks now count as the snapshots' own (unless the
// old contents could not be read), and the chain may be written once nothing else holds it.
void chain_data_finish(struct nbd_snapshot_chain_data *cd)
{
    struct nbd_storage *storage = cd->storage;
    struct nbd_chain_callback_data *chain = cd->chain;

    while (struct nbd_snapshot_data *sd = TAILQ_FIRST(&cd->snaps_data)) {
        TAILQ_REMOVE(&cd->snaps_data, sd, next);
        for (guint i = 0; i < sd->blocks->len; i++) {
            const auto &rec = g_array_index(sd->blocks, struct nbd_snapshot_block_data, i);
            if (!cd->read_failed) {
                snap_set_bit(sd->snap, rec.blockno);
            }
            g_hash_table_remove(sd->snap->cow_blocks, block_key(rec.blockno));
        }
        g_array_free(sd->blocks, TRUE);
        g_free(sd);
    }
    g_aligned_free(cd->read_buf);
    nbd_memory_copies(cd->mem_used, -(gint64)cd->read_buf_len, 0);
    g_free(cd);

    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        debug_print("handle local write for snapshot chain");
    } else {
        debug_print("push request with pointer %p to block %L", chain, (gint64)chain->phys_blocknum);
    }
    park_chain(storage, chain);
    release_waiting_chains(storage);
}

void copy_done(struct nbd_snapshot_chain_data *cd)
{
    if (--cd->requests == 0) {
        chain_data_finish(cd);
    }
}

// A chain that copies nothing: FALSE when the caller may write it now, else it waits for
// what holds its blocks and is written when that ends.
gboolean wait_unless_free(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain_may_write(storage, chain)) {
        return FALSE;
    }
    take_chain_refs(storage, chain);
    park_chain(storage, chain);
    return TRUE;
}

gboolean lacks_block(struct nbd_snapshot *snap, guint64 first, guint count)
{
    for (guint64 b = first; b < first + count; b++) {
        if (!nbd_snapshot_block_is_set(snap, b) &&
            !g_hash_table_contains(snap->cow_blocks, block_key(b))) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

gboolean nbd_snapshot_handle_chain(struct nbd_storage *storage,
                                   struct nbd_chain_callback_data *chain,
                                   struct nbd_memory_account *mem_used)
{
    const guint64 first = chain->logic_blocknum;
    const guint count = chain->chain_length;

    // A snapshot write checked the limit for its whole request before its first chain.
    if (chain->type != NBD_SNAPSHOT_LOCAL && storage->snap_limit != 0 &&
        storage->cur_snap_space >= storage->snap_limit) {
        if (storage->snap_mesg_count <= 1) {
            msg_err("cannot write to snapshot as max snapshot size limit %uL has been reached! "
                    "cur_snap_space= %uL", storage->snap_limit, storage->cur_snap_space);
            storage->snap_mesg_count++;
        }
        struct nbd_snapshot *s;
        TAILQ_FOREACH(s, &storage->snapshots, next) {
            if (!s->corrupted && lacks_block(s, first, count)) {
                nbd_snapshot_deprecate(storage, s);
            }
        }
        return wait_unless_free(storage, chain);
    }

    // Allocations abort rather than fail, so blocks entered here are never left behind.
    struct nbd_snapshot_chain_data *cd = nullptr;
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (s->corrupted) {
            continue;
        }
        struct nbd_snapshot_data *sd = nullptr;
        for (guint64 b = first; b < first + count; b++) {
            if (nbd_snapshot_block_is_set(s, b)) {
                debug_print("%L block is already in snapshot", (gint64)b);
                continue;
            }
            if (g_hash_table_contains(s->cow_blocks, block_key(b))) {
                debug_print("cow request for block %uL has been already sent", b);
                continue;
            }
            if (cd == nullptr) {
                cd = chain_data_new(storage, chain, mem_used);
            }
            if (sd == nullptr) {
                sd = g_new0(struct nbd_snapshot_data, 1);
                sd->snap = s;
                sd->blocks = g_array_new(FALSE, FALSE, sizeof(struct nbd_snapshot_block_data));
                TAILQ_INSERT_HEAD(&cd->snaps_data, sd, next);
            }
            g_hash_table_add(s->cow_blocks, block_key(b));
            struct nbd_snapshot_block_data rec = {b, chain->phys_blocknum + (b - first)};
            g_array_append_val(sd->blocks, rec);
        }
    }
    if (cd == nullptr) {
        return wait_unless_free(storage, chain);
    }
    take_chain_refs(storage, chain);
    nbd_snapshot_finalize_chain(cd);
    return TRUE;
}

void nbd_snapshot_finalize_chain(struct nbd_snapshot_chain_data *cd)
{
    struct nbd_storage *storage = cd->storage;
    guint64 off = cd->chain->phys_blocknum * storage->blocksize;
    if (kelvor_aio_read(storage->data_fd, cd->read_buf, cd->read_buf_len, off, storage->aio,
                        nbd_snapshot_read_cb, cd) == KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        nbd_snapshot_read_cb(storage->data_fd, -e, AIO_LEN_FAILED, cd->read_buf, cd, FALSE);
    }
}

void nbd_snapshot_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                          gboolean flags)
{
    auto *cd = static_cast<struct nbd_snapshot_chain_data *>(ud);
    struct nbd_storage *storage = cd->storage;
    const guint64 bs = storage->blocksize;

    // Held while the copies are issued: one of them may complete before its submission
    // returns, and the last completion frees the chain data.
    cd->requests = 1;
    if (res < 0) {
        // An unread buffer must never become a snapshot's copy.
        msg_err("read of old contents failed, deprecate snapshots: %s", strerror(-res));
        cd->read_failed = TRUE;
        struct nbd_snapshot_data *sd;
        TAILQ_FOREACH(sd, &cd->snaps_data, next) {
            nbd_snapshot_deprecate(storage, sd->snap);
        }
        copy_done(cd);
        return;
    }
    struct nbd_snapshot_data *sd;
    TAILQ_FOREACH(sd, &cd->snaps_data, next) {
        struct nbd_snapshot *snap = sd->snap;
        const guint n = sd->blocks->len;
        guint i = 0;
        while (i < n) {
            const auto &start = g_array_index(sd->blocks, struct nbd_snapshot_block_data, i);
            guint j = i + 1;
            while (j < n && g_array_index(sd->blocks, struct nbd_snapshot_block_data, j).blockno ==
                                start.blockno + (j - i)) {
                j++;
            }
            guint64 wlen = (guint64)(j - i) * bs;
            guint64 foff = start.phys_block * bs;
            guint8 *src = cd->read_buf + (start.blockno - cd->initial_block) * bs;
            storage->cur_snap_space += wlen;
            snap->occupied += wlen;
            debug_print("write %L bytes at %L offset", (gint64)wlen, (gint64)foff);
            debug_print(j < n ? "READ_CB1 snapshot %s - snap_limit=%uL cur_snap_space=%uL "
                                "occupied= %uL len=%uL write_len=%uL"
                              : "READ_CB2 snapshot %s - snap_limit=%uL cur_snap_space=%uL "
                                "occupied= %uL len=%uL write_len=%uL",
                        snap->name, storage->snap_limit, storage->cur_snap_space, snap->occupied,
                        len, wlen);
            auto *wd = g_new(struct nbd_snapshot_chain_write_data, 1);
            wd->chain = cd;
            wd->snap = snap;
            cd->requests++;
            if (kelvor_aio_write(snap->fd, src, wlen, foff, storage->aio, nbd_snapshot_write_cb,
                                 wd) == KELVOR_AIO_REFUSED) {
                msg_err("copy into snapshot %s cannot be submitted, deprecate it: %s", snap->name,
                        strerror(errno));
                cd->requests--;
                g_free(wd);
                nbd_snapshot_deprecate(storage, snap);
            }
            i = j;
        }
    }
    copy_done(cd);
}

void nbd_snapshot_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags)
{
    auto *wd = static_cast<struct nbd_snapshot_chain_write_data *>(ud);
    struct nbd_snapshot_chain_data *cd = wd->chain;
    cd->storage->snap_writes++;   // the next flush syncs the snapshots' files
    if (res < 0 && !wd->snap->corrupted) {
        msg_err("write failed, deprecate snapshot %s: %d", wd->snap->name, res);
        nbd_snapshot_deprecate(cd->storage, wd->snap);
    }
    g_free(wd);
    copy_done(cd);
}

/* Snapshot reads and writes */

namespace {

gboolean snapshot_request_refused(struct nbd_storage *storage, guint64 blocknum, guint64 len,
                                  guint64 offset)
{
    if (len == 0 || !nbd_request_inside_disk(storage, blocknum, len, offset)) {
        msg_err("snapshot request of %uL bytes at block %uL offset %uL is outside the disk", len,
                blocknum, offset);
        return TRUE;
    }
    if (storage->wanna_die) {
        msg_err("snapshot request at block %uL refused: storage is closing", blocknum);
        return TRUE;
    }
    return FALSE;
}

// A snapshot request holds a reference on its snapshot until it has been answered.
struct nbd_callback_data *snap_request_new(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                           guint8 *data, guint64 len, guint64 offset,
                                           gpointer user_data)
{
    auto *req = nbd_storage_request_new(storage, data, len, offset, user_data);
    req->snap = snap;
    nbd_snapshot_ref(snap);
    return req;
}

// A chain starting with one block, or the block added to the chain cur when it is of the same
// type (the blocks of a request are walked in order); the chain the next block may join.
using chain_list = std::vector<struct nbd_chain_callback_data *>;
struct nbd_chain_callback_data *snap_chain_extend(chain_list &chains,
                                                  struct nbd_chain_callback_data *cur,
                                                  struct nbd_callback_data *req, gint type,
                                                  guint64 block, guint8 *data, guint64 offset,
                                                  guint64 len)
{
    if (cur != nullptr && cur->type == type) {
        cur->chain_length++;
        cur->wr_len += len;
        return cur;
    }
    cur = nbd_chain_record_new(req, type, block, data, 1, offset, len);
    chains.push_back(cur);
    return cur;
}

void count_main_reads(struct nbd_snapshot *snap, struct nbd_chain_callback_data *chain, gint delta,
                      gboolean *emptied)
{
    for (guint64 b = chain->logic_blocknum; b < chain->logic_blocknum + chain->chain_length; b++) {
        guint n = GPOINTER_TO_UINT(g_hash_table_lookup(snap->main_reads, block_key(b)));
        n = (guint)((gint)n + delta);
        if (n == 0) {
            g_hash_table_remove(snap->main_reads, block_key(b));
            *emptied = TRUE;
        } else {
            g_hash_table_insert(snap->main_reads, block_key(b), GUINT_TO_POINTER(n));
        }
    }
}

void nbd_finalize_snapshot_read_chain(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                      struct nbd_chain_callback_data *chain)
{
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    gint fd;
    if (chain->type == SNAP_READ_SNAP) {
        debug_print("read %L bytes from block %L from snap at offset %L, pointer: %p",
                    (gint64)chain->wr_len, (gint64)chain->phys_blocknum, (gint64)off, chain);
        fd = snap->fd;
    } else {
        debug_print("read %L bytes from block %L from storage at offset %L, pointer: %p",
                    (gint64)chain->wr_len, (gint64)chain->phys_blocknum, (gint64)off, chain);
        fd = storage->data_fd;
    }
    if (kelvor_aio_read(fd, chain->data, chain->wr_len, off, storage->aio,
                        nbd_aio_read_snapshot_cb, chain) == KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        nbd_aio_read_snapshot_cb(fd, -e, AIO_LEN_FAILED, chain->data, chain, FALSE);
    }
}

void nbd_snap_finalize_write_chain(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                   struct nbd_chain_callback_data *chain,
                                   struct nbd_memory_account *mem_used)
{
    const gboolean insert = chain->type == NBD_INSERT_INDEX;
    debug_print("snapshot local write %L bytes at offset of %L for chain of %d blocks starting at "
                "%L block, %s need to cow first", (gint64)chain->wr_len,
                (gint64)(chain->phys_blocknum * storage->blocksize + chain->offset),
                (gint)chain->chain_length, (gint64)chain->phys_blocknum, insert ? "do" : "don't");
    if (insert) {
        chain->type = NBD_SNAPSHOT_LOCAL;
        if (nbd_snapshot_handle_chain(storage, chain, mem_used)) {
            return;
        }
        // Nothing to copy or wait for: the blocks reached the snapshot meanwhile, or it is
        // corrupted and gets no copies any more.
    }
    submit_chain_write(storage, snap->fd, chain, nbd_snap_aio_write_cb);
}

} // namespace

gboolean nbd_read_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                         guint64 blocknum, guint8 *data, guint64 len,
                                         guint64 offset, nbd_read_cb cb, gpointer user_data)
{
    if (snapshot_request_refused(storage, blocknum, len, offset)) {
        return FALSE;
    }
    const guint64 bs = storage->blocksize;
    struct nbd_callback_data *req = snap_request_new(storage, snap, data, len, offset, user_data);
    req->rd_cb = cb;
    debug_print("going to read %L bytes from %L blocks from %L blocknum at offset %L", (gint64)len,
                (gint64)req->block_count, (gint64)blocknum, (gint64)offset);

    std::vector<struct nbd_chain_callback_data *> chains;
    struct nbd_chain_callback_data *cur = nullptr;
    guint8 *pos = data;
    guint64 remain = len;
    guint64 in_block = offset;
    for (guint64 b = blocknum; remain > 0; b++) {
        const guint64 take = MIN(remain, bs - in_block);
        const gboolean in_main = nbd_storage_block_is_set(storage, b);
        const gboolean in_snap = nbd_snapshot_block_is_set(snap, b);
        gint state;
        if (in_snap) {
            if (in_main) {
                debug_print("got index in snapshot for block: %L, main idx: %L, snap idx: %L",
                            (gint64)b, (gint64)b, (gint64)b);
            } else {
                debug_print("got local index in snapshot for block: %L,snap idx: %L", (gint64)b,
                            (gint64)b);
            }
            state = SNAP_READ_SNAP;
        } else if (in_main) {
            debug_print("got index out of snapshot for block: %L", (gint64)b);
            state = SNAP_READ_NORMAL;
        } else {
            state = SNAP_READ_NOTFOUND;
        }

        if (state == SNAP_READ_NOTFOUND) {
            debug_print("fill %L bytes with zeroes in block %L", (gint64)take, (gint64)b);
            memset(pos, 0, take);
            req->block_count--;
            cur = nullptr;
        } else {
            cur = snap_chain_extend(chains, cur, req, state, b, pos, in_block, take);
        }
        pos += take;
        remain -= take;
        in_block = 0;
    }
    if (chains.empty()) {
        nbd_request_finish(req, (gint)bs, FALSE);
        return TRUE;
    }
    // Counted before the first submission: a completion may come before it returns.
    storage->req_inflight += (guint32)chains.size();
    gboolean unused = FALSE;
    for (auto *chain : chains) {
        if (chain->type == SNAP_READ_NORMAL) {
            count_main_reads(snap, chain, 1, &unused);
        }
    }
    for (auto *chain : chains) {
        nbd_finalize_snapshot_read_chain(storage, snap, chain);
    }
    return TRUE;
}

void nbd_aio_read_snapshot_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                              gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    gboolean unblocked = FALSE;
    if (chain->type == SNAP_READ_NORMAL) {
        count_main_reads(req->snap, chain, -1, &unblocked);
    }
    const gboolean own_file = chain->type == SNAP_READ_SNAP;
    if (res < 0 && own_file) {
        // The snapshot's own copy cannot be read: it is not served any more, while the main
        // disk is sound.
        msg_err("read of snapshot %s failed, marking it corrupted: %s", req->snap->name,
                strerror(-res));
        nbd_snapshot_deprecate(storage, req->snap);
    } else if (res < 0) {
        msg_err("read failed: %s", strerror(-res));
    }
    if (nbd_request_chain_done(chain, res, own_file)) {
        nbd_request_finish(req, nbd_request_result(req, (gint)MIN(len, (guint64)G_MAXINT)),
                           flags);
    }
    if (nbd_storage_finish_close_if_idle(storage)) {
        return;
    }
    if (unblocked) {
        release_waiting_chains(storage);
    }
}

gboolean nbd_write_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                          guint64 blocknum, guint8 *data, guint64 len,
                                          guint64 offset, nbd_write_cb cb, gpointer user_data,
                                          struct nbd_memory_account *mem_used)
{
    g_return_val_if_fail(len >= SECTOR_SIZE && len % SECTOR_SIZE == 0, FALSE);
    if (snapshot_request_refused(storage, blocknum, len, offset)) {
        return FALSE;
    }
    if (snap->corrupted) {
        msg_err("cannot write to snapshot %s as it is deprecated", snap->name);
        return FALSE;
    }
    if (storage->snap_limit != 0 && storage->cur_snap_space >= storage->snap_limit) {
        if (storage->snap_mesg_count <= 1) {
            msg_err("cannot write to snapshot %s as max snapshot size limit %uL has been reached! "
                    "cur_snap_space= %uL", snap->name, storage->snap_limit,
                    storage->cur_snap_space);
            storage->snap_mesg_count++;
        }
        struct nbd_snapshot *s;
        TAILQ_FOREACH(s, &storage->snapshots, next) {
            nbd_snapshot_deprecate(storage, s);
        }
        return FALSE;
    }
    const guint64 bs = storage->blocksize;
    struct nbd_callback_data *req = snap_request_new(storage, snap, data, len, offset, user_data);
    req->wr_cb = cb;

    std::vector<struct nbd_chain_callback_data *> chains;
    struct nbd_chain_callback_data *cur = nullptr;
    guint8 *pos = data;
    guint64 remain = len;
    guint64 in_block = offset;
    for (guint64 b = blocknum; remain > 0; b++) {
        const guint64 take = MIN(remain, bs - in_block);
        const gint type = nbd_snapshot_block_is_set(snap, b) ? NBD_OVERWRITE_INDEX : NBD_INSERT_INDEX;
        cur = snap_chain_extend(chains, cur, req, type, b, pos, in_block, take);
        pos += take;
        remain -= take;
        in_block = 0;
    }
    storage->req_inflight += (guint32)chains.size();
    for (auto *chain : chains) {
        nbd_snap_finalize_write_chain(storage, snap, chain, mem_used);
    }
    return TRUE;
}

void nbd_snap_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    storage->snap_writes++;   // the next flush syncs the snapshots' files
    debug_print("got write reply with pointer %p", chain);
    // Every chain of a snapshot write goes into the snapshot's own data file.
    if (res < 0) {
        msg_err("write into snapshot %s failed, marking it corrupted: %s", req->snap->name,
                strerror(-res));
        nbd_snapshot_deprecate(storage, req->snap);
    }
    nbd_release_chain_refs(storage, chain);
    if (nbd_request_chain_done(chain, res, TRUE)) {
        // A snapshot corrupted meanwhile (by this write, or a copy into it that failed) is
        // never served again: the write is not acknowledged.
        nbd_request_finish(req, nbd_request_result(req, req->snap->corrupted ? NBD_SNAPSHOT_FAULT
                                                                             : 1),
                           flags);
    }
    nbd_storage_finish_close_if_idle(storage);
}
