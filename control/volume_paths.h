#pragma once

// Paths, relative to the volume's root, of the entries a query returns as
// (directory id, name): each directory's path is found once by walking ".."
// up to the root and looking its name up in its parent, then remembered.

#include "kernel/kernel_stat.h"

#include <map>
#include <string>

namespace wfsmount {

class VolumePaths {
public:
    VolumePaths(fssh::dev_t device, fssh::ino_t root) : device_(device), root_(root) {}

    // "dir/sub/name" for the entry `name` of `directory`; false when a
    // directory on the way cannot be read or is not linked to the root.
    bool PathOf(fssh::ino_t directory, const char* name, std::string* path);

private:
    bool DirectoryPath(fssh::ino_t directory, int depth, std::string* path);

    fssh::dev_t device_;
    fssh::ino_t root_;
    // Directory id to its path with a trailing '/'; the root's is empty.
    std::map<fssh::ino_t, std::string> known_;
};

}  // namespace wfsmount
