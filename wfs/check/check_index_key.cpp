/*
 * Computes the bytes under which one node must be filed in a named index, following the same rules
 * as the hooks. The name index takes the node's name; the size and last_modified indices take the
 * values the node last gave them; any other index takes the start of the attribute named like the
 * index. A key length of 0 means the node belongs in no entry of that index. Every case that finds
 * nothing to key returns FSSH_OK with that length, while read failures are returned.
 */
#include "wfs/check/check_index_key.h"

#include "kernel/kernel_stat.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/attribute_handle.h"
#include "wfs/inode/inode.h"

#include <cstring>

namespace wfs {

namespace {

void set_int64_key(int64_t value, index_key* key)
{
    // The value's in-memory byte layout becomes the key, 8 bytes long.
    memcpy(key->bytes, &value, sizeof(value));
    key->length = sizeof(value);
}

fssh::status_code name_key(Inode* inode, uint32_t data_type, index_key* key)
{
    // Only a string tree can hold a name key; with any other type the node has no key.
    if (data_type != BPLUSTREE_STRING_TYPE)
        return fssh::FSSH_OK;
    char name[MAX_INDEX_KEY_LENGTH + 1];
    fssh::status_code status = inode->GetName(name, sizeof(name));
    // The root has no name.
    if (status == fssh::FSSH_NOT_FOUND)
        return fssh::FSSH_OK;
    if (status != fssh::FSSH_OK)
        return status;
    // The buffer leaves room for a terminator, and the key copies at most MAX_INDEX_KEY_LENGTH
    // bytes, without it.
    key->length = strnlen(name, MAX_INDEX_KEY_LENGTH);
    memcpy(key->bytes, name, key->length);
    return fssh::FSSH_OK;
}

// The first bytes of attribute `name` when its type and size fit a tree of
// `data_type`.
fssh::status_code attribute_key(Inode* inode, const char* name, uint32_t data_type,
                                index_key* key)
{
    fssh::kernel_stat stat{};
    {
        // The handle lives only in this block, so it is gone before the value is read through the
        // inode.
        AttributeHandle attribute(inode);
        fssh::status_code status = attribute.Get(name);
        if (status == fssh::FSSH_NOT_FOUND)
            return fssh::FSSH_OK;
        if (status == fssh::FSSH_OK)
            status = attribute.Stat(&stat);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // An empty attribute gives no key.
    if (stat.st_size <= 0)
        return fssh::FSSH_OK;
    size_t length = attribute_key_length(static_cast<size_t>(stat.st_size));
    if (!index_key_fits(type_code_of_data_type(data_type), stat.st_type, length))
        return fssh::FSSH_OK;
    size_t read = length;
    fssh::status_code status = inode->ReadAttributeValue(name, 0, key->bytes, &read);
    if (status != fssh::FSSH_OK)
        return status;
    // A short read means the attribute holds fewer bytes than its stat reported.
    if (read != length)
        return fssh::FSSH_CORRUPT_DATA;
    key->length = length;
    return fssh::FSSH_OK;
}

}  // namespace

bool index_key::Equals(const uint8_t* other, size_t other_length) const
{
    // The lengths must match, so a key never equals its own prefix.
    return length == other_length && memcmp(bytes, other, length) == 0;
}

fssh::status_code node_index_key(Inode* inode, const char* index_name, uint32_t data_type,
                                 index_key* key)
{
    // Cleared first, so every early return leaves the node with no key.
    key->length = 0;
    // Attributes, attribute directories and indices have no name and no
    // other key either.
    if (!indexed_by_name(inode->Mode()))
        return fssh::FSSH_OK;
    if (strcmp(index_name, NAME_INDEX) == 0)
        return name_key(inode, data_type, key);
    if (strcmp(index_name, SIZE_INDEX) == 0) {
        // The size the index was last given, which an open writer may have
        // left behind the stream's.
        if (data_type == BPLUSTREE_INT64_TYPE && indexed_in_size(inode->Mode()))
            set_int64_key(inode->OldSize(), key);
        return fssh::FSSH_OK;
    }
    if (strcmp(index_name, LAST_MODIFIED_INDEX) == 0) {
        if (data_type == BPLUSTREE_INT64_TYPE && indexed_in_last_modified(inode->Mode()))
            set_int64_key(inode->OldLastModified(), key);
        return fssh::FSSH_OK;
    }
    return attribute_key(inode, index_name, data_type, key);
}

}  // namespace wfs
