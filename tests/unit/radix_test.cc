// Radix tree: longest-prefix lookups over nested prefixes and /0, the three insert modes,
// deletion with unlinking of the path, and the ordered walk.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <utility>
#include <vector>

#include "radix.h"

namespace {

// Builds radix trees from dotted addresses and checks what lookups, deletions and walks report.
// Keys and masks are host-order integers, because ip undoes the network order of inet_pton and
// mask_of sets the top bits, so a prefix is a path from the highest bit down. Each test owns its
// tree through tree_ptr, which frees it even when an ASSERT leaves the test early. Walk callbacks
// get their state through the void pointer, since lambdas used as plain function pointers cannot
// capture.
guint32 ip(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// bits must lie in 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined in C++; 12 gives 0xFFF00000.
constexpr guint32 mask_of(int bits)
{
    return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
}

struct tree_deleter {
    void operator()(radix_tree_t *t) const { radix_tree_free(t); }
};
using tree_ptr = std::unique_ptr<radix_tree_t, tree_deleter>;

tree_ptr new_tree()
{
    return tree_ptr(radix_tree_create());
}

TEST(Radix, LongestPrefixTable)
{
    auto t = new_tree();
    struct Entry {
        const char *net;
        int bits;
        uintptr_t value;
    } entries[] = {
        {"10.0.0.0", 8, 1},
        {"10.1.0.0", 16, 2},
        {"10.1.2.0", 24, 3},
        {"10.1.2.3", 32, 4},
        {"192.168.0.0", 16, 5},
    };
    for (const auto &e : entries) {
        // ASSERT rather than EXPECT, because the lookups below mean nothing if an entry is
        // missing. 0 reports a prefix that had no value before.
        ASSERT_EQ(radix32tree_insert(t.get(), ip(e.net), mask_of(e.bits), e.value), 0) << e.net;
    }
    struct Case {
        const char *addr;
        uintptr_t expect;
        const char *why;
    } cases[] = {
        {"10.200.0.1", 1, "only the /8 covers it"},
        {"10.1.9.9", 2, "the /16 is longer than the /8"},
        {"10.1.2.200", 3, "the /24 inside the /16"},
        {"10.1.2.3", 4, "the host entry wins over every network"},
        {"10.1.2.4", 3, "a neighbour of the host falls back to the /24"},
        {"11.0.0.1", RADIX_NO_VALUE, "outside every prefix"},
        {"192.168.255.255", 5, "last address of a /16"},
        {"192.169.0.0", RADIX_NO_VALUE, "first address past it"},
        {"0.0.0.0", RADIX_NO_VALUE, "no default yet"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(radix32tree_find(t.get(), ip(c.addr)), c.expect) << c.addr << ": " << c.why;
    }

    // A value on the root (/0) is the default for every key, longer prefixes still win.
    ASSERT_EQ(radix32tree_insert(t.get(), 0, 0, 9), 0);
    EXPECT_EQ(radix32tree_find(t.get(), ip("11.0.0.1")), 9u);
    EXPECT_EQ(radix32tree_find(t.get(), 0xFFFFFFFFu), 9u);
    EXPECT_EQ(radix32tree_find(t.get(), ip("10.1.2.3")), 4u);
    EXPECT_GT(t->size, 0u);
}

TEST(Radix, InsertModes)
{
    auto t = new_tree();
    guint32 net = ip("172.16.0.0");
    guint32 m = mask_of(12);

    EXPECT_EQ(radix32tree_insert(t.get(), net, m, 7), 0);
    EXPECT_EQ(radix32tree_insert(t.get(), net, m, 8), 1) << "an existing value is kept";
    EXPECT_EQ(radix32tree_find(t.get(), net), 7u);

    EXPECT_EQ(radix32tree_replace(t.get(), net, m, 8), 1);
    EXPECT_EQ(radix32tree_find(t.get(), net), 8u);
    EXPECT_EQ(radix32tree_replace(t.get(), ip("172.32.0.0"), m, 3), 0) << "new prefix";

    guint32 other = ip("10.9.0.0");
    EXPECT_EQ(radix32tree_add(t.get(), other, mask_of(16), 5), 0u);
    // The first add stored 5 and returned 0; this one returns 5 while the stored value becomes 10,
    // which the lookup below confirms.
    EXPECT_EQ(radix32tree_add(t.get(), other, mask_of(16), 5), 5u) << "the amount added, not the sum";
    EXPECT_EQ(radix32tree_find(t.get(), other), 10u);

    // Bits below the mask do not change the path, but the node keeps the key as passed.
    auto tk = new_tree();
    ASSERT_EQ(radix32tree_insert(tk.get(), ip("10.1.2.3"), mask_of(8), 1), 0);
    // Under an 8-bit mask both addresses reduce to the path of 10, so this finds the value already
    // there and changes neither it nor the key.
    EXPECT_EQ(radix32tree_insert(tk.get(), ip("10.0.0.0"), mask_of(8), 2), 1);
    std::vector<guint32> keys;
    radix32tree_traverse(
        tk.get(),
        [](guint32 key, guint32, uintptr_t, void *ud) -> gboolean {
            static_cast<std::vector<guint32> *>(ud)->push_back(key);
            return FALSE;
        },
        &keys);
    EXPECT_EQ(keys, std::vector<guint32>{ip("10.1.2.3")});
}

TEST(Radix, DeleteUnlinksTheOnlyPath)
{
    auto t = new_tree();
    EXPECT_EQ(radix32tree_delete(t.get(), ip("10.0.0.0"), mask_of(8)), -1) << "never inserted";
    // A zero mask names the root itself. It has no value yet, so there is nothing to delete.
    EXPECT_EQ(radix32tree_delete(t.get(), 0, 0), -1) << "the root";

    guint32 host = ip("10.1.2.3");
    ASSERT_EQ(radix32tree_insert(t.get(), host, mask_of(32), 1), 0);
    EXPECT_EQ(radix32tree_delete(t.get(), host, mask_of(32)), 0);
    EXPECT_EQ(radix32tree_find(t.get(), host), RADIX_NO_VALUE);
    // Both links of the root are checked, so a leftover branch on either side would show.
    EXPECT_EQ(t->root->left, nullptr) << "the chain that led only to the host is unlinked";
    EXPECT_EQ(t->root->right, nullptr);

    // An inner prefix with children loses only its value; the longer prefix below stays.
    ASSERT_EQ(radix32tree_insert(t.get(), ip("10.0.0.0"), mask_of(8), 1), 0);
    ASSERT_EQ(radix32tree_insert(t.get(), ip("10.1.0.0"), mask_of(16), 2), 0);
    EXPECT_EQ(radix32tree_delete(t.get(), ip("10.0.0.0"), mask_of(8)), 0);
    // The node still exists as part of the path to the /16, so the result depends on the value and
    // not on the node.
    EXPECT_EQ(radix32tree_delete(t.get(), ip("10.0.0.0"), mask_of(8)), -1) << "no value left";
    EXPECT_EQ(radix32tree_find(t.get(), ip("10.2.0.0")), RADIX_NO_VALUE);
    EXPECT_EQ(radix32tree_find(t.get(), ip("10.1.0.1")), 2u);
    // Deleting the /16 leaf unlinks up to the root: the /8 node lost its value already.
    EXPECT_EQ(radix32tree_delete(t.get(), ip("10.1.0.0"), mask_of(16)), 0);
    EXPECT_EQ(t->root->left, nullptr);
}

TEST(Radix, TraverseInKeyOrderAndStops)
{
    auto t = new_tree();
    // Disjoint prefixes: the walk takes a node's lower half before the node itself.
    const char *nets[] = {"192.168.1.0", "10.0.0.0", "172.16.0.0", "11.5.0.0"};
    int bits[] = {24, 8, 12, 16};
    for (int i = 0; i < 4; i++) {
        // The first entry is stored with value 0 and is still expected in the walk, so 0 counts as
        // a real value.
        ASSERT_EQ(radix32tree_insert(t.get(), ip(nets[i]), mask_of(bits[i]), (uintptr_t)i), 0);
    }
    std::vector<std::pair<guint32, guint32>> seen;
    radix32tree_traverse(
        t.get(),
        [](guint32 key, guint32 level, uintptr_t, void *ud) -> gboolean {
            static_cast<std::vector<std::pair<guint32, guint32>> *>(ud)->emplace_back(key, level);
            return FALSE;
        },
        &seen);
    // The second number is the level, equal to the prefix length. The order follows the first
    // octets 10, 11, 172, 192 and not the order of insertion.
    std::vector<std::pair<guint32, guint32>> want = {
        {ip("10.0.0.0"), 8}, {ip("11.5.0.0"), 16}, {ip("172.16.0.0"), 12}, {ip("192.168.1.0"), 24}};
    EXPECT_EQ(seen, want);

    int calls = 0;
    radix32tree_traverse(
        t.get(),
        [](guint32, guint32, uintptr_t, void *ud) -> gboolean { return ++*static_cast<int *>(ud) == 2; },
        &calls);
    EXPECT_EQ(calls, 2) << "a non-zero result ends the whole walk";
}

} // namespace
