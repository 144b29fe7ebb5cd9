/*
 * Turns each operation of the layer into a call through a file system's hook tables. Node hooks
 * are found in the vnode's fs.ops and receive the volume of the node's mount plus the node's own
 * fs part, while volume hooks take the fs_volume alone and come from volume->ops. Most wrappers
 * test their slot first, and the answer for an empty one follows the kind of operation: calls that
 * would change the volume give FSSH_READ_ONLY_FILE_SYSTEM, calls that move data give
 * FSSH_INVALID_ARGUMENT, optional queries and opens give FSSH_EOPNOTSUPP, and close, free, flush
 * and sync calls give FSSH_OK. The wrappers keep no state and take no locks, so any locking is the
 * caller's.
 */
#pragma once

// The layer's way of calling a file system's hooks: each call passes the
// node's volume and the node, and answers with the layer's fixed default when
// the slot is empty. Hooks that must be filled when a related one is (close
// with open, and so on) are skipped, or refused with FSSH_INVALID_ARGUMENT or
// FSSH_EOPNOTSUPP, rather than called through a null pointer.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"
#include "vfs/fs_interface.h"
#include "vfs/mount.h"
#include "vfs/vnode.h"

namespace fssh {

// A node's mount must be set, and that mount's volume allocated, before any node hook is called on
// it; create_mount attaches the volume before the mount record goes into the table.
inline fs_volume* volume_of(vnode* node)
{
    return node->mount->volume;
}

// Node hooks come from the node's own fs part rather than from the volume, and &node->fs is also
// the per-node handle that each node hook receives as its second argument.
inline const vnode_ops* ops_of(vnode* node)
{
    return node->fs.ops;
}

// Name space.

inline status_code call_lookup(vnode* directory, const char* name, ino_t* id)
{
    // The hook reports only the entry's id through *id; no vnode is looked up or referenced here.
    return ops_of(directory)->lookup(volume_of(directory), &directory->fs, name, id);
}

// Empty slot: FSSH_EOPNOTSUPP (the caller then searches the parent directory).
inline status_code call_get_vnode_name(vnode* node, char* buffer, size_t size)
{
    // The hook writes the name into buffer, whose capacity is size; this wrapper does no bounds
    // work of its own.
    if (ops_of(node)->get_vnode_name == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->get_vnode_name(volume_of(node), &node->fs, buffer, size);
}

// The layer lets go of the node whatever these two answer: they run when the
// node's last reference has gone, and no caller waits for the outcome.
inline void call_put_vnode(vnode* node, bool reenter)
{
    // With the slot empty, the node is let go without any file-system work at all; reenter is
    // handed on unchanged.
    if (ops_of(node)->put_vnode != nullptr)
        (void)ops_of(node)->put_vnode(volume_of(node), &node->fs, reenter);
}

// Same shape as call_put_vnode: reenter passes through unchanged, and the hook's status is cast
// away.
inline void call_remove_vnode(vnode* node, bool reenter)
{
    if (ops_of(node)->remove_vnode != nullptr)
        (void)ops_of(node)->remove_vnode(volume_of(node), &node->fs, reenter);
}

// An empty slot counts as a successful flush, so a file system that keeps nothing unwritten in
// memory needs no fsync hook.
inline status_code call_fsync(vnode* node)
{
    if (ops_of(node)->fsync == nullptr)
        return FSSH_OK;
    return ops_of(node)->fsync(volume_of(node), &node->fs);
}

// The data-moving hooks (read_symlink, read, write, read_attr, write_attr) share
// FSSH_INVALID_ARGUMENT as their empty-slot answer rather than FSSH_EOPNOTSUPP.
inline status_code call_read_symlink(vnode* link, char* buffer, size_t* size)
{
    if (ops_of(link)->read_symlink == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return ops_of(link)->read_symlink(volume_of(link), &link->fs, buffer, size);
}

// Every hook that would change the volume answers FSSH_READ_ONLY_FILE_SYSTEM when absent, so a
// file system without write support can leave all of them empty.
inline status_code call_create_symlink(vnode* directory, const char* name, const char* target,
                                       uint32_t mode)
{
    if (ops_of(directory)->create_symlink == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(directory)->create_symlink(volume_of(directory), &directory->fs, name, target,
                                             mode);
}

// A file system without special nodes refuses them, as Linux file systems do.
inline status_code call_create_special_node(vnode* directory, const char* name, uint32_t mode,
                                            uint32_t device)
{
    if (ops_of(directory)->create_special_node == nullptr)
        return FSSH_NOT_PERMITTED;
    // The hook's signature requires an out-parameter for the new node's id; it lands in this local
    // and is dropped, so callers learn only the status.
    ino_t id;
    return ops_of(directory)->create_special_node(volume_of(directory), &directory->fs, name,
                                                  mode, device, &id);
}

// Dispatch and volume come from the directory; the target contributes only its fs part.
inline status_code call_link(vnode* directory, const char* name, vnode* target)
{
    if (ops_of(directory)->link == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(directory)->link(volume_of(directory), &directory->fs, name, &target->fs);
}

// name is an entry of directory; only the directory's hooks are consulted.
inline status_code call_unlink(vnode* directory, const char* name)
{
    if (ops_of(directory)->unlink == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(directory)->unlink(volume_of(directory), &directory->fs, name);
}

// Dispatch and volume come from the source directory alone; the destination directory is passed
// only as its fs part.
inline status_code call_rename(vnode* from_directory, const char* from_name, vnode* to_directory,
                               const char* to_name)
{
    if (ops_of(from_directory)->rename == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(from_directory)->rename(volume_of(from_directory), &from_directory->fs,
                                          from_name, &to_directory->fs, to_name);
}

// permissions is handed to the hook as given; this wrapper does not mask or check it.
inline status_code call_create_dir(vnode* parent, const char* name, uint32_t permissions)
{
    if (ops_of(parent)->create_dir == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(parent)->create_dir(volume_of(parent), &parent->fs, name, permissions);
}

inline status_code call_remove_dir(vnode* parent, const char* name)
{
    if (ops_of(parent)->remove_dir == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(parent)->remove_dir(volume_of(parent), &parent->fs, name);
}

// Status and access.

// Empty slot: access granted.
inline status_code call_access(vnode* node, uint32_t mode)
{
    // A file system without permission checks therefore allows every mode, including a write that
    // its missing write hooks would then refuse with FSSH_READ_ONLY_FILE_SYSTEM.
    if (ops_of(node)->access == nullptr)
        return FSSH_OK;
    return ops_of(node)->access(volume_of(node), &node->fs, mode);
}

// Calls read_stat and then sets st_dev and st_ino to the node's mount id and
// id.
inline status_code call_read_stat(vnode* node, kernel_stat* stat)
{
    // Without this hook a node cannot be stat'ed at all; find_covered_vnode in fs_mount passes
    // this status on, so no volume can be mounted on a directory of such a file system.
    if (ops_of(node)->read_stat == nullptr)
        return FSSH_EOPNOTSUPP;
    status_code status = ops_of(node)->read_stat(volume_of(node), &node->fs, stat);
    // The fix-up runs only on success, and it overrides whatever the hook wrote: a node with
    // device 3 and id 12 reads back st_dev 3 and st_ino 12. After a failure the record holds
    // whatever the hook left, so callers go by the status.
    if (status == FSSH_OK) {
        stat->st_dev = node->device;
        stat->st_ino = node->id;
    }
    return status;
}

// mask is handed to the hook as given; the choice of fields to apply is the hook's.
inline status_code call_write_stat(vnode* node, const kernel_stat* stat, uint32_t mask)
{
    if (ops_of(node)->write_stat == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(node)->write_stat(volume_of(node), &node->fs, stat, mask);
}

// Files.

inline status_code call_create(vnode* directory, const char* name, uint32_t open_mode,
                               uint32_t permissions, void** cookie, ino_t* new_id)
{
    // With the slot empty, neither *cookie nor *new_id is written, so a caller must not read them
    // after a failed status.
    if (ops_of(directory)->create == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(directory)->create(volume_of(directory), &directory->fs, name, open_mode,
                                     permissions, cookie, new_id);
}

inline status_code call_open(vnode* node, uint32_t open_mode, void** cookie)
{
    // FSSH_EOPNOTSUPP rather than read-only: an open need not write, so the answer says that the
    // operation itself is missing.
    if (ops_of(node)->open == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->open(volume_of(node), &node->fs, open_mode, cookie);
}

inline status_code call_close(vnode* node, void* cookie)
{
    // Missing close and free hooks count as success, which lets a file system with no per-open
    // state leave all of them empty.
    if (ops_of(node)->close == nullptr)
        return FSSH_OK;
    return ops_of(node)->close(volume_of(node), &node->fs, cookie);
}

// The free hooks release a cookie when its descriptor goes. The cookie is gone
// whatever they answer, but the work a file system does when a file is closed
// for good may fail there, and that is the answer of the close.
inline status_code call_free_cookie(vnode* node, void* cookie)
{
    if (ops_of(node)->free_cookie == nullptr)
        return FSSH_OK;
    return ops_of(node)->free_cookie(volume_of(node), &node->fs, cookie);
}

// With the slot empty, *length stays as the caller set it, so the status, not the length, tells
// whether anything was read.
inline status_code call_read(vnode* node, void* cookie, off_t position, void* buffer,
                             size_t* length)
{
    if (ops_of(node)->read == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return ops_of(node)->read(volume_of(node), &node->fs, cookie, position, buffer, length);
}

// As with read, a missing hook gives FSSH_INVALID_ARGUMENT, not FSSH_READ_ONLY_FILE_SYSTEM, even
// though a write would change data.
inline status_code call_write(vnode* node, void* cookie, off_t position, const void* buffer,
                              size_t* length)
{
    if (ops_of(node)->write == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return ops_of(node)->write(volume_of(node), &node->fs, cookie, position, buffer, length);
}

// Only an absent hook is answered here; which operation codes are known, and what buffer and
// length must hold, is for the hook to judge.
inline status_code call_ioctl(vnode* node, void* cookie, uint32_t operation, void* buffer,
                              size_t length)
{
    if (ops_of(node)->ioctl == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->ioctl(volume_of(node), &node->fs, cookie, operation, buffer, length);
}

// The new flags reach the hook unchanged; nothing about the cookie is updated here.
inline status_code call_set_flags(vnode* node, void* cookie, uint32_t flags)
{
    if (ops_of(node)->set_flags == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->set_flags(volume_of(node), &node->fs, cookie, flags);
}

// Directories.

inline status_code call_open_dir(vnode* node, void** cookie)
{
    // The directory, attribute-directory, index-directory and query wrappers follow one pattern:
    // open, read and rewind answer FSSH_EOPNOTSUPP when missing, while close and free answer
    // FSSH_OK.
    if (ops_of(node)->open_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->open_dir(volume_of(node), &node->fs, cookie);
}

inline status_code call_close_dir(vnode* node, void* cookie)
{
    if (ops_of(node)->close_dir == nullptr)
        return FSSH_OK;
    return ops_of(node)->close_dir(volume_of(node), &node->fs, cookie);
}

inline status_code call_free_dir_cookie(vnode* node, void* cookie)
{
    if (ops_of(node)->free_dir_cookie == nullptr)
        return FSSH_OK;
    return ops_of(node)->free_dir_cookie(volume_of(node), &node->fs, cookie);
}

// With the slot empty, *count and the buffer are left untouched; buffer_size is the byte capacity
// handed to the hook.
inline status_code call_read_dir(vnode* node, void* cookie, kernel_dirent* buffer,
                                 size_t buffer_size, uint32_t* count)
{
    if (ops_of(node)->read_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->read_dir(volume_of(node), &node->fs, cookie, buffer, buffer_size,
                                  count);
}

inline status_code call_rewind_dir(vnode* node, void* cookie)
{
    if (ops_of(node)->rewind_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->rewind_dir(volume_of(node), &node->fs, cookie);
}

// Attribute directories.

inline status_code call_open_attr_dir(vnode* node, void** cookie)
{
    // An attribute directory hangs off an ordinary node, so the node's own volume and hooks are
    // used.
    if (ops_of(node)->open_attr_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->open_attr_dir(volume_of(node), &node->fs, cookie);
}

inline status_code call_close_attr_dir(vnode* node, void* cookie)
{
    if (ops_of(node)->close_attr_dir == nullptr)
        return FSSH_OK;
    return ops_of(node)->close_attr_dir(volume_of(node), &node->fs, cookie);
}

inline status_code call_free_attr_dir_cookie(vnode* node, void* cookie)
{
    if (ops_of(node)->free_attr_dir_cookie == nullptr)
        return FSSH_OK;
    return ops_of(node)->free_attr_dir_cookie(volume_of(node), &node->fs, cookie);
}

inline status_code call_read_attr_dir(vnode* node, void* cookie, kernel_dirent* buffer,
                                      size_t buffer_size, uint32_t* count)
{
    if (ops_of(node)->read_attr_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->read_attr_dir(volume_of(node), &node->fs, cookie, buffer, buffer_size,
                                       count);
}

inline status_code call_rewind_attr_dir(vnode* node, void* cookie)
{
    if (ops_of(node)->rewind_attr_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->rewind_attr_dir(volume_of(node), &node->fs, cookie);
}

// Attributes.

inline status_code call_create_attr(vnode* node, const char* name, uint32_t type,
                                    uint32_t open_mode, void** cookie)
{
    // Creating an attribute changes the volume, so an absent hook is refused as on a read-only
    // volume, like the other attribute writers.
    if (ops_of(node)->create_attr == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(node)->create_attr(volume_of(node), &node->fs, name, type, open_mode, cookie);
}

inline status_code call_open_attr(vnode* node, const char* name, uint32_t open_mode,
                                  void** cookie)
{
    if (ops_of(node)->open_attr == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->open_attr(volume_of(node), &node->fs, name, open_mode, cookie);
}

inline status_code call_close_attr(vnode* node, void* cookie)
{
    if (ops_of(node)->close_attr == nullptr)
        return FSSH_OK;
    return ops_of(node)->close_attr(volume_of(node), &node->fs, cookie);
}

inline status_code call_free_attr_cookie(vnode* node, void* cookie)
{
    if (ops_of(node)->free_attr_cookie == nullptr)
        return FSSH_OK;
    return ops_of(node)->free_attr_cookie(volume_of(node), &node->fs, cookie);
}

// position and *length reach the hook unchanged; the wrapper does no range checking against the
// attribute's size.
inline status_code call_read_attr(vnode* node, void* cookie, off_t position, void* buffer,
                                  size_t* length)
{
    if (ops_of(node)->read_attr == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return ops_of(node)->read_attr(volume_of(node), &node->fs, cookie, position, buffer, length);
}

inline status_code call_write_attr(vnode* node, void* cookie, off_t position, const void* buffer,
                                   size_t* length)
{
    if (ops_of(node)->write_attr == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return ops_of(node)->write_attr(volume_of(node), &node->fs, cookie, position, buffer,
                                    length);
}

// Unlike call_read_stat, the result comes back exactly as the hook wrote it; the layer fills in no
// st_dev or st_ino for attributes.
inline status_code call_read_attr_stat(vnode* node, void* cookie, kernel_stat* stat)
{
    if (ops_of(node)->read_attr_stat == nullptr)
        return FSSH_EOPNOTSUPP;
    return ops_of(node)->read_attr_stat(volume_of(node), &node->fs, cookie, stat);
}

inline status_code call_write_attr_stat(vnode* node, void* cookie, const kernel_stat* stat,
                                        uint32_t mask)
{
    if (ops_of(node)->write_attr_stat == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(node)->write_attr_stat(volume_of(node), &node->fs, cookie, stat, mask);
}

// Dispatch and volume come from from_node alone; to_node contributes only its fs part.
inline status_code call_rename_attr(vnode* from_node, const char* from_name, vnode* to_node,
                                    const char* to_name)
{
    if (ops_of(from_node)->rename_attr == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(from_node)->rename_attr(volume_of(from_node), &from_node->fs, from_name,
                                          &to_node->fs, to_name);
}

inline status_code call_remove_attr(vnode* node, const char* name)
{
    if (ops_of(node)->remove_attr == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return ops_of(node)->remove_attr(volume_of(node), &node->fs, name);
}

// Volume hooks.

inline status_code call_sync(fs_volume* volume)
{
    // A volume with nothing to write back needs no sync hook; an empty slot counts as success.
    if (volume->ops->sync == nullptr)
        return FSSH_OK;
    return volume->ops->sync(volume);
}

// Empty slot: the record stays as it is (zeroed by the caller).
inline status_code call_read_fs_info(fs_volume* volume, fs_info* info)
{
    if (volume->ops->read_fs_info == nullptr)
        return FSSH_OK;
    return volume->ops->read_fs_info(volume, info);
}

// mask is handed on as given, and an absent hook is refused as on a read-only volume.
inline status_code call_write_fs_info(fs_volume* volume, const fs_info* info, uint32_t mask)
{
    if (volume->ops->write_fs_info == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return volume->ops->write_fs_info(volume, info, mask);
}

// Index and query hooks take no node: they reach the volume only through volume->ops, with the
// volume as their sole handle.
inline status_code call_open_index_dir(fs_volume* volume, void** cookie)
{
    if (volume->ops->open_index_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->open_index_dir(volume, cookie);
}

inline status_code call_close_index_dir(fs_volume* volume, void* cookie)
{
    if (volume->ops->close_index_dir == nullptr)
        return FSSH_OK;
    return volume->ops->close_index_dir(volume, cookie);
}

inline status_code call_free_index_dir_cookie(fs_volume* volume, void* cookie)
{
    if (volume->ops->free_index_dir_cookie == nullptr)
        return FSSH_OK;
    return volume->ops->free_index_dir_cookie(volume, cookie);
}

inline status_code call_read_index_dir(fs_volume* volume, void* cookie, kernel_dirent* buffer,
                                       size_t buffer_size, uint32_t* count)
{
    if (volume->ops->read_index_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->read_index_dir(volume, cookie, buffer, buffer_size, count);
}

inline status_code call_rewind_index_dir(fs_volume* volume, void* cookie)
{
    if (volume->ops->rewind_index_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->rewind_index_dir(volume, cookie);
}

// type and flags reach the hook as given; the wrapper does not check them.
inline status_code call_create_index(fs_volume* volume, const char* name, uint32_t type,
                                     uint32_t flags)
{
    if (volume->ops->create_index == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return volume->ops->create_index(volume, name, type, flags);
}

inline status_code call_remove_index(fs_volume* volume, const char* name)
{
    if (volume->ops->remove_index == nullptr)
        return FSSH_READ_ONLY_FILE_SYSTEM;
    return volume->ops->remove_index(volume, name);
}

inline status_code call_read_index_stat(fs_volume* volume, const char* name, kernel_stat* stat)
{
    if (volume->ops->read_index_stat == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->read_index_stat(volume, name, stat);
}

// port and token are handed to the hook unchanged; the wrapper does nothing with them itself.
inline status_code call_open_query(fs_volume* volume, const char* query, uint32_t flags,
                                   port_id port, uint32_t token, void** cookie)
{
    if (volume->ops->open_query == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->open_query(volume, query, flags, port, token, cookie);
}

inline status_code call_close_query(fs_volume* volume, void* cookie)
{
    if (volume->ops->close_query == nullptr)
        return FSSH_OK;
    return volume->ops->close_query(volume, cookie);
}

inline status_code call_free_query_cookie(fs_volume* volume, void* cookie)
{
    if (volume->ops->free_query_cookie == nullptr)
        return FSSH_OK;
    return volume->ops->free_query_cookie(volume, cookie);
}

// With the slot empty, *count and the buffer stay untouched, as with the directory readers.
inline status_code call_read_query(fs_volume* volume, void* cookie, kernel_dirent* buffer,
                                   size_t buffer_size, uint32_t* count)
{
    if (volume->ops->read_query == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->read_query(volume, cookie, buffer, buffer_size, count);
}

inline status_code call_rewind_query(fs_volume* volume, void* cookie)
{
    if (volume->ops->rewind_query == nullptr)
        return FSSH_EOPNOTSUPP;
    return volume->ops->rewind_query(volume, cookie);
}

}  // namespace fssh
