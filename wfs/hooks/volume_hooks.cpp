/*
 * Volume-level hooks: unmounting, reporting and renaming the volume, syncing, and loading an inode
 * as a vnode. Reporting and renaming hold the volume lock through VolumeLocker while they read or
 * change the super block. The rename checks read-only mode, the mask and the name before it takes
 * the lock. get_vnode loads an Inode and attaches it and wfs_vnode_ops to the kernel's vnode.
 */
#include "kernel/bounded_copy.h"
#include "kernel/debug.h"
#include "kernel/lock.h"
#include "vfs/fs_info.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

// Volume information flags: persistent, attributes, MIME types and
// queries; indices and read-only are added as they apply.
constexpr uint32_t FS_INFO_FLAGS = 0x430004;
constexpr uint32_t FS_INFO_HAS_INDICES = 0x40000;
constexpr uint32_t FS_INFO_READ_ONLY = 0x1;
constexpr int64_t FS_INFO_IO_SIZE = 65536;
// The write_fs_info mask bit that asks for a new volume name.
constexpr uint32_t FS_WRITE_NAME = 0x2;

// A volume name is one path component of the mount: no '/', not empty.
bool is_valid_volume_name(const char* name)
{
    // An empty name or one such as "a/b" is refused; any other string passes.
    return name[0] != '\0' && strchr(name, '/') == nullptr;
}

// Holds the "wfs volume" lock for a scope.
class VolumeLocker {
public:
    // The lock is taken in the constructor and released in the destructor; copying is deleted, so
    // each lock is released exactly once.
    explicit VolumeLocker(Volume* volume) : volume_(volume) { volume_->Lock(); }
    ~VolumeLocker() { volume_->Unlock(); }
    VolumeLocker(const VolumeLocker&) = delete;
    VolumeLocker& operator=(const VolumeLocker&) = delete;

private:
    Volume* volume_;
};

}  // namespace

fssh::status_code wfs_unmount(fssh::fs_volume* fs_volume)
{
    Volume* volume = volume_of(fs_volume);
    // The volume is deleted even when Unmount fails, and the failure is still passed on.
    fssh::status_code status = volume->Unmount();
    delete volume;
    return status;
}

fssh::status_code wfs_read_fs_info(fssh::fs_volume* fs_volume, fssh::fs_info* info)
{
    Volume* volume = volume_of(fs_volume);
    VolumeLocker locker(volume);
    info->flags = FS_INFO_FLAGS;
    if (volume->IndicesNode() != nullptr)
        info->flags |= FS_INFO_HAS_INDICES;
    if (volume->IsReadOnly())
        info->flags |= FS_INFO_READ_ONLY;
    info->block_size = volume->BlockSize();
    info->io_size = FS_INFO_IO_SIZE;
    info->total_blocks = volume->NumBlocks();
    info->free_blocks = volume->FreeBlocks();
    // copy_bounded keeps the copy within the target field, so a longer name is cut short.
    fssh::copy_bounded(info->volume_name, volume->Name(), sizeof(info->volume_name));
    fssh::copy_bounded(info->fsh_name, "wfs", sizeof(info->fsh_name));
    return fssh::FSSH_OK;
}

fssh::status_code wfs_write_fs_info(fssh::fs_volume* fs_volume, const fssh::fs_info* info,
                                    uint32_t mask)
{
    Volume* volume = volume_of(fs_volume);
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // A mask without the name bit changes nothing and is refused.
    if ((mask & FS_WRITE_NAME) == 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    char name[VOLUME_NAME_LENGTH];
    // The caller's name is bounded to the buffer before it is checked, so the check sees exactly
    // what would be stored.
    fssh::copy_bounded(name, info->volume_name, sizeof(name));
    if (!is_valid_volume_name(name))
        return fssh::FSSH_INVALID_ARGUMENT;

    VolumeLocker locker(volume);
    disk_super_block& super_block = volume->SuperBlock();
    char old_name[VOLUME_NAME_LENGTH];
    // The old name is saved so the super block can be put back if storing fails.
    memcpy(old_name, super_block.volume_name, sizeof(old_name));
    memcpy(super_block.volume_name, name, sizeof(name));
    fssh::status_code status = volume->StoreSuperBlock();
    // A name that did not reach the disk is not kept in memory either.
    if (status != fssh::FSSH_OK)
        memcpy(super_block.volume_name, old_name, sizeof(old_name));
    return status;
}

fssh::status_code wfs_sync(fssh::fs_volume* fs_volume)
{
    return volume_of(fs_volume)->Sync();
}

fssh::status_code wfs_get_vnode(fssh::fs_volume* fs_volume, fssh::ino_t id,
                                fssh::fs_vnode* vnode, uint32_t* type, uint32_t* flags,
                                bool /*reenter*/)
{
    Inode* inode;
    // On failure the vnode is left untouched and the load status is returned.
    fssh::status_code status = Inode::Load(volume_of(fs_volume), id, &inode);
    if (status != fssh::FSSH_OK)
        return status;
    vnode->private_node = inode;
    vnode->ops = &wfs_vnode_ops;
    *type = static_cast<uint32_t>(inode->Mode());
    *flags = 0;
    return fssh::FSSH_OK;
}

}  // namespace wfs
