// Chained hash table in pool memory (also in a shared form guarded by the pool's
// cross-process lock) and a size- and age-limited LRU cache.
#ifndef KELVOR_HASH_H
#define KELVOR_HASH_H

#include <glib.h>
#include <time.h>

#include "mem_pool.h"

// Declares two key-value stores that work on bare pointers. In the table, entries that share a
// slot of nodes are linked through next. The cache pairs a queue, which keeps the order of age,
// with a storage reached through function pointers, so the ordering and limits are not tied to one
// kind of table.
struct kelvor_hash_node {
    gpointer key;
    gpointer value;
    guint key_hash;
    struct kelvor_hash_node *next;
};

typedef struct kelvor_hash_s {
    gint size;
    gint nnodes;
    struct kelvor_hash_node **nodes;
    // Keys that key_equal_func calls equal must hash alike, or a lookup would search the wrong
    // chain.
    GHashFunc hash_func;
    GEqualFunc key_equal_func; // NULL: keys are compared as pointers
    gint shared;
    memory_pool_rwlock_t *lock;
    memory_pool_t *pool;
} kelvor_hash_t;

kelvor_hash_t *kelvor_hash_new(memory_pool_t *pool, GHashFunc hash_func, GEqualFunc key_equal_func);
// Lives in the pool's shared memory: processes forked afterwards see it. Never resized.
kelvor_hash_t *kelvor_hash_new_shared(memory_pool_t *pool, GHashFunc hash_func,
                                      GEqualFunc key_equal_func, gint size);
// In a shared table, another process can follow a stored pointer only if it leads to memory that
// both have at the same address.
void kelvor_hash_insert(kelvor_hash_t *hash, gpointer key, gpointer value);
gpointer kelvor_hash_lookup(kelvor_hash_t *hash, gpointer key);
gboolean kelvor_hash_remove(kelvor_hash_t *hash, gpointer key);
// A GHFunc returns nothing, so func cannot end the walk early.
void kelvor_hash_foreach(kelvor_hash_t *hash, GHFunc func, gpointer user_data);

typedef void (*lru_cache_insert_func)(gpointer storage, gpointer key, gpointer value);
typedef gpointer (*lru_cache_lookup_func)(gpointer storage, gpointer key);
typedef gboolean (*lru_cache_delete_func)(gpointer storage, gpointer key);
typedef void (*lru_cache_destroy_func)(gpointer storage);

typedef struct kelvor_lru_hash_s {
    gint maxsize;
    gint maxage;             // seconds; 0 or less: no age limit
    GDestroyNotify value_destroy;
    GDestroyNotify key_destroy;
    GQueue *q;               // elements, newest at the head
    gpointer storage;        // key -> element
    lru_cache_insert_func insert_func;
    lru_cache_lookup_func lookup_func;
    lru_cache_delete_func delete_func;
    lru_cache_destroy_func destroy_func;
} kelvor_lru_hash_t;

typedef struct kelvor_lru_element_s {
    gpointer data;
    gpointer key;
    time_t store_time;
    // A GDestroyNotify gets a single pointer; from the element this link leads on to the cache's
    // key_destroy and value_destroy.
    kelvor_lru_hash_t *hash;
} kelvor_lru_element_t;

kelvor_lru_hash_t *kelvor_lru_hash_new(GHashFunc hash_func, GEqualFunc key_equal_func,
                                       gint maxsize, gint maxage, GDestroyNotify key_destroy,
                                       GDestroyNotify value_destroy);
// The caller's three functions must accept storage as their first argument; no destroy_func can be
// passed here.
kelvor_lru_hash_t *kelvor_lru_hash_new_full(GHashFunc hash_func, GEqualFunc key_equal_func,
                                            gint maxsize, gint maxage,
                                            GDestroyNotify key_destroy,
                                            GDestroyNotify value_destroy, gpointer storage,
                                            lru_cache_insert_func insert_func,
                                            lru_cache_lookup_func lookup_func,
                                            lru_cache_delete_func delete_func);
// The caller supplies the clock: stored at 1000 and looked up at 1030, an element is 30 seconds
// old, so both calls need the same time base.
void kelvor_lru_hash_insert(kelvor_lru_hash_t *hash, gpointer key, gpointer value, time_t now);
gpointer kelvor_lru_hash_lookup(kelvor_lru_hash_t *hash, gpointer key, time_t now);
void kelvor_lru_hash_destroy(kelvor_lru_hash_t *hash);

#endif
