// Region allocator, shared chains and cross-process locks.
#include "mem_pool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "fstring.h"
#include "logger.h"

namespace {

// Must be a power of two: align_ptr and the shared header sizes round by masking with POOL_ALIGN -
// 1.
constexpr gsize POOL_ALIGN = 8;
// Together with the sleep below this sets how often a waiter looks at the holder: 100 waits of 10
// ms each, about one second.
constexpr guint MUTEX_SPIN_COUNT = 100;
constexpr long MUTEX_SLEEP_NSEC = 10 * 1000 * 1000;

// One block per process family: mapped shared by the first pool, inherited by later forks.
memory_pool_stat_t *mem_pool_stat = nullptr;

// Running out of memory ends the process here, so the allocation functions return NULL only for a
// NULL pool or a rejected size, not for a lack of memory.
[[noreturn]] void pool_alloc_failed(gsize size)
{
    msg_err("cannot allocate %z bytes, aborting", static_cast<gssize>(size));
    abort();
}

// The counters lie in a mapping shared between processes, so a pool mutex cannot protect them and
// each update is atomic. Relaxed order is enough because no other data is published through them.
void stat_add(gsize *counter, gsize v)
{
    __atomic_fetch_add(counter, v, __ATOMIC_RELAXED);
}

void stat_sub(gsize *counter, gsize v)
{
    __atomic_fetch_sub(counter, v, __ATOMIC_RELAXED);
}

// Has to run before the first chain is created, since pool_chain_new and pool_chain_shared_new
// count through mem_pool_stat without testing it. The pointer is stored before g_once_init_leave,
// so a thread that skips the block already sees the mapping.
void pool_stat_init(void)
{
    static gsize once = 0;

    if (g_once_init_enter(&once)) {
        void *map = mmap(nullptr, sizeof(memory_pool_stat_t), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            pool_alloc_failed(sizeof(memory_pool_stat_t));
        }
        memset(map, 0, sizeof(memory_pool_stat_t));
        mem_pool_stat = static_cast<memory_pool_stat_t *>(map);
        g_once_init_leave(&once, 1);
    }
}

// Rounds up to the next multiple of 8 and leaves an aligned address alone: 13 becomes (13 + 7) &
// ~7 = 16, and 16 stays 16.
guint8 *align_ptr(guint8 *p)
{
    auto v = reinterpret_cast<guintptr>(p);
    return reinterpret_cast<guint8 *>((v + POOL_ALIGN - 1) & ~static_cast<guintptr>(POOL_ALIGN - 1));
}

// The reserve of POOL_ALIGN bytes absorbs the rounding of the next request's start.
gsize chain_free_space(const guint8 *begin, const guint8 *pos, gsize len)
{
    // With len 64 and 20 bytes used this gives 36: the next request starts at offset 24 after
    // rounding, and 24 + 36 = 60 still lies inside the block.
    auto used = static_cast<gsize>(pos - begin);
    return used + POOL_ALIGN >= len ? 0 : len - used - POOL_ALIGN;
}

// Size of a chain appended after one of follow_len bytes for a request of size bytes.
gsize next_chain_size(gsize follow_len, gsize size, gsize base, gboolean *oversized)
{
    // The first half of the test keeps size + POOL_ALIGN from wrapping round. With follow_len
    // 8192, a request of 8184 bytes just fits a chain of the same size, while 8185 does not.
    if (size <= G_MAXSIZE - POOL_ALIGN && follow_len >= size + POOL_ALIGN) {
        *oversized = FALSE;
        return follow_len;
    }
    // Same guard for the sum below: a request whose chain size would wrap must abort, or a tiny
    // block would be handed out for a huge request.
    if (size > G_MAXSIZE - POOL_ALIGN - base) {
        pool_alloc_failed(size);
    }
    *oversized = TRUE;
    // The extra base bytes leave room for later small requests: 10000 bytes in a pool of base 8192
    // give a chain of 18200.
    return size + base + POOL_ALIGN;
}

// The chain record and its data block are separate allocations, so pool_chain_free has to release
// both. len is the raw block size; the alignment reserve is taken off later, in chain_free_space.
struct _pool_chain *pool_chain_new(gsize len)
{
    auto *block = static_cast<guint8 *>(g_try_malloc(len));
    if (block == nullptr) {
        pool_alloc_failed(len);
    }
    auto *chain = g_slice_new(struct _pool_chain);
    chain->begin = block;
    chain->pos = align_ptr(block);
    chain->len = len;
    chain->next = nullptr;
    stat_add(&mem_pool_stat->bytes_allocated, len);
    stat_add(&mem_pool_stat->chunks_allocated, 1);
    return chain;
}

// bytes_allocated goes down again and so shows what is held now, whereas the chunk counters only
// grow; live chunks are the difference between allocated and freed ones.
void pool_chain_free(struct _pool_chain *chain)
{
    stat_add(&mem_pool_stat->chunks_freed, 1);
    stat_sub(&mem_pool_stat->bytes_allocated, chain->len);
    g_free(chain->begin);
    g_slice_free(struct _pool_chain, chain);
}

void pool_chain_list_free(struct _pool_chain *chain)
{
    while (chain != nullptr) {
        // The link is read first because pool_chain_free releases the record that holds it.
        struct _pool_chain *next = chain->next;
        pool_chain_free(chain);
        chain = next;
    }
}

// A shared mapping holds the chain record, the chain's own mutex, then len data bytes.
constexpr gsize SHARED_REC_SIZE = (sizeof(struct _pool_chain_shared) + POOL_ALIGN - 1) & ~(POOL_ALIGN - 1);
// Rounded up to a multiple of 8, so the data area of a page-aligned mapping starts aligned and the
// whole alignment reserve is left for requests.
constexpr gsize SHARED_HDR_SIZE =
    (SHARED_REC_SIZE + sizeof(memory_pool_mutex_t) + POOL_ALIGN - 1) & ~(POOL_ALIGN - 1);

memory_pool_mutex_t *shared_chain_mutex(struct _pool_chain_shared *chain)
{
    return reinterpret_cast<memory_pool_mutex_t *>(reinterpret_cast<guint8 *>(chain) + SHARED_REC_SIZE);
}

// Also used on memory that is not zeroed, so each field is set. An owner of 0 means that no holder
// is recorded.
void pool_mutex_init(memory_pool_mutex_t *m)
{
    m->lock = 0;
    m->owner = 0;
    m->spin = MUTEX_SPIN_COUNT;
    m->owner_tid = 0;
}

// len counts the data bytes only; the mapping is larger by SHARED_HDR_SIZE, and munmap in
// memory_pool_delete must add the same amount. The lock pointer stays NULL until
// memory_pool_lock_shared first needs it.
struct _pool_chain_shared *pool_chain_shared_new(gsize len)
{
    if (len > G_MAXSIZE - SHARED_HDR_SIZE) {
        pool_alloc_failed(len);
    }
    gsize total = len + SHARED_HDR_SIZE;
    void *map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        pool_alloc_failed(total);
    }
    auto *chain = static_cast<struct _pool_chain_shared *>(map);
    chain->begin = static_cast<guint8 *>(map) + SHARED_HDR_SIZE;
    chain->pos = chain->begin;
    chain->len = len;
    chain->lock = nullptr;
    chain->next = nullptr;
    pool_mutex_init(shared_chain_mutex(chain));
    stat_add(&mem_pool_stat->shared_chunks_allocated, 1);
    stat_add(&mem_pool_stat->bytes_allocated, len);
    return chain;
}

// The chain record is shared with every process forked since it was mapped, so its free
// pointer is advanced atomically: two processes never get the same bytes.
void *shared_chain_take(struct _pool_chain_shared *chain, gsize size)
{
    guint8 *pos = __atomic_load_n(&chain->pos, __ATOMIC_SEQ_CST);

    for (;;) {
        // Repeated on each pass, because a failed exchange loads the value another process or
        // thread has just stored into pos, and the chain may be full by now.
        if (chain_free_space(chain->begin, pos, chain->len) < size) {
            return nullptr;
        }
        guint8 *start = align_ptr(pos);
        if (__atomic_compare_exchange_n(&chain->pos, &pos, start + size, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return start;
        }
    }
}

// The caller holds pool->mtx. The search starts at the current chain, so the space left at the end
// of earlier chains is not used again. The bytes returned are not cleared.
void *pool_alloc_locked(memory_pool_t *pool, gsize size, bool tmp)
{
    struct _pool_chain *cur = tmp ? pool->cur_pool_tmp : pool->cur_pool;
    gsize base = pool->first_pool->len;

    // Only the temporary list can be empty here: memory_pool_new gives the main list its first
    // chain, while memory_pool_cleanup_tmp resets the temporary one to NULL.
    if (cur == nullptr) {
        // The temporary list is empty: its first chain has the base size when that suffices.
        gboolean unused;
        gsize len = next_chain_size(base, size, base, &unused);
        cur = pool_chain_new(len);
        pool->first_pool_tmp = cur;
        pool->cur_pool_tmp = cur;
    } else {
        while (chain_free_space(cur->begin, cur->pos, cur->len) < size && cur->next != nullptr) {
            cur = cur->next;
        }
        if (chain_free_space(cur->begin, cur->pos, cur->len) < size) {
            gboolean oversized;
            // The size follows the last chain, not the base: after an oversized chain of 18200
            // bytes the next ordinary one also gets 18200.
            gsize len = next_chain_size(cur->len, size, base, &oversized);
            if (oversized) {
                stat_add(&mem_pool_stat->oversized_chunks, 1);
            }
            struct _pool_chain *chain = pool_chain_new(len);
            cur->next = chain;
            cur = chain;
            if (tmp) {
                pool->cur_pool_tmp = chain;
            } else {
                pool->cur_pool = chain;
            }
        }
    }
    // The room test left POOL_ALIGN bytes in reserve, so rounding the start up cannot push the end
    // of the request past the block.
    guint8 *ret = align_ptr(cur->pos);
    cur->pos = ret + size;
    return ret;
}

// Takes the pool mutex around the allocation. Code that already holds the mutex calls
// pool_alloc_locked directly, as the destructor and variable functions do.
void *pool_alloc_common(memory_pool_t *pool, gsize size, bool tmp)
{
    if (pool == nullptr) {
        return nullptr;
    }
    kelvor_mutex_lock(pool->mtx);
    void *ret = pool_alloc_locked(pool, size, tmp);
    kelvor_mutex_unlock(pool->mtx);
    return ret;
}

// Shared chains are linked newest first: a chain only points at chains mapped before it,
// which every process that holds it has inherited. A chain mapped after a fork is thus
// never reachable from a process that lacks the mapping.
void *pool_alloc_shared_locked(memory_pool_t *pool, gsize size)
{
    gsize base = pool->first_pool->len;

    // The first shared chain is mapped on demand. Processes forked before that moment do not
    // inherit it, so memory meant for them has to be allocated before the fork.
    if (pool->shared_pool == nullptr) {
        pool->shared_pool = pool_chain_shared_new(base);
    }
    // Older chains are tried too, so unlike the private lists a shared chain keeps serving small
    // requests after a newer one was added.
    for (struct _pool_chain_shared *c = pool->shared_pool; c != nullptr; c = c->next) {
        void *ret = shared_chain_take(c, size);
        if (ret != nullptr) {
            return ret;
        }
    }
    gboolean oversized;
    gsize len = next_chain_size(pool->shared_pool->len, size, base, &oversized);
    if (oversized) {
        stat_add(&mem_pool_stat->oversized_chunks, 1);
    }
    struct _pool_chain_shared *chain = pool_chain_shared_new(len);
    chain->next = pool->shared_pool;
    pool->shared_pool = chain;
    // Cannot fail: next_chain_size returns at least size + POOL_ALIGN, and nobody else has seen
    // the new mapping yet.
    return shared_chain_take(chain, size);
}

void pool_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// nanosleep writes the remaining time back into ts, so a wait cut short by a signal goes on for
// the rest and does not start over.
void pool_mutex_sleep(void)
{
    struct timespec ts = {0, MUTEX_SLEEP_NSEC};

    pool_cpu_relax();
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Signal 0 only tests for existence. Values of 0 and below are excluded because kill would address
// process groups with them. An ended child that its parent has not yet waited for still counts as
// existing.
gboolean pid_is_gone(pid_t pid)
{
    // EPERM means the process exists under another user: only ESRCH proves it ended.
    return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
}

// Called about once a second by a waiter: inherit the lock only when its holder can no
// longer release it. A live holder, including a sibling thread of this process, keeps it.
gboolean pool_mutex_take_stale(memory_pool_mutex_t *m, pid_t me, pid_t tid)
{
    // The lock word stays 1 throughout a takeover; only the recorded owner changes, so no third
    // party can slip in through pool_mutex_try.
    pid_t owner = __atomic_load_n(&m->owner, __ATOMIC_SEQ_CST);

    if (owner == 0) {
        // Just released, or a new holder has not recorded itself yet.
        return FALSE;
    }
    if (owner == me) {
        // Only the holding thread itself may pick up a lock it lost track of.
        return __atomic_load_n(&m->owner_tid, __ATOMIC_SEQ_CST) == tid;
    }
    if (!pid_is_gone(owner)) {
        return FALSE;
    }
    // Several waiters may see the dead holder; the owner swap lets exactly one inherit.
    if (__atomic_compare_exchange_n(&m->owner, &owner, me, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&m->owner_tid, tid, __ATOMIC_SEQ_CST);
        // After a successful exchange the local owner still holds the old value, so the warning
        // names the dead process.
        msg_warn("lock held by dead process %P taken over", owner);
        return TRUE;
    }
    return FALSE;
}

// Counts one failed wait; TRUE every MUTEX_SPIN_COUNT-th wait, when the holder is checked.
gboolean pool_mutex_spin_expired(memory_pool_mutex_t *m)
{
    // The count is shared by all waiters on the mutex: starting at 100, the 100th wait sees 1 and
    // resets it. Four waiting processes therefore reach the check about four times as often as
    // one.
    if (__atomic_fetch_sub(&m->spin, 1, __ATOMIC_SEQ_CST) == 1) {
        __atomic_store_n(&m->spin, MUTEX_SPIN_COUNT, __ATOMIC_SEQ_CST);
        return TRUE;
    }
    return FALSE;
}

// The lock word is won first and the owner recorded after it, so for a moment the lock is 1 with
// owner 0. pool_mutex_take_stale treats that state as not stale.
gboolean pool_mutex_try(memory_pool_mutex_t *m, pid_t me, pid_t tid)
{
    gint expected = 0;

    if (__atomic_compare_exchange_n(&m->lock, &expected, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&m->owner, me, __ATOMIC_SEQ_CST);
        __atomic_store_n(&m->owner_tid, tid, __ATOMIC_SEQ_CST);
        return TRUE;
    }
    return FALSE;
}

} // namespace

// Suggested base size, the larger of the page size and 8192: pages of 4096 give 8192, pages of
// 16384 give 16384. A sysconf failure, -1, also ends up at 8192.
gsize memory_pool_get_size(void)
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 8192 ? static_cast<gsize>(page) : 8192;
}

// The size becomes the base that later chain sizes are computed from, read back as
// first_pool->len. All other lists start as NULL through g_slice_new0 and are created at first
// use.
memory_pool_t *memory_pool_new(gsize size)
{
    g_return_val_if_fail(size > 0, nullptr);

    pool_stat_init();
    auto *pool = g_slice_new0(memory_pool_t);
    pool->first_pool = pool_chain_new(size);
    pool->cur_pool = pool->first_pool;
    pool->mtx = kelvor_mutex_new();
    stat_add(&mem_pool_stat->pools_allocated, 1);
    return pool;
}

void *memory_pool_alloc(memory_pool_t *pool, gsize size)
{
    return pool_alloc_common(pool, size, false);
}

// Clearing happens outside the pool mutex, which is fine because the bytes already belong to this
// caller alone.
static void *pool_alloc_zeroed(memory_pool_t *pool, gsize size, bool tmp)
{
    void *p = pool_alloc_common(pool, size, tmp);
    if (p != nullptr) {
        memset(p, 0, size);
    }
    return p;
}

void *memory_pool_alloc0(memory_pool_t *pool, gsize size)
{
    return pool_alloc_zeroed(pool, size, false);
}

void *memory_pool_alloc_tmp(memory_pool_t *pool, gsize size)
{
    return pool_alloc_common(pool, size, true);
}

void *memory_pool_alloc0_tmp(memory_pool_t *pool, gsize size)
{
    return pool_alloc_zeroed(pool, size, true);
}

// The memory is visible to this process and to those forked after its chain was mapped. A size of
// 0 is refused with a GLib critical message and NULL.
void *memory_pool_alloc_shared(memory_pool_t *pool, gsize size)
{
    g_return_val_if_fail(size > 0, nullptr);
    if (pool == nullptr) {
        return nullptr;
    }
    kelvor_mutex_lock(pool->mtx);
    void *ret = pool_alloc_shared_locked(pool, size);
    kelvor_mutex_unlock(pool->mtx);
    return ret;
}

void *memory_pool_alloc0_shared(memory_pool_t *pool, gsize size)
{
    void *p = memory_pool_alloc_shared(pool, size);
    if (p != nullptr) {
        memset(p, 0, size);
    }
    return p;
}

gchar *memory_pool_strdup(memory_pool_t *pool, const gchar *src)
{
    if (src == nullptr || pool == nullptr) {
        return nullptr;
    }
    gsize len = strlen(src) + 1;
    auto *dst = static_cast<gchar *>(memory_pool_alloc(pool, len));
    memcpy(dst, src, len);
    return dst;
}

gchar *memory_pool_strdup_shared(memory_pool_t *pool, const gchar *src)
{
    if (src == nullptr || pool == nullptr) {
        return nullptr;
    }
    gsize len = strlen(src) + 1;
    auto *dst = static_cast<gchar *>(memory_pool_alloc_shared(pool, len));
    memcpy(dst, src, len);
    return dst;
}

// The source carries its length and need not end in NUL, so one more byte is allocated for the
// terminator. A length of 0 yields an empty string without touching src->begin.
gchar *memory_pool_fstrdup(memory_pool_t *pool, const struct f_str_s *src)
{
    if (src == nullptr || pool == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<gchar *>(memory_pool_alloc(pool, src->len + 1));
    if (src->len > 0) {
        memcpy(dst, src->begin, src->len);
    }
    dst[src->len] = '\0';
    return dst;
}

void memory_pool_add_destructor_full(memory_pool_t *pool, pool_destruct_func func, void *data,
                                     const gchar *function, const gchar *loc)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    // The record itself lives in the pool and goes away with its chains. pool_alloc_locked is used
    // because the mutex is already held here.
    auto *cur = static_cast<struct _pool_destructors *>(
        pool_alloc_locked(pool, sizeof(struct _pool_destructors), false));
    cur->func = func;
    cur->data = data;
    // Both texts are kept as pointers, so they have to live as long as the pool; string literals
    // do.
    cur->function = function;
    cur->loc = loc;
    cur->prev = pool->destructors;
    pool->destructors = cur;
    kelvor_mutex_unlock(pool->mtx);
}

// Changes only the newest entry that matches both function and data; without a match nothing
// happens. A new_data of NULL switches the entry off, since memory_pool_delete skips NULL data.
void memory_pool_replace_destructor(memory_pool_t *pool, pool_destruct_func func, void *old_data,
                                    void *new_data)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    for (struct _pool_destructors *d = pool->destructors; d != nullptr; d = d->prev) {
        if (d->func == func && d->data == old_data) {
            d->data = new_data;
            break;
        }
    }
    kelvor_mutex_unlock(pool->mtx);
}

// Destructors run before any chain is released, because their records and usually their data lie
// in pool memory. They run with the pool mutex held, so one that calls an allocation function on
// the same pool would take that mutex a second time.
void memory_pool_delete(memory_pool_t *pool)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    // Newest first: later objects may refer to earlier ones, never the reverse.
    for (struct _pool_destructors *d = pool->destructors; d != nullptr; d = d->prev) {
        if (d->data != nullptr) {
            d->func(d->data);
        }
    }
    pool->destructors = nullptr;

    pool_chain_list_free(pool->first_pool);
    pool_chain_list_free(pool->first_pool_tmp);
    struct _pool_chain_shared *sc = pool->shared_pool;
    while (sc != nullptr) {
        // The record sits inside the mapping, so next must be read before munmap. Unmapping
        // affects this process only; others keep their own view of the chain.
        struct _pool_chain_shared *next = sc->next;
        stat_add(&mem_pool_stat->chunks_freed, 1);
        stat_sub(&mem_pool_stat->bytes_allocated, sc->len);
        munmap(sc, sc->len + SHARED_HDR_SIZE);
        sc = next;
    }
    // The keys were in chains freed above. That does no harm, because the table was made without
    // key or value destroy functions and destroying it does not read them.
    if (pool->variables != nullptr) {
        g_hash_table_destroy(pool->variables);
    }
    stat_add(&mem_pool_stat->pools_freed, 1);
    kelvor_mutex_unlock(pool->mtx);
    kelvor_mutex_free(pool->mtx);
    g_slice_free(memory_pool_t, pool);
}

// Every pointer obtained from the temporary allocators is invalid afterwards. The next temporary
// request starts a new list.
void memory_pool_cleanup_tmp(memory_pool_t *pool)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    pool_chain_list_free(pool->first_pool_tmp);
    pool->first_pool_tmp = nullptr;
    pool->cur_pool_tmp = nullptr;
    kelvor_mutex_unlock(pool->mtx);
}

// The name is copied into the pool, the value is only referenced. Setting a name again replaces
// the value at once, but a destructor registered for the old value stays and still runs when the
// pool is deleted.
void memory_pool_set_variable(memory_pool_t *pool, const gchar *name, gpointer value,
                              pool_destruct_func destructor)
{
    if (pool == nullptr || name == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    if (pool->variables == nullptr) {
        pool->variables = g_hash_table_new(g_str_hash, g_str_equal);
    }
    gsize len = strlen(name) + 1;
    auto *key = static_cast<gchar *>(pool_alloc_locked(pool, len, false));
    memcpy(key, name, len);
    g_hash_table_insert(pool->variables, key, value);
    kelvor_mutex_unlock(pool->mtx);
    // Registered after the unlock, since adding a destructor takes the pool mutex itself.
    if (destructor != nullptr) {
        memory_pool_add_destructor(pool, destructor, value);
    }
}

// NULL may mean a missing name or a stored NULL; the caller cannot tell them apart.
gpointer memory_pool_get_variable(memory_pool_t *pool, const gchar *name)
{
    if (pool == nullptr || name == nullptr) {
        return nullptr;
    }
    kelvor_mutex_lock(pool->mtx);
    gpointer ret = pool->variables != nullptr ? g_hash_table_lookup(pool->variables, name) : nullptr;
    kelvor_mutex_unlock(pool->mtx);
    return ret;
}

void memory_pool_stat(memory_pool_stat_t *st)
{
    if (st == nullptr) {
        return;
    }
    // Before the first pool exists there is no shared block, and zeros are the true counts.
    if (mem_pool_stat == nullptr) {
        memset(st, 0, sizeof(*st));
        return;
    }
    // Each counter is read on its own, so the figures may stem from slightly different moments
    // while other processes allocate.
    st->pools_allocated = __atomic_load_n(&mem_pool_stat->pools_allocated, __ATOMIC_RELAXED);
    st->pools_freed = __atomic_load_n(&mem_pool_stat->pools_freed, __ATOMIC_RELAXED);
    st->bytes_allocated = __atomic_load_n(&mem_pool_stat->bytes_allocated, __ATOMIC_RELAXED);
    st->chunks_allocated = __atomic_load_n(&mem_pool_stat->chunks_allocated, __ATOMIC_RELAXED);
    st->shared_chunks_allocated =
        __atomic_load_n(&mem_pool_stat->shared_chunks_allocated, __ATOMIC_RELAXED);
    st->chunks_freed = __atomic_load_n(&mem_pool_stat->chunks_freed, __ATOMIC_RELAXED);
    st->oversized_chunks = __atomic_load_n(&mem_pool_stat->oversized_chunks, __ATOMIC_RELAXED);
}

// The mutex lies in shared memory and works between this process and its later forks. It has no
// release function of its own and lives as long as the pool.
memory_pool_mutex_t *memory_pool_get_mutex(memory_pool_t *pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    auto *m = static_cast<memory_pool_mutex_t *>(
        memory_pool_alloc_shared(pool, sizeof(memory_pool_mutex_t)));
    pool_mutex_init(m);
    return m;
}

// Sleeps 10 ms after each failed try. When the shared wait count runs out, it also checks whether
// the holder is gone and, if so, returns owning the lock without it ever having been free.
void memory_pool_lock_mutex(memory_pool_mutex_t *mutex)
{
    pid_t me = getpid();
    pid_t tid = gettid();

    for (;;) {
        if (pool_mutex_try(mutex, me, tid)) {
            return;
        }
        if (pool_mutex_spin_expired(mutex) && pool_mutex_take_stale(mutex, me, tid)) {
            return;
        }
        pool_mutex_sleep();
    }
}

void memory_pool_unlock_mutex(memory_pool_mutex_t *mutex)
{
    // The owner fields are cleared while the lock is still held. Done after the release, these
    // stores could wipe out the record of the next holder. Only the holder may call this, as the
    // caller's identity is not compared.
    __atomic_store_n(&mutex->owner_tid, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&mutex->owner, 0, __ATOMIC_SEQ_CST);
    gint expected = 1;
    __atomic_compare_exchange_n(&mutex->lock, &expected, 0, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

memory_pool_rwlock_t *memory_pool_get_rwlock(memory_pool_t *pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    auto *lock = static_cast<memory_pool_rwlock_t *>(
        memory_pool_alloc_shared(pool, sizeof(memory_pool_rwlock_t)));
    // The two parts are used differently: __w_lock is a real mutex for writers, while the lock
    // word of __r_lock is a plain count of active readers.
    lock->__r_lock = memory_pool_get_mutex(pool);
    lock->__w_lock = memory_pool_get_mutex(pool);
    return lock;
}

// A reader announces itself in the reader count before it looks at the writer mutex and a
// writer takes the writer mutex before it looks at the count (both sequentially consistent),
// so at least one of them sees the other and they are never inside together.
void memory_pool_rlock_rwlock(memory_pool_rwlock_t *lock)
{
    memory_pool_mutex_t *r = lock->__r_lock;
    memory_pool_mutex_t *w = lock->__w_lock;
    pid_t me = getpid();
    pid_t stale_writer = 0;

    for (;;) {
        __atomic_fetch_add(&r->lock, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&w->lock, __ATOMIC_SEQ_CST) == 0 ||
            (stale_writer != 0 && __atomic_load_n(&w->owner, __ATOMIC_SEQ_CST) == stale_writer)) {
            // Free, or still held by the writer found dead: no live writer can be inside.
            __atomic_store_n(&r->owner, me, __ATOMIC_SEQ_CST);
            return;
        }
        // The announcement is withdrawn before waiting: a writer inside memory_pool_wlock_rwlock
        // holds the writer mutex until the count is 0, so a reader sleeping while counted would
        // block both forever.
        memory_pool_runlock_rwlock(lock);
        stale_writer = 0;
        while (__atomic_load_n(&w->lock, __ATOMIC_SEQ_CST) != 0) {
            if (pool_mutex_spin_expired(w)) {
                pid_t owner = __atomic_load_n(&w->owner, __ATOMIC_SEQ_CST);
                if (owner != me && pid_is_gone(owner)) {
                    // The dead writer's lock word stays 1, so the next round gets in by comparing
                    // the owner. If another writer has taken the lock over meanwhile, the owner
                    // differs and the reader backs off again.
                    stale_writer = owner;
                    break;
                }
            }
            pool_mutex_sleep();
        }
    }
}

void memory_pool_runlock_rwlock(memory_pool_rwlock_t *lock)
{
    gint *count = &lock->__r_lock->lock;
    gint cur = __atomic_load_n(count, __ATOMIC_SEQ_CST);

    // The count stops at 0, so a surplus unlock cannot make it negative. A failed exchange reloads
    // cur, and the test is repeated with the fresh value.
    while (cur > 0 && !__atomic_compare_exchange_n(count, &cur, cur - 1, false, __ATOMIC_SEQ_CST,
                                                   __ATOMIC_SEQ_CST)) {
    }
}

void memory_pool_wlock_rwlock(memory_pool_rwlock_t *lock)
{
    // Holding the writer mutex first turns new readers away, so the count can only drain and a
    // steady flow of readers cannot keep the writer out.
    memory_pool_lock_mutex(lock->__w_lock);
    while (__atomic_load_n(&lock->__r_lock->lock, __ATOMIC_SEQ_CST) != 0) {
        pool_mutex_sleep();
    }
}

void memory_pool_wunlock_rwlock(memory_pool_rwlock_t *lock)
{
    memory_pool_unlock_mutex(lock->__w_lock);
}

// Accepts any address within the data area, not just the start of an allocation; the end is
// exclusive. The caller holds the pool mutex, which keeps the list stable.
static struct _pool_chain_shared *pool_find_shared_chain(memory_pool_t *pool, void *pointer)
{
    auto *p = static_cast<guint8 *>(pointer);

    for (struct _pool_chain_shared *c = pool->shared_pool; c != nullptr; c = c->next) {
        if (p >= c->begin && p < c->begin + c->len) {
            return c;
        }
    }
    return nullptr;
}

// Locks the whole chain that contains the pointer, so two objects in one chain share a mutex. A
// pointer outside the shared chains locks nothing.
void memory_pool_lock_shared(memory_pool_t *pool, void *pointer)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    struct _pool_chain_shared *chain = pool_find_shared_chain(pool, pointer);
    memory_pool_mutex_t *m = nullptr;
    if (chain != nullptr) {
        // The chain's mutex lives in its own mapping, so every process that sees the chain
        // sees the same mutex at the same address.
        if (chain->lock == nullptr) {
            chain->lock = shared_chain_mutex(chain);
        }
        m = chain->lock;
    }
    // Released before the possibly long wait below. Keeping it would stall the pool for all
    // threads of this process, including the one that has to pass through
    // memory_pool_unlock_shared to free the chain.
    kelvor_mutex_unlock(pool->mtx);
    if (m != nullptr) {
        memory_pool_lock_mutex(m);
    }
}

void memory_pool_unlock_shared(memory_pool_t *pool, void *pointer)
{
    if (pool == nullptr) {
        return;
    }
    kelvor_mutex_lock(pool->mtx);
    struct _pool_chain_shared *chain = pool_find_shared_chain(pool, pointer);
    // A chain that was never locked still has a NULL lock pointer, and the call then does nothing.
    memory_pool_mutex_t *m = chain != nullptr ? chain->lock : nullptr;
    kelvor_mutex_unlock(pool->mtx);
    if (m != nullptr) {
        memory_pool_unlock_mutex(m);
    }
}
