// Memory pools: chain sizing, destructors, shared memory across fork, cross-process locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fstring.h"
#include "mem_pool.h"
#include "poll_until.h"

namespace {

// Anonymous shared memory for test bookkeeping that children report into.
template <typename T> T *shared_block()
{
    // The mapping must exist before fork_child runs: it is anonymous, so a child reaches it by
    // inheriting it at the same address, not by looking it up.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, sizeof(T));
    // No constructor of T runs here, so T has to be a type for which all-zero bytes are a valid
    // starting state, as with the counters in Flags.
    return static_cast<T *>(p);
}

// Unmaps the block in the calling process and runs no destructor. The caller first reaps the child
// that reports into it.
template <typename T> void shared_free(T *p)
{
    munmap(p, sizeof(T));
}

// Runs fn in a forked child; the child's exit status is fn's result.
template <typename F> pid_t fork_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child without unwinding the stack or running atexit handlers, so a guard
        // in the enclosing test does not delete its pool a second time in the child. A failed
        // expectation inside fn reaches the parent only through the status or shared memory.
        _exit(fn());
    }
    EXPECT_GT(pid, 0);
    return pid;
}

// Folds both ways of dying into one number, so comparing with 0 also catches a crash: a child
// killed by signal 9 gives 128 + 9 = 137. The wait has no deadline, so a child that never exits
// blocks the test here.
int wait_child(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls until cond holds or the deadline passes.
template <typename F> bool wait_for(F cond)
{
    auto end = work_deadline();
    // The condition is tested before the clock in each round, so one that already holds succeeds
    // even when the deadline has passed.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Ties a pool to a scope, so an ASSERT that returns early from a test still deletes it. One guard
// owns one pool; a copied guard would delete the same pool twice. Tests that check what deletion
// itself does create the pool by hand instead.
struct PoolGuard {
    memory_pool_t *pool;
    explicit PoolGuard(gsize size = 8192) : pool(memory_pool_new(size)) {}
    ~PoolGuard() { memory_pool_delete(pool); }
};

gsize chain_count(const struct _pool_chain *c)
{
    gsize n = 0;
    for (; c != nullptr; c = c->next) {
        n++;
    }
    return n;
}

// The statistics call takes no pool, so the figure also includes chunks of other pools in the
// process. Callers compare two readings rather than trust an absolute value.
gsize oversized_now()
{
    memory_pool_stat_t st;
    memory_pool_stat(&st);
    return st.oversized_chunks;
}

} // namespace

// Pins the arithmetic for a base size of 8192. Eight bytes of a chain are not available to
// requests, so 8184 still fits. A request of 8185 gets a chain of 8185 + 8192 + 8 = 16385 bytes,
// counted as oversized. After 8000 bytes, 500 more would need 8500, so an ordinary chain of 8192
// follows.
TEST(MemPool, ChainSizingFollowsBaseAndRequest)
{
    struct Case {
        const char *name;
        gsize first;       // bytes taken first (0: none)
        gsize second;      // the request under test
        gsize chains;      // ordinary chains afterwards
        gsize new_len;     // length of the newest chain
        gsize oversized;   // oversized chunks counted
    } cases[] = {
        {"fits exactly in the first chain", 0, 8184, 1, 8192, 0},
        {"one byte too many starts an oversized chain", 0, 8185, 2, 8185 + 8192 + 8, 1},
        {"full chain grows by the size it follows", 8000, 500, 2, 8192, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pool for each row starts with one chain, which the expected chain counts
        // include.
        PoolGuard g;
        gsize before = oversized_now();
        if (c.first > 0) {
            memory_pool_alloc(g.pool, c.first);
        }
        auto *p = static_cast<guint8 *>(memory_pool_alloc(g.pool, c.second));
        EXPECT_EQ(chain_count(g.pool->first_pool), c.chains);
        EXPECT_EQ(g.pool->cur_pool->len, c.new_len);
        // The two bounds together show that the whole request lies inside the newest chain, not
        // just its first byte.
        EXPECT_GE(p, g.pool->cur_pool->begin);
        EXPECT_LE(p + c.second, g.pool->cur_pool->begin + g.pool->cur_pool->len);
        EXPECT_EQ(oversized_now() - before, c.oversized);
    }
}

TEST(MemPool, EveryKindOfAllocationIsAlignedAndDisjoint)
{
    using Alloc = void *(*)(memory_pool_t *, gsize);
    // The six functions share one signature, so a single loop can put ordinary, temporary and
    // shared memory through the same checks.
    const std::pair<const char *, Alloc> kinds[] = {
        {"ordinary", memory_pool_alloc},     {"zeroed", memory_pool_alloc0},
        {"temporary", memory_pool_alloc_tmp}, {"zeroed temporary", memory_pool_alloc0_tmp},
        {"shared", memory_pool_alloc_shared}, {"zeroed shared", memory_pool_alloc0_shared},
    };
    for (const auto &[name, alloc] : kinds) {
        SCOPED_TRACE(name);
        // With a base of 512, the sizes below, which run from 1 to at most 700, produce both
        // ordinary and oversized chains.
        PoolGuard g(512);
        std::vector<std::pair<guint8 *, gsize>> got;
        for (gsize i = 0; i < 300; i++) {
            // For example, i = 18 gives 1 + 666 = 667, and i = 19 wraps round to 1 + 3 = 4, so
            // large and tiny requests alternate irregularly.
            gsize size = 1 + (i * 37) % 700; // crosses chain ends and exceeds the base size
            auto *p = static_cast<guint8 *>(alloc(g.pool, size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<guintptr>(p) % 8, 0u);
            // Each block is filled to its last byte with its own index, so an overlap with a
            // neighbour changes a byte that the second pass checks. The pattern repeats after 256
            // allocations.
            memset(p, static_cast<int>(i & 0xff), size);
            got.emplace_back(p, size);
        }
        // Nothing handed out later overwrote what came before.
        for (gsize i = 0; i < got.size(); i++) {
            auto [p, size] = got[i];
            for (gsize j = 0; j < size; j++) {
                ASSERT_EQ(p[j], static_cast<guint8>(i & 0xff)) << "allocation " << i;
            }
        }
    }
    PoolGuard g;
    auto *a = static_cast<guint8 *>(memory_pool_alloc(g.pool, 1));
    auto *b = static_cast<guint8 *>(memory_pool_alloc(g.pool, 1));
    // A one-byte request uses up eight bytes, which is what keeps the next pointer aligned.
    EXPECT_EQ(b - a, 8);
}

TEST(MemPool, ZeroSizesNullPoolsAndNullSources)
{
    // A base size of zero gives no pool at all, so nothing has to be deleted here.
    EXPECT_EQ(memory_pool_new(0), nullptr);
    EXPECT_EQ(memory_pool_alloc(nullptr, 16), nullptr);
    EXPECT_EQ(memory_pool_alloc_shared(nullptr, 16), nullptr);
    EXPECT_EQ(memory_pool_get_mutex(nullptr), nullptr);
    PoolGuard g;
    EXPECT_EQ(memory_pool_alloc_shared(g.pool, 0), nullptr);
    EXPECT_EQ(memory_pool_strdup(g.pool, nullptr), nullptr);
    EXPECT_EQ(memory_pool_fstrdup(g.pool, nullptr), nullptr);

    EXPECT_STREQ(memory_pool_strdup(g.pool, "abc"), "abc");
    EXPECT_STREQ(memory_pool_strdup_shared(g.pool, "shared"), "shared");
    gchar bytes[] = {'x', 'y', 'z'};
    // The length is 2 although the array holds three bytes and no terminator. Getting "xy" back
    // shows that the copy stops at the length and adds its own terminator.
    f_str_t f = {bytes, 2, 3};
    EXPECT_STREQ(memory_pool_fstrdup(g.pool, &f), "xy");
}

TEST(MemPool, DefaultSizeIsPageOr8192)
{
    gsize page = static_cast<gsize>(sysconf(_SC_PAGESIZE));
    // The larger of the two wins: a 4096-byte page gives 8192, a 65536-byte page gives 65536.
    EXPECT_EQ(memory_pool_get_size(), page > 8192 ? page : 8192);
}

TEST(MemPool, DestructorsRunNewestFirstAndSkipNull)
{
    // Static because the recording lambda has to convert to a plain function pointer and so cannot
    // capture anything. It is cleared first so that running the test again in the same process
    // starts empty.
    static std::vector<int> order;
    order.clear();
    static int one = 1, two = 2, three = 3, four = 4;
    auto record = [](void *p) { order.push_back(*static_cast<int *>(p)); };

    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    memory_pool_add_destructor(pool, record, &one);
    memory_pool_add_destructor(pool, record, &two);
    // The callback dereferences its argument, so calling it for this null entry would crash rather
    // than just add a wrong number.
    memory_pool_add_destructor(pool, record, nullptr);
    memory_pool_add_destructor(pool, record, &three);
    // The replacement keeps the position of the old entry: 1, 2, 3 becomes 1, 4, 3, and running
    // the newest first gives 3, 4, 1.
    memory_pool_replace_destructor(pool, record, &two, &four);
    memory_pool_delete(pool);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1}));
}

TEST(MemPool, TemporaryListCanBeDroppedAndRestarted)
{
    PoolGuard g;
    memory_pool_alloc_tmp(g.pool, 100);
    // More than the 8192-byte base can hold, so a second temporary chain is needed beside the one
    // made for the 100 bytes.
    memory_pool_alloc_tmp(g.pool, 20000);
    EXPECT_EQ(chain_count(g.pool->first_pool_tmp), 2u);
    memory_pool_cleanup_tmp(g.pool);
    // Both ends of the list have to be cleared; a current pointer left behind would send the next
    // temporary request into a released chain.
    EXPECT_EQ(g.pool->first_pool_tmp, nullptr);
    EXPECT_EQ(g.pool->cur_pool_tmp, nullptr);

    // A first temporary request larger than the base size gets a chain that holds it.
    auto *p = static_cast<guint8 *>(memory_pool_alloc_tmp(g.pool, 10000));
    ASSERT_NE(g.pool->first_pool_tmp, nullptr);
    // The same sizing rule as for ordinary chains applies to the very first temporary one: 10000 +
    // 8192 + 8 = 18200 bytes.
    EXPECT_EQ(g.pool->first_pool_tmp->len, 10000u + 8192 + 8);
    memset(p, 1, 10000);
    // Temporary requests live on a list of their own, so the ordinary list still has just the
    // chain the pool began with.
    EXPECT_EQ(chain_count(g.pool->first_pool), 1u);
}

TEST(MemPool, VariablesAndTheirDestructors)
{
    // The destructor is a lambda without captures, so the count it raises has to be static, and it
    // is reset for repeated runs.
    static int destroyed = 0;
    destroyed = 0;
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    static int value = 42;
    gchar name[] = "answer";
    memory_pool_set_variable(pool, name, &value, [](void *) { destroyed++; });
    name[0] = 'X'; // the pool keeps its own copy of the name
    EXPECT_EQ(memory_pool_get_variable(pool, "answer"), &value);
    EXPECT_EQ(memory_pool_get_variable(pool, "missing"), nullptr);
    memory_pool_delete(pool);
    // Deleting the pool runs the variable's destructor exactly once; the two lookups before it do
    // not trigger it.
    EXPECT_EQ(destroyed, 1);
}

TEST(MemPool, StatisticsCountPoolsChunksAndBytes)
{
    memory_pool_stat_t before, after;
    // The counters cover the whole process and may already be above zero from earlier tests, so
    // every check works on a difference from this snapshot.
    memory_pool_stat(&before);
    memory_pool_t *pool = memory_pool_new(4096);
    memory_pool_alloc(pool, 5000);
    memory_pool_alloc_shared(pool, 10);
    memory_pool_stat(&after);
    EXPECT_EQ(after.pools_allocated - before.pools_allocated, 1u);
    // Two ordinary chunks: the pool's first one and the oversized one for 5000 bytes. The shared
    // chunk has a counter of its own.
    EXPECT_EQ(after.chunks_allocated - before.chunks_allocated, 2u);
    EXPECT_EQ(after.shared_chunks_allocated - before.shared_chunks_allocated, 1u);
    // The byte count takes in shared memory too: 4096 for the first chunk, 9104 for the oversized
    // one and 4096 for the shared one, 17296 in all.
    EXPECT_EQ(after.bytes_allocated - before.bytes_allocated, 4096u + (5000 + 4096 + 8) + 4096);
    memory_pool_delete(pool);
    memory_pool_stat(&after);
    EXPECT_EQ(after.pools_freed - before.pools_freed, 1u);
    // Unlike the allocation counters, the freed counter puts ordinary and shared chunks together,
    // hence 2 + 1 = 3.
    EXPECT_EQ(after.chunks_freed - before.chunks_freed, 3u);
    // bytes_allocated is a current level that falls again on deletion, while the pool and chunk
    // counters keep growing.
    EXPECT_EQ(after.bytes_allocated, before.bytes_allocated);
}

TEST(MemPoolDeathTest, ExhaustedMemoryLogsAndAborts)
{
    // The threadsafe style starts the test binary afresh for each death test, so the dying process
    // does not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the first row the chain size itself wraps: G_MAXSIZE - 16 plus 8192 and 8 comes to 8183,
    // which would look like a small, valid size. The other rows ask for 2 to the power 50 bytes,
    // which the system is expected to refuse. The heap row is left out under AddressSanitizer,
    // which replaces the allocator.
    const std::pair<const char *, gsize> cases[] = {
        {"size overflows the chain size", G_MAXSIZE - 16},
        {"shared mapping refused", gsize{1} << 50},
#if !defined(__SANITIZE_ADDRESS__)
        {"heap refused", gsize{1} << 50},
#endif
    };
    for (gsize i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_DEATH(
            {
                memory_pool_t *pool = memory_pool_new(8192);
                if (i == 1) {
                    // The branch goes by index, so the shared mapping case has to stay the second
                    // row.
                    memory_pool_alloc_shared(pool, cases[i].second);
                } else {
                    memory_pool_alloc(pool, cases[i].second);
                }
            },
            "cannot allocate");
    }
}

TEST(MemPoolShared, ChildWritesAreSeenByParent)
{
    PoolGuard g;
    // Allocated before the fork, so the same pointer is valid in both processes and refers to the
    // same memory.
    auto *slot = static_cast<guint64 *>(memory_pool_alloc0_shared(g.pool, sizeof(guint64)));
    pid_t pid = fork_child([&] {
        *slot = 0xfeedfacecafebeefULL;
        return 0;
    });
    // Waiting for the child also puts its write before the parent's read; no other synchronisation
    // is used.
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_EQ(*slot, 0xfeedfacecafebeefULL);
}

TEST(MemPoolShared, ChainsMappedAfterForkStayPrivateAndNeverCollide)
{
    PoolGuard g;
    struct Report {
        guint8 *child_small;
        gint child_saw_own;
    };
    // This allocation also creates the shared chain before the fork. Without it the two processes
    // would have no common chain to compete for.
    auto *rep = static_cast<Report *>(memory_pool_alloc0_shared(g.pool, sizeof(Report)));
    pid_t pid = fork_child([&] {
        // Served from the chain both processes share.
        rep->child_small = static_cast<guint8 *>(memory_pool_alloc_shared(g.pool, 64));
        memset(rep->child_small, 0xAA, 64);
        // Too large for it: a chain only this child maps.
        auto *big = static_cast<guint8 *>(memory_pool_alloc_shared(g.pool, 3 * 8192));
        memset(big, 0x55, 3 * 8192);
        // The last byte, at index 24575, shows that the child's new chain is usable to its very
        // end.
        rep->child_saw_own = big[3 * 8192 - 1] == 0x55;
        return 0;
    });
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_TRUE(rep->child_saw_own);

    // The parent walks only chains it maps and never gets the bytes the child took.
    auto *mine = static_cast<guint8 *>(memory_pool_alloc_shared(g.pool, 64));
    EXPECT_NE(mine, rep->child_small);
    // Filling all 64 bytes exposes a partial overlap as well, which comparing the two start
    // addresses would miss.
    memset(mine, 0x11, 64);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(rep->child_small[i], 0xAA);
    }
    // Needs a new chain in the parent too, so growing the list must still work after the child has
    // grown its own.
    auto *big = static_cast<guint8 *>(memory_pool_alloc_shared(g.pool, 3 * 8192));
    memset(big, 0x22, 3 * 8192);
}

namespace {

// Lock and unlock functions over one lock object, so cross-process exclusion can be
// checked for each kind of lock with the same test.
struct LockKind {
    const char *name;
    void *(*make)(memory_pool_t *pool);
    void (*lock)(memory_pool_t *pool, void *obj);
    void (*unlock)(memory_pool_t *pool, void *obj);
    // May return null, in which case the tests leave out the steps that touch spin.
    memory_pool_mutex_t *(*holder_mutex)(void *obj); // the mutex that records the holder
};

// Each object is made from the pool before the fork, so both processes use the same lock. The
// shared chain lock is found through an address inside the chain, so its object is just 32
// allocated bytes. The order of rows matters: the dead holder test picks out the last one by its
// index.
const LockKind lock_kinds[] = {
    {"pool mutex", [](memory_pool_t *p) -> void * { return memory_pool_get_mutex(p); },
     [](memory_pool_t *, void *o) { memory_pool_lock_mutex(static_cast<memory_pool_mutex_t *>(o)); },
     [](memory_pool_t *, void *o) { memory_pool_unlock_mutex(static_cast<memory_pool_mutex_t *>(o)); },
     [](void *o) { return static_cast<memory_pool_mutex_t *>(o); }},
    {"rwlock writer", [](memory_pool_t *p) -> void * { return memory_pool_get_rwlock(p); },
     [](memory_pool_t *, void *o) { memory_pool_wlock_rwlock(static_cast<memory_pool_rwlock_t *>(o)); },
     [](memory_pool_t *, void *o) { memory_pool_wunlock_rwlock(static_cast<memory_pool_rwlock_t *>(o)); },
     [](void *o) { return static_cast<memory_pool_rwlock_t *>(o)->__w_lock; }},
    {"shared chain lock", [](memory_pool_t *p) -> void * { return memory_pool_alloc_shared(p, 32); },
     [](memory_pool_t *p, void *o) { memory_pool_lock_shared(p, o); },
     [](memory_pool_t *p, void *o) { memory_pool_unlock_shared(p, o); },
     [](void *o) -> memory_pool_mutex_t * { return nullptr; }},
};

// Zero means not yet reached. The flags are atomic because one side polls them while the other is
// writing, across processes in a shared block or across threads on the stack.
struct Flags {
    std::atomic<int> trying;
    std::atomic<int> inside;
};

} // namespace

TEST(MemPoolLocks, HeldLockExcludesAnotherProcessUntilReleased)
{
    for (const auto &k : lock_kinds) {
        SCOPED_TRACE(k.name);
        PoolGuard g;
        void *obj = k.make(g.pool);
        auto *f = shared_block<Flags>();
        // Taken before the fork, so the child cannot win the lock first.
        k.lock(g.pool, obj);
        pid_t pid = fork_child([&] {
            // Set just before the attempt, so the parent starts timing only when the child is
            // about to ask for the lock.
            f->trying = 1;
            k.lock(g.pool, obj);
            f->inside = 1;
            k.unlock(g.pool, obj);
            return 0;
        });
        ASSERT_TRUE(wait_for([&] { return f->trying.load() == 1; }));
        if (auto *m = k.holder_mutex(obj)) {
            // make the child's next failed wait check the (live) holder
            __atomic_store_n(&m->spin, 1u, __ATOMIC_SEQ_CST);
        }
        // Gives a faulty lock time to let the child in; checking at once would pass even without
        // exclusion.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(f->inside.load(), 0);
        k.unlock(g.pool, obj);
        EXPECT_EQ(wait_child(pid), 0);
        EXPECT_EQ(f->inside.load(), 1);
        shared_free(f);
    }
}

// A holder is recorded by process id, which two threads of one process share, so this covers a
// case the two-process test cannot.
TEST(MemPoolLocks, SiblingThreadNeverTakesOverALiveHoldersLock)
{
    for (const auto &k : lock_kinds) {
        SCOPED_TRACE(k.name);
        PoolGuard g;
        void *obj = k.make(g.pool);
        Flags f{};
        k.lock(g.pool, obj);
        std::thread t([&] {
            f.trying = 1;
            k.lock(g.pool, obj);
            f.inside = 1;
            k.unlock(g.pool, obj);
        });
        ASSERT_TRUE(wait_for([&] { return f.trying.load() == 1; }));
        // Same pid as the holder: the sibling's stale check must still refuse it.
        for (int i = 0; i < 3; i++) {
            if (auto *m = k.holder_mutex(obj)) {
                __atomic_store_n(&m->spin, 1u, __ATOMIC_SEQ_CST);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        EXPECT_EQ(f.inside.load(), 0);
        k.unlock(g.pool, obj);
        // The flags live on this stack frame, so the thread must have ended before the scope does.
        t.join();
        EXPECT_EQ(f.inside.load(), 1);
    }
}

TEST(MemPoolLocks, LockOfADeadHolderIsTakenOver)
{
    for (const auto &k : lock_kinds) {
        // The skipped kind returns no holder mutex, and the owner check at the end of the loop
        // would dereference that null.
        if (k.holder_mutex == lock_kinds[2].holder_mutex) {
            continue; // the shared chain lock recovers through the same mutex code
        }
        SCOPED_TRACE(k.name);
        PoolGuard g;
        void *obj = k.make(g.pool);
        pid_t pid = fork_child([&] {
            k.lock(g.pool, obj);
            return 0; // exits holding it
        });
        // The child has to be reaped first: until then its process id still exists and the holder
        // would not look gone.
        ASSERT_EQ(wait_child(pid), 0);
        auto start = std::chrono::steady_clock::now();
        k.lock(g.pool, obj); // about one second of waits, then the dead holder is noticed
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(waited, std::chrono::seconds(8));
        RecordProperty(std::string("waited_ms_") + k.name,
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        // The recorded owner must now be this process, which shows that the lock was really taken
        // over and not merely passed by.
        EXPECT_EQ(k.holder_mutex(obj)->owner, getpid());
        k.unlock(g.pool, obj);
    }
}

TEST(MemPoolLocks, ReadersSkipADeadWriter)
{
    PoolGuard g;
    memory_pool_rwlock_t *rw = memory_pool_get_rwlock(g.pool);
    pid_t pid = fork_child([&] {
        memory_pool_wlock_rwlock(rw);
        return 0;
    });
    ASSERT_EQ(wait_child(pid), 0);
    // Shortens the wait, so that the dead writer is noticed at the next failed attempt instead of
    // after the usual second or so.
    rw->__w_lock->spin = 1;
    memory_pool_rlock_rwlock(rw);
    EXPECT_EQ(rw->__r_lock->lock, 1);
    memory_pool_runlock_rwlock(rw);
    memory_pool_runlock_rwlock(rw); // an extra unlock never drives the count negative
    EXPECT_EQ(rw->__r_lock->lock, 0);
    rw->__w_lock->spin = 1;
    memory_pool_wlock_rwlock(rw); // the writer then inherits the dead writer's mutex
    EXPECT_EQ(rw->__w_lock->owner, getpid());
    memory_pool_wunlock_rwlock(rw);
}

namespace {

constexpr int STRESS_PROCS = 3;
constexpr int STRESS_THREADS = 4;
constexpr int STRESS_ITERS = 300;

// Lives in shared memory that starts zeroed. The counter and the pair are deliberately not atomic,
// so they stay correct only if the locks exclude; the atomic members are the detectors.
struct StressState {
    guint64 counter;         // torn unless the lock excludes
    guint64 pair_a, pair_b;  // a writer sets both; readers must never see them differ
    std::atomic<int> readers_in;
    std::atomic<int> writers_in;
    std::atomic<int> violations;
};

// Every thread of every process runs this; the work inside is slow on purpose.
void stress_body(memory_pool_mutex_t *mtx, memory_pool_rwlock_t *rw, StressState *st, int seed)
{
    for (int i = 0; i < STRESS_ITERS; i++) {
        memory_pool_lock_mutex(mtx);
        guint64 v = st->counter;
        // Yielding between the read and the write of the counter invites another thread in; if the
        // mutex let it through, one of the two increments would be lost.
        if ((i + seed) % 7 == 0) {
            sched_yield();
        }
        st->counter = v + 1;
        memory_pool_unlock_mutex(mtx);

        // One round in four writes. The seed shifts which one, so different threads write while
        // others read.
        if ((i + seed) % 4 == 0) {
            memory_pool_wlock_rwlock(rw);
            // fetch_add returns the value from before, so anything but 0 means another writer is
            // already inside.
            if (st->writers_in.fetch_add(1) != 0 || st->readers_in.load() != 0) {
                st->violations++;
            }
            st->pair_a++;
            sched_yield();
            st->pair_b++;
            // The count must drop before the unlock; otherwise the next holder could see it still
            // raised and report a false violation. The reader branch keeps the same order.
            st->writers_in--;
            memory_pool_wunlock_rwlock(rw);
        } else {
            memory_pool_rlock_rwlock(rw);
            st->readers_in++;
            if (st->writers_in.load() != 0 || st->pair_a != st->pair_b) {
                st->violations++;
            }
            sched_yield();
            st->readers_in--;
            memory_pool_runlock_rwlock(rw);
        }
    }
}

int stress_process(memory_pool_mutex_t *mtx, memory_pool_rwlock_t *rw, StressState *st, int proc)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < STRESS_THREADS; t++) {
        // The seeds run from 0 to 11 over the three processes, so no two threads follow the same
        // schedule.
        threads.emplace_back(stress_body, mtx, rw, st, proc * STRESS_THREADS + t);
    }
    for (auto &t : threads) {
        t.join();
    }
    return 0;
}

} // namespace

TEST(MemPoolLocks, StressManyThreadsInSeveralProcesses)
{
    PoolGuard g;
    memory_pool_mutex_t *mtx = memory_pool_get_mutex(g.pool);
    memory_pool_rwlock_t *rw = memory_pool_get_rwlock(g.pool);
    auto *st = static_cast<StressState *>(memory_pool_alloc0_shared(g.pool, sizeof(StressState)));

    std::vector<pid_t> kids;
    for (int p = 1; p < STRESS_PROCS; p++) {
        // The children are forked before this process starts its own threads, because fork copies
        // only the calling thread.
        kids.push_back(fork_child([&] { return stress_process(mtx, rw, st, p); }));
    }
    stress_process(mtx, rw, st, 0);
    for (pid_t k : kids) {
        EXPECT_EQ(wait_child(k), 0);
    }
    // 3 processes of 4 threads with 300 rounds each make 3600; a smaller number means lost
    // increments.
    EXPECT_EQ(st->counter, guint64{STRESS_PROCS} * STRESS_THREADS * STRESS_ITERS);
    EXPECT_EQ(st->violations.load(), 0);
    EXPECT_EQ(st->pair_a, st->pair_b);
    // Balanced use has to leave both locks at zero, with no reader still counted and no holder
    // left.
    EXPECT_EQ(rw->__r_lock->lock, 0);
    EXPECT_EQ(mtx->lock, 0);
}
