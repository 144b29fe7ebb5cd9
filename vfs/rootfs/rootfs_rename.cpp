/*
 * Renames or moves an entry within one root file system volume. rootfs_rename checks both
 * directories for writing, takes the volume write lock, finds the entry and refuses to move a
 * directory into itself or below itself. It then replaces a target that has no children, unlinks
 * the node, and gives it the new name either in place or as a heap copy. Finally it relinks the
 * node under the new parent, updates the name cache and announces the move. The heap copy is made
 * before anything changes, so a failed allocation leaves the tree intact.
 */
#include "vfs/rootfs/rootfs_rename.h"

#include "vfs/announcements.h"
#include "vfs/rootfs/rootfs_entries.h"
#include "vfs/rootfs/rootfs_node.h"
#include "vfs/rootfs/rootfs_volume.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace fssh {

namespace {

struct free_deleter {
    void operator()(char* text) const { free(text); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

bool is_dot_or_dot_dot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Whether `directory` is `node` or lies below it.
bool is_within(const rootfs_node* directory, const rootfs_node* node)
{
    // Walks up from `directory` through its parents. The root is its own parent, which ends the
    // loop. For example, moving /a into /a/b walks b, then a, and returns true.
    for (const rootfs_node* walk = directory;; walk = walk->parent) {
        if (walk == node)
            return true;
        if (walk->parent == walk)
            return false;
    }
}

// A heap copy of the new name when the old one is too short to take it in
// place; null in `*copy` otherwise.
status_code prepare_name(const rootfs_node* node, const char* name, heap_text* copy)
{
    // Renaming "a" to "bc" needs a copy. A name of equal or shorter length overwrites the old
    // buffer with strcpy.
    if (strlen(name) <= strlen(node->name))
        return FSSH_OK;
    copy->reset(strdup(name));
    return *copy != nullptr ? FSSH_OK : FSSH_NO_MEMORY;
}

}  // namespace

status_code rootfs_rename(fs_volume* volume, fs_vnode* from_vnode, const char* from_name,
                          fs_vnode* to_vnode, const char* to_name)
{
    rootfs_volume* fs = rootfs_volume_of(volume);
    rootfs_node* from = rootfs_node_of(from_vnode);
    rootfs_node* to = rootfs_node_of(to_vnode);
    // The root's "boot" entry can never be renamed or moved.
    if (from->id == ROOTFS_ROOT_ID && strcmp(from_name, "boot") == 0)
        return FSSH_NOT_PERMITTED;
    status_code status = rootfs_check_writable_directory(from);
    if (status == FSSH_OK)
        status = rootfs_check_writable_directory(to);
    if (status != FSSH_OK)
        return status;
    if (is_dot_or_dot_dot(to_name))
        return FSSH_INVALID_ARGUMENT;

    RootfsWriteLocker locker(fs, false);
    rootfs_node* node = rootfs_find_child(from, from_name);
    if (node == nullptr)
        return FSSH_NOT_FOUND;
    // Moving a directory into itself or one of its descendants would detach it from the tree as a
    // cycle.
    if (is_within(to, node))
        return FSSH_INVALID_ARGUMENT;
    rootfs_node* target = rootfs_find_child(to, to_name);
    // Renaming an entry onto itself is a no-op that succeeds.
    if (target == node)
        return FSSH_OK;
    if (target != nullptr && target->first_child != nullptr)
        return FSSH_DUPLICATE_NAME;
    heap_text new_name;
    // Prepared before the target is removed, so FSSH_NO_MEMORY leaves both directories unchanged.
    status = prepare_name(node, to_name, &new_name);
    if (status != FSSH_OK)
        return status;
    if (target != nullptr) {
        status = rootfs_remove_entry_locked(fs, to, target);
        if (status != FSSH_OK)
            return status;
    }

    (void)name_cache_remove(fs->id, from->id, from_name);
    rootfs_remove_child(fs->id, from, node);
    if (new_name != nullptr) {
        free(node->name);
        node->name = new_name.release();
    } else {
        // Fits, since prepare_name left new_name null only when to_name is no longer than the old
        // name.
        strcpy(node->name, to_name);
    }
    rootfs_insert_child(fs->id, to, node);
    (void)name_cache_add(fs->id, to->id, to_name, node->id);
    (void)announce_entry_moved(fs->id, from->id, from_name, to->id, to_name, node->id);
    return FSSH_OK;
}

}  // namespace fssh
