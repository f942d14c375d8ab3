// Block lock list: locked blocks held as short runs of consecutive blocks under wblk_mutex.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <event.h>

#include "logger.h"
#include "nbd_storage.h"
#include "util.h"

// Wakes the event loop from whichever thread unlocked: an eventfd that the loop watches.
struct nbd_block_release_notify {
    // Owned by this struct: opened by nbd_storage_block_set_release_hook and closed in
    // release_notify_free.
    gint efd;
    struct event ev;
    nbd_block_release_cb cb;
    gpointer ud;
};

namespace {

// Exit status when the list cannot grow (145 as the parent sees it).
constexpr gint LOCK_LIST_GROW_FAILED = -111;
constexpr gint LOCK_LIST_WARN_LEN = 1024;

// The lock list's mutex, held to the end of the scope.
struct wblk_guard : mutex_guard {
    explicit wblk_guard(struct nbd_storage *s) : mutex_guard(&s->wblk_mutex) {}
};

// The first test keeps nblocks - blkno from wrapping, and comparing against that difference avoids
// the overflow that blkno + blkcount could have. With nblocks 100, block 98 passes with a count of
// 2 and fails with 3. An empty range is refused too.
gboolean range_inside_disk(const struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    return blkno < storage->nblocks && blkcount > 0 && blkcount <= storage->nblocks - blkno;
}

// 10 ms. Nothing here signals wblk_cond when a stop condition turns true, so a waiter that has one
// sleeps no longer than this before asking again.
constexpr gint64 LOCK_STOP_POLL_US = 10000;

void release_event(gint fd, short what, gpointer arg)
{
    auto *storage = static_cast<struct nbd_storage *>(arg);
    guint64 n;
    // The read also resets the eventfd counter to zero, so several releases before the loop gets
    // here end in one callback. Without it the persistent read event would keep firing.
    if (read(fd, &n, sizeof(n)) != (gssize)sizeof(n)) {
        return;
    }
    if (storage->lock_release != nullptr && storage->lock_release->cb != nullptr) {
        // Nothing of lock_release is read after this call, so the callback may itself change or
        // remove the hook.
        storage->lock_release->cb(storage, storage->lock_release->ud);
    }
}

void release_notify_free(struct nbd_storage *storage)
{
    struct nbd_block_release_notify *n = storage->lock_release;
    if (n == nullptr) {
        return;
    }
    // The event goes before its descriptor is closed; otherwise the loop would still be watching a
    // number that the next open may reuse.
    event_del(&n->ev);
    close(n->efd);
    g_free(n);
    storage->lock_release = nullptr;
}

} // namespace

// Needs wblk_mutex held. The realloc may move the array, so a pointer to an entry taken before
// this call is stale after it. Callers have no failure to handle, since running out of memory ends
// the process.
static void nbd_storage_block_lock_list_grow(struct nbd_storage *storage)
{
    gint newlen = storage->lock_list_maxlen + MAX_LOCK_LIST_LEN;
    auto *list = static_cast<struct blk_lock_list_t *>(
        g_try_realloc(storage->locked_block_list, sizeof(struct blk_lock_list_t) * newlen));

    if (list == nullptr) {
        msg_err("Failed to realloc memory for block list! Aborting...");
        exit(LOCK_LIST_GROW_FAILED);
    }
    // Only the added tail is cleared; the entries in use were carried over by the realloc.
    memset(list + storage->lock_list_maxlen, 0,
           sizeof(struct blk_lock_list_t) * MAX_LOCK_LIST_LEN);
    storage->locked_block_list = list;
    storage->lock_list_maxlen = newlen;
    if (newlen >= LOCK_LIST_WARN_LEN) {
        msg_warn("Locked Block List grows large to %d entries!", newlen);
    }
}

// Needs wblk_mutex held. Runs do not overlap, so the first match is the only one. *index is left
// untouched when the block is not locked.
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

// Needs wblk_mutex held. FALSE means the block is already locked; no owner is recorded, so a
// holder asking again is refused like anyone else. A block right after a run extends it, any other
// starts a new entry: with 10..11 locked, 12 makes it 10..12, while 9 gets its own entry.
// Neighbouring entries are not merged.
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
            // Only remembered here, because a later entry may still turn out to hold blkno: with
            // runs 10..11 and 12..12, block 12 follows the first but is locked by the second.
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
    // Copy first, clear second. When index is the last entry the copy changes nothing and the
    // clear removes it. Any index a caller kept for the last entry is invalid from here on.
    storage->locked_block_list[index] = storage->locked_block_list[last];
    storage->locked_block_list[last] = {};
    storage->lock_list_len--;
    return TRUE;
}

// Needs wblk_mutex held. index is only a hint: it is checked against blkno and looked up again if
// it does not fit, so -1 simply asks for the lookup. Unlocking trims the run at either end,
// removes it when it was the last block, or splits it in two.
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

    // Tested before the tail case because a run of one block matches both. Here it is removed
    // whole; the tail case would leave an entry with a count of 0.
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
    // A block that is neither first nor last needs a neighbour on each side, so a shorter run here
    // means the list is corrupt.
    if (e->blkcount < 3) {
        msg_err("BUG DETECTED in Delete from Block List: Block: %uL, Index: %d", blkno, index);
        g_assert_not_reached();
    }
    if (storage->lock_list_len >= storage->lock_list_maxlen) {
        nbd_storage_block_lock_list_grow(storage);
        // The list may have moved while growing, so e is taken again from its index.
        e = &storage->locked_block_list[index];
    }
    // Worked out before blkcount is cut, as it needs the old length. Unlocking 12 in 10..14
    // (blkaddr 10, blkcount 5) gives rest = 15 - 13 = 2 and a new blkcount of 2, leaving 10..11
    // here and 13..14 in the new entry.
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
    g_cond_init(&storage->wblk_cond);
    storage->lock_waiters = 0;
    storage->lock_release_armed = FALSE;
    storage->lock_release = nullptr;
    TAILQ_INIT(&storage->range_waits);
    storage->lock_list_len = 0;
    // From here until cleanup the capacity is at least MAX_LOCK_LIST_LEN; the waiting lock calls
    // test this to tell whether the list is set up.
    storage->lock_list_maxlen = MAX_LOCK_LIST_LEN;
    storage->locked_block_list = g_try_new0(struct blk_lock_list_t, MAX_LOCK_LIST_LEN);
    if (storage->locked_block_list == nullptr) {
        gint e = errno;
        msg_err("failed to allocate memory for locked_block_list, exiting!");
        exit(-e);
    }
}

// No thread may still be waiting for a lock or using the list, since the condition and the mutex
// are destroyed here.
void nbd_storage_block_lock_cleanup(struct nbd_storage *storage)
{
    {
        // The inner scope releases the mutex before g_mutex_clear, which must not be given a
        // locked one.
        wblk_guard g(storage);
        g_free(storage->locked_block_list);
        storage->locked_block_list = nullptr;
        storage->lock_list_len = 0;
        storage->lock_list_maxlen = 0;
    }
    release_notify_free(storage);
    g_cond_clear(&storage->wblk_cond);
    g_mutex_clear(&storage->wblk_mutex);
}

gboolean nbd_storage_block_trylock(struct nbd_storage *storage, guint64 blkno)
{
    g_return_val_if_fail(range_inside_disk(storage, blkno, 1), FALSE);
    wblk_guard g(storage);
    gint index;
    return __lock_list_excl_insert_block(storage, blkno, &index);
}

// All or nothing, with wblk_mutex held.
static gboolean insert_range_locked(struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    for (guint i = 0; i < blkcount; i++) {
        gint index;
        if (!__lock_list_excl_insert_block(storage, blkno + i, &index)) {
            // All or nothing: give back what this call took.
            for (guint j = 0; j < i; j++) {
                // Looked up by block, not by a remembered index, because earlier deletes may have
                // moved entries.
                if (!__lock_list_delete_block(storage, blkno + j, -1)) {
                    msg_err("ERROR unlocking block %uL for write lock!", blkno + j);
                }
            }
            return FALSE;
        }
    }
    return TRUE;
}

gboolean nbd_storage_block_trylock_range(struct nbd_storage *storage, guint64 blkno,
                                         guint blkcount)
{
    g_return_val_if_fail(range_inside_disk(storage, blkno, blkcount), FALSE);
    wblk_guard g(storage);
    return insert_range_locked(storage, blkno, blkcount);
}

gboolean nbd_storage_block_trylock_range_notify(struct nbd_storage *storage, guint64 blkno,
                                                guint blkcount)
{
    g_return_val_if_fail(range_inside_disk(storage, blkno, blkcount), FALSE);
    wblk_guard g(storage);
    if (insert_range_locked(storage, blkno, blkcount)) {
        return TRUE;
    }
    // Set under the same mutex hold as the failed attempt, so an unlock cannot slip in between and
    // go unnoticed. The flag is shared by the whole storage: the next unlock of any block triggers
    // the hook, whose owner has to try again and may be refused, which arms it anew.
    storage->lock_release_armed = TRUE;
    return FALSE;
}

// Waits on wblk_cond, which releases the mutex, so the holder can always get in to unlock.
// stop, when given, is tested at least every LOCK_STOP_POLL_US.
static gboolean lock_range_wait(struct nbd_storage *storage, guint64 blkno, guint blkcount,
                                gboolean (*stop)(gpointer), gpointer ud)
{
    wblk_guard g(storage);
    // Retried after each wake-up, since an unlock elsewhere on the disk, a timeout or a spurious
    // wake-up all end the wait without the range being free.
    while (!insert_range_locked(storage, blkno, blkcount)) {
        // Runs with wblk_mutex held, so stop must not call back into the lock functions. It is
        // asked only after a failed attempt: a free range is locked even if stop would return
        // TRUE.
        if (stop != nullptr && stop(ud)) {
            return FALSE;
        }
        // Counted under the mutex, which the wait gives up only once this thread is queued, so an
        // unlock that sees zero can skip the broadcast.
        storage->lock_waiters++;
        if (stop != nullptr) {
            g_cond_wait_until(&storage->wblk_cond, &storage->wblk_mutex,
                              g_get_monotonic_time() + LOCK_STOP_POLL_US);
        } else {
            g_cond_wait(&storage->wblk_cond, &storage->wblk_mutex);
        }
        storage->lock_waiters--;
    }
    return TRUE;
}

void nbd_storage_block_lock(struct nbd_storage *storage, guint64 blkno)
{
    nbd_storage_block_lock_range(storage, blkno, 1);
}

void nbd_storage_block_lock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    // Checked before the mutex is touched: the capacity is 0 after cleanup, when the mutex no
    // longer exists.
    g_return_if_fail(storage->lock_list_maxlen >= MAX_LOCK_LIST_LEN);
    g_return_if_fail(range_inside_disk(storage, blkno, blkcount));
    lock_range_wait(storage, blkno, blkcount, nullptr, nullptr);
}

// FALSE means that stop ended the wait or that an argument check failed; no lock is held in either
// case. A null stop waits without limit.
gboolean nbd_storage_block_lock_unless(struct nbd_storage *storage, guint64 blkno,
                                       gboolean (*stop)(gpointer ud), gpointer ud)
{
    g_return_val_if_fail(storage->lock_list_maxlen >= MAX_LOCK_LIST_LEN, FALSE);
    g_return_val_if_fail(range_inside_disk(storage, blkno, 1), FALSE);
    return lock_range_wait(storage, blkno, 1, stop, ud);
}

// One hook per storage: a second call replaces the callback and its argument but keeps the eventfd
// and its event. A null cb removes the hook. FALSE is returned only when the eventfd cannot be
// created.
gboolean nbd_storage_block_set_release_hook(struct nbd_storage *storage, nbd_block_release_cb cb,
                                            gpointer ud)
{
    if (cb == nullptr) {
        release_notify_free(storage);
        return TRUE;
    }
    if (storage->lock_release == nullptr) {
        // Non-blocking for both ends: the loop's read must not hang on an empty counter, nor an
        // unlocking thread's write on a full one.
        gint efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (efd == -1) {
            msg_err("cannot create the block release eventfd: %s", strerror(errno));
            return FALSE;
        }
        auto *n = g_new0(struct nbd_block_release_notify, 1);
        n->efd = efd;
        event_set(&n->ev, efd, EV_READ | EV_PERSIST, release_event, storage);
        // event_set picks the current default base, so the storage's own base has to be set before
        // event_add registers the event.
        event_base_set(storage->base, &n->ev);
        event_add(&n->ev, nullptr);
        storage->lock_release = n;
    }
    storage->lock_release->cb = cb;
    storage->lock_release->ud = ud;
    return TRUE;
}

void nbd_storage_block_unlock(struct nbd_storage *storage, guint64 blkno)
{
    nbd_storage_block_unlock_range(storage, blkno, 1);
}

void nbd_storage_block_unlock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount)
{
    g_return_if_fail(range_inside_disk(storage, blkno, blkcount));
    gint wake_fd = -1;
    {
        wblk_guard g(storage);
        for (guint i = 0; i < blkcount; i++) {
            // A block that was not locked is logged and passed over, so the rest of the range is
            // still released.
            if (!__lock_list_delete_block(storage, blkno + i, -1)) {
                msg_err("ERROR unlocking block %uL for write lock!", blkno + i);
            }
        }
        if (storage->lock_waiters > 0) {
            // Broadcast, not signal: waiters want different ranges, and a single wake-up could go
            // to one whose blocks are still locked. It comes after the whole range is out, so a
            // waiter for several of its blocks finds them all free.
            g_cond_broadcast(&storage->wblk_cond);
        }
        if (storage->lock_release_armed && storage->lock_release != nullptr) {
            // Disarmed before the write, so later unlocks skip the system call until another
            // notify attempt fails.
            storage->lock_release_armed = FALSE;
            wake_fd = storage->lock_release->efd;
        }
    }
    if (wake_fd != -1) {
        // Non-blocking: a counter that is already raised wakes the loop anyway.
        guint64 one = 1;
        if (write(wake_fd, &one, sizeof(one)) == -1 && errno != EAGAIN) {
            msg_err("cannot wake the event loop for a released block: %s", strerror(errno));
        }
    }
}
