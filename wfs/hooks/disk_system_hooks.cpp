/*
 * Recognises, describes, mounts and erases wfs volumes for the disk-system layer. wfs_identify
 * probes the superblock and returns a heap copy of it as the cookie. wfs_scan reads the name and
 * size from that cookie into the partition record, and wfs_free_identify_cookie deletes it, so the
 * cookie lives from identify until that free call. wfs_mount builds a Volume and attaches it to
 * the kernel's volume record before mounting. wfs_uninitialize overwrites the superblock area with
 * zeros.
 */
#include "kernel/debug.h"
#include "kernel/host_file.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/volume.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace wfs {

namespace {

constexpr float IDENTIFY_PRIORITY = 0.85f;
// wfs_supported_operations returns this bitmask unchanged, whatever partition or mask it is given.
constexpr uint32_t WFS_SUPPORTED_OPERATIONS = 0x100180;

}  // namespace

float wfs_identify(int fd, fssh::partition_data* /*partition*/, void** cookie)
{
    disk_super_block super_block;
    if (Volume::Probe(fd, &super_block) != fssh::FSSH_OK)
        return -1;
    // The probed superblock is on the stack, so a copy is needed to outlive this call as the
    // cookie that wfs_scan reads.
    disk_super_block* copy = new (std::nothrow) disk_super_block(super_block);
    if (copy == nullptr)
        return -1;
    *cookie = copy;
    return IDENTIFY_PRIORITY;
}

fssh::status_code wfs_scan(int /*fd*/, fssh::partition_data* partition, void* cookie)
{
    const disk_super_block* super_block = static_cast<const disk_super_block*>(cookie);
    // volume_name may fill its whole field with no terminator; strndup bounds the copy by the
    // field size and adds one. The partition record then owns the string.
    char* name = strndup(super_block->volume_name, sizeof(super_block->volume_name));
    if (name == nullptr)
        return fssh::FSSH_NO_MEMORY;
    partition->status = fssh::PARTITION_STATUS_VALID;
    partition->flags |= fssh::PARTITION_FLAG_FILE_SYSTEM;
    // Size in bytes is block count times block size; for example, 1000 blocks of 2048 bytes give
    // 2048000.
    partition->content_size = super_block->block_count * super_block->block_size;
    partition->block_size = super_block->block_size;
    partition->content_name = name;
    return fssh::FSSH_OK;
}

void wfs_free_identify_cookie(fssh::partition_data* /*partition*/, void* cookie)
{
    delete static_cast<disk_super_block*>(cookie);
}

fssh::status_code wfs_mount(fssh::fs_volume* fs_volume, const char* device, uint32_t flags,
                            const char* /*arguments*/, fssh::ino_t* root_id)
{
    Volume* volume = new (std::nothrow) Volume(fs_volume, VOLUME_NODE_OPS);
    if (volume == nullptr)
        return fssh::FSSH_NO_MEMORY;
    volume->SetVnodeOps(&wfs_vnode_ops);
    // The root directory is published during Mount: its hooks need the
    // volume to be the record's private data already.
    fs_volume->private_volume = volume;
    fs_volume->ops = &wfs_volume_ops;
    fssh::status_code status = volume->Mount(device, flags);
    if (status != fssh::FSSH_OK) {
        // Detach before deleting so the kernel's record is not left pointing at a deleted Volume.
        fs_volume->private_volume = nullptr;
        fs_volume->ops = nullptr;
        delete volume;
        return status;
    }
    *root_id = volume->ToVnodeID(volume->Root());
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("mounted \"%s\" (root node at %ld, device = %s)\n", volume->Name(),
                       static_cast<long>(*root_id), device);
    return fssh::FSSH_OK;
}

uint32_t wfs_supported_operations(fssh::partition_data* /*partition*/, uint32_t /*mask*/)
{
    return WFS_SUPPORTED_OPERATIONS;
}

fssh::status_code wfs_uninitialize(int fd, fssh::partition_id /*partition*/, fssh::off_t /*size*/,
                                   uint32_t block_size, fssh::disk_job_id /*job*/)
{
    if (block_size == 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    // block_size is only checked to be nonzero. The wipe is always SUPER_BLOCK_SIZE zero bytes at
    // SUPER_BLOCK_OFFSET.
    uint8_t zeros[SUPER_BLOCK_SIZE] = {};
    ssize_t written = fssh::fssh_pwrite(fd, SUPER_BLOCK_OFFSET, zeros, sizeof(zeros));
    if (written < 0)
        return fssh::get_kernel_errno();
    // A short write left part of the superblock behind.
    return written == static_cast<ssize_t>(sizeof(zeros)) ? fssh::FSSH_OK : fssh::FSSH_IO_ERROR;
}

}  // namespace wfs
