#include "vfs/announcements.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/hooks/new_entry.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

fssh::status_code wfs_create_special_node(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                                          const char* name, uint32_t mode, uint32_t device,
                                          fssh::ino_t* id)
{
    int32_t type = static_cast<int32_t>(mode) & MODE_TYPE_MASK;
    if (!is_special_node_mode(type))
        return fssh::FSSH_INVALID_ARGUMENT;
    Inode* directory = inode_of(vnode);
    fssh::status_code status = check_new_entry_writable(directory, name);
    if (status != fssh::FSSH_OK)
        return status;

    Transaction transaction(directory->GetVolume(), directory->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    // A FIFO or socket has no device number; a device node keeps its own
    // where an attribute inode keeps its type code.
    status = Inode::Create(transaction,
                           {.parent = directory,
                            .name = name,
                            .mode = static_cast<int32_t>(mode & PERMISSION_BITS) | type,
                            .open_mode = OPEN_EXCLUSIVE,
                            .type = is_device_mode(type) ? device : 0},
                           nullptr, id, nullptr);
    if (status != fssh::FSSH_OK)
        return status;
    // The one reference Create took for the new node.
    VnodeReference reference(fs_volume, *id);
    status = transaction.Done();
    // Announcements only inform the kernel; the entry stands either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_entry_created(fs_volume->id, directory->ID(), name, *id);
    return status;
}

}  // namespace wfs
