// Upstream selection: death after repeated errors and revival, round robin by weight,
// master/slave by priority, the hashing selections and the CRC-32 they use.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "upstream.h"

namespace {

// A server record as users of the selection lay it out: the upstream first, data behind it.
struct server {
    // Must stay at offset 0: id_of casts the upstream pointer straight back to the server that
    // contains it.
    struct upstream up;
    int id;
    // Together with id this makes the record larger than struct upstream, so a selection that
    // stepped by anything but the record size it is given would read the wrong bytes.
    char pad[13];
};

// Seconds, compared with the "now" that each call passes in. The tests choose those times
// themselves, so nothing here waits or depends on the clock.
constexpr time_t ERR_TIMEOUT = 10;
constexpr time_t REVIVE = 300;
constexpr guint MAX_ERRORS = 3;

// Builds records whose id equals their index. Weight starts equal to priority, as it is after a
// revival; it is a gint16, so priorities have to stay within 32767.
std::vector<server> servers(std::initializer_list<guint> priorities)
{
    std::vector<server> v;
    int id = 0;
    for (guint p : priorities) {
        // Value-initialised, so a record starts alive, with no errors, a zero time and no ketama
        // points.
        server s{};
        s.up.priority = p;
        s.up.weight = (gint16)p;
        s.id = id++;
        v.push_back(s);
    }
    return v;
}

// -1 stands for "nothing selected" and equals no id, so an unexpected null fails the comparison
// instead of crashing.
int id_of(struct upstream *up)
{
    return up == nullptr ? -1 : reinterpret_cast<server *>(up)->id;
}

TEST(Upstream, DiesAfterErrorsForTheTimeoutAndRevives)
{
    struct upstream up{};
    up.priority = 4;
    upstream_fail(&up, 100);
    upstream_fail(&up, 101);
    upstream_fail(&up, 102);
    EXPECT_EQ(up.time, 100) << "the first error's time";

    // Both conditions are needed: the error count has reached 3, but 105 - 100 = 5 s is short of
    // 10. At 110 the difference is exactly 10, which is enough.
    check_upstream(&up, 105, ERR_TIMEOUT, REVIVE, MAX_ERRORS);
    EXPECT_EQ(up.dead, 0u) << "three errors, but not failing for 10 s yet";
    check_upstream(&up, 110, ERR_TIMEOUT, REVIVE, MAX_ERRORS);
    EXPECT_EQ(up.dead, 1u);
    // The field changes meaning on death, from the first error's time to the time of death.
    // Revival is counted from here: 409 - 110 = 299 is too early, 410 - 110 = 300 is enough.
    EXPECT_EQ(up.time, 110);
    EXPECT_EQ(up.weight, 0);

    check_upstream(&up, 409, ERR_TIMEOUT, REVIVE, MAX_ERRORS);
    EXPECT_EQ(up.dead, 1u) << "dead for less than the revive timeout";
    check_upstream(&up, 410, ERR_TIMEOUT, REVIVE, MAX_ERRORS);
    EXPECT_EQ(up.dead, 0u);
    EXPECT_EQ(up.errors, 0u);
    EXPECT_EQ(up.time, 0);
    EXPECT_EQ(up.weight, 4);

    // A success clears the errors, so old failures do not add up with new ones.
    upstream_fail(&up, 500);
    upstream_fail(&up, 501);
    upstream_ok(&up, 502);
    EXPECT_EQ(up.errors, 0u);
    EXPECT_EQ(up.time, 0);
    // Down from 4: a success costs one unit of weight, which is how the round robin passes the
    // turn on.
    EXPECT_EQ(up.weight, 3);
}

TEST(Upstream, RoundRobinFollowsTheWeights)
{
    auto v = servers({2, 1});
    std::vector<int> picks;
    for (int i = 0; i < 6; i++) {
        struct upstream *up = get_upstream_round_robin(v.data(), 2, sizeof(server), 1000, ERR_TIMEOUT,
                                                       REVIVE, MAX_ERRORS);
        picks.push_back(id_of(up));
        // Weights go from 2,1 to 1,1, where the tie goes to the first server, then 0,1 and 0,0.
        // With all of them used up they return to the priorities and the pattern 0, 0, 1 repeats.
        upstream_ok(up, 1000);
    }
    EXPECT_EQ(picks, (std::vector<int>{0, 0, 1, 0, 0, 1}));
}

TEST(Upstream, SelectionsSkipTheDeadAndReviveAllWhenNoneLives)
{
    auto v = servers({0, 0, 0});
    v[0].up.dead = 1;
    // Dead for 1000 - 990 = 10 s, far below the 300 s revive time, so the calls below must leave
    // it dead.
    v[0].up.time = 990;
    // Equal priorities: the first live record, never the dead one before it.
    EXPECT_EQ(id_of(get_upstream_round_robin(v.data(), 3, sizeof(server), 1000, ERR_TIMEOUT, REVIVE,
                                             MAX_ERRORS)),
              1);
    EXPECT_EQ(id_of(get_upstream_master_slave(v.data(), 3, sizeof(server), 1000, ERR_TIMEOUT, REVIVE,
                                              MAX_ERRORS)),
              1);
    // Numbers count live records only, from zero. With record 0 dead, number 1 is id 2 and number
    // 2 is past the end.
    EXPECT_EQ(id_of(get_upstream_by_number(v.data(), 3, sizeof(server), 1)), 2);
    EXPECT_EQ(get_upstream_by_number(v.data(), 3, sizeof(server), 2), nullptr);

    // The master sits in the middle, so it can only be found by priority and not by position.
    auto ms = servers({1, 100, 1});
    EXPECT_EQ(id_of(get_upstream_master_slave(ms.data(), 3, sizeof(server), 1000, ERR_TIMEOUT, REVIVE,
                                              MAX_ERRORS)),
              1);
    ms[1].up.dead = 1;
    ms[1].up.time = 990;
    EXPECT_EQ(id_of(get_upstream_master_slave(ms.data(), 3, sizeof(server), 1000, ERR_TIMEOUT, REVIVE,
                                              MAX_ERRORS)),
              0)
        << "the master is dead: the first slave";

    for (auto &s : v) {
        s.up.dead = 1;
        s.up.time = 990;
    }
    // Ten seconds dead is too short for a normal revival; they come back because none is left. The
    // result is the number of live records.
    EXPECT_EQ(rescan_upstreams(v.data(), 3, sizeof(server), 1000, ERR_TIMEOUT, REVIVE, MAX_ERRORS), 3);
    for (auto &s : v) {
        EXPECT_EQ(s.up.dead, 0u);
    }
    // Killed again so that the random selection has to do the reviving itself.
    for (auto &s : v) {
        s.up.dead = 1;
        s.up.time = 990;
    }
    std::set<int> random_picks;
    // With an even draw, the chance that 200 picks miss one of three servers is below 1e-34.
    for (int i = 0; i < 200; i++) {
        random_picks.insert(id_of(get_random_upstream(v.data(), 3, sizeof(server), 1000, ERR_TIMEOUT,
                                                      REVIVE, MAX_ERRORS)));
    }
    EXPECT_EQ(random_picks, (std::set<int>{0, 1, 2})) << "all revived, all chosen";
}

TEST(Upstream, Crc32IsTheStandardOneAndContinues)
{
    // The usual check value of CRC-32 for these nine digits. A keylen of 0 means the key runs up
    // to its terminator.
    EXPECT_EQ(get_hash_for_key(0, "123456789", 0), 0xCBF43926u);
    EXPECT_EQ(get_hash_for_key(0, "", 0), 0u);
    guint32 first = get_hash_for_key(0, "1234", 4);
    // Passing the finished hash of "1234" as the start value gives the same result as hashing all
    // nine digits at once.
    EXPECT_EQ(get_hash_for_key(first, "56789", 0), 0xCBF43926u);
    const gchar with_nul[] = {'a', '\0', 'b'};
    EXPECT_NE(get_hash_for_key(0, with_nul, 3), get_hash_for_key(0, "a", 0)) << "keylen counts NULs";
}

TEST(Upstream, HashSelectionsAreStableAndAvoidTheDead)
{
    auto v = servers({0, 0, 0, 0, 0});
    for (int k = 0; k < 50; k++) {
        std::string key = "key-" + std::to_string(k);
        struct upstream *a = get_upstream_by_hash(v.data(), 5, sizeof(server), 1000, ERR_TIMEOUT,
                                                  REVIVE, MAX_ERRORS, key.c_str(), 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(get_upstream_by_hash(v.data(), 5, sizeof(server), 1000, ERR_TIMEOUT, REVIVE,
                                       MAX_ERRORS, key.c_str(), 0),
                  a);
        a->dead = 1;
        // Dead for one second only, so the next lookup cannot revive it and has to choose another
        // server.
        a->time = 999;
        struct upstream *b = get_upstream_by_hash(v.data(), 5, sizeof(server), 1000, ERR_TIMEOUT,
                                                  REVIVE, MAX_ERRORS, key.c_str(), 0);
        EXPECT_NE(b, a) << key;
        // Null is accepted: the rule checked is that a dead server is never returned, not that a
        // replacement is always found.
        if (b != nullptr) {
            EXPECT_EQ(b->dead, 0u);
        }
        // Restored so that the next key again starts with five live servers.
        a->dead = 0;
        a->time = 0;
    }

    for (auto &s : v) {
        std::string name = "server-" + std::to_string(s.id);
        ASSERT_EQ(upstream_ketama_add(&s.up, name.c_str(), 0, 40), 0);
        // Neighbours are compared from index 1 on, so the points must be ascending; equal ones are
        // allowed.
        for (size_t i = 1; i < s.up.ketama_points_size; i++) {
            ASSERT_LE(s.up.ketama_points[i - 1], s.up.ketama_points[i]);
        }
    }
    std::vector<int> before;
    for (int k = 0; k < 100; k++) {
        std::string key = "k" + std::to_string(k);
        before.push_back(id_of(get_upstream_by_hash_ketama(v.data(), 5, sizeof(server), 1000,
                                                           ERR_TIMEOUT, REVIVE, MAX_ERRORS,
                                                           key.c_str(), 0)));
    }
    // Removing one server moves only its own keys.
    v[2].up.dead = 1;
    v[2].up.time = 999;
    // Counts the keys that belonged to server 2. If there were none, the loop would have shown
    // nothing about moving keys, hence the check that it is above zero.
    int moved = 0;
    for (int k = 0; k < 100; k++) {
        std::string key = "k" + std::to_string(k);
        int now = id_of(get_upstream_by_hash_ketama(v.data(), 5, sizeof(server), 1000, ERR_TIMEOUT,
                                                    REVIVE, MAX_ERRORS, key.c_str(), 0));
        EXPECT_NE(now, 2);
        if (before[k] != 2) {
            EXPECT_EQ(now, before[k]) << key;
        }
        else {
            moved++;
        }
    }
    EXPECT_GT(moved, 0);
    for (auto &s : v) {
        // upstream_ketama_add allocated the points and the record's user has to free them.
        g_free(s.up.ketama_points);
    }
}

} // namespace
