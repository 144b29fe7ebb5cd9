#pragma once

// Operations on one B+tree node in memory: the search for a key, the insertion
// and removal of a key, and the split of a full node into a lower and a higher
// half. They work on a node buffer only and never read outside it; a corrupt
// node gives FSSH_CORRUPT_DATA and is left as it was.

#include "kernel/status.h"
#include "wfs/format/b_plus_tree_format.h"

#include <cstdint>

namespace wfs {

// Binary search of `key` in `node`. *index is where the key is or would be
// inserted; *next is the value there (last_child behind the last key).
// FSSH_OK when found, FSSH_NOT_FOUND when not, FSSH_CORRUPT_DATA for a key
// that does not lie inside the node.
fssh::status_code find_key_in_node(const btree_node* node, uint32_t type_code, const void* key,
    uint16_t key_length, int* index, int64_t* next);

// Whether a key of `key_length` bytes still fits into `node`, leaving the
// room the node's layout asks for.
bool key_fits_in_node(const btree_node* node, uint16_t key_length);

// Inserts key and value at `index` (0..key_count). FSSH_INVALID_ARGUMENT for
// an index beyond the keys or a key length outside 1..256, FSSH_NO_SPACE when
// the key does not fit, FSSH_CORRUPT_DATA for a corrupt node.
fssh::status_code insert_key_in_node(btree_node* node, int index, const void* key,
    uint16_t key_length, int64_t value);

// Removes the key at `index`. In an internal node, index key_count names
// last_child: the last key's child takes its place and the last key goes.
// FSSH_INVALID_ARGUMENT for an index beyond that, FSSH_CORRUPT_DATA for a
// corrupt node.
fssh::status_code remove_key_from_node(btree_node* node, int index);

// What a split passes up to the parent.
struct split_result {
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH];
    uint16_t key_length;
    // The keys of `node` before the split that went to `other` (after the new
    // key is counted in at its index).
    int other_key_count;
};

// Splits `node` (at `node_offset`) while inserting key and value at `index`:
// `other` (at `other_offset`, freshly initialised) receives the lower keys and
// becomes node's left sibling; `node` keeps the higher ones. The key to insert
// into the parent with value `other_offset` is returned in `result`. On
// failure neither node has changed.
fssh::status_code split_node(btree_node* node, int64_t node_offset, btree_node* other,
    int64_t other_offset, int index, const void* key, uint16_t key_length, int64_t value,
    split_result* result);

}  // namespace wfs
