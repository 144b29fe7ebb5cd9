/*
 * Keeps a B+ tree of fixed-size nodes in a TreeStream, with a cached copy of its header in header_
 * that Open reads and OnTransactionDone reloads when a transaction fails. Lookups, insertions and
 * removals begin with SeekDown, which records in a TreePath the offset and slot index of each node
 * from the root down to a leaf. InsertIntoPath and RemoveFromPath then walk that path back upward,
 * splitting full nodes or freeing emptied ones level by level, and reach nodes through
 * TreeNodeHandle. Their effect on leaves is described as a LeafChange, which UpdateIterators hands
 * to every registered BPlusTreeIterator under iterator_lock_.
 */
#include "wfs/tree/b_plus_tree.h"

#include "kernel/debug.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/tree/tree_node.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

// Insert, Remove and Replace accept keys of 1 to BPLUSTREE_MAX_KEY_LENGTH bytes. Find checks the
// same bounds itself so that it can return FSSH_NAME_TOO_LONG for long keys.
bool is_valid_key_length(uint16_t key_length)
{
    return key_length >= 1 && key_length <= BPLUSTREE_MAX_KEY_LENGTH;
}

// Values follow the key data and key_count * 2 further bytes, 8 bytes each. With key_count 3 and
// index 1, the value lies key_ends_offset(keys_length) + 6 + 8 bytes into the node.
void set_node_value(btree_node* node, int index, int64_t value)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(node);
    uint32_t offset = key_ends_offset(node->keys_length) + node->key_count * 2u + index * 8u;
    memcpy(bytes + offset, &value, sizeof(value));
}

}  // namespace

// The other constructors delegate here, so the iterator lock exists before SetTo runs and the
// destructor can always destroy it.
BPlusTree::BPlusTree()
{
    fssh::mutex_init(&iterator_lock_, "wfs b+tree iterator");
}

// The constructors keep what SetTo found for InitCheck.
BPlusTree::BPlusTree(TreeStream* stream) : BPlusTree()
{
    (void)SetTo(stream);
}

// Unlike the one-argument constructor, this lays out a new, empty tree through Create instead of
// reading an existing one.
BPlusTree::BPlusTree(Transaction& transaction, TreeStream* stream) : BPlusTree()
{
    (void)SetTo(transaction, stream);
}

// Reads an existing tree. A null stream gives FSSH_INVALID_ARGUMENT without calling Open.
fssh::status_code BPlusTree::SetTo(TreeStream* stream)
{
    stream_ = stream;
    status_ = stream == nullptr ? fssh::FSSH_INVALID_ARGUMENT : Open();
    return status_;
}

// Like the one above, but builds a new tree through Create within the transaction.
fssh::status_code BPlusTree::SetTo(Transaction& transaction, TreeStream* stream)
{
    stream_ = stream;
    status_ = stream == nullptr ? fssh::FSSH_INVALID_ARGUMENT : Create(transaction);
    return status_;
}

// Stops every iterator still registered, under the lock, before the lock itself is destroyed.
BPlusTree::~BPlusTree()
{
    {
        fssh::MutexLocker locker(&iterator_lock_);
        for (BPlusTreeIterator* iterator = iterators_; iterator != nullptr;
             iterator = iterator->Next())
            iterator->Stop();
    }
    fssh::mutex_destroy(&iterator_lock_);
}

Volume* BPlusTree::GetVolume() const
{
    return stream_->GetVolume();
}

bool BPlusTree::IsStringTree() const
{
    return header_.data_type == BPLUSTREE_STRING_TYPE;
}

// Counts the header node too: a tree fresh from Create has tree_size 2 * BPLUSTREE_NODE_SIZE and
// so 2 nodes.
int64_t BPlusTree::NodeCount() const
{
    return header_.tree_size / BPLUSTREE_NODE_SIZE;
}

// The key type comes from the header's data_type.
int BPlusTree::CompareKeys(const void* key1, int length1, const void* key2, int length2) const
{
    return compare_keys(type_code_of_data_type(header_.data_type), key1, length1, key2, length2);
}

// Copies the header into header_ and releases the handle before the same handle loads the root.
// The tree is refused as corrupt, as of the wrong type, or when the root does not load;
// allow_duplicates_ comes from the stream's mode.
fssh::status_code BPlusTree::Open()
{
    TreeNodeHandle handle(this);
    const btree_header* header;
    if (handle.SetToHeader(&header) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    header_ = *header;
    handle.Release();
    // A size that differs from the stream's is only logged; only a header larger than the stream
    // fails below.
    if (header_.tree_size != stream_->Size()) {
        fssh::debug_printf("B+tree header size %ld doesn't fit file size %ld!\n",
            static_cast<long>(header_.tree_size), static_cast<long>(stream_->Size()));
    }
    // The header may not name nodes beyond the stream.
    if (header_.tree_size > stream_->Size()
        || check_header(header_, GetVolume()->BlockSize()) != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    int32_t mode = stream_->Mode();
    // Trees live in directory streams; an index directory's mode must also agree with the header's
    // key type.
    if (header_.data_type > BPLUSTREE_LAST_TYPE || (mode & MODE_TYPE_MASK) != MODE_DIRECTORY)
        return fssh::FSSH_WRONG_TYPE;
    if ((mode & MODE_INDEX_DIR) != 0 && !mode_matches_data_type(mode, header_.data_type))
        return fssh::FSSH_WRONG_TYPE;
    allow_duplicates_ = mode_allows_duplicates(mode);
    const btree_node* root;
    if (handle.SetTo(header_.root_node, true, &root) != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    return fssh::FSSH_OK;
}

// Grows the stream to at least two nodes, the header and the root at offset BPLUSTREE_NODE_SIZE,
// and never shrinks a larger stream. The header is written in its own scope, so its handle is gone
// before the root is opened.
fssh::status_code BPlusTree::Create(Transaction& transaction)
{
    if (stream_->Size() < 2 * static_cast<int64_t>(BPLUSTREE_NODE_SIZE)) {
        fssh::status_code status = stream_->SetSize(transaction, 2 * BPLUSTREE_NODE_SIZE);
        if (status != fssh::FSSH_OK)
            return status;
    }
    int32_t mode = stream_->Mode();
    allow_duplicates_ = mode_allows_duplicates(mode);
    {
        TreeNodeHandle handle(this);
        btree_header* header;
        if (handle.SetToWritableHeader(transaction, &header) != fssh::FSSH_OK)
            return fssh::FSSH_ERROR;
        header->magic = BPLUSTREE_MAGIC;
        header->node_size = BPLUSTREE_NODE_SIZE;
        // One level: the root is also the only leaf.
        header->max_levels = 1;
        header->data_type = data_type_of_mode(mode);
        header->root_node = BPLUSTREE_NODE_SIZE;
        header->free_list = BPLUSTREE_NULL;
        header->tree_size = 2 * BPLUSTREE_NODE_SIZE;
    }
    TreeNodeHandle handle(this);
    btree_node* root;
    if (handle.SetToWritable(transaction, BPLUSTREE_NODE_SIZE, false, &root) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    root->left_node = BPLUSTREE_NULL;
    root->right_node = BPLUSTREE_NULL;
    // A null last_child is what marks a leaf; SeekDown stops there.
    root->last_child = BPLUSTREE_NULL;
    root->key_count = 0;
    root->keys_length = 0;
    return fssh::FSSH_OK;
}

// Registers the tree as observer at most once, until OnRemovedFromTransaction clears
// in_transaction_, so repeated writes in one transaction add a single observer.
void BPlusTree::JoinTransaction(Transaction& transaction)
{
    if (in_transaction_)
        return;
    transaction.AddObserver(this);
    in_transaction_ = true;
}

// After a failed transaction the cached header is read again from the header node so that header_
// matches what is stored. If that node does not load, header_ stays as it is.
void BPlusTree::OnTransactionDone(bool success)
{
    if (success)
        return;
    TreeNodeHandle handle(this);
    const btree_header* header;
    if (handle.SetToHeader(&header) == fssh::FSSH_OK)
        header_ = *header;
}

void BPlusTree::OnRemovedFromTransaction()
{
    in_transaction_ = false;
}

// Marks the volume corrupt only for FSSH_CORRUPT_DATA and passes every status through, so any
// result can be wrapped.
fssh::status_code BPlusTree::ReportCorrupt(fssh::status_code status)
{
    if (status == fssh::FSSH_CORRUPT_DATA)
        GetVolume()->MarkCorrupt();
    return status;
}

// Fills `path` with one entry per level from the root down, each holding the node offset and the
// slot index that find_key_in_node chose; the last entry is the leaf, with index 0. A key that is
// not found still descends by `next`; only corrupt data stops the walk. With max_levels 2, the
// root and one more node are visited, and if that node is not a leaf either, the walk counts as
// corrupt.
fssh::status_code BPlusTree::SeekDown(TreePath* path, const void* key, uint16_t key_length)
{
    path->count = 0;
    int64_t offset = header_.root_node;
    TreeNodeHandle handle(this);
    uint32_t type_code = type_code_of_data_type(header_.data_type);
    // Each level is one step down; a link cycle or a tree deeper than its
    // header says ends here.
    while (path->count < static_cast<int>(header_.max_levels)) {
        const btree_node* node;
        fssh::status_code status = handle.SetTo(offset, true, &node);
        if (status != fssh::FSSH_OK) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("BPlusTree::_SeekDown() could not open node %ld, inode %ld\n",
                static_cast<long>(offset), static_cast<long>(stream_->ID()));
            return status;
        }
        TreePathEntry& entry = path->entries[path->count++];
        entry.offset = offset;
        entry.index = 0;
        if (node->last_child == BPLUSTREE_NULL)
            return fssh::FSSH_OK;
        int64_t next;
        status = find_key_in_node(node, type_code, key, key_length, &entry.index, &next);
        if (status == fssh::FSSH_CORRUPT_DATA)
            return ReportCorrupt(status);
        offset = next;
    }
    fssh::debug_printf("BPlusTree::_SeekDown() node walked too deep.\n");
    return fssh::FSSH_CORRUPT_DATA;
}

// Searches `key` in the leaf the handle holds.
fssh::status_code BPlusTree::FindLeafKey(TreeNodeHandle& handle, const void* key,
    uint16_t key_length, int* index)
{
    int64_t next;
    fssh::status_code status = find_key_in_node(handle.Node(),
        type_code_of_data_type(header_.data_type), key, key_length, index, &next);
    return ReportCorrupt(status);
}

fssh::status_code BPlusTree::Find(const void* key, uint16_t key_length, int64_t* value)
{
    if (key == nullptr || key_length == 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    if (key_length > BPLUSTREE_MAX_KEY_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    TreeNodeHandle handle(this);
    const btree_node* leaf;
    int index;
    fssh::status_code status = FindUniqueKey(key, key_length, handle, &leaf, &index);
    // `value` may be null, to test only whether the key is present.
    if (status == fssh::FSSH_OK && value != nullptr)
        *value = NodeView(leaf).Value(index);
    return status;
}

// Refuses trees with duplicates, where one key may hold many values, with FSSH_WRONG_TYPE. On
// success the handle keeps holding the leaf, so Find can read the value and Replace can make the
// leaf writable without searching again.
fssh::status_code BPlusTree::FindUniqueKey(const void* key, uint16_t key_length,
    TreeNodeHandle& handle, const btree_node** leaf, int* index)
{
    if (allow_duplicates_)
        return fssh::FSSH_WRONG_TYPE;
    TreePath path;
    fssh::status_code status = SeekDown(&path, key, key_length);
    if (status != fssh::FSSH_OK)
        return status;
    status = handle.SetTo(path.entries[path.count - 1].offset, true, leaf);
    if (status != fssh::FSSH_OK)
        return status;
    return FindLeafKey(handle, key, key_length, index);
}

fssh::status_code BPlusTree::Insert(Transaction& transaction, const void* key,
    uint16_t key_length, int64_t value)
{
    if (key == nullptr || !is_valid_key_length(key_length))
        return fssh::FSSH_INVALID_ARGUMENT;
    TreePath path;
    fssh::status_code status = SeekDown(&path, key, key_length);
    if (status != fssh::FSSH_OK)
        return status;
    // InsertIntoPath overwrites the key with the separator that each split passes upward, so it
    // works on this copy rather than on the caller's key.
    uint8_t key_buffer[BPLUSTREE_MAX_KEY_LENGTH];
    memcpy(key_buffer, key, key_length);
    LeafChange change;
    status = InsertIntoPath(transaction, path, key_buffer, key_length, value, &change);
    // Iterators hear only of changes that succeeded.
    if (status == fssh::FSSH_OK)
        UpdateIterators(change);
    return status;
}

// Walks the path from the leaf upward. At the leaf the key is looked up again to get the insert
// position; above it, SeekDown's index is used. When the key fits, the node takes it and the walk
// ends; otherwise the node splits and the next level up takes the separator and the new node's
// offset. Example: with a full leaf under a root that has room, the leaf splits and the root takes
// the separator at its path index.
fssh::status_code BPlusTree::InsertIntoPath(Transaction& transaction, TreePath& path,
    uint8_t* key, uint16_t key_length, int64_t value, LeafChange* change)
{
    for (int level = path.count - 1; level >= 0; level--) {
        const TreePathEntry& entry = path.entries[level];
        TreeNodeHandle handle(this);
        const btree_node* read_node;
        fssh::status_code status = handle.SetTo(entry.offset, true, &read_node);
        if (status != fssh::FSSH_OK)
            return status;
        int index = entry.index;
        bool leaf = level == path.count - 1;
        if (leaf) {
            status = FindLeafKey(handle, key, key_length, &index);
            if (status == fssh::FSSH_OK) {
                // An existing key is an error in a unique tree and goes to the duplicate list in
                // the others; neither case records a LeafChange.
                if (!allow_duplicates_)
                    return fssh::FSSH_DUPLICATE_NAME;
                return InsertDuplicate(transaction, handle, index, value);
            }
            if (status != fssh::FSSH_NOT_FOUND)
                return status;
        }
        btree_node* node;
        if (handle.UpgradeToWritable(transaction, &node) != fssh::FSSH_OK)
            return fssh::FSSH_IO_ERROR;
        if (key_fits_in_node(node, key_length)) {
            status = ReportCorrupt(insert_key_in_node(node, index, key, key_length, value));
            if (status == fssh::FSSH_OK && leaf) {
                change->kind = LeafChange::INSERTED;
                change->leaf = entry.offset;
                change->index = index;
            }
            return status;
        }
        bool done = false;
        // Only the leaf level passes `change`, so iterators hear of the leaf split and not of
        // splits above it.
        status = SplitAndInsert(transaction, handle, node, index, key, &key_length, &value, &done,
            leaf ? change : nullptr);
        if (status != fssh::FSSH_OK || done)
            return status;
        // The parent takes the key passed up, pointing at the new lower node.
    }
    // Reached only when the top path entry split without being the root, so no new root took the
    // separator.
    return fssh::FSSH_ERROR;
}

// Splits the node the handle holds while inserting key and value at `index`.
// Afterwards key, key_length and value hold what the parent must take, or
// *done is true when a new root took it.
fssh::status_code BPlusTree::SplitAndInsert(Transaction& transaction, TreeNodeHandle& handle,
    btree_node* node, int index, uint8_t* key, uint16_t* key_length, int64_t* value,
    bool* done, LeafChange* change)
{
    int64_t node_offset = handle.Offset();
    bool is_root = node_offset == header_.root_node;
    TreeNodeHandle root_handle(this);
    btree_node* root = nullptr;
    int64_t root_offset = -1;
    // A root split needs a new root and one more level. Both the new root and the new node are
    // allocated before split_node changes anything, and at BPLUSTREE_MAX_LEVELS the insert fails
    // with FSSH_NO_SPACE.
    if (is_root) {
        if (header_.max_levels >= BPLUSTREE_MAX_LEVELS)
            return fssh::FSSH_NO_SPACE;
        fssh::status_code status = root_handle.AllocateNode(transaction, &root, &root_offset);
        if (status != fssh::FSSH_OK)
            return status;
    }
    TreeNodeHandle other_handle(this);
    btree_node* other;
    int64_t other_offset;
    fssh::status_code status = other_handle.AllocateNode(transaction, &other, &other_offset);
    if (status != fssh::FSSH_OK)
        return status;
    split_result result;
    status = ReportCorrupt(split_node(node, node_offset, other, other_offset, index, key,
        *key_length, *value, &result));
    if (status != fssh::FSSH_OK)
        return status;
    if (change != nullptr) {
        change->kind = LeafChange::SPLIT;
        change->leaf = node_offset;
        change->index = index;
        change->other = other_offset;
        change->other_key_count = result.other_key_count;
    }
    // The new node's left link is read before its handle is released. That neighbor's right link
    // is then pointed at the new node, which sits to the left of the split one.
    int64_t left = other->left_node;
    other_handle.Release();
    handle.Release();
    if (left != BPLUSTREE_NULL) {
        status = SetSiblingLink(transaction, left, true, other_offset);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // From here key, key_length and value describe the parent's new entry: the separator, pointing
    // at the new node.
    memcpy(key, result.key, result.key_length);
    *key_length = result.key_length;
    *value = other_offset;
    if (!is_root)
        return fssh::FSSH_OK;

    // The new root holds the separator for the new node and keeps the old node as its last child.
    // The header then makes the new root current and counts one more level.
    status = insert_key_in_node(root, 0, key, *key_length, other_offset);
    if (status != fssh::FSSH_OK)
        return status;
    root->last_child = node_offset;
    TreeNodeHandle header_handle(this);
    btree_header* header;
    if (header_handle.SetToWritableHeader(transaction, &header) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    header->root_node = root_offset;
    header->max_levels++;
    *done = true;
    return fssh::FSSH_OK;
}

// Sets the right (or left) link of node `sibling`, which must load as a node.
fssh::status_code BPlusTree::SetSiblingLink(Transaction& transaction, int64_t sibling,
    bool right_link, int64_t link)
{
    TreeNodeHandle handle(this);
    btree_node* node;
    fssh::status_code status = handle.SetToWritable(transaction, sibling, true, &node);
    if (status != fssh::FSSH_OK)
        return status;
    if (right_link)
        node->right_node = link;
    else
        node->left_node = link;
    return fssh::FSSH_OK;
}

fssh::status_code BPlusTree::Remove(Transaction& transaction, const void* key,
    uint16_t key_length, int64_t value)
{
    if (key == nullptr || !is_valid_key_length(key_length))
        return fssh::FSSH_INVALID_ARGUMENT;
    TreePath path;
    fssh::status_code status = SeekDown(&path, key, key_length);
    if (status != fssh::FSSH_OK)
        return status;
    TreeNodeHandle handle(this);
    const btree_node* leaf;
    status = handle.SetTo(path.entries[path.count - 1].offset, true, &leaf);
    if (status != fssh::FSSH_OK)
        return status;
    int index;
    status = FindLeafKey(handle, key, key_length, &index);
    if (status != fssh::FSSH_OK)
        return status;
    // A stored link stands for a duplicate list, which RemoveDuplicate handles in trees that allow
    // duplicates; in other trees it is an error. A plain value must equal `value`, so removing a
    // key with a different value gives FSSH_NOT_FOUND.
    int64_t stored = NodeView(leaf).Value(index);
    if (is_link(stored)) {
        if (allow_duplicates_)
            return RemoveDuplicate(transaction, handle, index, value);
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("dupliate node found where no duplicates are allowed, inode %ld!\n",
            static_cast<long>(stream_->ID()));
        return fssh::FSSH_ERROR;
    }
    if (stored != value)
        return fssh::FSSH_NOT_FOUND;
    // RemoveFromPath opens the leaf again as writable, so this handle lets go first.
    handle.Release();
    LeafChange change;
    status = RemoveFromPath(transaction, path, index, &change);
    if (status == fssh::FSSH_OK)
        UpdateIterators(change);
    return status;
}

fssh::status_code BPlusTree::RemoveFromPath(Transaction& transaction, TreePath& path, int index,
    LeafChange* change)
{
    // Walks up from the leaf: at the leaf, `index` is the caller's found slot; above it,
    // SeekDown's index is used. A node that keeps something after the removal just loses the key,
    // and the walk ends; a leaf must keep one key, while an inner node may keep only last_child.
    // Example: a leaf with one key under a root of two keys frees the leaf and then removes its
    // entry from the root.
    for (int level = path.count - 1; level >= 0; level--) {
        const TreePathEntry& entry = path.entries[level];
        bool leaf_level = level == path.count - 1;
        if (!leaf_level)
            index = entry.index;
        TreeNodeHandle handle(this);
        const btree_node* read_node;
        fssh::status_code status = handle.SetTo(entry.offset, true, &read_node);
        if (status != fssh::FSSH_OK)
            return status;
        btree_node* node;
        if (handle.UpgradeToWritable(transaction, &node) != fssh::FSSH_OK)
            return fssh::FSSH_IO_ERROR;
        bool leaf = node->last_child == BPLUSTREE_NULL;
        if (leaf_level) {
            // REMOVED is overwritten with FREED when the leaf itself is freed below.
            change->kind = LeafChange::REMOVED;
            change->leaf = entry.offset;
            change->index = index;
        }
        if (node->key_count > 1 || (node->key_count == 1 && !leaf))
            return ReportCorrupt(remove_key_from_node(node, index));
        // An emptied root stays at its offset and becomes an empty leaf, leaving the tree one
        // level deep.
        if (entry.offset == header_.root_node)
            return MakeRootEmptyLeaf(transaction, node);
        status = TakeOutEmptyNode(transaction, handle, node, leaf_level ? change : nullptr);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // Reached only when the top path entry was freed without being the root.
    return fssh::FSSH_ERROR;
}

// Unlinks the node the handle holds (writable) from its siblings and frees it.
fssh::status_code BPlusTree::TakeOutEmptyNode(Transaction& transaction, TreeNodeHandle& handle,
    btree_node* node, LeafChange* change)
{
    int64_t offset = handle.Offset();
    int64_t left = node->left_node;
    int64_t right = node->right_node;
    // FREED records the neighbors the freed leaf had.
    if (change != nullptr) {
        change->kind = LeafChange::FREED;
        change->left = left;
        change->right = right;
    }
    fssh::status_code status = handle.FreeNode(transaction, offset);
    if (status != fssh::FSSH_OK)
        return status;
    handle.Release();
    // After the handle is released, the neighbors are joined to each other, with a null end
    // skipped.
    if (left != BPLUSTREE_NULL) {
        status = SetSiblingLink(transaction, left, true, right);
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (right != BPLUSTREE_NULL)
        return SetSiblingLink(transaction, right, false, left);
    return fssh::FSSH_OK;
}

// Clears the root into a leaf with no keys. The header is written only when the tree had more than
// one level.
fssh::status_code BPlusTree::MakeRootEmptyLeaf(Transaction& transaction, btree_node* root)
{
    root->last_child = BPLUSTREE_NULL;
    root->key_count = 0;
    root->keys_length = 0;
    if (header_.max_levels == 1)
        return fssh::FSSH_OK;
    TreeNodeHandle header_handle(this);
    btree_header* header;
    if (header_handle.SetToWritableHeader(transaction, &header) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    header->max_levels = 1;
    return fssh::FSSH_OK;
}

// Works only on unique trees, because FindUniqueKey refuses the others. The key must exist and
// keeps its slot, so the value changes in place and no iterator is told.
fssh::status_code BPlusTree::Replace(Transaction& transaction, const void* key,
    uint16_t key_length, int64_t value)
{
    if (key == nullptr || !is_valid_key_length(key_length))
        return fssh::FSSH_INVALID_ARGUMENT;
    TreeNodeHandle handle(this);
    const btree_node* leaf;
    int index;
    fssh::status_code status = FindUniqueKey(key, key_length, handle, &leaf, &index);
    if (status != fssh::FSSH_OK)
        return status;
    return SetLeafValue(transaction, handle, index, value);
}

// Stores `value` at `index` of the leaf the handle holds.
fssh::status_code BPlusTree::SetLeafValue(Transaction& transaction, TreeNodeHandle& leaf_handle,
    int index, int64_t value)
{
    btree_node* leaf;
    if (leaf_handle.UpgradeToWritable(transaction, &leaf) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    set_node_value(leaf, index, value);
    return fssh::FSSH_OK;
}

// Pushes the iterator onto the head of a singly linked list.
void BPlusTree::AddIterator(BPlusTreeIterator* iterator)
{
    fssh::MutexLocker locker(&iterator_lock_);
    iterator->SetNext(iterators_);
    iterators_ = iterator;
}

// Walks the links by address, so removing the head needs no special case; an iterator that is not
// in the list leaves the list unchanged.
void BPlusTree::RemoveIterator(BPlusTreeIterator* iterator)
{
    fssh::MutexLocker locker(&iterator_lock_);
    BPlusTreeIterator** link = &iterators_;
    while (*link != nullptr && *link != iterator)
        link = (*link)->NextLink();
    if (*link == iterator)
        *link = iterator->Next();
}

// A change of kind NONE returns without taking the lock.
void BPlusTree::UpdateIterators(const LeafChange& change)
{
    if (change.kind == LeafChange::NONE)
        return;
    fssh::MutexLocker locker(&iterator_lock_);
    for (BPlusTreeIterator* iterator = iterators_; iterator != nullptr;
         iterator = iterator->Next())
        iterator->Update(change);
}

// Unlike UpdateIterators, this reports no structural change, only the leaf slot whose duplicate
// list changed.
void BPlusTree::MarkIteratorDuplicatesStale(int64_t leaf, int index)
{
    fssh::MutexLocker locker(&iterator_lock_);
    for (BPlusTreeIterator* iterator = iterators_; iterator != nullptr;
         iterator = iterator->Next())
        iterator->DuplicatesChanged(leaf, index);
}

}  // namespace wfs
