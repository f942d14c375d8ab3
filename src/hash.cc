// Chained hash table in pool memory and the LRU cache.
#include "hash.h"

#include "logger.h"

namespace {

// Provides a chained hash table in pool memory and a size- and age-bounded cache over a
// replaceable store. A private table resizes itself after inserts and removals; a shared one keeps
// its bucket count and guards changes with the pool's read-write lock. Removed table nodes are
// just unlinked, since their memory belongs to the pool. Each cache element is held both by the
// store and by a queue with the newest insert at its head, so the two must be changed together,
// and the queue entry has to go before the store deletes the element.
constexpr gint HASH_TABLE_MIN_SIZE = 19;
constexpr gint HASH_TABLE_MAX_SIZE = 13845163;

// Walks the key's chain; the caller holds whatever lock the table needs.
kelvor_hash_node **hash_walk(kelvor_hash_t *hash, gpointer key, guint h)
{
    // Tracks the link that leads to a node, not the node itself, so that insert can store through
    // it and remove can unlink without knowing the predecessor. Hash 40 in 19 buckets starts at
    // bucket 2; a missing key ends at the NULL link that closes the chain.
    kelvor_hash_node **node = &hash->nodes[h % (guint)hash->size];

    while (*node != nullptr) {
        kelvor_hash_node *n = *node;
        // Comparing the stored hashes first spares the equality call for most other keys in the
        // bucket. Without an equality function, keys are equal when their pointers are.
        if (n->key_hash == h) {
            if (hash->key_equal_func != nullptr ? hash->key_equal_func(n->key, key)
                                                : n->key == key) {
                break;
            }
        }
        node = &n->next;
    }
    return node;
}

// Moves the existing nodes into a new bucket array, using their stored hashes, so hash_func is not
// called and no node is copied. Chain order may change. The old array is not freed; it stays in
// the pool.
void kelvor_hash_resize(kelvor_hash_t *hash)
{
    gint new_size = (gint)g_spaced_primes_closest((guint)hash->nnodes);
    new_size = CLAMP(new_size, HASH_TABLE_MIN_SIZE, HASH_TABLE_MAX_SIZE);

    auto **new_nodes = static_cast<kelvor_hash_node **>(
        memory_pool_alloc0(hash->pool, sizeof(kelvor_hash_node *) * (gsize)new_size));

    for (gint i = 0; i < hash->size; i++) {
        kelvor_hash_node *next;
        for (kelvor_hash_node *node = hash->nodes[i]; node != nullptr; node = next) {
            // Saved first, because linking the node into its new chain overwrites next.
            next = node->next;
            guint pos = node->key_hash % (guint)new_size;
            node->next = new_nodes[pos];
            new_nodes[pos] = node;
        }
    }
    hash->nodes = new_nodes;
    hash->size = new_size;
}

void kelvor_hash_maybe_resize(kelvor_hash_t *hash)
{
    gint nnodes = hash->nnodes;
    gint size = hash->size;

    // Resizes when there are three buckets per node or three nodes per bucket: 19 buckets grow at
    // 57 nodes, and 73 would shrink at 24. The new size is close to the node count, so the count
    // must change about threefold before the next resize, which avoids flipping back and forth.
    if ((size >= 3 * nnodes && size > HASH_TABLE_MIN_SIZE) ||
        (3 * size <= nnodes && size < HASH_TABLE_MAX_SIZE)) {
        kelvor_hash_resize(hash);
    }
}

} // namespace

// The slot that holds or would hold the key. A shared table is walked under its read lock.
static kelvor_hash_node **kelvor_hash_lookup_node(kelvor_hash_t *hash, gpointer key,
                                                  guint *hash_return)
{
    guint h = hash->hash_func(key);
    if (hash_return != nullptr) {
        *hash_return = h;
    }
    if (hash->shared) {
        memory_pool_rlock_rwlock(hash->lock);
    }
    kelvor_hash_node **node = hash_walk(hash, key, h);
    if (hash->shared) {
        memory_pool_runlock_rwlock(hash->lock);
    }
    return node;
}

// The table lives in the pool and has no destroy call. The zeroed header leaves shared at 0, so
// the later calls take no lock and may resize.
kelvor_hash_t *kelvor_hash_new(memory_pool_t *pool, GHashFunc hash_func, GEqualFunc key_equal_func)
{
    auto *hash = static_cast<kelvor_hash_t *>(memory_pool_alloc0(pool, sizeof(kelvor_hash_t)));
    hash->size = HASH_TABLE_MIN_SIZE;
    hash->nnodes = 0;
    hash->nodes = static_cast<kelvor_hash_node **>(
        memory_pool_alloc0(pool, sizeof(kelvor_hash_node *) * (gsize)hash->size));
    hash->hash_func = hash_func != nullptr ? hash_func : g_direct_hash;
    hash->key_equal_func = key_equal_func;
    hash->pool = pool;
    return hash;
}

// size is final, since inserts and removals do not resize a shared table; choose it for the
// expected number of nodes. The function pointers are stored in the shared header, so they must be
// valid in each process that uses the table, as they are after a fork.
kelvor_hash_t *kelvor_hash_new_shared(memory_pool_t *pool, GHashFunc hash_func,
                                      GEqualFunc key_equal_func, gint size)
{
    // Bucket positions are computed modulo size, so zero would divide by zero.
    g_return_val_if_fail(size > 0, nullptr);

    auto *hash =
        static_cast<kelvor_hash_t *>(memory_pool_alloc0_shared(pool, sizeof(kelvor_hash_t)));
    hash->size = size;
    hash->nnodes = 0;
    hash->nodes = static_cast<kelvor_hash_node **>(
        memory_pool_alloc0_shared(pool, sizeof(kelvor_hash_node *) * (gsize)size));
    hash->hash_func = hash_func != nullptr ? hash_func : g_direct_hash;
    hash->key_equal_func = key_equal_func;
    hash->shared = 1;
    hash->lock = memory_pool_get_rwlock(pool);
    hash->pool = pool;
    return hash;
}

// An existing node gets both the new key and the new value. The old ones are not freed: the table
// stores bare pointers, and their lifetime is the caller's concern.
void kelvor_hash_insert(kelvor_hash_t *hash, gpointer key, gpointer value)
{
    g_return_if_fail(hash != nullptr);

    guint h = hash->hash_func(key);
    kelvor_hash_node **node;

    // The shared form searches again under the write lock: another process may have
    // linked a node into the chain since any earlier walk.
    if (hash->shared) {
        memory_pool_wlock_rwlock(hash->lock);
        node = hash_walk(hash, key, h);
    } else {
        node = kelvor_hash_lookup_node(hash, key, nullptr);
    }

    if (*node != nullptr) {
        (*node)->key = key;
        (*node)->value = value;
    } else {
        auto *n = static_cast<kelvor_hash_node *>(
            hash->shared ? memory_pool_alloc_shared(hash->pool, sizeof(kelvor_hash_node))
                         : memory_pool_alloc(hash->pool, sizeof(kelvor_hash_node)));
        n->key = key;
        n->value = value;
        n->key_hash = h;
        n->next = nullptr;
        *node = n;
        hash->nnodes++;
    }

    if (hash->shared) {
        memory_pool_wunlock_rwlock(hash->lock);
    } else {
        // Runs last, because a resize replaces the bucket array and relinks the chains, which
        // would make the slot found above stale.
        kelvor_hash_maybe_resize(hash);
    }
}

// A key stored with a NULL value cannot be told from a missing key.
gpointer kelvor_hash_lookup(kelvor_hash_t *hash, gpointer key)
{
    g_return_val_if_fail(hash != nullptr, nullptr);

    kelvor_hash_node *node = *kelvor_hash_lookup_node(hash, key, nullptr);
    return node != nullptr ? node->value : nullptr;
}

// Takes the node out by redirecting the link that led to it. The key and value are not released,
// and the node's memory is not reused here.
gboolean kelvor_hash_remove(kelvor_hash_t *hash, gpointer key)
{
    g_return_val_if_fail(hash != nullptr, FALSE);

    gboolean removed = FALSE;
    kelvor_hash_node **node;

    if (hash->shared) {
        memory_pool_wlock_rwlock(hash->lock);
        node = hash_walk(hash, key, hash->hash_func(key));
    } else {
        node = kelvor_hash_lookup_node(hash, key, nullptr);
    }
    if (*node != nullptr) {
        *node = (*node)->next;
        hash->nnodes--;
        removed = TRUE;
    }
    if (hash->shared) {
        memory_pool_wunlock_rwlock(hash->lock);
    } else if (removed) {
        kelvor_hash_maybe_resize(hash);
    }
    return removed;
}

void kelvor_hash_foreach(kelvor_hash_t *hash, GHFunc func, gpointer user_data)
{
    g_return_if_fail(hash != nullptr);
    g_return_if_fail(func != nullptr);

    for (gint i = 0; i < hash->size; i++) {
        // next is read after func returns, so func must not insert into or remove from the table:
        // a resize would relink the chains being walked.
        for (kelvor_hash_node *node = hash->nodes[i]; node != nullptr; node = node->next) {
            func(node->key, node->value, user_data);
        }
    }
}

// LRU cache

static void kelvor_lru_hash_destroy_node(gpointer value)
{
    auto *elt = static_cast<kelvor_lru_element_t *>(value);
    // The store's destroy callback receives the element alone, so the element carries a pointer to
    // its cache to find value_destroy. Without that function the data is left to its owner.
    if (elt->hash != nullptr && elt->hash->value_destroy != nullptr) {
        elt->hash->value_destroy(elt->data);
    }
    g_slice_free(kelvor_lru_element_t, elt);
}

static kelvor_lru_element_t *kelvor_lru_create_node(kelvor_lru_hash_t *hash, gpointer key,
                                                    gpointer value, time_t now)
{
    kelvor_lru_element_t *node = g_slice_new(kelvor_lru_element_t);
    node->data = value;
    node->key = key;
    node->store_time = now;
    node->hash = hash;
    return node;
}

static void lru_ghash_insert(gpointer storage, gpointer key, gpointer value)
{
    // Replace, not insert, because the element records the new key pointer. g_hash_table_insert
    // would keep the old key and free the new one, leaving elt->key dangling.
    g_hash_table_replace(static_cast<GHashTable *>(storage), key, value);
}

static gpointer lru_ghash_lookup(gpointer storage, gpointer key)
{
    return g_hash_table_lookup(static_cast<GHashTable *>(storage), key);
}

static gboolean lru_ghash_delete(gpointer storage, gpointer key)
{
    // Runs the table's key and value destroy functions, so the element and its key must not be
    // used afterwards.
    return g_hash_table_remove(static_cast<GHashTable *>(storage), key);
}

static void lru_ghash_destroy(gpointer storage)
{
    g_hash_table_destroy(static_cast<GHashTable *>(storage));
}

// Both constructors differ only in the storage and its operations.
static kelvor_lru_hash_t *lru_hash_alloc(gpointer storage, lru_cache_insert_func insert_func,
                                         lru_cache_lookup_func lookup_func,
                                         lru_cache_delete_func delete_func,
                                         lru_cache_destroy_func destroy_func, gint maxsize,
                                         gint maxage, GDestroyNotify value_destroy)
{
    auto *hash = g_new0(kelvor_lru_hash_t, 1);
    hash->storage = storage;
    hash->insert_func = insert_func;
    hash->lookup_func = lookup_func;
    hash->delete_func = delete_func;
    hash->destroy_func = destroy_func;
    hash->maxsize = maxsize;
    hash->maxage = maxage;
    hash->value_destroy = value_destroy;
    hash->q = g_queue_new();
    return hash;
}

// The GLib table owns keys and elements: its destroy callbacks free the key with key_destroy and
// the element, with its data, through kelvor_lru_hash_destroy_node.
kelvor_lru_hash_t *kelvor_lru_hash_new(GHashFunc hash_func, GEqualFunc key_equal_func,
                                       gint maxsize, gint maxage, GDestroyNotify key_destroy,
                                       GDestroyNotify value_destroy)
{
    gpointer storage =
        g_hash_table_new_full(hash_func, key_equal_func, key_destroy, kelvor_lru_hash_destroy_node);
    return lru_hash_alloc(storage, lru_ghash_insert, lru_ghash_lookup, lru_ghash_delete,
                          lru_ghash_destroy, maxsize, maxage, value_destroy);
}

// The store belongs to the caller: with no destroy function set, kelvor_lru_hash_destroy leaves it
// alone. The supplied callbacks handle kelvor_lru_element_t pointers as values, not the caller's
// own values.
kelvor_lru_hash_t *kelvor_lru_hash_new_full(GHashFunc hash_func, GEqualFunc key_equal_func,
                                            gint maxsize, gint maxage,
                                            GDestroyNotify key_destroy,
                                            GDestroyNotify value_destroy, gpointer storage,
                                            lru_cache_insert_func insert_func,
                                            lru_cache_lookup_func lookup_func,
                                            lru_cache_delete_func delete_func)
{
    kelvor_lru_hash_t *hash = lru_hash_alloc(storage, insert_func, lookup_func, delete_func,
                                             nullptr, maxsize, maxage, value_destroy);
    hash->key_destroy = key_destroy;
    return hash;
}

// The limit itself is still live: with maxage 60, an element stored at 100 is good at 160 and
// expired at 161. A maxage of 0 or less turns expiry off.
static gboolean lru_expired(const kelvor_lru_hash_t *hash, const kelvor_lru_element_t *elt,
                            time_t now)
{
    return hash->maxage > 0 && now - elt->store_time > hash->maxage;
}

// Deletes expired elements from the old end of the queue; the first live one stays.
static gint lru_expire_tail(kelvor_lru_hash_t *hash, time_t now)
{
    gint removed = 0;
    kelvor_lru_element_t *elt;

    // Stopping at the first live element relies on store times rising toward the head. An older
    // time queued behind a newer one stays until it reaches the tail or is looked up.
    while ((elt = static_cast<kelvor_lru_element_t *>(g_queue_peek_tail(hash->q))) != nullptr &&
           lru_expired(hash, elt, now)) {
        // Popped before the delete, which can free the element and would leave the queue with a
        // dangling pointer.
        g_queue_pop_tail(hash->q);
        hash->delete_func(hash->storage, elt->key);
        removed++;
    }
    return removed;
}

// Makes room first, then replaces or adds. With maxsize 2, no expiry and A then B stored,
// inserting C evicts A and leaves B and C.
void kelvor_lru_hash_insert(kelvor_lru_hash_t *hash, gpointer key, gpointer value, time_t now)
{
    g_return_if_fail(hash != nullptr);

    if ((gint)g_queue_get_length(hash->q) >= hash->maxsize) {
        // Without an expired element the oldest one goes, so the cache never holds more
        // than maxsize elements.
        if (lru_expire_tail(hash, now) == 0) {
            auto *oldest = static_cast<kelvor_lru_element_t *>(g_queue_pop_tail(hash->q));
            if (oldest != nullptr) {
                hash->delete_func(hash->storage, oldest->key);
            }
        }
    }

    // Looked up only after the eviction, which may have deleted this very key; a pointer fetched
    // earlier could already be freed.
    auto *old = static_cast<kelvor_lru_element_t *>(hash->lookup_func(hash->storage, key));
    if (old != nullptr) {
        // The storage frees the replaced element; it must not stay queued.
        g_queue_remove(hash->q, old);
    }
    // The element and the store keep the same key pointer, so the key must stay valid for as long
    // as the entry does.
    kelvor_lru_element_t *elt = kelvor_lru_create_node(hash, key, value, now);
    hash->insert_func(hash->storage, key, elt);
    g_queue_push_head(hash->q, elt);
}

// A hit neither moves the element nor renews its store time, so eviction follows insertion order,
// not use. The returned data still belongs to the cache and may be released by a later insert,
// expiry or destroy.
gpointer kelvor_lru_hash_lookup(kelvor_lru_hash_t *hash, gpointer key, time_t now)
{
    g_return_val_if_fail(hash != nullptr, nullptr);

    auto *elt = static_cast<kelvor_lru_element_t *>(hash->lookup_func(hash->storage, key));
    if (elt == nullptr) {
        return nullptr;
    }
    if (lru_expired(hash, elt, now)) {
        // This may free elt, so from here the pointer is just compared until a second lookup has
        // shown that the element is still stored.
        lru_expire_tail(hash, now);
        // Out-of-order store times can leave the element itself behind.
        if (hash->lookup_func(hash->storage, key) == elt) {
            // The queue entry is removed while elt is still valid, before the delete can free it.
            g_queue_remove(hash->q, elt);
            hash->delete_func(hash->storage, key);
        }
        return nullptr;
    }
    return elt->data;
}

void kelvor_lru_hash_destroy(kelvor_lru_hash_t *hash)
{
    if (hash == nullptr) {
        return;
    }
    // The store goes first: its destroy callbacks read value_destroy through each element's
    // pointer to this cache, so the cache must still exist.
    if (hash->destroy_func != nullptr) {
        hash->destroy_func(hash->storage);
    }
    // Frees the queue's links alone; the elements they point to are the store's to free.
    g_queue_free(hash->q);
    g_free(hash);
}
