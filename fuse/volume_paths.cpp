/*
 * Builds volume-relative paths from directory ids. It follows ".." up to root_ and finds each
 * directory's name by scanning its parent for that directory's id. A directory's path ends in "/",
 * and the root's path is empty. Each result is cached in known_ by id, so a later walk stops at
 * the first known directory.
 */
#include "fuse/volume_paths.h"

#include "fuse/directory_entry.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"

#include <cstring>

namespace wfsmount {

namespace {

// Deeper than any directory tree a path buffer can name.
constexpr int MAX_DIRECTORY_DEPTH = 512;

// Finds, in `directory`, the entry called `name` (when given) or the entry
// whose id is `id`; sets the other of the two.
bool find_entry(fssh::dev_t device, fssh::ino_t directory, const char* name, fssh::ino_t id,
    fssh::ino_t* found_id, std::string* found_name)
{
    int fd = fssh::kern_open_dir_entry_ref(device, directory, nullptr);
    if (fd < 0)
        return false;
    DirectoryEntry entry;
    bool found = false;
    // Stops at the first match, at the end of the directory, or at a read error, which counts as
    // not found.
    while (!found && entry.ReadNext(fd) == 1) {
        // When searching by id, "." and ".." are skipped so that only a real name is taken.
        if (name != nullptr ? strcmp(entry->d_name, name) == 0
                            : (entry->d_ino == id && strcmp(entry->d_name, ".") != 0
                                  && strcmp(entry->d_name, "..") != 0)) {
            *found_id = entry->d_ino;
            *found_name = entry->d_name;
            found = true;
        }
    }
    fssh::kern_close(fd);
    return found;
}

}  // namespace

bool VolumePaths::PathOf(fssh::ino_t directory, const char* name, std::string* path)
{
    std::string directory_path;
    if (!DirectoryPath(directory, 0, &directory_path))
        return false;
    *path = directory_path + name;
    return true;
}

bool VolumePaths::DirectoryPath(fssh::ino_t directory, int depth, std::string* path)
{
    if (directory == root_) {
        path->clear();
        return true;
    }
    auto known = known_.find(directory);
    if (known != known_.end()) {
        *path = known->second;
        return true;
    }
    // Bounds the recursion when ".." never leads to root_.
    if (depth >= MAX_DIRECTORY_DEPTH)
        return false;
    fssh::ino_t parent;
    std::string ignored;
    std::string parent_path;
    std::string name;
    fssh::ino_t same;
    // A directory other than root_ whose ".." is itself has no way up, so it has no path.
    if (!find_entry(device_, directory, "..", 0, &parent, &ignored) || parent == directory
        || !DirectoryPath(parent, depth + 1, &parent_path)
        || !find_entry(device_, parent, nullptr, directory, &same, &name))
        return false;
    *path = parent_path + name + "/";
    // Each level on the way up is cached by its own recursive call.
    known_[directory] = *path;
    return true;
}

}  // namespace wfsmount
