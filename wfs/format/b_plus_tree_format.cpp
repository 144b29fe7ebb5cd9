/*
 * Checks B+tree headers and nodes read from disk before their fields serve as offsets or sizes;
 * any bad field is FSSH_CORRUPT_DATA.
 */
#include "wfs/format/b_plus_tree_format.h"

namespace wfs {

fssh::status_code check_header(const btree_header& header, uint32_t block_size)
{
    if (header.magic != BPLUSTREE_MAGIC || header.node_size != BPLUSTREE_NODE_SIZE
        || block_size < header.node_size || block_size % header.node_size != 0)
        return fssh::FSSH_CORRUPT_DATA;
    // The stream must hold the header's node-sized slot plus at least one node: with tree_size
    // 2048, nodes is 1 and max_levels may only be 1.
    if (header.tree_size < 2 * static_cast<int64_t>(BPLUSTREE_NODE_SIZE)
        || header.tree_size % BPLUSTREE_NODE_SIZE != 0)
        return fssh::FSSH_CORRUPT_DATA;
    // Every level needs a node of its own.
    int64_t nodes = header.tree_size / BPLUSTREE_NODE_SIZE - 1;
    if (header.max_levels == 0 || header.max_levels > BPLUSTREE_MAX_LEVELS
        || header.max_levels > nodes)
        return fssh::FSSH_CORRUPT_DATA;
    // The root must name a real node, while an empty free list is BPLUSTREE_NULL.
    if (header.root_node == BPLUSTREE_NULL || !is_valid_node_link(header.root_node, header.tree_size)
        || !is_valid_node_link(header.free_list, header.tree_size))
        return fssh::FSSH_CORRUPT_DATA;
    return fssh::FSSH_OK;
}

fssh::status_code check_node_keys(const btree_node* node)
{
    // Checked before any key end is read, since the end array and values lie past the key data:
    // keys_length 100 and 10 keys use 128 + 100 = 228 bytes.
    if (node_used_bytes(node->key_count, node->keys_length) > BPLUSTREE_NODE_SIZE)
        return fssh::FSSH_CORRUPT_DATA;
    NodeView view(node);
    uint16_t previous_end = 0;
    for (int i = 0; i < node->key_count; i++) {
        uint16_t end = view.KeyEnd(i);
        // Strictly rising ends give each key 1 to 256 bytes.
        if (end <= previous_end || end - previous_end > BPLUSTREE_MAX_KEY_LENGTH
            || end > node->keys_length)
            return fssh::FSSH_CORRUPT_DATA;
        previous_end = end;
    }
    return fssh::FSSH_OK;
}

fssh::status_code check_node_links(const btree_node* node, int64_t tree_size)
{
    if (!is_valid_node_link(node->left_node, tree_size)
        || !is_valid_node_link(node->right_node, tree_size)
        || !is_valid_node_link(node->last_child, tree_size))
        return fssh::FSSH_CORRUPT_DATA;
    return fssh::FSSH_OK;
}

fssh::status_code check_node(const btree_node* node, int64_t tree_size)
{
    fssh::status_code status = check_node_links(node, tree_size);
    if (status != fssh::FSSH_OK)
        return status;
    return check_node_keys(node);
}

}  // namespace wfs
