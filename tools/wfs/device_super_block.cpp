/*
 * Opens the device read-only and lets wfs::Volume::Probe read and check its superblock, then
 * closes it. *opened separates an open failure, whose status is the kernel errno, from a device
 * that holds no volume.
 */
#include "tools/wfs/device_super_block.h"

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "wfs/volume/volume.h"

namespace wfs_tool {

fssh::status_code read_device_super_block(const char* device, wfs::disk_super_block* super_block,
                                          bool* opened)
{
    int fd = fssh::fssh_open(device, fssh::FSSH_O_RDONLY, 0);
    *opened = fd >= 0;
    if (fd < 0)
        return fssh::get_kernel_errno();
    fssh::status_code status = wfs::Volume::Probe(fd, super_block);
    (void)fssh::fssh_close(fd);  // only read
    return status;
}

}  // namespace wfs_tool
