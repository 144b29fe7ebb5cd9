#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/inode/entry_name.h"
#include "wfs/inode/index_upkeep.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/symlink_text.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>

namespace wfs {

namespace {

constexpr int32_t SYMLINK_MODE = MODE_SYMLINK | 0777;

// Stores the target: a short one with its terminator where the data stream
// would be, a long one without it in the data stream.
fssh::status_code store_target(Transaction& transaction, Inode* link, const char* path)
{
    size_t length = strlen(path);
    if (length < SHORT_SYMLINK_NAME_LENGTH) {
        memcpy(short_symlink_text(link), path, length + 1);
        return link->WriteNode(transaction);
    }
    link->Node().flags |= FLAG_LONG_LINK | FLAG_LINK_DATA;
    fssh::status_code status = link->CreateFileCache();
    if (status != fssh::FSSH_OK)
        return status;
    size_t written = length;
    status = link->WriteAt(transaction, 0, reinterpret_cast<const uint8_t*>(path), &written);
    if (status == fssh::FSSH_OK && written != length)
        status = fssh::FSSH_IO_ERROR;
    // The "last_modified" index follows the stamp the write left.
    if (status == fssh::FSSH_OK)
        status = set_modified_time(transaction, link, link->Node().modified_time);
    if (status != fssh::FSSH_OK)
        return status;
    return link->WriteNode(transaction);
}

}  // namespace

fssh::status_code wfs_create_symlink(fssh::fs_volume* fs_volume, fssh::fs_vnode* vnode,
                                     const char* name, const char* path, uint32_t /*mode*/)
{
    Inode* directory = inode_of(vnode);
    Volume* volume = directory->GetVolume();
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    if (!directory->IsPlainDirectory())
        return fssh::FSSH_WRONG_TYPE;
    fssh::status_code status = check_entry_name(name);
    if (status == fssh::FSSH_OK)
        status = check_symlink_target(path);
    if (status == fssh::FSSH_OK)
        status = directory->CheckAccess(ACCESS_WRITE);
    // A long target goes straight to the device, past the log: it may take
    // only blocks whose freeing a crash can no longer undo.
    if (status == fssh::FSSH_OK)
        status = volume->GetJournal()->SettleFreedBlocks();
    if (status != fssh::FSSH_OK)
        return status;

    Transaction transaction(volume, directory->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    fssh::ino_t id;
    Inode* link;
    status = Inode::Create(transaction, {.parent = directory, .name = name, .mode = SYMLINK_MODE},
                           nullptr, &id, &link);
    if (status != fssh::FSSH_OK)
        return status;
    status = store_target(transaction, link, path);
    // The link became a vnode with one reference, whatever happened since; an
    // abort of the transaction removes it again.
    fssh::status_code published = fssh::publish_vnode(fs_volume, id, link, &wfs_vnode_ops,
                                                      static_cast<uint32_t>(SYMLINK_MODE), 0);
    if (status == fssh::FSSH_OK)
        status = published;
    put_held_vnode(fs_volume, id);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    // Announcements only inform the kernel; the entry stands either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_entry_created(fs_volume->id, directory->ID(), name, id);
    return status;
}

fssh::status_code wfs_read_symlink(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                   char* buffer, size_t* size)
{
    Inode* link = inode_of(vnode);
    if (!link->IsSymLink())
        return fssh::FSSH_INVALID_ARGUMENT;
    if (link->IsLongSymLink()) {
        size_t length = *size;
        fssh::status_code status = link->ReadAt(0, reinterpret_cast<uint8_t*>(buffer), &length);
        if (status != fssh::FSSH_OK)
            return status;
        *size = static_cast<size_t>(link->Size());
        return fssh::FSSH_OK;
    }
    size_t length = short_symlink_length(link);
    memcpy(buffer, short_symlink_text(link), std::min(length, *size));
    *size = length;
    return fssh::FSSH_OK;
}

}  // namespace wfs
