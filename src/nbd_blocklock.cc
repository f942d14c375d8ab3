// Block lock list: locked blocks held as short runs of consecutive blocks under wblk_mutex.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "nbd_storage.h"

namespace {

// Exit status when the list cannot grow (145 as the parent sees it).
constexpr gint LOCK_LIST_GROW_FAILED = -111;
constexpr gint LOCK_LIST_WARN_LEN = 1024;

struct wblk_guard {
    GMutex *m;
    explicit wblk_guard(struct nbd_storage *s) : m(&s->wblk_mutex) { g_mutex_lock(m); }
    ~wblk_guard() { g_mutex_unlock(m); }
    wblk_guard(const wblk_guard &) = delete;
    wblk_guard &operator=(const wblk_guard &) = delete;
};

gboolean range_inside_disk(const struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    return blkno < storage->nblocks && blkcount > 0 && blkcount <= storage->nblocks - blkno;
}

} // namespace

static void nbd_storage_block_lock_list_grow(struct nbd_storage *storage)
{
    gint newlen = storage->lock_list_maxlen + MAX_LOCK_LIST_LEN;
    auto *list = static_cast<struct blk_lock_list_t *>(
        g_try_realloc(storage->locked_block_list, sizeof(struct blk_lock_list_t) * newlen));

    if (list == nullptr) {
        msg_err("Failed to realloc memory for block list! Aborting...");
        exit(LOCK_LIST_GROW_FAILED);
    }
    memset(list + storage->lock_list_maxlen, 0,
           sizeof(struct blk_lock_list_t) * MAX_LOCK_LIST_LEN);
    storage->locked_block_list = list;
    storage->lock_list_maxlen = newlen;
    if (newlen >= LOCK_LIST_WARN_LEN) {
        msg_warn("Locked Block List grows large to %d entries!", newlen);
    }
}

static gboolean __lock_list_lookup_block(struct nbd_storage *storage, guint64 blkno, gint *index)
{
    for (gint i = 0; i < storage->lock_list_len; i++) {
        const auto &e = storage->locked_block_list[i];
        if (blkno >= e.blkaddr && blkno < e.blkaddr + e.blkcount) {
            *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

static gboolean __lock_list_excl_insert_block(struct nbd_storage *storage, guint64 blkno,
                                              gint *index)
{
    if (storage->lock_list_len >= storage->lock_list_maxlen) {
        nbd_storage_block_lock_list_grow(storage);
    }
    gint before = -1;
    for (gint i = 0; i < storage->lock_list_len; i++) {
        const auto &e = storage->locked_block_list[i];
        if (blkno >= e.blkaddr && blkno < e.blkaddr + e.blkcount) {
            return FALSE;
        }
        if (blkno > 0 && e.blkaddr + e.blkcount == blkno) {
            before = i;
        }
    }
    if (before >= 0) {
        storage->locked_block_list[before].blkcount++;
        *index = before;
        return TRUE;
    }
    gint i = storage->lock_list_len++;
    storage->locked_block_list[i].blkaddr = blkno;
    storage->locked_block_list[i].blkcount = 1;
    *index = i;
    return TRUE;
}

// The last entry in use moves into the freed slot, so entries 0..len-1 stay dense.
static gboolean __lock_list_delete_chunk_and_reorder(struct nbd_storage *storage, gint index)
{
    gint last = storage->lock_list_len - 1;
    if (index < 0 || index > last) {
        return FALSE;
    }
    storage->locked_block_list[index] = storage->locked_block_list[last];
    storage->locked_block_list[last] = {};
    storage->lock_list_len--;
    return TRUE;
}

static gboolean __lock_list_delete_block(struct nbd_storage *storage, guint64 blkno, gint index)
{
    if (index < 0 || index >= storage->lock_list_len ||
        blkno < storage->locked_block_list[index].blkaddr ||
        blkno >= storage->locked_block_list[index].blkaddr +
                     storage->locked_block_list[index].blkcount) {
        if (!__lock_list_lookup_block(storage, blkno, &index)) {
            msg_err("Delete block %uL from lock list failed!", blkno);
            return FALSE;
        }
    }
    auto *e = &storage->locked_block_list[index];

    if (blkno == e->blkaddr) {
        if (e->blkcount > 1) {
            e->blkaddr++;
            e->blkcount--;
            return TRUE;
        }
        return __lock_list_delete_chunk_and_reorder(storage, index);
    }
    if (blkno == e->blkaddr + e->blkcount - 1) {
        e->blkcount--;
        return TRUE;
    }
    if (e->blkcount < 3) {
        msg_err("BUG DETECTED in Delete from Block List: Block: %uL, Index: %d", blkno, index);
        g_assert_not_reached();
    }
    if (storage->lock_list_len >= storage->lock_list_maxlen) {
        nbd_storage_block_lock_list_grow(storage);
        e = &storage->locked_block_list[index];
    }
    guint rest = (guint)(e->blkaddr + e->blkcount - (blkno + 1));
    e->blkcount = (guint)(blkno - e->blkaddr);
    gint n = storage->lock_list_len++;
    storage->locked_block_list[n].blkaddr = blkno + 1;
    storage->locked_block_list[n].blkcount = rest;
    return TRUE;
}

void nbd_storage_block_lock_init(struct nbd_storage *storage)
{
    g_mutex_init(&storage->wblk_mutex);
    storage->lock_list_len = 0;
    storage->lock_list_maxlen = MAX_LOCK_LIST_LEN;
    storage->locked_block_list = g_try_new0(struct blk_lock_list_t, MAX_LOCK_LIST_LEN);
    if (storage->locked_block_list == nullptr) {
        gint e = errno;
        msg_err("failed to allocate memory for locked_block_list, exiting!");
        exit(-e);
    }
}

void nbd_storage_block_lock_cleanup(struct nbd_storage *storage)
{
    {
        wblk_guard g(storage);
        g_free(storage->locked_block_list);
        storage->locked_block_list = nullptr;
        storage->lock_list_len = 0;
        storage->lock_list_maxlen = 0;
    }
    g_mutex_clear(&storage->wblk_mutex);
}

gboolean nbd_storage_block_trylock(struct nbd_storage *storage, guint64 blkno)
{
    g_return_val_if_fail(range_inside_disk(storage, blkno, 1), FALSE);
    wblk_guard g(storage);
    gint index;
    return __lock_list_excl_insert_block(storage, blkno, &index);
}

gboolean nbd_storage_block_trylock_range(struct nbd_storage *storage, guint64 blkno,
                                         guint blkcount)
{
    g_return_val_if_fail(range_inside_disk(storage, blkno, blkcount), FALSE);
    wblk_guard g(storage);
    for (guint i = 0; i < blkcount; i++) {
        gint index;
        if (!__lock_list_excl_insert_block(storage, blkno + i, &index)) {
            // All or nothing: give back what this call took.
            for (guint j = 0; j < i; j++) {
                if (!__lock_list_delete_block(storage, blkno + j, -1)) {
                    msg_err("ERROR unlocking block %uL for write lock!", blkno + j);
                }
            }
            return FALSE;
        }
    }
    return TRUE;
}

void nbd_storage_block_lock(struct nbd_storage *storage, guint64 blkno)
{
    nbd_storage_block_lock_range(storage, blkno, 1);
}

void nbd_storage_block_lock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    g_return_if_fail(storage->lock_list_maxlen >= MAX_LOCK_LIST_LEN);
    g_return_if_fail(range_inside_disk(storage, blkno, blkcount));
    // The mutex is not held while waiting, so the holder can always get in to unlock.
    while (!nbd_storage_block_trylock_range(storage, blkno, blkcount)) {
        g_usleep(1);
    }
}

void nbd_storage_block_unlock(struct nbd_storage *storage, guint64 blkno)
{
    nbd_storage_block_unlock_range(storage, blkno, 1);
}

void nbd_storage_block_unlock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    g_return_if_fail(range_inside_disk(storage, blkno, blkcount));
    wblk_guard g(storage);
    for (guint i = 0; i < blkcount; i++) {
        if (!__lock_list_delete_block(storage, blkno + i, -1)) {
            msg_err("ERROR unlocking block %uL for write lock!", blkno + i);
        }
    }
}
