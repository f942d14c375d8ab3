// Pool hash tables (ordinary and shared across fork), the LRU cache and shared counters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "hash.h"
#include "mem_pool.h"

namespace {

// Tables made from the pool have no destroy call of their own in these tests and end with the
// guard, also after a failed ASSERT.
struct pool_guard {
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    ~pool_guard() { memory_pool_delete(pool); }
};

TEST(KelvorHash, KeysValuesAndEquality)
{
    pool_guard p;
    kelvor_hash_t *h = kelvor_hash_new(p.pool, g_str_hash, g_str_equal);
    // Two arrays with the same content at different addresses, so it shows whether the table
    // compares text or pointers.
    gchar k1[] = "key";
    gchar k2[] = "key";
    kelvor_hash_insert(h, k1, GINT_TO_POINTER(1));
    kelvor_hash_insert(h, k2, GINT_TO_POINTER(2));
    // The second insert found the first key equal and replaced its value, so there is one entry
    // and it is reachable through either array.
    EXPECT_EQ(h->nnodes, 1);
    EXPECT_EQ(kelvor_hash_lookup(h, k1), GINT_TO_POINTER(2));
    gchar missing[] = "other";
    EXPECT_EQ(kelvor_hash_lookup(h, missing), nullptr);
    EXPECT_FALSE(kelvor_hash_remove(h, missing));
    EXPECT_TRUE(kelvor_hash_remove(h, k1));
    EXPECT_EQ(kelvor_hash_lookup(h, k2), nullptr);
    EXPECT_EQ(h->nnodes, 0);

    // Without an equality function, equal strings at different addresses are different keys.
    kelvor_hash_t *byptr = kelvor_hash_new(p.pool, g_str_hash, nullptr);
    kelvor_hash_insert(byptr, k1, GINT_TO_POINTER(1));
    kelvor_hash_insert(byptr, k2, GINT_TO_POINTER(2));
    EXPECT_EQ(byptr->nnodes, 2);
    // Both keys have the same g_str_hash value and therefore share a bucket. The comparison of
    // addresses has to pick the right one.
    EXPECT_EQ(kelvor_hash_lookup(byptr, k1), GINT_TO_POINTER(1));
    EXPECT_EQ(kelvor_hash_lookup(byptr, k2), GINT_TO_POINTER(2));

    // NULL hash function: direct hashing of the pointer.
    kelvor_hash_t *direct = kelvor_hash_new(p.pool, nullptr, nullptr);
    kelvor_hash_insert(direct, GINT_TO_POINTER(5), GINT_TO_POINTER(50));
    EXPECT_EQ(kelvor_hash_lookup(direct, GINT_TO_POINTER(5)), GINT_TO_POINTER(50));
}

TEST(KelvorHash, GrowsAndShrinksOverSpacedPrimes)
{
    pool_guard p;
    kelvor_hash_t *h = kelvor_hash_new(p.pool, g_direct_hash, g_direct_equal);
    EXPECT_EQ(h->size, 19);
    // 56 entries leave the table at 19 buckets. The next insert brings the count to 57, three
    // times 19, and the table moves to 73.
    for (gint i = 1; i <= 56; i++) {
        kelvor_hash_insert(h, GINT_TO_POINTER(i), GINT_TO_POINTER(i * 10));
    }
    EXPECT_EQ(h->size, 19);
    kelvor_hash_insert(h, GINT_TO_POINTER(57), GINT_TO_POINTER(570));
    EXPECT_EQ(h->size, 73);
    // Moving to another bucket count puts entries in new places, so each key is looked up again
    // after the growth.
    for (gint i = 1; i <= 57; i++) {
        ASSERT_EQ(kelvor_hash_lookup(h, GINT_TO_POINTER(i)), GINT_TO_POINTER(i * 10)) << i;
    }
    gint seen = 0;
    // The lambda has no captures because the table takes a plain function pointer. The counter
    // travels through the user data.
    kelvor_hash_foreach(
        h, [](gpointer k, gpointer v, gpointer ud) {
            EXPECT_EQ(GPOINTER_TO_INT(v), GPOINTER_TO_INT(k) * 10);
            (*static_cast<gint *>(ud))++;
        },
        &seen);
    EXPECT_EQ(seen, 57);

    // Stops at 24 entries, the largest count whose triple, 72, does not exceed 73.
    for (gint i = 57; i > 24; i--) {
        EXPECT_TRUE(kelvor_hash_remove(h, GINT_TO_POINTER(i)));
    }
    EXPECT_EQ(h->size, 37) << "73 buckets for 24 entries shrink to the prime above 24";
    for (gint i = 24; i > 0; i--) {
        EXPECT_TRUE(kelvor_hash_remove(h, GINT_TO_POINTER(i)));
    }
    EXPECT_EQ(h->size, 19) << "never below 19";
    EXPECT_EQ(h->nnodes, 0);
}

TEST(KelvorHash, SharedTableKeepsItsSizeAndIsSeenByChildren)
{
    pool_guard p;
    // The fourth argument is the number of buckets. It does not change later, so 500 entries mean
    // nearly 8 in a bucket on average.
    kelvor_hash_t *h = kelvor_hash_new_shared(p.pool, g_direct_hash, g_direct_equal, 64);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->shared, 1);
    for (gint i = 1; i <= 500; i++) {
        kelvor_hash_insert(h, GINT_TO_POINTER(i), GINT_TO_POINTER(i));
    }
    EXPECT_EQ(h->size, 64);
    EXPECT_EQ(h->nnodes, 500);

    // A child process inserts into the shared table; the parent sees the entry.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Key and value are integers kept in pointers. An address in the child's private memory
        // would mean nothing to the parent.
        kelvor_hash_insert(h, GINT_TO_POINTER(1000), GINT_TO_POINTER(4242));
        // The answer travels in the exit status, as a failed expectation in the child would not
        // reach the parent's test result. _exit skips the exit handlers and buffered output
        // inherited from the parent.
        _exit(kelvor_hash_lookup(h, GINT_TO_POINTER(3)) == GINT_TO_POINTER(3) ? 0 : 1);
    }
    int status = 0;
    // Waiting first guarantees that the child's insert is complete before the parent looks for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kelvor_hash_lookup(h, GINT_TO_POINTER(1000)), GINT_TO_POINTER(4242));
    EXPECT_TRUE(kelvor_hash_remove(h, GINT_TO_POINTER(1000)));
    EXPECT_EQ(h->size, 64);
}

// Values in the order of their destruction, which is how the tests see which element the cache
// drops first.
struct destroyed {
    std::vector<int> values;
};
// The destroy callback gets just the value, so the current record is found through this pointer.
// While it is null, destroyed values are not recorded.
destroyed *sink = nullptr;

void record_value(gpointer v)
{
    if (sink != nullptr) {
        sink->values.push_back(GPOINTER_TO_INT(v));
    }
}

// A cache of two elements that records every value it destroys; keys 1 and 2 are stored at
// times 0 and 1.
struct two_element_lru {
    destroyed d;
    kelvor_lru_hash_t *lru;

    // With a maxage of 0 the elements do not expire, and then only the limit of two elements
    // removes them.
    explicit two_element_lru(gint maxage)
    {
        sink = &d;
        lru = kelvor_lru_hash_new(g_direct_hash, g_direct_equal, 2, maxage, nullptr, record_value);
        kelvor_lru_hash_insert(lru, GINT_TO_POINTER(1), GINT_TO_POINTER(100), 0);
        kelvor_lru_hash_insert(lru, GINT_TO_POINTER(2), GINT_TO_POINTER(200), 1);
    }
    // Detaches the record but does not destroy the cache. Each test calls kelvor_lru_hash_destroy
    // itself while the record still exists.
    ~two_element_lru() { sink = nullptr; }
};

TEST(KelvorLru, InsertExpiresOldElements)
{
    two_element_lru c(10);
    destroyed &d = c.d;
    kelvor_lru_hash_t *lru = c.lru;
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(1), 5), GINT_TO_POINTER(100));
    // At time 20 the stored elements are 20 and 19 old, both over the limit of 10. The insert
    // drops both, the older first, and not just the one whose place it needs.
    kelvor_lru_hash_insert(lru, GINT_TO_POINTER(3), GINT_TO_POINTER(300), 20);
    EXPECT_EQ(d.values, (std::vector<int>{100, 200}));
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(1), 20), nullptr);
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(3), 20), GINT_TO_POINTER(300));
    EXPECT_EQ(g_queue_get_length(lru->q), 1u);
    kelvor_lru_hash_destroy(lru);
    EXPECT_EQ(d.values, (std::vector<int>{100, 200, 300}));
}

TEST(KelvorLru, LookupOfAnExpiredElementDropsTheExpiredTail)
{
    two_element_lru c(10);
    destroyed &d = c.d;
    kelvor_lru_hash_t *lru = c.lru;
    // Element 2 is 11 old at time 12 and has expired. Element 1 is older still, so this lookup
    // destroys it as well, and before element 2.
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(2), 12), nullptr);
    EXPECT_EQ(d.values, (std::vector<int>{100, 200}));
    EXPECT_EQ(g_queue_get_length(lru->q), 0u);
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(1), 12), nullptr);
    kelvor_lru_hash_destroy(lru);
}

TEST(KelvorLru, FullCacheWithoutExpiryDropsTheOldestAndReplacesKeys)
{
    two_element_lru c(0);
    destroyed &d = c.d;
    kelvor_lru_hash_t *lru = c.lru;
    // The cache is full and nothing expires, so exactly one element goes, the one stored first.
    // Element 2 is still found at time 100000.
    kelvor_lru_hash_insert(lru, GINT_TO_POINTER(3), GINT_TO_POINTER(300), 1000);
    EXPECT_EQ(d.values, (std::vector<int>{100}));
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(1), 1000), nullptr);
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(2), 100000), GINT_TO_POINTER(200));

    // Re-inserting a key replaces its element; the queue holds each key once.
    kelvor_lru_hash_insert(lru, GINT_TO_POINTER(3), GINT_TO_POINTER(301), 1001);
    EXPECT_EQ(kelvor_lru_hash_lookup(lru, GINT_TO_POINTER(3), 1001), GINT_TO_POINTER(301));
    EXPECT_LE(g_queue_get_length(lru->q), 2u);
    kelvor_lru_hash_destroy(lru);
}

TEST(SharedCounters, MovingAverage)
{
    pool_guard p;
    // Without a table the result is 0 and the value is not kept: the same call returns a fresh 10
    // once a table is set.
    EXPECT_EQ(set_counter("c", 10), 0.0);  // no table yet
    set_counter_table(kelvor_hash_new_shared(p.pool, g_str_hash, g_str_equal, 64));
    EXPECT_EQ(set_counter("c", 10), 10.0);
    EXPECT_EQ(set_counter("c", 40), 40.0);
    // The average now has a past: 20 is 40 × 1/3 + 10 × 2/3, so the new value weighs more than the
    // old mean. Another name has an average of its own.
    EXPECT_EQ(set_counter("c", 10), 20.0);
    EXPECT_EQ(set_counter("other", 7), 7.0);
    // The table lives in the pool of this test, so the global pointer to it has to be cleared
    // before the guard deletes the pool.
    set_counter_table(nullptr);
}

} // namespace
