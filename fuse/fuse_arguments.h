#pragma once

// The arguments start-up adds to the libfuse argument list after the device
// is mounted in the kernel.

#include "kernel/status.h"

#include <fuse_opt.h>
#include <sys/types.h>

#include <cstdint>

namespace wfsmount {

// The block cache of the mounted volume holds this many blocks unless
// "-o cache_blocks=N" says otherwise: the metadata of tens of thousands of
// files (an inode takes a block) stays in memory, in 32 MiB of 2 KiB blocks.
constexpr uint32_t DEFAULT_CACHE_BLOCKS = 16384;
constexpr uint32_t MIN_CACHE_BLOCKS = 64;
constexpr uint32_t MAX_CACHE_BLOCKS = 1u << 24;

// After a request served from memory, wfsmount polls for the next one this
// many microseconds before it sleeps (serve_with_busy_poll()) unless
// "-o busy_poll_us=N" says otherwise; 0 sleeps at once.
constexpr uint32_t DEFAULT_BUSY_POLL_MICROSECONDS = 50;
constexpr uint32_t MAX_BUSY_POLL_MICROSECONDS = 10000;

// The options of wfsmount's own that are not libfuse's.
struct wfsmount_options {
    uint32_t cache_blocks = DEFAULT_CACHE_BLOCKS;
    uint32_t busy_poll_us = DEFAULT_BUSY_POLL_MICROSECONDS;
};

// Takes "cache_blocks=N" and "busy_poll_us=N" out of the "-o" options of
// `args`, leaving every other argument for libfuse, and stores them in
// *options. A value that is not a number, or lies outside
// MIN_CACHE_BLOCKS..MAX_CACHE_BLOCKS or 0..MAX_BUSY_POLL_MICROSECONDS, is
// FSSH_INVALID_ARGUMENT after a message on standard error; FSSH_NO_MEMORY when
// libfuse cannot allocate.
fssh::status_code take_wfsmount_options(fuse_args* args, wfsmount_options* options);

// Appends "-o" and the host kernel's caching options. This process is the
// volume's only writer and every change reaches it through the host kernel,
// which updates or drops what it caches of the names and files it changes:
// names and missing names are kept for a minute; file pages are kept from one
// open to the next while the file's size and modification time, read again
// at every open, stay the same, so that a file changed any other way is read
// anew. Attributes are kept for a second, as libfuse does by default.
// FSSH_NO_MEMORY on failure.
fssh::status_code add_kernel_cache_options(fuse_args* args);

// The real and effective user and group ids of the process.
struct host_identity {
    uid_t user_id;
    uid_t effective_user_id;
    gid_t group_id;
    gid_t effective_group_id;
};

host_identity current_host_identity();

// When every id of `identity` is 0, appends "-o" and one option string:
// "allow_other" with "default_permissions" (other users reach the mount, and
// the host checks their permission bits, sticky directories and ownership
// changes against the node's status, answering EACCES and EPERM as for any
// file system), "fsname=<device>" and, when the host stat of the device path
// says it is a block device, "blkdev" and "blksize=<n>" with the block size of
// the volume mounted in the kernel (512 when that cannot be read), brought
// into the range the host accepts for the device (fuse_block_size()). For any
// other identity that asked for "allow_other" (possible where the host lets
// users do so), appends "-o default_permissions": whoever mounted, when other
// users reach the mount the host checks their permissions, which the names it
// keeps for a minute would otherwise let them pass. Adds nothing else.
// FSSH_NO_MEMORY when libfuse or the formatting cannot allocate.
fssh::status_code add_root_options(fuse_args* args, const host_identity& identity,
                                   const char* device);

// Appends "-s": libfuse runs its loop on this one thread. FSSH_NO_MEMORY on
// failure.
fssh::status_code add_single_thread_argument(fuse_args* args);

}  // namespace wfsmount
