/*
 * Serves the volume's index directory and index changes. Opening checks that the indices node
 * exists, is readable and is a directory with a tree, then hands out a B+tree iterator as the
 * cookie. Reading goes through the ordinary directory reader, rewinding returns the iterator to
 * position 0, and freeing deletes it. Creating and removing an index each run one transaction
 * started on the index root's block, committed only when the change succeeds.
 */
#include "wfs/hooks/hooks.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/inode_stat.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

BPlusTreeIterator* iterator_of(void* cookie)
{
    return static_cast<BPlusTreeIterator*>(cookie);
}

// The index root is the block the transaction of an index change is on.
int64_t index_root_block(Volume* volume)
{
    return volume->RunToBlock(volume->Indices());
}

}  // namespace

fssh::status_code wfs_open_index_dir(fssh::fs_volume* fs_volume, void** cookie)
{
    Inode* indices = volume_of(fs_volume)->IndicesNode();
    if (indices == nullptr)
        return fssh::FSSH_NOT_FOUND;
    fssh::status_code status = indices->CheckAccess(ACCESS_READ);
    if (status != fssh::FSSH_OK)
        return status;
    if (!indices->IsDirectory())
        return fssh::FSSH_NOT_A_DIRECTORY;
    // A directory without a tree has nothing for the iterator to walk.
    if (indices->Tree() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    BPlusTreeIterator* iterator = new (std::nothrow) BPlusTreeIterator(indices->Tree());
    if (iterator == nullptr)
        return fssh::FSSH_NO_MEMORY;
    *cookie = iterator;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_close_index_dir(fssh::fs_volume* /*volume*/, void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

fssh::status_code wfs_free_index_dir_cookie(fssh::fs_volume* /*volume*/, void* cookie)
{
    delete iterator_of(cookie);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_read_index_dir(fssh::fs_volume* volume, void* cookie,
    fssh::kernel_dirent* buffer, size_t buffer_size, uint32_t* count)
{
    return wfs_read_dir(volume, nullptr, cookie, buffer, buffer_size, count);
}

fssh::status_code wfs_rewind_index_dir(fssh::fs_volume* /*volume*/, void* cookie)
{
    // Rewinding is just repositioning; the iterator is reused, not rebuilt.
    return iterator_of(cookie)->Goto(0);
}

fssh::status_code wfs_create_index(fssh::fs_volume* fs_volume, const char* name, uint32_t type,
    uint32_t /*flags*/)
{
    Volume* volume = volume_of(fs_volume);
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // Only name and type reach Index::Create; the flags argument is unused.
    Transaction transaction(volume, index_root_block(volume));
    Index index(volume);
    fssh::status_code status = index.Create(transaction, name, type);
    if (status != fssh::FSSH_OK)
        return status;
    return transaction.Done();
}

fssh::status_code wfs_remove_index(fssh::fs_volume* fs_volume, const char* name)
{
    Volume* volume = volume_of(fs_volume);
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    Inode* indices = volume->IndicesNode();
    if (indices == nullptr)
        return fssh::FSSH_NOT_FOUND;
    Transaction transaction(volume, index_root_block(volume));
    // The index is removed as a named entry of the indices directory, inside the same transaction.
    fssh::status_code status = indices->Remove(transaction, name, nullptr, false);
    if (status != fssh::FSSH_OK)
        return status;
    return transaction.Done();
}

fssh::status_code wfs_read_index_stat(fssh::fs_volume* fs_volume, const char* name,
    fssh::kernel_stat* stat)
{
    // Reading an index's status needs no transaction and works on read-only volumes too.
    Index index(volume_of(fs_volume));
    fssh::status_code status = index.SetTo(name);
    if (status != fssh::FSSH_OK)
        return status;
    fill_inode_stat(index.Node(), stat);
    // fill_inode_stat sets the node's fields, and the index's own type then replaces st_type.
    stat->st_type = index.Type();
    return fssh::FSSH_OK;
}

}  // namespace wfs
