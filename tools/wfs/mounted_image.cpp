/*
 * Mounts a wfs volume in the in-process kernel for one subcommand. The constructor brings the
 * kernel up, notes whether a read-only mount will leave a pending log unreplayed, and mounts the
 * device at the kernel's fixed mount point. The destructor unmounts only when mounting succeeded.
 * Callers check Ok() before using DeviceID() and RootPath().
 */
#include "tools/wfs/mounted_image.h"

#include "kernel/status.h"
#include "kernel_start/builtin_modules.h"
#include "kernel_start/kernel_bring_up.h"
#include "kernel_start/mounted_volume.h"
#include "tools/wfs/device_super_block.h"
#include "vfs/fs_mount.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/volume/volume.h"

#include <cstdio>

namespace wfs_tool {

namespace {

// Whether the volume on `device` holds log entries not yet written home.
bool log_is_pending(const char* device)
{
    wfs::disk_super_block super_block;
    bool opened;
    // The log counts as pending when its start and end differ. A super block that cannot be read
    // counts as no pending log.
    return read_device_super_block(device, &super_block, &opened) == fssh::FSSH_OK
        && super_block.log_start != super_block.log_end;
}

}  // namespace

MountedImage::MountedImage(const char* command, const char* device, bool read_only)
    : command_(command), device_(device)
{
    // If the kernel cannot be brought up, device_id_ stays -1, so Ok() is false; nothing is
    // printed here.
    if (wfsmount::bring_up_kernel(wfsmount::builtin_modules) != fssh::FSSH_OK)
        return;
    // Only computed for a read-only mount, so a writable mount never reports a pending log.
    log_pending_ = read_only && log_is_pending(device);
    fssh::status_code status = fssh::fs_mount(wfsmount::KERNEL_MOUNT_POINT, device,
        wfs::WFS_MODULE_NAME, read_only ? wfs::MOUNT_READ_ONLY : 0, nullptr);
    if (status < 0) {
        fprintf(stderr, "%s: cannot mount %s: %s\n", command, device, fssh::status_text(status));
        return;
    }
    // The non-negative result of fs_mount is the mount id; storing it makes Ok() true and arms the
    // unmount.
    device_id_ = status;
}

MountedImage::~MountedImage()
{
    if (!Ok())
        return;
    fssh::status_code status = fssh::vfs_unmount(wfsmount::KERNEL_MOUNT_POINT, 0);
    if (status != fssh::FSSH_OK)
        fprintf(stderr, "%s: cannot unmount: %s\n", command_, fssh::status_text(status));
}

void MountedImage::SayIfLogPending() const
{
    if (log_pending_) {
        fprintf(stderr,
            "%s: %s: the log holds changes that were never written home, which a read-only "
            "look does not replay; this answer leaves them out (mount the volume, or run "
            "\"wfs check -y\", to replay the log)\n",
            command_, device_);
    }
}

const char* MountedImage::RootPath() const
{
    return wfsmount::KERNEL_MOUNT_POINT;
}

}  // namespace wfs_tool
