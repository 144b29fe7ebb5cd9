// Validation and reset of a whole tree.

#include "kernel/debug.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_validator.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

namespace {

// Clear commits after each 1 MiB of nodes, or less where the log would not
// hold that many blocks in one transaction.
constexpr int64_t CLEAR_CHUNK = 0x100000;

int64_t clear_chunk(const Volume* volume)
{
    int64_t log_bytes = static_cast<int64_t>(volume->LogArea().length) * volume->BlockSize();
    int64_t chunk = log_bytes / 4 < CLEAR_CHUNK ? log_bytes / 4 : CLEAR_CHUNK;
    chunk -= chunk % volume->BlockSize();
    return chunk < volume->BlockSize() ? volume->BlockSize() : chunk;
}

}  // namespace

fssh::status_code BPlusTree::Validate(bool /*repair*/, bool* faults_found)
{
    BPlusTreeValidator validator(this);
    fssh::status_code status = validator.Run();
    if (validator.FaultCount() != 0)
        *faults_found = true;
    return status;
}

fssh::status_code BPlusTree::Clear()
{
    Transaction transaction(GetVolume(), stream_->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    int64_t size = stream_->Size();
    int64_t first_free = 2 * BPLUSTREE_NODE_SIZE;
    {
        TreeNodeHandle handle(this);
        btree_header* header;
        if (handle.SetToWritableHeader(transaction, &header) != fssh::FSSH_OK)
            return fssh::FSSH_IO_ERROR;
        header->max_levels = 1;
        header->root_node = BPLUSTREE_NODE_SIZE;
        header->free_list = first_free < size ? first_free : BPLUSTREE_NULL;
    }
    TreeNodeHandle handle(this);
    btree_node* root;
    if (handle.SetToWritable(transaction, BPLUSTREE_NODE_SIZE, false, &root) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    root->left_node = BPLUSTREE_NULL;
    root->right_node = BPLUSTREE_NULL;
    root->last_child = BPLUSTREE_NULL;
    root->key_count = 0;
    root->keys_length = 0;
    handle.Release();
    LeafChange cleared;
    cleared.kind = LeafChange::CLEARED;
    UpdateIterators(cleared);

    // Each committed chunk ends the free list with -1; the next chunk's
    // transaction links it on, so the list is whole at every commit.
    int64_t previous_chunk_last = BPLUSTREE_NULL;
    int64_t offset = first_free;
    while (offset + BPLUSTREE_NODE_SIZE <= size) {
        int64_t chunk_start = offset;
        fssh::status_code status = ClearChunk(transaction, &offset, size);
        if (status != fssh::FSSH_OK)
            return status;
        if (previous_chunk_last != BPLUSTREE_NULL) {
            btree_node* node;
            status = handle.SetToWritable(transaction, previous_chunk_last, false, &node);
            if (status != fssh::FSSH_OK)
                return status;
            node->left_node = chunk_start;
            handle.Release();
        }
        previous_chunk_last = offset - BPLUSTREE_NODE_SIZE;
        if (offset + BPLUSTREE_NODE_SIZE > size)
            break;
        status = transaction.Done();
        if (status == fssh::FSSH_OK)
            status = transaction.Start(GetVolume(), stream_->ID());
        if (status != fssh::FSSH_OK)
            return status;
    }
    return transaction.Done();
}

// Marks the nodes from *offset to the next chunk boundary free, chained in
// ascending order with the last one ending the list; *offset moves on.
fssh::status_code BPlusTree::ClearChunk(Transaction& transaction, int64_t* offset, int64_t size)
{
    int64_t chunk = clear_chunk(GetVolume());
    int64_t chunk_end = (*offset / chunk + 1) * chunk;
    if (chunk_end > size)
        chunk_end = size - size % BPLUSTREE_NODE_SIZE;
    TreeNodeHandle handle(this);
    for (int64_t node_offset = *offset; node_offset < chunk_end;
         node_offset += BPLUSTREE_NODE_SIZE) {
        btree_node* node;
        if (handle.SetToWritable(transaction, node_offset, false, &node) != fssh::FSSH_OK) {
            fssh::debug_printf("--> could not open %ld\n", static_cast<long>(node_offset));
            return fssh::FSSH_IO_ERROR;
        }
        int64_t next = node_offset + BPLUSTREE_NODE_SIZE;
        node->left_node = next < chunk_end ? next : BPLUSTREE_NULL;
        node->last_child = BPLUSTREE_FREE;
    }
    *offset = chunk_end;
    return fssh::FSSH_OK;
}

}  // namespace wfs
