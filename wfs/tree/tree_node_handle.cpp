/*
 * TreeNodeHandle pins one tree node, or the header at offset 0, in the volume's block cache
 * through Map, which turns a stream offset into a device block and points at the node's place
 * inside that block. SetTo and SetToWritable check the offset before Map and, if asked, the node
 * after it; any failure releases the handle so it holds nothing. Release puts the block back, and
 * for a writable header it first copies the header into the tree's own header, so edits made
 * through a header handle reach the tree when that handle lets go. AllocateNode and FreeNode keep
 * a free list of nodes marked BPLUSTREE_FREE, linked through left_node, whose head sits in the
 * header.
 */
#include "wfs/tree/tree_node_handle.h"

#include "block_cache/block_cache.h"
#include "kernel/debug.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

void TreeNodeHandle::Release()
{
    if (node_ == nullptr)
        return;
    // Offset 0 is the header; copying it before the block is put back is what makes the tree's
    // header reflect the changes written through this handle.
    if (writable_ && offset_ == 0)
        memcpy(&tree_->MutableHeader(), node_, sizeof(btree_header));
    fssh::block_cache_put(tree_->GetVolume()->BlockCache(), block_number_);
    node_ = nullptr;
    offset_ = -1;
    block_number_ = -1;
    writable_ = false;
}

// Pins the block that holds stream offset `offset`, writable when a
// transaction is given.
fssh::status_code TreeNodeHandle::Map(Transaction* transaction, int64_t offset)
{
    TreeStream* stream = tree_->Stream();
    Volume* volume = tree_->GetVolume();
    int64_t block;
    // An offset at or past the stream's end, or one the stream cannot map, releases whatever was
    // held, so the handle is empty after this failure.
    if (offset >= stream->Size() || stream->BlockAt(offset, &block) != fssh::FSSH_OK) {
        Release();
        return fssh::FSSH_CORRUPT_DATA;
    }
    // Masking with BlockSize() - 1 gives the offset inside the block only for a power-of-two block
    // size; e.g. with 2048-byte blocks, offset 5120 lies 1024 bytes into its block.
    uint32_t in_block = static_cast<uint32_t>(offset & (volume->BlockSize() - 1));
    // A read-only request for the block already held only moves the pointer back to the block
    // start and on to the new node, with no cache call; a writable request always goes through the
    // cache so the block is taken in the transaction.
    if (transaction == nullptr && node_ != nullptr && block == block_number_) {
        node_ = static_cast<uint8_t*>(node_) - (offset_ & (volume->BlockSize() - 1)) + in_block;
        offset_ = offset;
        return fssh::FSSH_OK;
    }
    Release();
    void* data = nullptr;
    fssh::status_code status;
    if (transaction != nullptr) {
        status = fssh::block_cache_get_writable_etc(volume->BlockCache(), block,
            transaction->ID(), &data);
    } else {
        const void* read_only = nullptr;
        status = fssh::block_cache_get_etc(volume->BlockCache(), block, &read_only);
        data = const_cast<void*>(read_only);
    }
    // Release has already run, so on this failure the handle holds nothing.
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: %s:%d: %s\n", "InternalSetTo", 485,
            fssh::status_text(fssh::FSSH_IO_ERROR));
        return status;
    }
    node_ = static_cast<uint8_t*>(data) + in_block;
    offset_ = offset;
    block_number_ = block;
    writable_ = transaction != nullptr;
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::CheckOffset(int64_t offset) const
{
    if (offset <= 0 || !is_valid_node_link(offset, tree_->Header().tree_size))
        return fssh::FSSH_CORRUPT_DATA;
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::CheckLoaded(bool check)
{
    // With check false, the loaded node is taken as it is.
    if (!check || wfs::check_node(Node(), tree_->Header().tree_size) == fssh::FSSH_OK)
        return fssh::FSSH_OK;
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("invalid node [%p] read from offset %ld (block %ld), inode at %ld\n",
        node_, static_cast<long>(offset_), static_cast<long>(block_number_),
        static_cast<long>(tree_->Stream()->ID()));
    Release();
    return fssh::FSSH_CORRUPT_DATA;
}

fssh::status_code TreeNodeHandle::SetTo(int64_t offset, bool check, const btree_node** node)
{
    fssh::status_code status = CheckOffset(offset);
    if (status == fssh::FSSH_OK)
        status = Map(nullptr, offset);
    if (status == fssh::FSSH_OK)
        status = CheckLoaded(check);
    // Release may run twice on a failure; it returns early on an empty handle.
    if (status != fssh::FSSH_OK) {
        Release();
        return status;
    }
    *node = Node();
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::SetToWritable(Transaction& transaction, int64_t offset,
    bool check, btree_node** node)
{
    fssh::status_code status = CheckOffset(offset);
    if (status == fssh::FSSH_OK)
        status = Map(&transaction, offset);
    if (status == fssh::FSSH_OK)
        status = CheckLoaded(check);
    if (status != fssh::FSSH_OK) {
        Release();
        return status;
    }
    *node = static_cast<btree_node*>(node_);
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::SetToHeader(const btree_header** header)
{
    fssh::status_code status = Map(nullptr, 0);
    if (status != fssh::FSSH_OK)
        return status;
    *header = static_cast<const btree_header*>(node_);
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::SetToWritableHeader(Transaction& transaction,
    btree_header** header)
{
    fssh::status_code status = Map(&transaction, 0);
    if (status != fssh::FSSH_OK)
        return status;
    // The tree is registered with the transaction whenever its header may be changed.
    tree_->JoinTransaction(transaction);
    *header = static_cast<btree_header*>(node_);
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::UpgradeToWritable(Transaction& transaction, btree_node** node)
{
    if (node_ == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    if (!writable_) {
        fssh::status_code status = fssh::block_cache_mark_writable(
            tree_->GetVolume()->BlockCache(), block_number_, transaction.ID());
        if (status != fssh::FSSH_OK)
            return status;
        writable_ = true;
    }
    *node = static_cast<btree_node*>(node_);
    return fssh::FSSH_OK;
}

namespace {

void initialise_node(btree_node* node)
{
    node->left_node = BPLUSTREE_NULL;
    node->right_node = BPLUSTREE_NULL;
    node->last_child = BPLUSTREE_NULL;
    node->key_count = 0;
    node->keys_length = 0;
}

}  // namespace

fssh::status_code TreeNodeHandle::AllocateNode(Transaction& transaction, btree_node** node,
    int64_t* offset)
{
    Release();
    // Both values come from the tree's copy of the header, so tree_size is the old end of the
    // stream and the offset a grown node gets.
    int64_t free_list = tree_->Header().free_list;
    int64_t tree_size = tree_->Header().tree_size;
    TreeNodeHandle header_handle(tree_);
    btree_header* header;
    if (free_list != BPLUSTREE_NULL) {
        // A free node must carry the free mark and a valid next link, or a
        // live node could be handed out twice.
        fssh::status_code status = SetToWritable(transaction, free_list, false, node);
        if (status != fssh::FSSH_OK)
            return status;
        // A next link equal to the node itself would make the free list loop.
        if ((*node)->last_child != BPLUSTREE_FREE || (*node)->left_node == free_list
            || !is_valid_node_link((*node)->left_node, tree_size)) {
            Release();
            return fssh::FSSH_CORRUPT_DATA;
        }
        status = header_handle.SetToWritableHeader(transaction, &header);
        if (status != fssh::FSSH_OK) {
            Release();
            return fssh::FSSH_IO_ERROR;
        }
        // The next free node becomes the list head; header_handle's release on return copies this
        // into the tree's header.
        header->free_list = (*node)->left_node;
        *offset = free_list;
        // Initialising overwrites the free mark, so the node reads as an empty leaf.
        initialise_node(*node);
        return fssh::FSSH_OK;
    }
    fssh::status_code status = tree_->Stream()->SetSize(transaction,
        tree_size + BPLUSTREE_NODE_SIZE);
    if (status != fssh::FSSH_OK)
        return status;
    status = header_handle.SetToWritableHeader(transaction, &header);
    if (status != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    header->tree_size = tree_size + BPLUSTREE_NODE_SIZE;
    // Releasing now copies the grown tree_size into the tree's header, which the offset check in
    // SetToWritable reads before it accepts offset tree_size.
    header_handle.Release();
    status = SetToWritable(transaction, tree_size, false, node);
    if (status != fssh::FSSH_OK)
        return status;
    *offset = tree_size;
    initialise_node(*node);
    return fssh::FSSH_OK;
}

fssh::status_code TreeNodeHandle::FreeNode(Transaction& transaction, int64_t offset)
{
    // Only the node this handle holds writable, at exactly that offset, can be freed; offset 0,
    // the header, is refused.
    if (offset <= 0 || node_ == nullptr || !writable_ || offset != offset_)
        return fssh::FSSH_INVALID_ARGUMENT;
    TreeNodeHandle header_handle(tree_);
    btree_header* header;
    if (header_handle.SetToWritableHeader(transaction, &header) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    btree_node* node = static_cast<btree_node*>(node_);
    // The node links to the old head through left_node and gets the free mark that AllocateNode
    // checks when it takes the node back.
    node->left_node = header->free_list;
    node->last_child = BPLUSTREE_FREE;
    header->free_list = offset;
    return fssh::FSSH_OK;
}

}  // namespace wfs
