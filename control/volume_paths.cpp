/*
 * Turns an entry given as a directory id and a name into its path from the volume's root. It walks
 * each directory's ".." entry up to the root and finds the directory's name in its parent's
 * listing. Every directory path it resolves is cached in known_, so later entries of the same or
 * nearby directories need fewer directory reads. With root 1 and directory 5, where 5's ".." is 1
 * and 1 lists 5 as "docs", PathOf(5, "a.txt") gives "docs/a.txt".
 */
#include "control/volume_paths.h"

#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"

#include <cstring>

namespace wfsmount {

namespace {

// Deeper than any directory tree a path buffer can name.
constexpr int MAX_DIRECTORY_DEPTH = 512;

// Reads the directory `directory` of the volume until `take` accepts an
// entry; false when none does or the directory cannot be read.
template <typename Take>
bool find_entry(fssh::dev_t device, fssh::ino_t directory, Take take)
{
    int fd = fssh::kern_open_dir_entry_ref(device, directory, nullptr);
    if (fd < 0)
        return false;
    // The holder closes the descriptor on every return, including the early one when `take`
    // accepts an entry inside the loop.
    OpenDescriptor holder(fd);
    DirectoryEntry entry;
    // Any result other than 1 ends the scan, so the end of the directory and a read error both
    // give false.
    while (entry.ReadNext(fd) == 1) {
        if (take(entry))
            return true;
    }
    return false;
}

bool find_parent(fssh::dev_t device, fssh::ino_t directory, fssh::ino_t* parent)
{
    return find_entry(device, directory, [&](const DirectoryEntry& entry) {
        if (strcmp(entry.Name(), "..") != 0)
            return false;
        *parent = entry->d_ino;
        return true;
    });
}

// The name under which `parent` holds `child` ("." and ".." aside).
bool find_name(fssh::dev_t device, fssh::ino_t parent, fssh::ino_t child, std::string* name)
{
    return find_entry(device, parent, [&](const DirectoryEntry& entry) {
        if (entry->d_ino != child || entry.NamesSelfOrParent())
            return false;
        *name = entry.Name();
        return true;
    });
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
    // The root is tested before the cache because its path is the empty string and is never
    // stored.
    if (directory == root_) {
        path->clear();
        return true;
    }
    auto known = known_.find(directory);
    if (known != known_.end()) {
        *path = known->second;
        return true;
    }
    // A ".." chain that loops without reaching the root would otherwise recurse without end; this
    // depth fails it instead.
    if (depth >= MAX_DIRECTORY_DEPTH)
        return false;
    fssh::ino_t parent;
    std::string parent_path;
    std::string name;
    // A non-root directory whose ".." is itself can never reach the root. The parent's path is
    // resolved first, so a directory that cannot reach the root fails before its name is looked
    // up.
    if (!find_parent(device_, directory, &parent) || parent == directory
        || !DirectoryPath(parent, depth + 1, &parent_path)
        || !find_name(device_, parent, directory, &name))
        return false;
    *path = parent_path + name + "/";
    // Only successful paths are cached; a failed directory is walked again on the next call.
    known_[directory] = *path;
    return true;
}

}  // namespace wfsmount
