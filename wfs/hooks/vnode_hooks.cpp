#include "kernel/debug.h"
#include "kernel/lock.h"
#include "kernel/thread.h"
#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

namespace {

// Whether the calling thread runs the volume's check, whose blocks must not
// be changed behind its back.
bool is_check_thread(const Volume* volume)
{
    return volume->CheckThread() != fssh::NO_THREAD
        && volume->CheckThread() == fssh::thread_find(nullptr);
}

// An entry names an inode that cannot be loaded: an id outside the inode
// area or a deleted inode means the directory is corrupt; I/O errors and
// lack of memory are reported as they are.
fssh::status_code entry_load_failure(fssh::status_code status)
{
    if (status == fssh::FSSH_ERROR || status == fssh::FSSH_NOT_PERMITTED)
        return fssh::FSSH_CORRUPT_DATA;
    return status;
}

}  // namespace

fssh::status_code wfs_lookup(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                             const char* name, fssh::ino_t* id)
{
    Inode* directory = inode_of(vnode);
    fssh::ReadLocker locker(&directory->Lock());
    fssh::status_code status = directory->CheckAccess(ACCESS_EXECUTE);
    if (status != fssh::FSSH_OK)
        return status;
    if (directory->Tree() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    status = directory_tree_find(directory->Tree(), name, id);
    // Entry-cache updates only inform the kernel; the lookup's answer stands
    // either way.
    if (status == fssh::FSSH_NOT_FOUND)
        (void)fssh::name_cache_add_negative(fs_volume->id, directory->ID(), name);
    if (status != fssh::FSSH_OK)
        return status;
    (void)fssh::name_cache_add(fs_volume->id, directory->ID(), name, *id);
    // Loading the entry's inode may lock other inodes.
    locker.Unlock();

    void* node;
    status = fssh::get_vnode(fs_volume, *id, &node);
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: %s:%d: %s\n", "wfs_lookup", 628, fssh::status_text(status));
        return entry_load_failure(status);
    }
    return fssh::FSSH_OK;
}

fssh::status_code wfs_get_vnode_name(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                     char* buffer, size_t size)
{
    return inode_of(vnode)->GetName(buffer, size);
}

fssh::status_code wfs_put_vnode(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                bool /*reenter*/)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    if (!volume->IsReadOnly() && !is_check_thread(volume) && inode->HasPreallocation()) {
        Transaction transaction(volume, inode->ID());
        if (transaction.IsStarted()) {
            // Only preallocated blocks would be given back: when the commit
            // fails, the transaction is aborted and they stay allocated,
            // which loses nothing.
            fssh::status_code status = inode->DropPreallocation(transaction);
            if (status == fssh::FSSH_OK || transaction.Parent() != nullptr)
                (void)transaction.Done();
        }
    }
    delete inode;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_remove_vnode(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                   bool /*reenter*/)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    fssh::status_code status = fssh::FSSH_OK;
    // On a volume that turned read-only the blocks stay allocated; only a
    // check can give them back.
    if ((inode->Flags() & FLAG_KEEP_SPACE) == 0 && !volume->IsReadOnly()) {
        Transaction transaction(volume, volume->RunToBlock(inode->Parent()));
        status = transaction.IsStarted() ? inode->FreeAll(transaction)
                                         : transaction.StartStatus();
        if (status == fssh::FSSH_OK || transaction.Parent() != nullptr) {
            fssh::status_code commit = transaction.Done();
            if (status == fssh::FSSH_OK)
                status = commit;
        }
    }
    if (inode->IsDeleted())
        volume->RemovedInodes().Remove(inode);
    delete inode;
    return status;
}

}  // namespace wfs
