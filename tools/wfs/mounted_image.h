#pragma once

// A volume (image file or block device) mounted in the in-process kernel for
// the life of one subcommand, the way wfsmount mounts it but without FUSE.

#include "kernel/kernel_stat.h"

namespace wfs_tool {

class MountedImage {
public:
    // Brings the kernel up and mounts `device`; read_only mounts it so that
    // nothing is written (a pending log is not replayed). Ok() tells whether
    // that worked; on failure one line on standard error, prefixed with
    // `command`, says why.
    MountedImage(const char* command, const char* device, bool read_only);
    // Unmounts; a failure is reported on standard error.
    ~MountedImage();
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    bool Ok() const { return device_id_ >= 0; }

    // A read-only mount does not replay a pending log, so its answers show
    // the volume without the changes the log holds: says so on standard
    // error, once, when that is the case.
    void SayIfLogPending() const;
    // The mount id the index and query calls take.
    fssh::dev_t DeviceID() const { return device_id_; }
    // The path of the volume's root in the kernel's name space.
    const char* RootPath() const;

private:
    const char* command_;
    const char* device_;
    fssh::dev_t device_id_ = -1;
    bool log_pending_ = false;
};

}  // namespace wfs_tool
