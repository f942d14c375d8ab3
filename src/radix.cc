// Radix tree of IPv4 networks.
#include "radix.h"

namespace {

// Maps IPv4 prefixes to integer values in a binary tree that spends one level per address bit,
// highest bit first, so a node's depth is its prefix length. Inserting, finding and deleting share
// the same descent: a set bit goes right, a clear one left. Nodes that merely lead to longer
// prefixes hold RADIX_NO_VALUE, which is why that value cannot be stored as data. Node memory
// belongs to the tree's pool and is released with the whole tree.
constexpr guint32 TOP_BIT = 0x80000000u;

radix_node_t *child_for(radix_node_t *node, guint32 key, guint32 bit)
{
    return (key & bit) != 0 ? node->right : node->left;
}

} // namespace

radix_node_t *radix_alloc(radix_tree_t *tree)
{
    // No children, no parent, no value.
    auto *node = static_cast<radix_node_t *>(memory_pool_alloc0(tree->pool, sizeof(radix_node_t)));
    // The zeroed memory does not mark the node as empty; this marker does, and lookups and
    // traversal skip the node until a value is stored.
    node->value = RADIX_NO_VALUE;
    tree->size += sizeof(radix_node_t);
    return node;
}

radix_tree_t *radix_tree_create(void)
{
    auto *tree = g_new0(radix_tree_t, 1);
    // The pool has to exist before the root, which radix_alloc takes from it.
    tree->pool = memory_pool_new(memory_pool_get_size());
    tree->root = radix_alloc(tree);
    return tree;
}

void radix_tree_free(radix_tree_t *tree)
{
    g_return_if_fail(tree != nullptr);
    memory_pool_delete(tree->pool);
    g_free(tree);
}

// Returns 0 when the prefix had no value before. For an occupied prefix, RADIX_INSERT keeps the
// old value and returns 1, RADIX_REPLACE overwrites it and returns 1, and RADIX_ADD returns the
// amount added, not the sum: adding 3 to 5 stores 8 and returns 3.
uintptr_t radix32tree_insert_common(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value,
                                    enum radix_insert_type type)
{
    guint32 bit = TOP_BIT;
    radix_node_t *node = tree->root;

    // The mask must be contiguous from the top, as the walk ends at its first clear bit.
    // 0xff000000 takes eight steps, mask 0 stays at the root, and a full mask ends once bit has
    // shifted out to 0.
    while ((bit & mask) != 0) {
        radix_node_t *next = child_for(node, key, bit);
        if (next == nullptr) {
            break;
        }
        node = next;
        bit >>= 1;
    }

    if ((bit & mask) == 0) {
        // Every node of the prefix's path exists: node is the prefix's own.
        if (node->value != RADIX_NO_VALUE) {
            switch (type) {
            case RADIX_INSERT:
                return 1;
            case RADIX_ADD:
                node->value += value;
                return value;
            case RADIX_REPLACE:
                node->value = value;
                return 1;
            }
        }
        node->value = value;
        node->key = key;
        return 0;
    }

    // Continues at the bit where the descent found no child, so no existing link is overwritten.
    while ((bit & mask) != 0) {
        radix_node_t *next = radix_alloc(tree);
        next->parent = node;
        if ((key & bit) != 0) {
            node->right = next;
        }
        else {
            node->left = next;
        }
        node = next;
        bit >>= 1;
    }
    node->value = value;
    node->key = key;
    return 0;
}

gint radix32tree_insert(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value)
{
    return (gint)radix32tree_insert_common(tree, key, mask, value, RADIX_INSERT);
}

uintptr_t radix32tree_add(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value)
{
    return radix32tree_insert_common(tree, key, mask, value, RADIX_ADD);
}

gint radix32tree_replace(radix_tree_t *tree, guint32 key, guint32 mask, uintptr_t value)
{
    return (gint)radix32tree_insert_common(tree, key, mask, value, RADIX_REPLACE);
}

uintptr_t radix32tree_find(radix_tree_t *tree, guint32 key)
{
    guint32 bit = TOP_BIT;
    uintptr_t value = RADIX_NO_VALUE;
    radix_node_t *node = tree->root;

    // The root's value (mask 0), when set, is the default for every key.
    while (node != nullptr) {
        if (node->value != RADIX_NO_VALUE) {
            value = node->value;
        }
        // bit is 0 only at depth 32, where no address bits remain to choose a child.
        if (bit == 0) {
            break;
        }
        node = child_for(node, key, bit);
        bit >>= 1;
    }
    return value;
}

gint radix32tree_delete(radix_tree_t *tree, guint32 key, guint32 mask)
{
    guint32 bit = TOP_BIT;
    radix_node_t *node = tree->root;

    while (node != nullptr && (bit & mask) != 0) {
        node = child_for(node, key, bit);
        bit >>= 1;
    }
    // The root has no parent, so a mask of 0 is refused here and the default value stays.
    if (node == nullptr || node->parent == nullptr) {
        return -1;
    }

    // A node with children must stay to keep longer prefixes reachable, so just its value is
    // cleared.
    if (node->right != nullptr || node->left != nullptr) {
        if (node->value == RADIX_NO_VALUE) {
            return -1;
        }
        node->value = RADIX_NO_VALUE;
        return 0;
    }

    // A leaf goes, and with it every node above that only led to it.
    for (;;) {
        radix_node_t *parent = node->parent;
        if (parent->right == node) {
            parent->right = nullptr;
        }
        else {
            parent->left = nullptr;
        }
        node = parent;
        if (node->right != nullptr || node->left != nullptr || node->value != RADIX_NO_VALUE ||
            node->parent == nullptr) {
            break;
        }
    }
    return 0;
}

gboolean radix_recurse_nodes(radix_node_t *node, radix_tree_traverse_func func, void *user_data,
                             gint level)
{
    if (node->left != nullptr && radix_recurse_nodes(node->left, func, user_data, level + 1)) {
        return TRUE;
    }
    if (node->value != RADIX_NO_VALUE && func(node->key, (guint32)level, node->value, user_data)) {
        return TRUE;
    }
    if (node->right != nullptr && radix_recurse_nodes(node->right, func, user_data, level + 1)) {
        return TRUE;
    }
    return FALSE;
}

void radix32tree_traverse(radix_tree_t *tree, radix_tree_traverse_func func, void *user_data)
{
    radix_recurse_nodes(tree->root, func, user_data, 0);
}
