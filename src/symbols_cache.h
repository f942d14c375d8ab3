// Symbol cache: the named checks of a processing pipeline with their weights and statistics,
// ordered so the most useful run first, and persisted in a cache file mapped into memory.
// The file holds one saved_cache_item per symbol (negative items first, then static items)
// followed by the SHA-1 digest of the symbol names, so a file written for another set of
// symbols is recognised and rewritten.
#ifndef KELVOR_SYMBOLS_CACHE_H
#define KELVOR_SYMBOLS_CACHE_H

#include <glib.h>
#include <cstddef>

#include "mem_pool.h"

struct config_file;
struct radix_tree_s;

constexpr gsize MAX_SYMBOL = 128;
constexpr gsize CACHE_CKSUM_LEN = 20;

// One record of the cache file, in host byte order.
struct saved_cache_item {
    gchar symbol[MAX_SYMBOL]; // NUL-terminated, rest zero
    double weight;
    guint32 frequency;
    guint32 padding;
    double avg_time; // microseconds
};
static_assert(sizeof(saved_cache_item) == 152);
static_assert(offsetof(saved_cache_item, weight) == 128);
static_assert(offsetof(saved_cache_item, frequency) == 136);
static_assert(offsetof(saved_cache_item, avg_time) == 144);

// The task a symbol runs for belongs to a pipeline this daemon does not have: opaque here.
typedef void (*symbol_func_t)(gpointer task, gpointer user_data);

struct dynamic_map_item {
    guint32 addr; // host byte order
    guint32 mask; // bits
    gboolean negative;
};

struct cache_item {
    struct saved_cache_item *s; // in the static pool until the file is mapped, then in the mapping
    struct dynamic_map_item *networks;
    gsize networks_number;
    gboolean is_dynamic;
    symbol_func_t func;
    gpointer user_data;
    gboolean is_virtual;
    gboolean is_callback;
    gint priority;
};

enum kelvor_symbol_type {
    SYMBOL_TYPE_NORMAL = 0,
    SYMBOL_TYPE_VIRTUAL = 1,
    SYMBOL_TYPE_CALLBACK = 2,
};

struct symbols_cache_s {
    GList *static_items;   // positive weight or priority
    GList *negative_items; // negative priority, or priority 0 and weight 0 or less
    struct radix_tree_s *dynamic_map;
    struct radix_tree_s *negative_dynamic_map;
    GList *dynamic_items;
    GHashTable *items_by_symbol; // name -> cache_item
    memory_pool_t *static_pool;
    guint cur_items; // records in the mapping
    guint used_items;
    guint uses; // runs since the last re-sort
    gpointer map;
    memory_pool_rwlock_t *lock;
    struct config_file *cfg;
    memory_pool_t *owner_pool; // the pool whose deletion frees the cache
};
typedef struct symbols_cache_s symbols_cache;

// Where one task stands in the cache: the list being walked and the next item of it.
struct symbol_callback_data {
    gint state;
    GList *list_pos;
};

// A new empty cache linked to cfg (which may be NULL).
struct symbols_cache_s *new_symbols_cache(struct config_file *cfg);

// Checks or creates the file and maps it; the cache is then freed with pool. Without a file
// name nothing is read. With ignore_checksum the stored digest is not compared. The file is
// opened without following a symbolic link, created owner-only, and must be a regular file.
gboolean init_symbols_cache(memory_pool_t *pool, struct symbols_cache_s *cache,
                            struct config_file *cfg, const gchar *filename, gboolean ignore_checksum);
// Compares the cache's symbols with the configuration's metric symbols, logging each
// difference; with strict a difference makes it FALSE.
gboolean validate_cache(struct symbols_cache_s *cache, struct config_file *cfg, gboolean strict);

// cache is the address of the cache pointer: a missing cache is created.
void register_symbol(struct symbols_cache_s **cache, const gchar *name, double weight,
                     symbol_func_t func, gpointer user_data);
void register_virtual_symbol(struct symbols_cache_s **cache, const gchar *name, double weight);
void register_callback_symbol(struct symbols_cache_s **cache, const gchar *name, double weight,
                              symbol_func_t func, gpointer user_data);
void register_callback_symbol_priority(struct symbols_cache_s **cache, const gchar *name,
                                       double weight, gint priority, symbol_func_t func,
                                       gpointer user_data);
void register_symbol_common(struct symbols_cache_s **cache, const gchar *name, double weight,
                            gint priority, symbol_func_t func, gpointer user_data,
                            enum kelvor_symbol_type type);
// Networks apply the symbol to some networks only; dynamic_pool owns the item.
void register_dynamic_symbol(memory_pool_t *dynamic_pool, struct symbols_cache_s **cache,
                             const gchar *name, double weight, symbol_func_t func,
                             gpointer user_data, GList *networks);
void remove_dynamic_rules(struct symbols_cache_s *cache);

// Runs the next symbol for the task; FALSE when none is left.
gboolean call_symbol_callback(gpointer task, struct symbols_cache_s *cache,
                              struct symbol_callback_data **save);
gboolean check_debug_symbol(struct config_file *cfg, const gchar *symbol);

// Orders two items by name (nothing uses it).
gint cache_cmp(gconstpointer p1, gconstpointer p2);
// The sort of post_cache_init, most useful first.
gint cache_logic_cmp(gconstpointer p1, gconstpointer p2);

#endif
