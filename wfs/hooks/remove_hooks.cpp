/*
 * Implements unlink and rmdir with one shared routine that checks the volume, the name and write
 * access, then removes the entry in a transaction keyed to the directory. For a directory, the
 * cached name and the removed directory's ".." are dropped. The removal is announced only after
 * the transaction completes.
 */
#include "vfs/announcements.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/entry_name.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

namespace {

// Removes entry `name` of `directory` (a directory entry when
// `is_directory`) in one transaction.
fssh::status_code remove_entry(fssh::fs_volume* fs_volume, Inode* directory, const char* name,
                               bool is_directory)
{
    if (directory->GetVolume()->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    fssh::status_code status = check_entry_name(name);
    if (status == fssh::FSSH_OK)
        status = directory->CheckAccess(ACCESS_WRITE);
    if (status != fssh::FSSH_OK)
        return status;

    Transaction transaction(directory->GetVolume(), directory->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    fssh::ino_t id;
    // id receives the removed entry's vnode ID, needed to drop its ".." cache entry and for the
    // announcement.
    status = directory->Remove(transaction, name, &id, is_directory);
    if (status != fssh::FSSH_OK)
        return status;
    // Entry-cache updates and announcements only inform the kernel; the
    // removal stands either way.
    if (is_directory) {
        (void)fssh::name_cache_remove(fs_volume->id, directory->ID(), name);
        (void)fssh::name_cache_remove(fs_volume->id, id, "..");
    }
    status = transaction.Done();
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_entry_removed(fs_volume->id, directory->ID(), name, id);
    return status;
}

}  // namespace

fssh::status_code wfs_unlink(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode, const char* name)
{
    // Reserved names are refused only here for unlink; a null or empty name goes on to
    // check_entry_name in remove_entry.
    if (name != nullptr && name[0] != '\0' && is_reserved_entry_name(name))
        return fssh::FSSH_NOT_PERMITTED;
    return remove_entry(fs_volume, inode_of(vnode), name, false);
}

fssh::status_code wfs_remove_dir(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                                 const char* name)
{
    return remove_entry(fs_volume, inode_of(vnode), name, true);
}

}  // namespace wfs
