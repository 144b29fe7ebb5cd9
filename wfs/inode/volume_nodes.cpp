// Loading the root directory and the index root of a volume being mounted,
// and writing the nodes of a new volume.

#include "wfs/inode/volume_nodes.h"

#include "kernel/debug.h"
#include "vfs/vnode_services.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/inode/default_indices.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

// Loads and checks the root directory and, with a kernel record, publishes
// it as the volume's root vnode.
fssh::status_code load_root_node(Volume& volume)
{
    int64_t id = volume.RunToBlock(volume.Root());
    Inode* root = volume.IsInodeBlockOnVolume(id) ? new (std::nothrow) Inode(&volume, id)
                                                  : nullptr;
    if (root == nullptr || root->InitCheck(true) != fssh::FSSH_OK || !root->IsDirectory()) {
        delete root;
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not create root node!\n");
        volume.Allocator().Shutdown();
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    if (volume.FSVolume() != nullptr) {
        fssh::status_code status = fssh::publish_vnode(volume.FSVolume(), id, root,
            volume.VnodeOps(), static_cast<uint32_t>(root->Mode()), 0);
        if (status != fssh::FSSH_OK) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("could not create root node: publish_vnode() failed!\n");
            delete root;
            return status;
        }
    }
    volume.SetRootNode(root);
    return fssh::FSSH_OK;
}

// A volume without indices stays writable; an index root that cannot be
// loaded as a directory makes the volume read-only.
void load_index_root(Volume& volume)
{
    bool has_index_root = !volume.Indices().IsEmpty();
    int64_t id = volume.RunToBlock(volume.Indices());
    Inode* indices = nullptr;
    if (has_index_root && volume.IsInodeBlockOnVolume(id))
        indices = new (std::nothrow) Inode(&volume, id);
    if (indices != nullptr && indices->InitCheck(true) == fssh::FSSH_OK
        && indices->IsDirectory()) {
        volume.SetIndicesNode(indices);
        return;
    }
    delete indices;
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("wfs: volume doesn't have indices!\n");
    if (has_index_root)
        volume.SetReadOnly();
}

fssh::status_code load_root_nodes(Volume& volume)
{
    fssh::status_code status = load_root_node(volume);
    if (status != fssh::FSSH_OK)
        return status;
    load_index_root(volume);
    return fssh::FSSH_OK;
}

void delete_node(Inode* node)
{
    delete node;
}

// The blocks a new directory takes at least: its inode, and the header and
// the one node of its B+tree in its stream (the stream gets no extra blocks
// on a nearly full volume).
int64_t directory_blocks(uint32_t block_size)
{
    int64_t tree_bytes = 2 * int64_t{BPLUSTREE_NODE_SIZE};
    return 1 + (tree_bytes + block_size - 1) / block_size;
}

// The directories a new volume starts with: the root, and unless it is made
// without indices the index root and one directory per default index.
int64_t new_volume_blocks(uint32_t block_size, uint32_t format_flags)
{
    int64_t directories = (format_flags & FORMAT_NO_INDICES) != 0
        ? 1
        : 2 + static_cast<int64_t>(DEFAULT_INDEX_COUNT);
    return directories * directory_blocks(block_size);
}

// The root directory of a new volume; it is its own parent.
fssh::status_code create_root_directory(Volume& volume, Transaction& transaction)
{
    Inode* root = nullptr;
    fssh::status_code status = Inode::Create(transaction, {.mode = ROOT_DIRECTORY_MODE}, nullptr,
                                             nullptr, &root);
    if (status != fssh::FSSH_OK)
        return status;
    volume.SetRootNode(root);
    volume.SuperBlock().root_inode = root->BlockRun();
    return fssh::FSSH_OK;
}

fssh::status_code write_new_volume(Volume& volume, uint32_t format_flags)
{
    // Declared first: the index inodes outlive the transaction.
    DefaultIndices indices;
    Transaction transaction;
    fssh::status_code status = transaction.Start(&volume, 0);
    if (status != fssh::FSSH_OK)
        return status;
    if (volume.Allocator().FormatBitmap(transaction) != fssh::FSSH_OK)
        return fssh::FSSH_ERROR;
    status = create_root_directory(volume, transaction);
    if (status != fssh::FSSH_OK)
        return status;
    if ((format_flags & FORMAT_NO_INDICES) == 0) {
        status = indices.Create(transaction, &volume);
        if (status != fssh::FSSH_OK)
            return status;
    }
    status = create_volume_id(volume, transaction);
    if (status != fssh::FSSH_OK)
        return status;
    return transaction.Done();
}

}  // namespace

const volume_node_ops VOLUME_NODE_OPS = {
    load_root_nodes,
    delete_node,
    new_volume_blocks,
    write_new_volume,
};

}  // namespace wfs
