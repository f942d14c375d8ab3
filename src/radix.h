// Binary radix tree over 32-bit keys: IPv4 networks (key and netmask, host byte order) map to
// pointer-sized values, looked up by longest prefix. Every node comes from the tree's own
// pool; nodes are never freed one by one, only all together with the tree.
#ifndef KELVOR_RADIX_H
#define KELVOR_RADIX_H

#include <glib.h>
#include <cstddef>
#include <cstdint>

#include "mem_pool.h"

// The value of a node that only carries a path, and the result of a lookup that finds
// nothing: a stored value can never be all ones.
constexpr uintptr_t RADIX_NO_VALUE = (uintptr_t)-1;

typedef struct radix_node_s {
    struct radix_node_s *right; // child for a 1 bit
    struct radix_node_s *left;  // child for a 0 bit
    struct radix_node_s *parent;
    uintptr_t value;
    guint32 key; // as passed when the value was set
} radix_node_t;

typedef struct radix_tree_s {
    radix_node_t *root; // the empty prefix
    size_t size;        // bytes taken by the nodes so far
    memory_pool_t *pool;
} radix_tree_t;

// The netmask of bits leading one bits: 0 gives the empty mask (every key), more than 32
// counts as 32.
constexpr guint32 radix_netmask(guint bits)
{
    return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - (bits < 32 ? bits : 32));
}

enum radix_insert_type {
    RADIX_INSERT = 0,  // keep an existing value
    RADIX_ADD = 1,     // add to an existing value
    RADIX_REPLACE = 2, // overwrite
};

// A non-zero result stops the walk.
typedef gboolean (*radix_tree_traverse_func)(guint32 key, guint32 level, uintptr_t value,
                                             void *user_data);

radix_tree_t *radix_tree_create(void);
// A NULL tree is a precondition failure (GLib warning), nothing else.
void radix_tree_free(radix_tree_t *tree);
// One node from the tree's pool, without children, parent or value.
radix_node_t *radix_alloc(radix_tree_t *tree);

// 0 when the value was set, 1 when the prefix already had one (left unchanged).
gint radix32tree_insert(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value);
// On a prefix with a value the value grows by value and the result is value; else as insert.
uintptr_t radix32tree_add(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value);
// 1 when an existing value was overwritten, 0 when the value was newly set.
gint radix32tree_replace(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value);
uintptr_t radix32tree_insert_common(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value,
                                    enum radix_insert_type type);

// The value of the longest stored prefix of key, or RADIX_NO_VALUE.
uintptr_t radix32tree_find(radix_tree_t *tree, guint32 key);
// 0 when the prefix's value was removed, -1 when there was none (the root has none to remove).
gint radix32tree_delete(radix_tree_t *tree, guint32 key, guint32 mask);

// Every stored value, in key order for disjoint prefixes: a node comes after the subtree of
// its 0 bit and before that of its 1 bit, so a prefix follows the longer ones inside its
// lower half.
void radix32tree_traverse(radix_tree_t *tree, radix_tree_traverse_func func, void *user_data);
// TRUE when func stopped the walk.
gboolean radix_recurse_nodes(radix_node_t *node, radix_tree_traverse_func func, void *user_data,
                             gint level);

#endif
