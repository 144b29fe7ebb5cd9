/*
 * Creates, frees and finds rootfs nodes and keeps each directory's children in one singly linked
 * list in strcmp order. Inserting or removing a child also stamps the directory's modification
 * time and announces it. Removal moves any open directory cookie off the node, so a read in
 * progress continues with the node's successor. The permission helpers pass the node's mode and
 * owners to check_permission_bits.
 */
#include "vfs/rootfs/rootfs_node.h"

#include "kernel/clock.h"
#include "vfs/announcements.h"
#include "vfs/permissions.h"
#include "vfs/rootfs/rootfs_dir_cookie.h"
#include "vfs/write_stat_mask.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fssh {

status_code rootfs_check_access(const rootfs_node* node, uint32_t access_mode)
{
    return check_permission_bits(access_mode, node->mode, node->group_id, node->user_id);
}

status_code rootfs_check_writable_directory(const rootfs_node* directory)
{
    if (!rootfs_node_is_directory(directory))
        return FSSH_NOT_A_DIRECTORY;
    // A directory the user may not write gives the permission error of rootfs_check_access.
    return rootfs_check_access(directory, FSSH_W_OK);
}

status_code rootfs_node_create(ino_t id, const char* name, uint32_t mode,
                               const rootfs_node* parent, const char* link_target,
                               rootfs_node** out)
{
    // Value-initialised, so every pointer is null and the mode 0 until set below; rootfs_node_free
    // after an early failure therefore frees only what was set and destroys no mutex.
    rootfs_node* node = new (std::nothrow) rootfs_node{};
    if (node == nullptr)
        return FSSH_NO_MEMORY;
    if (name != nullptr && (node->name = strdup(name)) == nullptr) {
        rootfs_node_free(node);
        return FSSH_NO_MEMORY;
    }
    if (link_target != nullptr) {
        node->link_target = strdup(link_target);
        if (node->link_target == nullptr) {
            rootfs_node_free(node);
            return FSSH_NO_MEMORY;
        }
        // The length excludes the terminator.
        node->link_length = strlen(link_target);
    }
    node->id = id;
    node->mode = mode;
    node->modification_time = node->creation_time = wall_clock_time();
    node->user_id = get_current_user_id();
    // A node with a parent takes the parent's group rather than the caller's primary group.
    node->group_id = parent != nullptr ? parent->group_id : get_current_group_id();
    // Only directories get a cookie list and lock; rootfs_node_free uses the same test before
    // destroying the lock.
    if (rootfs_node_is_directory(node)) {
        item_list_init_with_offset(&node->cookies, offsetof(rootfs_dir_cookie, link));
        mutex_init(&node->cookies_lock, "rootfs dir cookies");
    }
    *out = node;
    return FSSH_OK;
}

void rootfs_node_free(rootfs_node* node)
{
    if (rootfs_node_is_directory(node))
        mutex_destroy(&node->cookies_lock);
    free(node->name);
    free(node->link_target);
    delete node;
}

rootfs_node* rootfs_find_child(const rootfs_node* directory, const char* name)
{
    for (rootfs_node* child = directory->first_child; child != nullptr;
         child = child->next_sibling) {
        // Linear scan that returns the first match; rootfs_add_node_locked refuses a name that is
        // already present.
        if (strcmp(child->name, name) == 0)
            return child;
    }
    return nullptr;
}

rootfs_node* rootfs_find_entry(rootfs_node* directory, const char* name)
{
    if (strcmp(name, ".") == 0)
        return directory;
    // The root is its own parent, so ".." at the root gives the root.
    if (strcmp(name, "..") == 0)
        return directory->parent;
    return rootfs_find_child(directory, name);
}

namespace {

void touch_directory(rootfs_node* directory, dev_t device)
{
    directory->modification_time = wall_clock_time();
    (void)announce_stat_changed(device, directory->id, FSSH_STAT_MODIFICATION_TIME);
}

// The link that points at `node` in the directory's entry list, or null.
rootfs_node** link_to(rootfs_node* directory, const rootfs_node* node)
{
    rootfs_node** link = &directory->first_child;
    // Walks the link fields rather than the nodes, so the link found can be overwritten directly,
    // even when it is first_child.
    while (*link != nullptr && *link != node)
        link = &(*link)->next_sibling;
    return *link != nullptr ? link : nullptr;
}

}  // namespace

void rootfs_insert_child(dev_t device, rootfs_node* directory, rootfs_node* node)
{
    rootfs_node** link = &directory->first_child;
    // Stops at the first name that is not smaller; e.g. with children "a" and "c", inserting "b"
    // stops at "c" and puts "b" between them.
    while (*link != nullptr && strcmp((*link)->name, node->name) < 0)
        link = &(*link)->next_sibling;
    node->next_sibling = *link;
    *link = node;
    node->parent = directory;
    touch_directory(directory, device);
}

void rootfs_remove_child(dev_t device, rootfs_node* directory, rootfs_node* node)
{
    {
        MutexLocker locker(&directory->cookies_lock);
        // A cookie that would return the node next moves to the node's successor; this must happen
        // before next_sibling is cleared below.
        for (void* item = item_list_next(&directory->cookies, nullptr); item != nullptr;
             item = item_list_next(&directory->cookies, item)) {
            auto* cookie = static_cast<rootfs_dir_cookie*>(item);
            if (cookie->next_child == node)
                cookie->next_child = node->next_sibling;
        }
    }
    rootfs_node** link = link_to(directory, node);
    if (link != nullptr)
        *link = node->next_sibling;
    // Cleared even when the node was not found in the list, so rootfs_remove_vnode accepts it.
    node->next_sibling = nullptr;
    touch_directory(directory, device);
}

bool rootfs_is_linked(const rootfs_node* node)
{
    // Excludes the root, whose parent is itself, and a node whose parent pointer remained after it
    // was unlinked.
    return node->parent != nullptr && node->parent != node
        && link_to(node->parent, node) != nullptr;
}

}  // namespace fssh
