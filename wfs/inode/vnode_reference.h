#pragma once

// A scoped vnode reference taken through get_vnode (or handed over by
// another call): put back when the holder goes out of scope, unless the
// reference is passed on with Detach.

#include "kernel/kernel_stat.h"
#include "vfs/fs_interface.h"
#include "vfs/vnode_services.h"

namespace wfs {

class VnodeReference {
public:
    VnodeReference(fssh::fs_volume* volume, fssh::ino_t id) : volume_(volume), id_(id) {}
    ~VnodeReference()
    {
        if (volume_ != nullptr)
            fssh::put_vnode(volume_, id_);
    }
    VnodeReference(const VnodeReference&) = delete;
    VnodeReference& operator=(const VnodeReference&) = delete;

    void Detach() { volume_ = nullptr; }

private:
    fssh::fs_volume* volume_;
    fssh::ino_t id_;
};

}  // namespace wfs
