/*
 * Adds, discards and removes rootfs nodes while the caller holds the volume's write lock. A new
 * node takes the next volume id and goes into the node table, and into its directory when it has a
 * name. A removed entry goes through the vnode layer, so its node is freed by the remove_vnode
 * hook when the last reference is put.
 */
#include "vfs/rootfs/rootfs_entries.h"

#include "vfs/announcements.h"
#include "vfs/rootfs/rootfs_node.h"
#include "vfs/rootfs/rootfs_volume.h"
#include "vfs/vnode_services.h"

#include <cstring>

namespace fssh {

namespace {

bool names_an_entry(rootfs_node* directory, const char* name)
{
    // "." and ".." count as taken, though they are not in the child list.
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0
        || rootfs_find_child(directory, name) != nullptr;
}

}  // namespace

status_code rootfs_add_node_locked(rootfs_volume* fs, rootfs_node* directory, const char* name,
                                   uint32_t mode, const char* link_target, rootfs_node** out)
{
    // A node without a name is neither checked nor linked into a directory; it is only put in the
    // table.
    if (name != nullptr) {
        if (!rootfs_node_is_directory(directory))
            return FSSH_NOT_A_DIRECTORY;
        if (names_an_entry(directory, name))
            return FSSH_FILE_EXISTS;
    }
    rootfs_node* node;
    // The id is used up even when creation fails.
    status_code status =
        rootfs_node_create(fs->next_id++, name, mode, directory, link_target, &node);
    if (status != FSSH_OK)
        return status;
    // Goes into the table before it is linked into the directory, so a failure here only needs the
    // node freed.
    status = rootfs_node_table_insert(&fs->nodes, node);
    if (status != FSSH_OK) {
        rootfs_node_free(node);
        return status;
    }
    if (name != nullptr)
        rootfs_insert_child(fs->id, directory, node);
    *out = node;
    return FSSH_OK;
}

void rootfs_discard_node_locked(rootfs_volume* fs, rootfs_node* node)
{
    // A node that was never linked, or the root, is only taken out of the table.
    if (rootfs_is_linked(node))
        rootfs_remove_child(fs->id, node->parent, node);
    rootfs_node_table_remove(&fs->nodes, node);
    rootfs_node_free(node);
}

status_code rootfs_remove_entry_locked(rootfs_volume* fs, rootfs_node* directory,
                                       rootfs_node* entry)
{
    (void)name_cache_remove(fs->id, directory->id, entry->name);
    void* private_node;
    // This reference keeps the vnode present while remove_vnode marks it.
    status_code status = get_vnode(fs->volume, entry->id, &private_node);
    if (status != FSSH_OK)
        return status;
    status = remove_vnode(fs->volume, entry->id);
    if (status != FSSH_OK) {
        (void)put_vnode(fs->volume, entry->id);  // the reference taken just above
        return status;
    }
    // The final put may free the entry, so its id is kept here and its name is read only before
    // that put.
    ino_t id = entry->id;
    // Also clears next_sibling, which rootfs_remove_vnode requires before it frees the node.
    rootfs_remove_child(fs->id, directory, entry);
    (void)announce_entry_removed(fs->id, directory->id, entry->name, id);
    // The reference taken above, so the node is known. The last reference
    // frees the node through the remove_vnode hook.
    (void)put_vnode(fs->volume, id);
    return FSSH_OK;
}

}  // namespace fssh
