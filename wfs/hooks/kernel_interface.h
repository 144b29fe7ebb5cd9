#pragma once

// The wfs module as the kernel sees it: the module record registered as a
// built-in module ("file_systems/wfs/v1"), and the volume and vnode hook
// tables its mount and its inodes are published with.

#include "vfs/fs_interface.h"

namespace wfs {

// The full name the module is registered under, which a mount may give.
constexpr char WFS_MODULE_NAME[] = "file_systems/wfs/v1";

extern fssh::fs_module_info wfs_module_info;
extern fssh::volume_ops wfs_volume_ops;
extern fssh::vnode_ops wfs_vnode_ops;

}  // namespace wfs
