/*
 * Implements the hooks that make new directory entries: regular files, directories, and nodes
 * published with their own hooks; hard links are refused. Each hook checks the name in the parent
 * first, runs Inode::Create in a Transaction on the parent, and holds a VnodeReference to the new
 * inode until Done succeeds. Detach keeps that reference where the new vnode is handed on to the
 * caller, and announcements follow only a successful Done.
 */
#include "kernel/clock.h"
#include "kernel/open_mode.h"
#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "wfs/hooks/file_cookie.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/hooks/new_entry.h"
#include "wfs/hooks/truncating_open.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {


// Creates a regular file or opens an existing one of that name, and returns an open-file cookie
// and the inode's ID. The cookie is allocated before the transaction starts and is deleted on
// every failing return after that.
fssh::status_code wfs_create(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode, const char* name,
                             uint32_t open_mode, uint32_t permissions, void** cookie,
                             fssh::ino_t* id)
{
    Inode* directory = inode_of(vnode);
    fssh::status_code status = check_new_entry(directory, name);
    if (status == fssh::FSSH_OK)
        status = check_truncation(open_mode);
    if (status != fssh::FSSH_OK)
        return status;
    // The check-ownership bit is the system's own, never the caller's.
    open_mode &= ~OPEN_OWNS_CHECK;
    file_cookie* new_cookie = new (std::nothrow) file_cookie{fssh::clock_usecs(), 0, open_mode};
    if (new_cookie == nullptr)
        return fssh::FSSH_NO_MEMORY;

    Volume* volume = directory->GetVolume();
    Transaction transaction(volume, directory->ID());
    bool created = false;
    Inode* inode = nullptr;
    // Only the caller's permission bits survive, and the type is always MODE_REGULAR. If the
    // transaction failed to start, StartStatus becomes the result and Create is not called.
    status = transaction.IsStarted()
        ? Inode::Create(transaction,
                        {.parent = directory,
                         .name = name,
                         .mode = static_cast<int32_t>((permissions & PERMISSION_BITS)
                                                      | MODE_REGULAR),
                         .open_mode = static_cast<int32_t>(open_mode)},
                        &created, id, &inode)
        : transaction.StartStatus();
    if (status != fssh::FSSH_OK) {
        delete new_cookie;
        return status;
    }
    VnodeReference reference(fs_volume, *id);
    // Truncation applies only to a file that already existed, was opened with FSSH_O_TRUNC and is
    // a regular file, and it joins the same transaction as the create.
    if (!created && (open_mode & fssh::FSSH_O_TRUNC) != 0 && inode->IsFile())
        status = mark_truncated(transaction, inode);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    if (status != fssh::FSSH_OK) {
        delete new_cookie;
        return status;
    }
    // The reference is kept for the caller, which receives the ID of an opened file. The failing
    // returns above make no Detach.
    reference.Detach();
    // Announcements only inform the kernel; the entry stands either way.
    if (created)
        (void)fssh::announce_entry_created(fs_volume->id, directory->ID(), name, *id);
    *cookie = new_cookie;
    return fssh::FSSH_OK;
}

// No cookie or inode is wanted back, so Create gets null for both. The reference is never detached
// and ends with the function, whatever Done returns.
fssh::status_code wfs_create_dir(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                                 const char* name, uint32_t permissions)
{
    Inode* directory = inode_of(vnode);
    fssh::status_code status = check_new_entry_writable(directory, name);
    if (status != fssh::FSSH_OK)
        return status;

    Transaction transaction(directory->GetVolume(), directory->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    fssh::ino_t id;
    status = Inode::Create(transaction,
                           {.parent = directory,
                            .name = name,
                            .mode = static_cast<int32_t>((permissions & PERMISSION_BITS)
                                                         | MODE_DIRECTORY)},
                           nullptr, &id, nullptr);
    if (status != fssh::FSSH_OK)
        return status;
    // The one reference Create took for the new directory.
    VnodeReference reference(fs_volume, id);
    status = transaction.Done();
    // Announcements only inform the kernel; the entry stands either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_entry_created(fs_volume->id, directory->ID(), name, id);
    return status;
}

// A null name gets FSSH_UNSUPPORTED before anything else. The mode is passed as given, unlike
// wfs_create and wfs_create_dir, which keep only its permission bits.
fssh::status_code wfs_make_node(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                                const char* name, fssh::fs_vnode* sub_vnode, uint32_t mode,
                                uint32_t flags, fssh::fs_vnode* super_vnode, fssh::ino_t* id)
{
    if (name == nullptr)
        return fssh::FSSH_UNSUPPORTED;
    Inode* directory = inode_of(vnode);
    fssh::status_code status = check_new_entry_writable(directory, name);
    if (status != fssh::FSSH_OK)
        return status;

    Transaction transaction(directory->GetVolume(), directory->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    Inode* inode;
    // Asks for exclusive creation and passes the sub-vnode's hooks, if there is a sub-vnode,
    // together with the publish flags.
    status = Inode::Create(transaction,
                           {.parent = directory,
                            .name = name,
                            .mode = static_cast<int32_t>(mode),
                            .open_mode = OPEN_EXCLUSIVE,
                            .hooks = sub_vnode != nullptr ? sub_vnode->ops : nullptr,
                            .publish_flags = static_cast<int32_t>(flags)},
                           nullptr, id, &inode);
    if (status != fssh::FSSH_OK)
        return status;
    VnodeReference reference(fs_volume, *id);
    status = transaction.Done();
    if (status != fssh::FSSH_OK)
        return status;
    reference.Detach();
    // super_vnode must not be null. It is filled only after Done, pointing at the new inode with
    // this module's hooks.
    super_vnode->private_node = inode;
    super_vnode->ops = &wfs_vnode_ops;
    // Announcements only inform the kernel; the entry stands either way.
    (void)fssh::announce_entry_created(fs_volume->id, directory->ID(), name, *id);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_link(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*directory*/,
                           const char* /*name*/, fssh::fs_vnode* /*vnode*/)
{
    return fssh::FSSH_UNSUPPORTED;
}

}  // namespace wfs
