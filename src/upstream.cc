// Upstream health and selection.
#include "upstream.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Picks one server record out of an array, by remaining weight, priority, chance or key hash, and
// keeps each record's health up to date. Callers report results through upstream_fail and
// upstream_ok; these only update counters, and a record goes out of use or comes back when the
// next selection rescans the set. That rescan leaves at least one live record in a non-empty set,
// and the selections build on this. Apart from the constant CRC table, all state lives in the
// caller's records.
constexpr std::array<guint32, 256> make_crc32_table()
{
    std::array<guint32, 256> t{};
    for (guint32 i = 0; i < 256; i++) {
        guint32 c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<guint32, 256> crc32lookup = make_crc32_table();
// Checked at compile time because the table decides which server a key maps to: a changed entry
// would move keys silently.
static_assert(crc32lookup[1] == 0x77073096u && crc32lookup[255] == 0x2D02EF8Du);

constexpr guint HASH_PROBES = 21;

struct upstream *record_at(void *ups, gsize msize, guint i)
{
    // The index is widened before multiplying, so the byte offset is not cut to 32 bits.
    return reinterpret_cast<struct upstream *>(static_cast<guint8 *>(ups) + (gsize)i * msize);
}

void revive(struct upstream *up)
{
    up->dead = 0;
    up->errors = 0;
    up->time = 0;
    up->weight = (gint16)up->priority;
}

// The first live record with the greatest priority (all records when priority ties at 0).
struct upstream *highest_priority(void *ups, guint members, gsize msize)
{
    struct upstream *best = nullptr;
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        if (cur->dead == 0 && (best == nullptr || cur->priority > best->priority)) {
            best = cur;
        }
    }
    return best;
}

} // namespace

// The inversion on entry undoes the one on return, so calls can be chained: hashing "ab" and then
// "cd" from that result equals hashing "abcd" at once.
guint32 get_hash_for_key(guint32 hash, const gchar *key, gsize keylen)
{
    if (keylen == 0) {
        keylen = strlen(key);
    }
    guint32 c = hash ^ 0xFFFFFFFFu;
    auto p = reinterpret_cast<const guint8 *>(key);
    for (gsize i = 0; i < keylen; i++) {
        c = crc32lookup[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void upstream_fail(struct upstream *up, time_t now)
{
    // Only the first error of a run sets the time, so later errors do not push back the moment
    // check_upstream may act.
    if (up->time == 0) {
        up->time = now;
    }
    up->errors++;
}

void upstream_ok(struct upstream *up, time_t now)
{
    if (up->errors != 0) {
        up->errors = 0;
        up->time = 0;
    }
    up->weight--;
}

// The time field changes meaning with the state: first error while alive, moment of death while
// dead. With error_timeout 10, max_errors 5 and a first error at 100, five errors by 103 change
// nothing yet; a check at 110 marks the record dead, and with revive_timeout 60 a check at 170
// revives it.
void check_upstream(struct upstream *up, time_t now, time_t error_timeout, time_t revive_timeout,
                    guint max_errors)
{
    if (up->dead != 0) {
        if (now - up->time >= revive_timeout) {
            revive(up);
        }
    }
    else if (now - up->time >= error_timeout && up->errors >= max_errors) {
        up->dead = 1;
        up->time = now;
        up->weight = 0;
    }
}

void revive_all_upstreams(void *ups, guint members, gsize msize)
{
    for (guint i = 0; i < members; i++) {
        revive(record_at(ups, msize, i));
    }
}

gint rescan_upstreams(void *ups, guint members, gsize msize, time_t now, time_t error_timeout,
                      time_t revive_timeout, guint max_errors)
{
    gint alive = 0;
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        check_upstream(cur, now, error_timeout, revive_timeout, max_errors);
        // Counted after the check, so a record revived or declared dead just now is already
        // counted correctly.
        if (cur->dead == 0) {
            alive++;
        }
    }
    if (alive == 0) {
        revive_all_upstreams(ups, members, msize);
        alive = (gint)members;
    }
    return alive;
}

struct upstream *get_upstream_by_number(void *ups, guint members, gsize msize, guint selected)
{
    guint seen = 0;
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        if (cur->dead == 0) {
            if (seen == selected) {
                return cur;
            }
            seen++;
        }
    }
    return nullptr;
}

struct upstream *get_upstream_round_robin(void *ups, guint members, gsize msize, time_t now,
                                          time_t error_timeout, time_t revive_timeout,
                                          guint max_errors)
{
    if (members == 0) {
        return nullptr;
    }
    rescan_upstreams(ups, members, msize, now, error_timeout, revive_timeout, max_errors);

    struct upstream *best = nullptr;
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        // Weights are compared as unsigned 16-bit values, so a priority above 32767, negative once
        // stored in the signed field, still ranks high. On a tie the earlier record wins.
        if (cur->dead == 0 && (best == nullptr || (guint16)cur->weight > (guint16)best->weight)) {
            best = cur;
        }
    }
    // Picking does not lower the weight; upstream_ok does. With weights 2 and 1 and a success
    // after each pick, the order is first, first, second, and then all weights are 0 and are
    // refilled. The rescan guarantees that best is set here.
    if ((guint16)best->weight > 0) {
        return best;
    }
    // Every weight is used up: a new round starts from the priorities.
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        cur->weight = (gint16)cur->priority;
    }
    return highest_priority(ups, members, msize);
}

struct upstream *get_upstream_master_slave(void *ups, guint members, gsize msize, time_t now,
                                           time_t error_timeout, time_t revive_timeout,
                                           guint max_errors)
{
    if (members == 0) {
        return nullptr;
    }
    rescan_upstreams(ups, members, msize, now, error_timeout, revive_timeout, max_errors);
    return highest_priority(ups, members, msize);
}

struct upstream *get_random_upstream(void *ups, guint members, gsize msize, time_t now,
                                     time_t error_timeout, time_t revive_timeout,
                                     guint max_errors)
{
    if (members == 0) {
        return nullptr;
    }
    gint alive = rescan_upstreams(ups, members, msize, now, error_timeout, revive_timeout, max_errors);
    // The rescan never returns 0 for a non-empty set, so the modulo is valid and the number always
    // falls on a live record.
    return get_upstream_by_number(ups, members, msize, (guint)(rand() % alive));
}

struct upstream *get_upstream_by_hash(void *ups, guint members, gsize msize, time_t now,
                                      time_t error_timeout, time_t revive_timeout,
                                      guint max_errors, const gchar *key, gsize keylen)
{
    if (members == 0 ||
        rescan_upstreams(ups, members, msize, now, error_timeout, revive_timeout, max_errors) == 0) {
        return nullptr;
    }
    guint32 h = get_hash_for_key(0, key, keylen);
    // Bits 16 to 30 of the hash give a number from 0 to 32767, reduced to a record index.
    h = ((h >> 16) & 0x7fff) % members;

    for (guint probe = 0; probe < HASH_PROBES; probe++) {
        struct upstream *cur = record_at(ups, msize, h);
        if (cur->dead == 0) {
            return cur;
        }
        gchar num[16];
        g_snprintf(num, sizeof(num), "%u", probe);
        // The step comes from the CRC of the probe number's digits followed by the key, so a key
        // always tries the same records in the same order. A step can land on a record already
        // tried.
        guint32 ht = get_hash_for_key(0, num, 0);
        ht = get_hash_for_key(ht, key, keylen);
        h = (h + ((ht >> 16) & 0x7fff)) % members;
    }
    return nullptr;
}

gint ketama_sort_cmp(const void *a1, const void *a2)
{
    guint32 a = *static_cast<const guint32 *>(a1);
    guint32 b = *static_cast<const guint32 *>(a2);
    // Compared rather than subtracted, since the difference of two 32-bit unsigned values may not
    // fit a gint.
    return a < b ? -1 : (a > b ? 1 : 0);
}

gint upstream_ketama_add(struct upstream *up, const gchar *up_key, gsize keylen, gsize keypoints)
{
    if (keypoints == 0) {
        return -1;
    }
    // A smaller request reuses the existing array and only lowers the recorded size.
    if (up->ketama_points == nullptr || up->ketama_points_size < keypoints) {
        up->ketama_points = g_renew(guint32, up->ketama_points, keypoints);
    }
    up->ketama_points_size = keypoints;

    guint32 h = get_hash_for_key(0, up_key, keylen);
    for (gsize i = 0; i < keypoints; i++) {
        // Each point continues the hash of the previous one with the index as four bytes, low byte
        // first, so the points are the same whatever the host byte order.
        guint8 le[4] = {(guint8)i, (guint8)(i >> 8), (guint8)(i >> 16), (guint8)(i >> 24)};
        h = get_hash_for_key(h, reinterpret_cast<const gchar *>(le), sizeof(le));
        up->ketama_points[i] = h;
    }
    // The ketama lookup does a binary search and takes the first element as the lowest, so the
    // points must be ascending.
    qsort(up->ketama_points, keypoints, sizeof(guint32), ketama_sort_cmp);
    return 0;
}

struct upstream *get_upstream_by_hash_ketama(void *ups, guint members, gsize msize, time_t now,
                                             time_t error_timeout, time_t revive_timeout,
                                             guint max_errors, const gchar *key, gsize keylen)
{
    if (members == 0) {
        return nullptr;
    }
    rescan_upstreams(ups, members, msize, now, error_timeout, revive_timeout, max_errors);
    guint32 h = get_hash_for_key(0, key, keylen);

    // The distance point - h, taken modulo 2^32, is smallest for the first point at or above
    // h and wraps round to the lowest point when none is.
    struct upstream *best = nullptr;
    guint32 best_dist = 0;
    for (guint i = 0; i < members; i++) {
        struct upstream *cur = record_at(ups, msize, i);
        // A dead record's points are passed over, so its keys move to the owner of the next live
        // point while other keys stay put.
        if (cur->dead != 0 || cur->ketama_points_size == 0) {
            continue;
        }
        const guint32 *begin = cur->ketama_points;
        const guint32 *end = begin + cur->ketama_points_size;
        const guint32 *at = std::lower_bound(begin, end, h);
        // With h 100, points 50 and 300 give distance 200, and points 20 and 150 give 50, so the
        // second record wins. With h 400 both wrap, and the record with the lowest point, 20,
        // wins.
        guint32 dist = (at != end ? *at : *begin) - h;
        if (best == nullptr || dist < best_dist) {
            best = cur;
            best_dist = dist;
        }
    }
    return best;
}
