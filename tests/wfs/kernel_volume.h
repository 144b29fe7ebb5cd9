#pragma once

// wfs volumes mounted in the kernel for the inode and stream tests: the root
// file system at "/", and a test module ("wfsinode") whose hooks make inodes
// vnodes with nothing more than loading, releasing and removing them, and
// the module's own page I/O and file map, through which the file cache
// reaches a stream's blocks. The wfs module itself is registered too.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"
#include "vfs/fs_interface.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

#include <cstdint>
#include <string>

namespace wfs_test {

// Brings the kernel up once per process.
void start_inode_kernel();

// A volume mounted at a fresh directory for the life of the object; the
// destructor unmounts it and expects that to succeed (no reference leaked).
// The test module mounts it unless `module` names another file system, such
// as "wfs", the module itself.
class KernelVolume {
public:
    explicit KernelVolume(const std::string& image_path, uint32_t flags = 0,
                          const char* module = "wfsinode");
    ~KernelVolume();
    KernelVolume(const KernelVolume&) = delete;
    KernelVolume& operator=(const KernelVolume&) = delete;

    fssh::status_code status() const { return mount_id_ > 0 ? fssh::FSSH_OK : mount_id_; }
    wfs::Volume& volume() const { return *volume_; }
    fssh::fs_volume* fs_volume() const { return volume_->FSVolume(); }
    // The kernel path of the mount point.
    const std::string& mount_point() const { return mount_point_; }

    // Takes a vnode reference on inode `id`.
    fssh::status_code Get(fssh::ino_t id, wfs::Inode** inode) const;
    void Put(fssh::ino_t id) const;

    // Unmounts now; the status of the kernel's unmount.
    fssh::status_code Unmount();

private:
    std::string mount_point_;
    fssh::status_code mount_id_ = fssh::FSSH_ERROR;
    wfs::Volume* volume_ = nullptr;
};

// A vnode reference held by a test.
class InodeReference {
public:
    InodeReference(const KernelVolume& volume, fssh::ino_t id) : volume_(volume), id_(id)
    {
        status_ = volume.Get(id, &inode_);
    }
    ~InodeReference()
    {
        if (status_ == fssh::FSSH_OK)
            volume_.Put(id_);
    }
    InodeReference(const InodeReference&) = delete;
    InodeReference& operator=(const InodeReference&) = delete;

    fssh::status_code status() const { return status_; }
    wfs::Inode* operator->() const { return inode_; }
    wfs::Inode* get() const { return inode_; }

private:
    const KernelVolume& volume_;
    fssh::ino_t id_;
    wfs::Inode* inode_ = nullptr;
    fssh::status_code status_;
};

}  // namespace wfs_test
