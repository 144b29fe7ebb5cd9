/*
 * Declares each wfs hook, grouped by the source that defines it, plus two inline accessors that
 * turn the kernel's records back into wfs objects. Cookie-based hooks come in sets. An open or
 * create call allocates the cookie, and read and rewind calls use it. For the index directory and
 * open files, the close call does nothing and the free call deletes the cookie.
 */
#pragma once

// The wfs hooks the kernel calls through the module record and the volume
// and vnode hook tables (wfs/kernel_interface.cpp). Every hook receives the
// kernel's volume record, whose private data is the wfs Volume, and vnode
// hooks the vnode record, whose private data is the Inode. A hook that
// changes the volume runs one transaction: it commits when the hook succeeds
// and is aborted otherwise, so that a failed hook leaves nothing on disk.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"
#include "vfs/fs_interface.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace wfs {

// Only pointers to these types pass through this header, so forward declarations are enough.
class Inode;
class Volume;

// Only meaningful once wfs_mount has set private_volume; a failed mount resets it to null.
inline Volume* volume_of(fssh::fs_volume* volume)
{
    return static_cast<Volume*>(volume->private_volume);
}

// The cast is unchecked, so the vnode's private_node must be an Inode.
inline Inode* inode_of(fssh::fs_vnode* vnode)
{
    return static_cast<Inode*>(vnode->private_node);
}

// Disk-system hooks (wfs/disk_system_hooks.cpp).
float wfs_identify(int fd, fssh::partition_data* partition, void** cookie);
// Reads the superblock copy that wfs_identify returned as the cookie. It fills in the partition's
// status, flags, size, block size and a newly allocated name, and returns FSSH_NO_MEMORY if the
// name cannot be copied.
fssh::status_code wfs_scan(int fd, fssh::partition_data* partition, void* cookie);
// Deletes the superblock copy that wfs_identify allocated; the cookie must not be used afterwards.
void wfs_free_identify_cookie(fssh::partition_data* partition, void* cookie);
// On success, *root_id is the root directory's vnode ID, and the record holds the Volume and
// wfs_volume_ops. On failure, both are reset to null and the Volume is deleted.
fssh::status_code wfs_mount(fssh::fs_volume* volume, const char* device, uint32_t flags,
                            const char* arguments, fssh::ino_t* root_id);
// Ignores both arguments and always returns the same bitmask.
uint32_t wfs_supported_operations(fssh::partition_data* partition, uint32_t mask);
// Zeroes the superblock area on fd. A zero block_size gives FSSH_INVALID_ARGUMENT, a failed write
// gives the kernel errno, and a short write gives FSSH_IO_ERROR.
fssh::status_code wfs_uninitialize(int fd, fssh::partition_id partition, fssh::off_t size,
                                   uint32_t block_size, fssh::disk_job_id job);

// Writes a new, empty volume onto the open device `fd` (wfs/initialize_hook.cpp).
fssh::status_code wfs_initialize(int fd, fssh::partition_id partition, const char* name,
                                 const char* parameters, fssh::off_t partition_size,
                                 fssh::disk_job_id job);

// Volume hooks (wfs/volume_hooks.cpp).
fssh::status_code wfs_unmount(fssh::fs_volume* volume);
fssh::status_code wfs_read_fs_info(fssh::fs_volume* volume, fssh::fs_info* info);
fssh::status_code wfs_write_fs_info(fssh::fs_volume* volume, const fssh::fs_info* info,
                                    uint32_t mask);
fssh::status_code wfs_sync(fssh::fs_volume* volume);
fssh::status_code wfs_get_vnode(fssh::fs_volume* volume, fssh::ino_t id, fssh::fs_vnode* vnode,
                                uint32_t* type, uint32_t* flags, bool reenter);

// Indices (wfs/index_hooks.cpp): the index directory's cookie is an
// iterator over the index root, read as a directory.
fssh::status_code wfs_open_index_dir(fssh::fs_volume* volume, void** cookie);
// Does nothing; the iterator stays alive until wfs_free_index_dir_cookie deletes it.
fssh::status_code wfs_close_index_dir(fssh::fs_volume* volume, void* cookie);
fssh::status_code wfs_free_index_dir_cookie(fssh::fs_volume* volume, void* cookie);
// Delegates to wfs_read_dir with a null vnode, so that hook must work from the iterator cookie
// alone.
fssh::status_code wfs_read_index_dir(fssh::fs_volume* volume, void* cookie,
                                     fssh::kernel_dirent* buffer, size_t buffer_size,
                                     uint32_t* count);
// Moves the iterator back to position 0.
fssh::status_code wfs_rewind_index_dir(fssh::fs_volume* volume, void* cookie);
// flags is ignored. The index is created in one transaction on the index root's block; a read-only
// volume gives FSSH_READ_ONLY_FILE_SYSTEM.
fssh::status_code wfs_create_index(fssh::fs_volume* volume, const char* name, uint32_t type,
                                   uint32_t flags);
// Gives FSSH_NOT_FOUND when the volume has no indices node, and FSSH_READ_ONLY_FILE_SYSTEM on a
// read-only volume.
fssh::status_code wfs_remove_index(fssh::fs_volume* volume, const char* name);
// Fills stat from the index's node, then overwrites st_type with the type the index reports.
fssh::status_code wfs_read_index_stat(fssh::fs_volume* volume, const char* name,
                                      fssh::kernel_stat* stat);

// Queries (wfs/query_hooks.cpp): the cookie is the open Query.
fssh::status_code wfs_open_query(fssh::fs_volume* volume, const char* query, uint32_t flags,
                                 fssh::port_id port, uint32_t token, void** cookie);
fssh::status_code wfs_close_query(fssh::fs_volume* volume, void* cookie);
fssh::status_code wfs_free_query_cookie(fssh::fs_volume* volume, void* cookie);
// One entry per call; *count 0 at the end.
fssh::status_code wfs_read_query(fssh::fs_volume* volume, void* cookie,
                                 fssh::kernel_dirent* buffer, size_t buffer_size,
                                 uint32_t* count);
fssh::status_code wfs_rewind_query(fssh::fs_volume* volume, void* cookie);

// Loading and releasing inodes (wfs/vnode_hooks.cpp).
fssh::status_code wfs_lookup(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                             const char* name, fssh::ino_t* id);
fssh::status_code wfs_get_vnode_name(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                     char* buffer, size_t size);
fssh::status_code wfs_put_vnode(fssh::fs_volume* volume, fssh::fs_vnode* vnode, bool reenter);
fssh::status_code wfs_remove_vnode(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                   bool reenter);

// Creating entries (wfs/create_hooks.cpp) and symbolic links
// (wfs/symlink_hooks.cpp).
fssh::status_code wfs_create(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                             const char* name, uint32_t open_mode, uint32_t permissions,
                             void** cookie, fssh::ino_t* id);
fssh::status_code wfs_create_dir(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                                 const char* name, uint32_t permissions);
fssh::status_code wfs_make_node(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                                const char* name, fssh::fs_vnode* sub_vnode, uint32_t mode,
                                uint32_t flags, fssh::fs_vnode* super_vnode, fssh::ino_t* id);
fssh::status_code wfs_link(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                           const char* name, fssh::fs_vnode* vnode);
// FIFOs, sockets and device nodes (wfs/special_node_hooks.cpp).
fssh::status_code wfs_create_special_node(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                                          const char* name, uint32_t mode, uint32_t device,
                                          fssh::ino_t* id);
fssh::status_code wfs_create_symlink(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                                     const char* name, const char* path, uint32_t mode);
fssh::status_code wfs_read_symlink(fssh::fs_volume* volume, fssh::fs_vnode* link, char* buffer,
                                   size_t* size);

// Removing and moving entries (wfs/remove_hooks.cpp, wfs/rename_hook.cpp).
fssh::status_code wfs_unlink(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                             const char* name);
fssh::status_code wfs_remove_dir(fssh::fs_volume* volume, fssh::fs_vnode* directory,
                                 const char* name);
fssh::status_code wfs_rename(fssh::fs_volume* volume, fssh::fs_vnode* from_directory,
                             const char* from_name, fssh::fs_vnode* to_directory,
                             const char* to_name);

// Directory reading (wfs/directory_hooks.cpp).
fssh::status_code wfs_open_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void** cookie);
fssh::status_code wfs_close_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie);
fssh::status_code wfs_free_dir_cookie(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                      void* cookie);
fssh::status_code wfs_read_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                               fssh::kernel_dirent* buffer, size_t buffer_size,
                               uint32_t* count);
fssh::status_code wfs_rewind_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie);

// Open files (wfs/file_hooks.cpp).
bool wfs_can_page(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie);
// Rejects a writing open of a plain directory and an O_DIRECTORY open of anything else, then
// checks truncation and access. It allocates a file_cookie holding the open time and current size,
// with OPEN_OWNS_CHECK cleared. O_TRUNC empties only regular files, in a transaction of its own.
fssh::status_code wfs_open(fssh::fs_volume* volume, fssh::fs_vnode* vnode, uint32_t open_mode,
                           void** cookie);
// Does nothing; the cleanup for a writer happens in wfs_free_cookie.
fssh::status_code wfs_close(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie);
// Unless the volume is read-only or the caller is the volume's check thread, closing a writer's
// cookie trims preallocated blocks and commits index, time and size updates. It then ends any
// check tied to the cookie, deletes the cookie and returns that commit's status.
fssh::status_code wfs_free_cookie(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                  void* cookie);
// Works on regular files only. A plain directory gives FSSH_IS_A_DIRECTORY and any other node
// gives FSSH_INVALID_ARGUMENT, both with *length set to 0.
fssh::status_code wfs_read(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                           fssh::off_t position, void* buffer, size_t* length);
// With O_APPEND, the position becomes the current size. After a successful write, a size change is
// announced as an interim update at most once per cookie per 1000000 microseconds.
fssh::status_code wfs_write(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                            fssh::off_t position, const void* buffer, size_t* length);
// Only the O_APPEND bit is taken from flags; all other open-mode bits are kept.
fssh::status_code wfs_set_flags(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                uint32_t flags);
// First commits the index and status updates that writes through a still-open descriptor left
// pending, then syncs the inode's stream.
fssh::status_code wfs_fsync(fssh::fs_volume* volume, fssh::fs_vnode* vnode);

// Status (wfs/stat_hooks.cpp).
fssh::status_code wfs_access(fssh::fs_volume* volume, fssh::fs_vnode* vnode, uint32_t bits);
fssh::status_code wfs_read_stat(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                fssh::kernel_stat* stat);
fssh::status_code wfs_write_stat(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                 const fssh::kernel_stat* stat, uint32_t mask);

// Page I/O and the file map (wfs/page_hooks.cpp).
fssh::status_code wfs_read_pages(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                 fssh::off_t position, const iovec* vectors, size_t count,
                                 size_t* bytes);
fssh::status_code wfs_write_pages(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                  fssh::off_t position, const iovec* vectors, size_t count,
                                  size_t* bytes);
fssh::status_code wfs_get_file_map(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                   fssh::off_t offset, size_t size, fssh::file_io_vec* vectors,
                                   size_t* count);

// Attribute directories and attributes (wfs/attribute_hooks.cpp).
fssh::status_code wfs_open_attr_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                    void** cookie);
fssh::status_code wfs_close_attr_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                     void* cookie);
fssh::status_code wfs_free_attr_dir_cookie(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                           void* cookie);
fssh::status_code wfs_read_attr_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                    fssh::kernel_dirent* buffer, size_t buffer_size,
                                    uint32_t* count);
fssh::status_code wfs_rewind_attr_dir(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                      void* cookie);
fssh::status_code wfs_create_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                  const char* name, uint32_t type, uint32_t open_mode,
                                  void** cookie);
fssh::status_code wfs_open_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode, const char* name,
                                uint32_t open_mode, void** cookie);
fssh::status_code wfs_close_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie);
fssh::status_code wfs_free_attr_cookie(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                       void* cookie);
fssh::status_code wfs_read_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                fssh::off_t position, void* buffer, size_t* length);
fssh::status_code wfs_write_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                                 fssh::off_t position, const void* buffer, size_t* length);
fssh::status_code wfs_read_attr_stat(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                     void* cookie, fssh::kernel_stat* stat);
fssh::status_code wfs_write_attr_stat(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                      void* cookie, const fssh::kernel_stat* stat, uint32_t mask);
fssh::status_code wfs_rename_attr(fssh::fs_volume* volume, fssh::fs_vnode* from_vnode,
                                  const char* from_name, fssh::fs_vnode* to_vnode,
                                  const char* to_name);
fssh::status_code wfs_remove_attr(fssh::fs_volume* volume, fssh::fs_vnode* vnode,
                                  const char* name);

// Control requests (wfs/control_hooks.cpp).
fssh::status_code wfs_ioctl(fssh::fs_volume* volume, fssh::fs_vnode* vnode, void* cookie,
                            uint32_t operation, void* buffer, size_t length);

}  // namespace wfs
