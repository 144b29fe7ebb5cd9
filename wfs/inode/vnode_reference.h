#pragma once

// Vnode references wfs holds: a scoped one taken through get_vnode (or
// handed over by another call), put back when the holder goes out of scope
// unless it is passed on with Detach, and the plain put of a held one.

#include "kernel/kernel_stat.h"
#include "vfs/fs_interface.h"
#include "vfs/vnode_services.h"

namespace wfs {

// Drops a vnode reference the caller holds. The kernel refuses only a node it
// does not know, which a held reference rules out.
inline void put_held_vnode(fssh::fs_volume* volume, fssh::ino_t id)
{
    (void)fssh::put_vnode(volume, id);
}

class VnodeReference {
public:
    VnodeReference(fssh::fs_volume* volume, fssh::ino_t id) : volume_(volume), id_(id) {}
    ~VnodeReference()
    {
        if (volume_ != nullptr)
            put_held_vnode(volume_, id_);
    }
    VnodeReference(const VnodeReference&) = delete;
    VnodeReference& operator=(const VnodeReference&) = delete;

    void Detach() { volume_ = nullptr; }

private:
    fssh::fs_volume* volume_;
    fssh::ino_t id_;
};

}  // namespace wfs
