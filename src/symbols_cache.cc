// Symbol cache and its cache file.
#include "symbols_cache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg_file.h"
#include "config.h"
#include "logger.h"
#include "radix.h"
#include "util.h"

namespace {

// Keeps the symbols a daemon can run against a task, in two sorted lists plus a set of dynamic
// ones, and keeps their records in a file that is mapped shared, so changes to a record reach the
// file. Symbols are registered first, with their records in the static pool; init_symbols_cache
// then matches the file to the registered names, rebuilds it on a mismatch and points the items at
// the mapped records. After that, call_symbol_callback runs one item per call, times it and stores
// the result in its record. Every hundred or so tasks the lists are sorted again through inputs
// that all caches of the process share.
constexpr guint RESORT_USES = 100;
constexpr gsize ITEM_SIZE = sizeof(struct saved_cache_item);

// Sort inputs shared by every cache of the process, refreshed by post_cache_init.
guint64 total_frequency = 0;
// Scales an item's share of the total frequency in cache_logic_cmp, so that an item of average
// frequency gets 1.
guint nsymbols = 0;

// Negative items first, then static items: the order of the file's records.
template <typename Fn> void for_each_item(struct symbols_cache_s *cache, Fn fn)
{
    // Both heads are copied into the braced list before the first call, and cur->next is read
    // after fn returns, so fn may change an item but must not free or relink list nodes.
    for (GList *l : {cache->negative_items, cache->static_items}) {
        for (GList *cur = l; cur != nullptr; cur = cur->next) {
            fn(static_cast<struct cache_item *>(cur->data));
        }
    }
}

// Hashes only the names, in list order, so new timings or frequencies in the records leave the
// digest unchanged. A different order of the same names gives a different digest, which matters
// because records are matched to items by position.
void get_mem_cksum(struct symbols_cache_s *cache, guint8 digest[CACHE_CKSUM_LEN])
{
    GChecksum *cs = g_checksum_new(G_CHECKSUM_SHA1);
    for_each_item(cache, [&](struct cache_item *item) {
        if (item->s->symbol[0] != '\0') {
            g_checksum_update(cs, reinterpret_cast<const guchar *>(item->s->symbol),
                              (gssize)strlen(item->s->symbol));
        }
    });
    for (GList *cur = cache->static_items; cur != nullptr; cur = cur->next) {
        total_frequency += static_cast<struct cache_item *>(cur->data)->s->frequency;
    }
    // The length goes in as the room in digest and comes back as the bytes written, so
    // CACHE_CKSUM_LEN must hold a whole SHA-1 digest.
    gsize len = CACHE_CKSUM_LEN;
    g_checksum_get_digest(cs, digest, &len);
    g_checksum_free(cs);
}

// Must run after the items point at their final records, because the frequencies read here come
// from those records. The totals have to be ready before the two sorts, since cache_logic_cmp
// takes no cache argument and reads them from the globals.
void post_cache_init(struct symbols_cache_s *cache)
{
    total_frequency = 0;
    for_each_item(cache, [](struct cache_item *item) { total_frequency += item->s->frequency; });
    nsymbols = cache->used_items;
    // Sorting relinks the nodes and may change the head, so the result must be stored. The items
    // keep their record pointers, so list order and record order may differ from here on.
    cache->negative_items = g_list_sort(cache->negative_items, cache_logic_cmp);
    cache->static_items = g_list_sort(cache->static_items, cache_logic_cmp);
}

// Uses cur_items, the count at the time of mapping, and not used_items, which grows when a symbol
// is registered later. The cast comes before the multiplication so that the product is computed in
// gsize.
gsize mapped_size(struct symbols_cache_s *cache)
{
    return (gsize)cache->cur_items * ITEM_SIZE;
}

// The records go back into the static pool first, so the items stay valid without the file.
void unmap_cache_file(struct symbols_cache_s *cache)
{
    if (cache->map == nullptr) {
        return;
    }
    // Every item is copied, even one registered after the mapping whose record is already in the
    // pool. The old pool records stay where they are, so the names used as keys in items_by_symbol
    // remain valid.
    for_each_item(cache, [&](struct cache_item *item) {
        auto *copy = static_cast<struct saved_cache_item *>(
            memory_pool_alloc(cache->static_pool, ITEM_SIZE));
        memcpy(copy, item->s, ITEM_SIZE);
        item->s = copy;
    });
    // Comes after the copying, since the items' records lie in this mapping, and before cur_items
    // is cleared, since mapped_size needs it.
    munmap(cache->map, mapped_size(cache));
    cache->map = nullptr;
    cache->cur_items = 0;
}

// Runs as a destructor of the pool given to init_symbols_cache. The records need no copying out of
// the mapping here, because the items go away with static_pool just below.
void free_cache(void *ptr)
{
    auto *cache = static_cast<struct symbols_cache_s *>(ptr);
    if (cache->map != nullptr) {
        munmap(cache->map, mapped_size(cache));
    }
    g_list_free(cache->static_items);
    g_list_free(cache->negative_items);
    g_list_free(cache->dynamic_items);
    if (cache->dynamic_map != nullptr) {
        radix_tree_free(cache->dynamic_map);
    }
    if (cache->negative_dynamic_map != nullptr) {
        radix_tree_free(cache->negative_dynamic_map);
    }
    g_hash_table_destroy(cache->items_by_symbol);
    memory_pool_delete(cache->static_pool);
    g_free(cache);
}

// Maps the records and points the items at them; closes fd in every case.
gboolean mmap_cache_file(struct symbols_cache_s *cache, gint fd)
{
    // mmap rejects a length of zero, so a cache without symbols keeps a null map and still counts
    // as initialised.
    if (cache->used_items > 0) {
        gsize len = (gsize)cache->used_items * ITEM_SIZE;
        void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            msg_err("cannot mmap cache file: %d, %s", errno, strerror(errno));
            close(fd);
            return FALSE;
        }
        cache->map = map;
        cache->cur_items = cache->used_items;
        auto *rec = static_cast<struct saved_cache_item *>(map);
        // Record n goes to the nth item, so the lists must be in the same order as when the file
        // was written. With 3 negative and 5 static items, the first static item gets record 3,
        // counting from 0. Weight, frequency and average time then come from the file instead of
        // the registration.
        for_each_item(cache, [&](struct cache_item *item) { item->s = rec++; });
    }
    // A mapping outlives the descriptor it was made from, so the records stay reachable after
    // this.
    close(fd);
    post_cache_init(cache);
    return TRUE;
}

// The opened file must be a regular file that only this process's user can change: the daemon
// maps it shared and writes into it, so another user's file, or one that group or others may
// write, would let another user change what the daemon keeps. Fills st with its status.
gboolean is_usable(gint fd, const gchar *filename, struct stat *st)
{
    // Asks about the open descriptor instead of the path, so the answer concerns the very file
    // that will be mapped, even if the path is replaced meanwhile.
    if (fstat(fd, st) == -1 || !S_ISREG(st->st_mode)) {
        msg_err("cannot use cache file %s: not a regular file", filename);
        return FALSE;
    }
    if (st->st_uid != geteuid()) {
        msg_err("cannot use cache file %s: owned by uid %ud, not by uid %ud", filename,
                (guint)st->st_uid, (guint)geteuid());
        return FALSE;
    }
    // Mode 0644 passes and 0664 fails: reading by others is accepted, writing is not.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        msg_err("cannot use cache file %s: group or others may write it", filename);
        return FALSE;
    }
    return TRUE;
}

// Writes every record and the digest into fd (which it closes), then maps the file anew.
gboolean create_cache_file(struct symbols_cache_s *cache, const gchar *filename, gint fd)
{
    guint8 digest[CACHE_CKSUM_LEN];
    // Taken before mmap_cache_file sorts the lists, so that the digest and the records follow the
    // same order.
    get_mem_cksum(cache, digest);
    gboolean ok = TRUE;
    for_each_item(cache, [&](struct cache_item *item) {
        // The loop cannot be left from inside the lambda, so after a failed write the remaining
        // items are passed over through ok.
        if (ok && !kelvor_write_all(fd, item->s, ITEM_SIZE)) {
            ok = FALSE;
        }
    });
    // The digest goes last, where init_symbols_cache looks for it from the end of the file.
    if (ok && !kelvor_write_all(fd, digest, sizeof(digest))) {
        ok = FALSE;
    }
    if (!ok) {
        msg_err("cannot write to file %d, %s", errno, strerror(errno));
        close(fd);
        return FALSE;
    }
    close(fd);

    fd = open(filename, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        msg_info("cannot open file %s, error %d, %s", filename, errno, strerror(errno));
        return FALSE;
    }
    struct stat st;
    // The path is resolved a second time by the open above, so the file found there has to pass
    // the same checks again.
    if (!is_usable(fd, filename, &st)) {
        close(fd);
        return FALSE;
    }
    return mmap_cache_file(cache, fd);
}

gboolean recreate_cache_file(struct symbols_cache_s *cache, const gchar *filename)
{
    // Owner-only, and never through a symbolic link planted at the path; a file found there is
    // cut only once it proved usable.
    gint fd = open(filename, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd == -1) {
        msg_info("cannot create file %s, error %d, %s", filename, errno, strerror(errno));
        return FALSE;
    }
    struct stat st;
    if (!is_usable(fd, filename, &st)) {
        close(fd);
        return FALSE;
    }
    // Without the cut, a longer old file would keep its tail behind the new digest, and the next
    // start would read the wrong bytes as the digest.
    if (ftruncate(fd, 0) == -1) {
        msg_info("cannot create file %s, error %d, %s", filename, errno, strerror(errno));
        close(fd);
        return FALSE;
    }
    return create_cache_file(cache, filename, fd);
}

// Returns FALSE only when the item has no function, as with virtual symbols; the callback's own
// outcome is not reported. The logger's debug mode is switched on just around the callback of a
// symbol listed for debugging.
gboolean run_item(gpointer task, struct symbols_cache_s *cache, struct cache_item *item)
{
    if (item->func == nullptr) {
        return FALSE;
    }
    gboolean debug = cache->cfg != nullptr && check_debug_symbol(cache->cfg, item->s->symbol);
    kelvor_logger_t *logger = kelvor_get_logger();
    if (debug && logger != nullptr) {
        kelvor_log_debug(logger);
    }
    struct timespec ts1, ts2;
    // This clock counts processor time of the whole process, so time spent waiting is left out,
    // while work done by other threads meanwhile is included.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts1);
    item->func(task, item->user_data);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts2);
    if (debug && logger != nullptr) {
        kelvor_log_nodebug(logger);
    }
    // The nanosecond difference may be negative and the seconds make up for it: from 1.9 s to 2.1
    // s gives 1000000 - 800000 = 200000 microseconds.
    gint64 usec = ((gint64)ts2.tv_sec - ts1.tv_sec) * 1000000 + (ts2.tv_nsec - ts1.tv_nsec) / 1000;
    // The record may lie in the shared mapping, in which case this write also updates the cache
    // file. The clamp keeps a negative difference from turning into a huge unsigned value.
    item->s->avg_time = set_counter(item->s->symbol, (guint32)MAX(usec, 0));
    return TRUE;
}

// Dynamic symbols depend on the task's networks, which this daemon never has.
struct cache_item *check_dynamic_item(gpointer task, struct symbols_cache_s *cache)
{
    return nullptr;
}

gboolean check_negative_dynamic_item(gpointer task, struct symbols_cache_s *cache,
                                     struct cache_item *item)
{
    return FALSE;
}

// The node holding exactly this prefix's value, or NULL.
radix_node_t *prefix_node(radix_tree_t *tree, guint32 key, guint32 mask)
{
    radix_node_t *node = tree->root;
    // Walks from the top bit and stops at the first bit not set in mask, so the mask must be one
    // unbroken run from the top. Key 0x0A000000 with mask 0xFF000000 takes eight steps: left four
    // times, then right, left, right, left. A zero mask stops at the root.
    for (guint32 bit = 0x80000000u; node != nullptr && (bit & mask) != 0; bit >>= 1) {
        node = (key & bit) != 0 ? node->right : node->left;
    }
    return node != nullptr && node->value != RADIX_NO_VALUE ? node : nullptr;
}

// A zeroed item and record from pool, the name cut to fit; the weight is scaled by the
// default metric's weight when the metric lists the name.
struct cache_item *new_item(struct symbols_cache_s *cache, memory_pool_t *pool, const gchar *name,
                            double weight, symbol_func_t func, gpointer user_data)
{
    auto *item = static_cast<struct cache_item *>(memory_pool_alloc0(pool, sizeof(struct cache_item)));
    item->s = static_cast<struct saved_cache_item *>(memory_pool_alloc0(pool, ITEM_SIZE));
    kelvor_strlcpy(item->s->symbol, name, sizeof(item->s->symbol));
    item->func = func;
    item->user_data = user_data;
    item->s->weight = weight;
    if (cache->cfg != nullptr && cache->cfg->default_metric != nullptr) {
        // The lookup uses the full name, not the cut one. A weight of 2.0 for a name the metric
        // lists with 1.5 becomes 3.0; a name it does not list keeps 2.0.
        auto *w = static_cast<double *>(g_hash_table_lookup(cache->cfg->default_metric->symbols, name));
        if (w != nullptr) {
            item->s->weight = *w * weight;
        }
    }
    return item;
}

} // namespace

// The result belongs to no pool until init_symbols_cache registers its destructor. The hash table
// has no free functions, because its keys and values live in static_pool. With a null cfg, weights
// are taken as registered, and a configuration set later does not rescale them.
struct symbols_cache_s *new_symbols_cache(struct config_file *cfg)
{
    auto *cache = g_new0(struct symbols_cache_s, 1);
    cache->static_pool = memory_pool_new(memory_pool_get_size());
    cache->items_by_symbol = g_hash_table_new(g_str_hash, g_str_equal);
    cache->cfg = cfg;
    return cache;
}

// Orders by the bytes of the name alone, so the result does not depend on the shared sort inputs.
gint cache_cmp(gconstpointer p1, gconstpointer p2)
{
    auto *i1 = static_cast<const struct cache_item *>(p1);
    auto *i2 = static_cast<const struct cache_item *>(p2);
    return strcmp(i1->s->symbol, i2->s->symbol);
}

// Two items without priority are compared by a score that rises with frequency and weight and
// falls with average time. As soon as one has a priority, the sizes of the priorities decide
// instead.
gint cache_logic_cmp(gconstpointer p1, gconstpointer p2)
{
    auto *i1 = static_cast<const struct cache_item *>(p1);
    auto *i2 = static_cast<const struct cache_item *>(p2);
    if (i1->priority == 0 && i2->priority == 0) {
        double f1 = 0, f2 = 0;
        // With no frequency recorded at all the division would be zero by zero, and the NaN would
        // spoil the scores; both shares stay 0 instead.
        if (total_frequency > 0) {
            f1 = (double)i1->s->frequency * nsymbols / (double)total_frequency;
            f2 = (double)i2->s->frequency * nsymbols / (double)total_frequency;
        }
        // With frequency 30 of a total 300 and 20 symbols, f1 is 2 and adds 200; a weight of -3.7
        // is cut to -3 and adds 6; an average time of 50 leaves 156.
        double w1 = 100.0 * f1 + 2.0 * abs((gint)i1->s->weight) - i1->s->avg_time;
        double w2 = 100.0 * f2 + 2.0 * abs((gint)i2->s->weight) - i2->s->avg_time;
        return (gint)((gint)w2 - w1);
    }
    // The larger size goes first whatever its sign, so 10 precedes 5 and -10 precedes -5; an item
    // without priority counts as 0 and follows.
    return abs(i2->priority) - abs(i1->priority);
}

// Call it after the static symbols are registered, since the file is matched to the names known at
// this moment. A null filename keeps the records in memory only. FALSE means that the cache is
// null or its file could not be used.
gboolean init_symbols_cache(memory_pool_t *pool, struct symbols_cache_s *cache,
                            struct config_file *cfg, const gchar *filename, gboolean ignore_checksum)
{
    if (cache == nullptr) {
        return FALSE;
    }
    cache->lock = memory_pool_get_rwlock(pool);
    cache->cfg = cfg;
    // The cache goes with its configuration whatever becomes of the file.
    if (cache->owner_pool == nullptr) {
        memory_pool_add_destructor(pool, free_cache, cache);
        cache->owner_pool = pool;
    }
    // A repeated call may cut or rewrite the file, so no item may still depend on the old mapping
    // by then.
    unmap_cache_file(cache);

    if (filename == nullptr) {
        post_cache_init(cache);
        return TRUE;
    }

    struct stat st;
    // lstat does not follow links, so a dangling link counts as present here and is then refused
    // by O_NOFOLLOW in the open below, instead of being taken for a missing file.
    if (lstat(filename, &st) == -1) {
        if (errno == ENOENT) {
            return recreate_cache_file(cache, filename);
        }
        msg_err("cannot stat file %s, error %d, %s", filename, errno, strerror(errno));
        return FALSE;
    }
    gint fd = open(filename, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        msg_err("cannot open file %s, error %d, %s", filename, errno, strerror(errno));
        return FALSE;
    }
    if (!is_usable(fd, filename, &st)) {
        close(fd);
        return FALSE;
    }
    // Records are read through the mapping: a file too short for them would fault there.
    gsize records = (gsize)cache->used_items * ITEM_SIZE;

    if (!ignore_checksum) {
        guint8 digest[CACHE_CKSUM_LEN];
        get_mem_cksum(cache, digest);
        // Seeking to before the start of the file fails with EINVAL, which here means that the
        // file is too short to hold even a digest, so it is rebuilt.
        if (lseek(fd, -(off_t)CACHE_CKSUM_LEN, SEEK_END) == -1) {
            if (errno == EINVAL) {
                msg_info("recreate cache file");
                close(fd);
                return recreate_cache_file(cache, filename);
            }
            msg_err("cannot seek to read checksum, %d, %s", errno, strerror(errno));
            close(fd);
            return FALSE;
        }
        guint8 stored[CACHE_CKSUM_LEN];
        ssize_t r = read(fd, stored, sizeof(stored));
        if (r != (ssize_t)sizeof(stored)) {
            // A short read sets no errno, so EIO stands in to give the message a meaningful error.
            gint err = r < 0 ? errno : EIO;
            msg_err("cannot read checksum, %d, %s", err, strerror(err));
            close(fd);
            return FALSE;
        }
        if (memcmp(stored, digest, sizeof(digest)) != 0) {
            msg_info("checksum mismatch, recreating file");
            close(fd);
            return recreate_cache_file(cache, filename);
        }
        // The digest runs the names together, so one symbol ABC hashes like the two symbols AB and
        // C. The exact size tells them apart, because each symbol takes one full record.
        if ((gsize)st.st_size != records + CACHE_CKSUM_LEN) {
            msg_info("recreate cache file");
            close(fd);
            return recreate_cache_file(cache, filename);
        }
    }
    else if ((gsize)st.st_size < records) {
        msg_info("recreate cache file");
        close(fd);
        return recreate_cache_file(cache, filename);
    }
    return mmap_cache_file(cache, fd);
}

// Checks both ways: symbols without a registered weight, and weights without a symbol. Only strict
// mode turns a finding into FALSE, and the walk still goes on, so that one run reports everything.
gboolean validate_cache(struct symbols_cache_s *cache, struct config_file *cfg, gboolean strict)
{
    if (cache == nullptr) {
        msg_err("empty cache is invalid");
        return FALSE;
    }
    GHashTable *metric_symbols = cfg != nullptr ? cfg->metrics_symbols : nullptr;
    gboolean res = TRUE;
    for_each_item(cache, [&](struct cache_item *item) {
        // Callback symbols are exempt from needing a weight. Without a metric table, every other
        // symbol is reported.
        if (item->is_callback ||
            (metric_symbols != nullptr && g_hash_table_lookup(metric_symbols, item->s->symbol) != nullptr)) {
            return;
        }
        if (strict) {
            msg_warn("no weight registered for symbol %s", item->s->symbol);
            res = FALSE;
        }
        else {
            msg_info("no weight registered for symbol %s", item->s->symbol);
        }
    });
    if (metric_symbols != nullptr) {
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, metric_symbols);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            if (g_hash_table_lookup(cache->items_by_symbol, key) == nullptr) {
                msg_warn("symbol '%s' is registered in metric but not found in cache",
                         static_cast<const gchar *>(key));
                if (strict) {
                    res = FALSE;
                }
            }
        }
    }
    return res;
}

// Creates the cache on first use, so callers may start with a null pointer. The item joins a list
// at its head and is not sorted until init_symbols_cache runs, or a later resort.
void register_symbol_common(struct symbols_cache_s **cache, const gchar *name, double weight,
                            gint priority, symbol_func_t func, gpointer user_data,
                            enum kelvor_symbol_type type)
{
    if (*cache == nullptr) {
        *cache = new_symbols_cache(nullptr);
    }
    struct symbols_cache_s *c = *cache;
    struct cache_item *item = new_item(c, c->static_pool, name, weight, func, user_data);
    item->priority = priority;
    item->is_virtual = type == SYMBOL_TYPE_VIRTUAL;
    item->is_callback = type == SYMBOL_TYPE_CALLBACK;

    // The sign of the priority decides first; at priority 0 the weight does, after scaling by the
    // metric. Priority 5 with weight -1 is static, priority 0 with weight 0 is negative.
    gboolean negative = priority < 0 || (priority == 0 && item->s->weight <= 0);
    c->used_items++;
    // The key is the name inside the pool record, which stays in place when item->s is later moved
    // to the mapping. A repeated name replaces the item found by lookup, while both items stay in
    // the lists and in used_items.
    g_hash_table_insert(c->items_by_symbol, item->s->symbol, item);
    debug_print("used items: %d, added symbol: %s", (gint)c->used_items, name);
    set_counter(item->s->symbol, 0);
    if (negative) {
        c->negative_items = g_list_prepend(c->negative_items, item);
    }
    else {
        c->static_items = g_list_prepend(c->static_items, item);
    }
}

void register_symbol(struct symbols_cache_s **cache, const gchar *name, double weight,
                     symbol_func_t func, gpointer user_data)
{
    register_symbol_common(cache, name, weight, 0, func, user_data, SYMBOL_TYPE_NORMAL);
}

void register_virtual_symbol(struct symbols_cache_s **cache, const gchar *name, double weight)
{
    // Without a function, run_item passes over the symbol; it takes part in the records, the
    // digest and the validation only.
    register_symbol_common(cache, name, weight, 0, nullptr, nullptr, SYMBOL_TYPE_VIRTUAL);
}

void register_callback_symbol(struct symbols_cache_s **cache, const gchar *name, double weight,
                              symbol_func_t func, gpointer user_data)
{
    register_symbol_common(cache, name, weight, 0, func, user_data, SYMBOL_TYPE_CALLBACK);
}

void register_callback_symbol_priority(struct symbols_cache_s **cache, const gchar *name,
                                       double weight, gint priority, symbol_func_t func,
                                       gpointer user_data)
{
    register_symbol_common(cache, name, weight, priority, func, user_data, SYMBOL_TYPE_CALLBACK);
}

// The item lives in dynamic_pool, outside used_items, the hash table and the cache file. Its
// networks decide where it is filed: none, or a negative one, puts it in dynamic_items, and each
// network also puts it in one of the two trees.
void register_dynamic_symbol(memory_pool_t *dynamic_pool, struct symbols_cache_s **cache,
                             const gchar *name, double weight, symbol_func_t func,
                             gpointer user_data, GList *networks)
{
    if (*cache == nullptr) {
        *cache = new_symbols_cache(nullptr);
    }
    struct symbols_cache_s *c = *cache;
    struct cache_item *item = new_item(c, dynamic_pool, name, weight, func, user_data);
    item->is_dynamic = TRUE;

    if (networks == nullptr) {
        c->dynamic_items = g_list_prepend(c->dynamic_items, item);
        return;
    }
    gboolean listed_dynamic = FALSE;
    for (GList *cur = networks; cur != nullptr; cur = cur->next) {
        auto *net = static_cast<struct dynamic_map_item *>(cur->data);
        radix_tree_t **tree = net->negative ? &c->negative_dynamic_map : &c->dynamic_map;
        if (*tree == nullptr) {
            *tree = radix_tree_create();
        }
        // An item with several negative networks must be listed once, or the walk over
        // dynamic_items would meet it repeatedly.
        if (net->negative && !listed_dynamic) {
            c->dynamic_items = g_list_prepend(c->dynamic_items, item);
            listed_dynamic = TRUE;
        }
        guint32 mask = radix_netmask(net->mask);
        // Host bits are cleared so that two addresses of the same network give the same key, and
        // prefix_node finds the node the first one made.
        guint32 key = net->addr & mask;
        struct in_addr ina;
        ina.s_addr = htonl(key);
        radix_node_t *node = prefix_node(*tree, key, mask);
        if (node != nullptr) {
            // Appending keeps the head that dynamic_pool frees.
            node->value = reinterpret_cast<uintptr_t>(g_list_append(reinterpret_cast<GList *>(node->value), item));
            continue;
        }
        GList *list = g_list_prepend(nullptr, item);
        // Ties the node list to the pool that holds its items. The registered pointer is this
        // first element, so later items must go behind it.
        memory_pool_add_destructor(dynamic_pool, (pool_destruct_func)g_list_free, list);
        gint r = radix32tree_insert(*tree, key, mask, reinterpret_cast<uintptr_t>(list));
        if (r == -1) {
            msg_warn("cannot insert ip to tree: %s, mask %XD", inet_ntoa(ina), mask);
        }
        else if (r == 1) {
            msg_warn("ip %s, mask %XD, value already exists", inet_ntoa(ina), mask);
        }
    }
}

// The items belong to the pool given at registration, and so do the lists kept in the tree nodes,
// so neither is freed here. Once that pool is deleted, dynamic_items and the trees would point at
// freed memory, so they must be dropped before their next use.
void remove_dynamic_rules(struct symbols_cache_s *cache)
{
    g_list_free(cache->dynamic_items);
    cache->dynamic_items = nullptr;
    if (cache->dynamic_map != nullptr) {
        radix_tree_free(cache->dynamic_map);
        cache->dynamic_map = nullptr;
    }
    if (cache->negative_dynamic_map != nullptr) {
        radix_tree_free(cache->negative_dynamic_map);
        cache->negative_dynamic_map = nullptr;
    }
}

gboolean check_debug_symbol(struct config_file *cfg, const gchar *symbol)
{
    for (GList *cur = cfg->debug_symbols; cur != nullptr; cur = cur->next) {
        if (strcmp(symbol, static_cast<const gchar *>(cur->data)) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Runs at most one static or negative item per call and returns TRUE after it. The caller starts
// with a null *save and calls again with the same one until FALSE; that last call frees the state
// and clears *save.
gboolean call_symbol_callback(gpointer task, struct symbols_cache_s *cache,
                              struct symbol_callback_data **save)
{
    enum { NEGATIVE = 0, DYNAMIC = 1, NEGATIVE_DYNAMIC = 2, STATIC = 3, DONE = 4 };
    struct symbol_callback_data *s = *save;
    if (s == nullptr) {
        // The test sees the value before the increment, so uses of 0 to 99 pass and the 101st walk
        // sorts again. Only the start of a walk counts, not the calls that continue it.
        if (cache->uses++ >= RESORT_USES) {
            msg_info("resort symbols cache");
            memory_pool_wlock_rwlock(cache->lock);
            post_cache_init(cache);
            memory_pool_wunlock_rwlock(cache->lock);
            cache->uses = 0;
        }
        s = g_new0(struct symbol_callback_data, 1);
        s->state = NEGATIVE;
        // Read after the resort, because sorting may have changed the head of the list.
        s->list_pos = cache->negative_items;
        *save = s;
    }
    for (;;) {
        switch (s->state) {
        case NEGATIVE:
        case STATIC:
            while (s->list_pos != nullptr) {
                auto *item = static_cast<struct cache_item *>(s->list_pos->data);
                // Moves on before the item runs, so the next call resumes behind it instead of
                // repeating it.
                s->list_pos = s->list_pos->next;
                if (run_item(task, cache, item)) {
                    return TRUE;
                }
            }
            // Takes NEGATIVE to DYNAMIC and STATIC to DONE, which the default branch handles; the
            // numbering of the states must keep these neighbours.
            s->state++;
            s->list_pos = s->state == STATIC ? cache->static_items : nullptr;
            break;
        case DYNAMIC: {
            struct cache_item *item = check_dynamic_item(task, cache);
            if (item != nullptr && run_item(task, cache, item)) {
                return TRUE;
            }
            s->state = NEGATIVE_DYNAMIC;
            break;
        }
        case NEGATIVE_DYNAMIC:
            // Items chosen here run within a single call, without returning to the caller between
            // them.
            for (GList *cur = cache->dynamic_items; cur != nullptr; cur = cur->next) {
                auto *item = static_cast<struct cache_item *>(cur->data);
                if (check_negative_dynamic_item(task, cache, item)) {
                    run_item(task, cache, item);
                }
            }
            s->state = STATIC;
            // The static list is entered here, so the next turn of the loop finds its position
            // already set.
            s->list_pos = cache->static_items;
            break;
        default:
            g_free(s);
            *save = nullptr;
            return FALSE;
        }
    }
}
