/*
 * Keeps the volume's index nodes in a growable array, each held by a vnode reference from Load
 * until Release, and checks every index tree against the nodes a check has walked. Tally is called
 * for each walked node to count how many entries each index should hold. Compare then walks one
 * index's tree, counts the entries whose node was walked and has the matching key, and derives the
 * missing and extra counts. Rebuilding runs MarkForRebuild on the chosen indices, then
 * ClearForRebuild to empty their trees, then Reindex for each node to insert its keys again.
 */
#include "wfs/check/check_index_list.h"

#include "kernel/debug.h"
#include "vfs/vnode_services.h"
#include "wfs/check/check_bitmap.h"
#include "wfs/check/check_index_key.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wfs {

namespace {

bool is_dot_entry(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

uint32_t data_type_of(const Inode* index)
{
    return index->Tree()->Header().data_type;
}

}  // namespace

CheckIndexList::CheckIndexList(Volume* volume) : volume_(volume) {}

CheckIndexList::~CheckIndexList()
{
    Release();
    free(entries_);
}

fssh::status_code CheckIndexList::Load()
{
    // References from an earlier load are put back first, so loading twice does not hold any node
    // twice.
    Release();
    Inode* root = volume_->IndicesNode();
    // A volume without an indices directory has no indices to check.
    if (root == nullptr || root->Tree() == nullptr)
        return fssh::FSSH_OK;
    BPlusTreeIterator iterator(root->Tree());
    char name[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length;
    int64_t id;
    uint16_t duplicate;
    fssh::status_code status;
    while ((status = iterator.GetNextEntry(name, &length, sizeof(name), &id, &duplicate))
           == fssh::FSSH_OK) {
        // Names longer than an attribute name are not taken as indices.
        if (is_dot_entry(name) || length > MAX_ATTRIBUTE_NAME_LENGTH)
            continue;
        status = Add(name, id);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // An index root that cannot be read is reported by the walk; the
    // indices read so far are still checked.
    return fssh::FSSH_OK;
}

fssh::status_code CheckIndexList::Add(const char* name, int64_t id)
{
    Inode* node;
    // An id that cannot be loaded is skipped, not reported.
    if (fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&node))
        != fssh::FSSH_OK) {
        return fssh::FSSH_OK;
    }
    // The reference is put back on every early return. Once the entry holds the node, Detach keeps
    // the reference until Release.
    VnodeReference reference(volume_->FSVolume(), id);
    if (!node->IsIndex() || node->Tree() == nullptr)
        return fssh::FSSH_OK;
    if (count_ == capacity_) {
        // Capacity doubles starting from 8 (8, 16, 32). A failed realloc keeps the old array and
        // its entries.
        size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
        void* grown = realloc(entries_, capacity * sizeof(Entry));
        if (grown == nullptr)
            return fssh::FSSH_NO_MEMORY;
        entries_ = static_cast<Entry*>(grown);
        capacity_ = capacity;
    }
    Entry& entry = entries_[count_++];
    // Names longer than the entry's buffer are cut short.
    snprintf(entry.name, sizeof(entry.name), "%s", name);
    entry.node = node;
    entry.expected = 0;
    entry.rebuild = false;
    reference.Detach();
    return fssh::FSSH_OK;
}

void CheckIndexList::Release()
{
    for (size_t index = 0; index < count_; index++)
        put_held_vnode(volume_->FSVolume(), entries_[index].node->ID());
    // The array and its capacity are kept for the next Load.
    count_ = 0;
}

fssh::status_code CheckIndexList::Tally(Inode* inode)
{
    for (size_t index = 0; index < count_; index++) {
        Entry& entry = entries_[index];
        index_key key;
        // A failure to read the node stops the tally for the remaining indices of this node.
        fssh::status_code status
            = node_index_key(inode, entry.name, data_type_of(entry.node), &key);
        if (status != fssh::FSSH_OK)
            return status;
        if (key.length > 0)
            entry.expected++;
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckIndexList::Compare(size_t index, const CheckBitmap& nodes,
                                          int64_t* missing, int64_t* extra)
{
    const Entry& entry = entries_[index];
    BPlusTreeIterator iterator(entry.node->Tree());
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint8_t last_key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length = 0;
    uint16_t last_length = 0;
    int64_t id;
    uint16_t duplicate;
    int64_t entries = 0;
    int64_t sound = 0;
    fssh::status_code status;
    while ((status = iterator.GetNextEntry(key, &length, sizeof(key), &id, &duplicate))
           == fssh::FSSH_OK) {
        // The later values of one key leave the key buffer as it was.
        if (duplicate != 2) {
            memcpy(last_key, key, length);
            last_length = length;
        }
        entries++;
        bool is_sound;
        // Each entry is judged against last_key, not against key.
        status = IsSound(entry, id, last_key, last_length, nodes, &is_sound);
        if (status != fssh::FSSH_OK)
            return status;
        if (is_sound) {
            sound++;
            continue;
        }
        fssh::debug_printf("wfs: index \"%s\": entry for inode at %" PRId64
                           " matches no node!\n",
                           entry.name, id);
    }
    // The walk ends normally with FSSH_NOT_FOUND. Any other status is a read failure, and the
    // counts are left unset.
    if (status != fssh::FSSH_NOT_FOUND)
        return status;
    // More sound entries than nodes: some node is entered twice.
    *missing = sound < entry.expected ? entry.expected - sound : 0;
    *extra = entries - sound + (sound > entry.expected ? sound - entry.expected : 0);
    if (*missing > 0) {
        fssh::debug_printf("wfs: index \"%s\": %" PRId64 " entries missing!\n", entry.name,
                           *missing);
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckIndexList::IsSound(const Entry& entry, int64_t id, const uint8_t* key,
                                          size_t length, const CheckBitmap& nodes, bool* sound)
{
    *sound = false;
    // Only nodes the walk met may be loaded: any other block may hold
    // anything, a freed inode included.
    if (!nodes.IsSet(id))
        return fssh::FSSH_OK;
    Inode* inode;
    // A node that was walked but cannot be loaded fails the whole comparison.
    fssh::status_code status
        = fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&inode));
    if (status != fssh::FSSH_OK)
        return status;
    VnodeReference reference(volume_->FSVolume(), id);
    index_key expected;
    status = node_index_key(inode, entry.name, data_type_of(entry.node), &expected);
    // An entry for a node that should have no key in this index is judged unsound.
    if (status != fssh::FSSH_OK || expected.length == 0)
        return status;
    // Volumes written by earlier versions keep a symbolic link's creation
    // time in "last_modified" while its inode holds a later one.
    *sound = expected.Equals(key, length)
        || (inode->IsSymLink() && strcmp(entry.name, LAST_MODIFIED_INDEX) == 0);
    return fssh::FSSH_OK;
}

void CheckIndexList::MarkForRebuild(int64_t id)
{
    for (size_t index = 0; index < count_; index++) {
        // Every entry whose index node has that id is marked.
        if (entries_[index].node->ID() == id)
            entries_[index].rebuild = true;
    }
}

bool CheckIndexList::AnyToRebuild() const
{
    for (size_t index = 0; index < count_; index++) {
        if (entries_[index].rebuild)
            return true;
    }
    return false;
}

fssh::status_code CheckIndexList::ClearForRebuild(size_t* failed_index)
{
    fssh::status_code result = fssh::FSSH_OK;
    for (size_t index = 0; index < count_; index++) {
        Entry& entry = entries_[index];
        if (!entry.rebuild)
            continue;
        fssh::status_code status = entry.node->Tree()->Clear();
        if (status == fssh::FSSH_OK)
            continue;
        fssh::debug_printf("wfs: check: Could not clear index \"%s\": %s\n", entry.name,
                           fssh::status_text(status));
        // An index that could not be cleared is unmarked, so Reindex leaves it alone. Only the
        // first failure and its position are reported, and later indices are still cleared.
        entry.rebuild = false;
        if (result == fssh::FSSH_OK) {
            result = status;
            *failed_index = index;
        }
    }
    return result;
}

fssh::status_code CheckIndexList::Reindex(Inode* inode)
{
    // One transaction per node covers its inserts into all the indices being rebuilt.
    Transaction transaction(volume_, inode->ID());
    fssh::status_code status = transaction.StartStatus();
    for (size_t index = 0; status == fssh::FSSH_OK && index < count_; index++) {
        Entry& entry = entries_[index];
        if (!entry.rebuild)
            continue;
        index_key key;
        status = node_index_key(inode, entry.name, data_type_of(entry.node), &key);
        // A node with no key in this index is skipped. A failure also ends the loop through its
        // condition, and the transaction is then not completed.
        if (status != fssh::FSSH_OK || key.length == 0)
            continue;
        // The index node is locked in the transaction before its tree changes.
        entry.node->LockInTransaction(transaction);
        status = entry.node->Tree()->Insert(transaction, key.bytes,
                                            static_cast<uint16_t>(key.length), inode->ID());
    }
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    return status;
}

}  // namespace wfs
