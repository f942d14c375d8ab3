// Block lock list: the run bookkeeping of each operation, growth, and exclusivity between
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <event.h>

#include "nbd_storage.h"
#include "poll_until.h"

namespace {

using entries = std::vector<std::pair<guint64, guint>>;

class LockList : public ::testing::Test {
protected:
    struct nbd_storage s {};
    void SetUp() override
    {
        s.nblocks = 100000;
        nbd_storage_block_lock_init(&s);
    }
    void TearDown() override { nbd_storage_block_lock_cleanup(&s); }

    entries list()
    {
        entries e;
        for (gint i = 0; i < s.lock_list_len; i++) {
            e.emplace_back(s.locked_block_list[i].blkaddr, s.locked_block_list[i].blkcount);
        }
        std::sort(e.begin(), e.end());
        return e;
    }
};

TEST_F(LockList, OperationTable)
{
    struct step {
        enum { lock, unlock, lock_range, unlock_range, try_range } op;
        guint64 blk;
        guint count;
        bool want;        // result of a try
        entries after;
    };
    const step steps[] = {
        {step::lock_range, 5, 5, true, {{5, 5}}},
        {step::unlock, 7, 1, true, {{5, 2}, {8, 2}}},
        {step::unlock_range, 5, 2, true, {{8, 2}}},
        {step::try_range, 7, 3, false, {{8, 2}}},     // meets 8: takes nothing
        {step::unlock_range, 8, 2, true, {}},
        {step::lock, 10, 1, true, {{10, 1}}},
        {step::lock, 9, 1, true, {{9, 1}, {10, 1}}},  // runs grow only upwards
        {step::lock, 11, 1, true, {{9, 1}, {10, 2}}},
        {step::unlock, 9, 1, true, {{10, 2}}},
        {step::unlock, 42, 1, true, {{10, 2}}},       // not locked: logged, nothing changes
        {step::try_range, 12, 4, true, {{10, 6}}},
        {step::unlock_range, 10, 6, true, {}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(testing::Message() << "op " << st.op << " block " << st.blk);
        switch (st.op) {
        case step::lock:
            nbd_storage_block_lock(&s, st.blk);
            break;
        case step::unlock:
            nbd_storage_block_unlock(&s, st.blk);
            break;
        case step::lock_range:
            nbd_storage_block_lock_range(&s, st.blk, st.count);
            break;
        case step::unlock_range:
            nbd_storage_block_unlock_range(&s, st.blk, st.count);
            break;
        case step::try_range:
            EXPECT_EQ(nbd_storage_block_trylock_range(&s, st.blk, st.count), st.want);
            break;
        }
        EXPECT_EQ(list(), st.after);
        for (gint i = s.lock_list_len; i < s.lock_list_maxlen; i++) {
            ASSERT_EQ(s.locked_block_list[i].blkcount, 0u) << "slot " << i << " not cleared";
        }
    }
    // The last block of the disk; a lock is not re-entrant.
    EXPECT_TRUE(nbd_storage_block_trylock(&s, 99999));
    EXPECT_FALSE(nbd_storage_block_trylock(&s, 99999));
    nbd_storage_block_unlock(&s, 99999);
}

TEST_F(LockList, GrowsBy128Entries)
{
    for (guint64 i = 0; i < 129; i++) {
        ASSERT_TRUE(nbd_storage_block_trylock(&s, i * 2)); // separate runs
    }
    EXPECT_EQ(s.lock_list_len, 129);
    EXPECT_EQ(s.lock_list_maxlen, 256);
    for (guint64 i = 129; i < 1100; i++) {
        ASSERT_TRUE(nbd_storage_block_trylock(&s, i * 2));
    }
    EXPECT_EQ(s.lock_list_maxlen, 1152);
    for (guint64 i = 0; i < 1100; i++) {
        nbd_storage_block_unlock(&s, i * 2);
    }
    EXPECT_EQ(s.lock_list_len, 0);
}

// Threads lock overlapping ranges and single blocks; inside a lock each block's owner marker
// must be free, or two holders shared it.
TEST_F(LockList, ExclusiveAcrossThreads)
{
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 3000;
    constexpr guint64 BLOCKS = 32;
    std::vector<std::atomic<int>> owner(BLOCKS);
    std::atomic<int> clashes{0};
    std::vector<std::thread> ts;

    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([&, t] {
            guint seed = (guint)t * 7919u + 1;
            for (int r = 0; r < ROUNDS; r++) {
                seed = seed * 1103515245u + 12345u;
                guint64 b = (seed >> 8) % BLOCKS;
                guint n = t % 2 ? 1 : (guint)std::min<guint64>(1 + (seed >> 20) % 4, BLOCKS - b);
                nbd_storage_block_lock_range(&s, b, n);
                for (guint i = 0; i < n; i++) {
                    int expected = 0;
                    if (!owner[b + i].compare_exchange_strong(expected, t + 1)) {
                        clashes++;
                    }
                }
                std::this_thread::yield();
                for (guint i = 0; i < n; i++) {
                    owner[b + i] = 0;
                }
                nbd_storage_block_unlock_range(&s, b, n);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(s.lock_list_len, 0);
}

// The event loop never waits for a block: a failed attempt arms the release hook, which an
// unlock on another thread brings to the loop once.
TEST_F(LockList, ReleaseHookWakesTheEventLoop)
{
    struct event_base *base = event_base_new();
    s.base = base;
    int calls = 0;
    ASSERT_TRUE(nbd_storage_block_set_release_hook(
        &s, [](struct nbd_storage *, gpointer ud) { ++*static_cast<int *>(ud); }, &calls));
    auto pump = [&] {
        struct timeval tv = {0, 20000};
        event_base_loopexit(base, &tv);
        event_base_loop(base, 0);
    };

    nbd_storage_block_lock(&s, 3);
    nbd_storage_block_unlock(&s, 3);
    pump();
    EXPECT_EQ(calls, 0) << "nobody was waiting";

    nbd_storage_block_lock(&s, 3);
    EXPECT_FALSE(nbd_storage_block_trylock_range_notify(&s, 2, 3));
    EXPECT_FALSE(nbd_storage_block_trylock_range_notify(&s, 3, 1));
    std::thread([&] { nbd_storage_block_unlock(&s, 3); }).join();
    EXPECT_TRUE(poll_until([&] { return calls > 0; }, pump));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(nbd_storage_block_trylock_range_notify(&s, 2, 3));
    nbd_storage_block_unlock_range(&s, 2, 3);
    pump();
    EXPECT_EQ(calls, 1);
    nbd_storage_block_lock_cleanup(&s);  // removes the hook's event before the base goes
    event_base_free(base);
    nbd_storage_block_lock_init(&s);
}

TEST_F(LockList, WaitGivesUpWhenAsked)
{
    std::atomic<bool> stop{false};
    auto stop_fn = [](gpointer ud) -> gboolean { return static_cast<std::atomic<bool> *>(ud)->load(); };
    nbd_storage_block_lock(&s, 7);
    std::atomic<int> got{-1};
    std::thread t([&] { got = nbd_storage_block_lock_unless(&s, 7, stop_fn, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(got.load(), -1);
    auto t0 = std::chrono::steady_clock::now();
    stop = true;
    t.join();
    EXPECT_EQ(got.load(), FALSE);
    // The stop is tested every 10 ms; a waiter that ignored it would never return (the
    // join above would hang), so this only bounds how late it may be seen.
    const auto gave_up = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(gave_up, std::chrono::seconds(5));
    RecordProperty("gave_up_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(gave_up).count()));

    // Without the stop, an unlock lets the waiter in.
    stop = false;
    std::thread t2([&] { got = nbd_storage_block_lock_unless(&s, 7, stop_fn, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nbd_storage_block_unlock(&s, 7);
    t2.join();
    EXPECT_EQ(got.load(), TRUE);
    EXPECT_FALSE(nbd_storage_block_trylock(&s, 7));
    nbd_storage_block_unlock(&s, 7);
}

} // namespace
