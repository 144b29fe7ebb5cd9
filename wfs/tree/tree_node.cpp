#include "wfs/tree/tree_node.h"

#include "wfs/format/tree_key.h"

#include <cstring>

namespace wfs {

namespace {

// More keys than a node can hold, with one key being inserted.
constexpr int MAX_ENTRIES = BPLUSTREE_NODE_SIZE / 10 + 2;

// The keys and values of a node (plus one being inserted) taken apart, so
// that they can be written back in any arrangement.
struct node_entries {
    int count = 0;
    uint16_t start[MAX_ENTRIES];
    uint16_t length[MAX_ENTRIES];
    int64_t value[MAX_ENTRIES];
    uint32_t bytes_used = 0;
    uint8_t bytes[BPLUSTREE_NODE_SIZE + BPLUSTREE_MAX_KEY_LENGTH];

    void Add(const void* key, uint16_t key_length, int64_t key_value)
    {
        start[count] = static_cast<uint16_t>(bytes_used);
        length[count] = key_length;
        value[count] = key_value;
        memcpy(bytes + bytes_used, key, key_length);
        bytes_used += key_length;
        count++;
    }
};

// Takes the keys of `node` apart, with the extra key inserted at `index`
// when one is given.
fssh::status_code load_entries(const btree_node* node, node_entries* entries, int index,
    const void* key, uint16_t key_length, int64_t value)
{
    if (check_node_keys(node) != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    NodeView view(node);
    for (int i = 0; i < node->key_count; i++) {
        if (i == index)
            entries->Add(key, key_length, value);
        uint16_t length;
        const uint8_t* bytes = view.Key(i, &length);
        entries->Add(bytes, length, view.Value(i));
    }
    if (index == node->key_count)
        entries->Add(key, key_length, value);
    return fssh::FSSH_OK;
}

uint32_t entries_bytes(const node_entries& entries, int first, int end)
{
    uint32_t bytes = 0;
    for (int i = first; i < end; i++)
        bytes += entries.length[i];
    return bytes;
}

bool entries_fit(const node_entries& entries, int first, int end)
{
    return node_used_bytes(static_cast<uint32_t>(end - first), entries_bytes(entries, first, end))
        <= BPLUSTREE_NODE_SIZE;
}

// Writes entries [first, end) as the keys of `node`; links stay.
void store_entries(btree_node* node, const node_entries& entries, int first, int end)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(node);
    uint32_t keys_length = entries_bytes(entries, first, end);
    uint16_t count = static_cast<uint16_t>(end - first);
    uint32_t ends_offset = key_ends_offset(keys_length);
    uint32_t values_offset = ends_offset + count * 2u;
    uint16_t key_end = 0;
    for (int i = first; i < end; i++) {
        memcpy(bytes + NODE_KEYS_OFFSET + key_end, entries.bytes + entries.start[i],
            entries.length[i]);
        key_end = static_cast<uint16_t>(key_end + entries.length[i]);
        memcpy(bytes + ends_offset + (i - first) * 2, &key_end, sizeof(key_end));
        memcpy(bytes + values_offset + (i - first) * 8, &entries.value[i], sizeof(int64_t));
    }
    // The gap between key data and key ends carries no stale key bytes.
    memset(bytes + NODE_KEYS_OFFSET + keys_length, 0,
        ends_offset - NODE_KEYS_OFFSET - keys_length);
    node->key_count = count;
    node->keys_length = static_cast<uint16_t>(keys_length);
}

// The number of entries that go to the lower half: keys are counted in until
// they use half the node; each half keeps at least one key, and an internal
// node keeps one more to pass up.
int lower_half_count(const node_entries& entries, bool leaf)
{
    int limit = entries.count - (leaf ? 1 : 2);
    uint32_t bytes = 0;
    int count = 0;
    while (count < limit) {
        bytes += entries.length[count];
        count++;
        if (node_used_bytes(static_cast<uint32_t>(count), bytes) >= BPLUSTREE_NODE_SIZE / 2)
            break;
    }
    return count;
}

}  // namespace

fssh::status_code find_key_in_node(const btree_node* node, uint32_t type_code, const void* key,
    uint16_t key_length, int* index, int64_t* next)
{
    if (node_used_bytes(node->key_count, node->keys_length) > BPLUSTREE_NODE_SIZE)
        return fssh::FSSH_CORRUPT_DATA;
    NodeView view(node);
    int first = 0;
    int last = node->key_count - 1;
    int saved = 0;
    while (first <= last) {
        int i = (first + last) / 2;
        uint16_t start = view.KeyStart(i);
        uint16_t end = view.KeyEnd(i);
        if (end <= start || end - start > BPLUSTREE_MAX_KEY_LENGTH || end > node->keys_length)
            return fssh::FSSH_CORRUPT_DATA;
        int result = compare_keys(type_code, key, key_length, view.KeyData() + start, end - start);
        if (result == 0) {
            *index = i;
            *next = view.Value(i);
            return fssh::FSSH_OK;
        }
        if (result < 0) {
            last = i - 1;
            saved = i;
        } else {
            first = i + 1;
            saved = i + 1;
        }
    }
    *index = saved;
    *next = saved == node->key_count ? node->last_child : view.Value(saved);
    return fssh::FSSH_NOT_FOUND;
}

bool key_fits_in_node(const btree_node* node, uint16_t key_length)
{
    return node_used_bytes(node->key_count + 1u, node->keys_length + key_length)
        < BPLUSTREE_NODE_SIZE;
}

fssh::status_code insert_key_in_node(btree_node* node, int index, const void* key,
    uint16_t key_length, int64_t value)
{
    if (index < 0 || index > node->key_count || key_length == 0
        || key_length > BPLUSTREE_MAX_KEY_LENGTH)
        return fssh::FSSH_INVALID_ARGUMENT;
    node_entries entries;
    fssh::status_code status = load_entries(node, &entries, index, key, key_length, value);
    if (status != fssh::FSSH_OK)
        return status;
    if (!entries_fit(entries, 0, entries.count))
        return fssh::FSSH_NO_SPACE;
    store_entries(node, entries, 0, entries.count);
    return fssh::FSSH_OK;
}

fssh::status_code remove_key_from_node(btree_node* node, int index)
{
    bool leaf = node->last_child == BPLUSTREE_NULL;
    // An internal node without keys has no key to give last_child's place to.
    int limit = leaf || node->key_count == 0 ? node->key_count - 1 : node->key_count;
    if (index < 0 || index > limit)
        return fssh::FSSH_INVALID_ARGUMENT;
    node_entries entries;
    fssh::status_code status = load_entries(node, &entries, -1, nullptr, 0, 0);
    if (status != fssh::FSSH_OK)
        return status;
    if (index == entries.count) {
        // The child behind the last key takes over last_child.
        node->last_child = entries.value[entries.count - 1];
        index = entries.count - 1;
    }
    node_entries remaining;
    for (int i = 0; i < entries.count; i++) {
        if (i != index)
            remaining.Add(entries.bytes + entries.start[i], entries.length[i], entries.value[i]);
    }
    store_entries(node, remaining, 0, remaining.count);
    return fssh::FSSH_OK;
}

fssh::status_code split_node(btree_node* node, int64_t node_offset, btree_node* other,
    int64_t other_offset, int index, const void* key, uint16_t key_length, int64_t value,
    split_result* result)
{
    if (index < 0 || index > node->key_count || key_length == 0
        || key_length > BPLUSTREE_MAX_KEY_LENGTH)
        return fssh::FSSH_INVALID_ARGUMENT;
    node_entries entries;
    fssh::status_code status = load_entries(node, &entries, index, key, key_length, value);
    if (status != fssh::FSSH_OK)
        return status;
    bool leaf = node->last_child == BPLUSTREE_NULL;
    if (entries.count < (leaf ? 2 : 3))
        return fssh::FSSH_CORRUPT_DATA;
    int lower = lower_half_count(entries, leaf);
    // In an internal node the first key after the lower half goes up alone.
    int upper_first = leaf ? lower : lower + 1;
    if (!entries_fit(entries, 0, lower) || !entries_fit(entries, upper_first, entries.count))
        return fssh::FSSH_CORRUPT_DATA;

    int passed_up = leaf ? lower - 1 : lower;
    result->key_length = entries.length[passed_up];
    memcpy(result->key, entries.bytes + entries.start[passed_up], result->key_length);
    result->other_key_count = lower;

    other->left_node = node->left_node;
    other->right_node = node_offset;
    other->last_child = leaf ? BPLUSTREE_NULL : entries.value[lower];
    store_entries(other, entries, 0, lower);
    node->left_node = other_offset;
    store_entries(node, entries, upper_first, entries.count);
    return fssh::FSSH_OK;
}

}  // namespace wfs
