#pragma once

// A host path of a file inside a FUSE mount of a wfs volume: the mount point
// whose wfsmount serves it, and the file's path below the mount point, which
// the wfsmount turns into a path of its kernel.

#include <string>

namespace wfs_tool {

struct MountedFile {
    std::string mount_point;  // canonical
    std::string path_in_mount;  // "/" for the mount point itself
};

// Resolves `path` and finds the top of the file system it is on. False
// (errno set) when the path cannot be resolved.
bool locate_mounted_file(const char* path, MountedFile* file);

}  // namespace wfs_tool
