// Health bookkeeping and selection over a set of equivalent servers. Every server record
// begins with a struct upstream; a set is passed as (first record, number of records, size of
// one record), so the functions step over whole records and touch only the leading part.
#ifndef KELVOR_UPSTREAM_H
#define KELVOR_UPSTREAM_H

#include <glib.h>
#include <cstddef>
#include <ctime>

struct upstream {
    guint errors;              // since the last success
    time_t time;               // first error since the last success, or death; 0 = none
    guint dead;                // 1 while out of use
    guint priority;            // configured weight
    gint16 weight;             // remaining round-robin weight
    guint32 *ketama_points;    // consistent-hash points, ascending (g_malloc memory)
    size_t ketama_points_size;
};

// The timing arguments of every selection: error_timeout is how long an upstream must have
// been failing before max_errors declare it dead; revive_timeout how long it stays dead.

void upstream_fail(struct upstream *up, time_t now);
// Also consumes one unit of round-robin weight.
void upstream_ok(struct upstream *up, time_t now);
void check_upstream(struct upstream *up, time_t now, time_t error_timeout, time_t revive_timeout,
                    guint max_errors);
// The number alive; when none is, every upstream is revived and the result is members.
gint rescan_upstreams(void *ups, guint members, gsize msize, time_t now, time_t error_timeout,
                      time_t revive_timeout, guint max_errors);
void revive_all_upstreams(void *ups, guint members, gsize msize);

// Each selection rescans first, so it never returns a dead upstream (NULL only where noted).
struct upstream *get_upstream_round_robin(void *ups, guint members, gsize msize, time_t now,
                                          time_t error_timeout, time_t revive_timeout,
                                          guint max_errors);
struct upstream *get_upstream_master_slave(void *ups, guint members, gsize msize, time_t now,
                                           time_t error_timeout, time_t revive_timeout,
                                           guint max_errors);
struct upstream *get_random_upstream(void *ups, guint members, gsize msize, time_t now,
                                     time_t error_timeout, time_t revive_timeout,
                                     guint max_errors);
// NULL when 21 probes meet only dead records.
struct upstream *get_upstream_by_hash(void *ups, guint members, gsize msize, time_t now,
                                      time_t error_timeout, time_t revive_timeout,
                                      guint max_errors, const gchar *key, gsize keylen);
// The live upstream owning the first point at or above the key's hash, wrapping round;
// NULL when no live upstream has points.
struct upstream *get_upstream_by_hash_ketama(void *ups, guint members, gsize msize, time_t now,
                                             time_t error_timeout, time_t revive_timeout,
                                             guint max_errors, const gchar *key, gsize keylen);
// The selected-th live upstream, counting from 0, or NULL.
struct upstream *get_upstream_by_number(void *ups, guint members, gsize msize, guint selected);

// Computes keypoints consistent-hash points from up_key; a second call with more points
// grows the array. 0, or -1 for no points asked.
gint upstream_ketama_add(struct upstream *up, const gchar *up_key, gsize keylen, gsize keypoints);
gint ketama_sort_cmp(const void *a1, const void *a2);

// Standard CRC-32 (IEEE 802.3), continued from hash (0 starts a new one); keylen 0 means the
// key is NUL-terminated.
guint32 get_hash_for_key(guint32 hash, const gchar *key, gsize keylen);

#endif
