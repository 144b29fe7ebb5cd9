/*
 * Turns each FUSE request into calls on the kernel's descriptor and path interface, and converts
 * the kernel's status into the negative errno that FUSE expects. Most operations first pass
 * begin_operation, which may refuse the request with its own answer, and then hold a RequestCaller
 * for the rest of the call. When a status, transfer or listing call gets a file info, it uses the
 * descriptor that open, create or opendir stored there and drops the path. Otherwise the path goes
 * to the kernel with NO_DESCRIPTOR. fill_operations puts these functions, the extended-attribute
 * ones and the open-file ones into one operation record.
 */
#include "fuse/fuse_operations.h"

#include "fuse/fuse_error.h"
#include "fuse/open_file.h"
#include "fuse/open_file_operations.h"
#include "fuse/open_flags.h"
#include "fuse/operation_start.h"
#include "fuse/path_length.h"
#include "fuse/read_only_turn.h"
#include "fuse/request_caller.h"
#include "fuse/requested_times.h"
#include "fuse/stat_conversion.h"
#include "fuse/xattr_operations.h"
#include "kernel/debug.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "kernel_start/debug_mode.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/mounted_volume.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/path_buffer.h"
#include "vfs/stat_calls.h"
#include "vfs/sync.h"
#include "vfs/write_stat_mask.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>

namespace wfsmount {

namespace {

// Permissions handed to kern_open by the operations that only open existing
// files.
constexpr uint32_t OPEN_PERMISSIONS = 0755;

// mknod's open mode: write only, create, exclusive.
constexpr uint32_t CREATE_EXCLUSIVE =
    fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL;

// Keeps the type and permission bits of a host mode for the kernel: 0100644 (a regular file,
// rw-r--r--) passes unchanged, while any bit above the low 16 is dropped.
constexpr uint32_t LOW_16_BITS = 0xffff;

// An operation on an open file works on its descriptor, without a path;
// otherwise on the path.
int descriptor_or_none(const fuse_file_info* info)
{
    // open_descriptor reads back the number that keep_open_descriptor stored in info->fh.
    return info != nullptr ? open_descriptor(info) : NO_DESCRIPTOR;
}

// Paired with descriptor_or_none, a kernel call gets either a descriptor and a null path, or
// NO_DESCRIPTOR and the path, never both.
const char* path_unless_open(const char* path, const fuse_file_info* info)
{
    return info != nullptr ? nullptr : path;
}

// A byte count, including 0, passes through as the answer; a negative result is a kernel status
// and becomes its errno.
int transfer_result(ssize_t result)
{
    if (result < 0)
        return fuse_error(static_cast<fssh::status_code>(result));
    return static_cast<int>(result);
}

// Runs `transfer` on the open file's descriptor; without an open file (an
// in-process caller) opens `path` with `open_mode` for the one transfer.
// Returns the byte count, or the error conversion of a failure.
template <typename Transfer>
int transfer_bytes(const char* path, const fuse_file_info* info, uint32_t open_mode,
                   Transfer transfer)
{
    if (info != nullptr)
        return transfer_result(transfer(open_descriptor(info)));
    // The caller chooses the one-shot open mode: read only for read, write only for write.
    int fd = fssh::kern_open(NO_DESCRIPTOR, path, open_mode, OPEN_PERMISSIONS);
    if (fd < 0)
        return fuse_error(fd);
    // Closes the one-shot descriptor when the function returns, after the transfer result has been
    // converted.
    OpenDescriptor file(fd);
    return transfer_result(transfer(file.Get()));
}

int write_stat(const char* path, const fuse_file_info* info, bool traverse_link,
               const fssh::kernel_stat& stat, uint32_t mask)
{
    // With an open file the stat is written through its descriptor and the path is ignored; `mask`
    // names the fields of `stat` the kernel takes, so the zeroed other fields are not written.
    return fuse_error(fssh::kern_write_stat(descriptor_or_none(info), path_unless_open(path, info),
                                            traverse_link, &stat, sizeof(stat), mask));
}

// Stats one directory entry relative to the open directory and hands it to
// the filler. Returns false once the filler's buffer is full.
bool deliver_entry(int directory_fd, const char* name, void* buffer, fuse_fill_dir_t filler)
{
    struct stat host_stat = {};
    fssh::kernel_stat stat = {};
    // The name is resolved against the open directory and a final link is not followed; an entry
    // whose status cannot be read is skipped by answering true, so the listing goes on.
    if (fssh::kern_read_stat(directory_fd, name, false, &stat, sizeof(stat)) != fssh::FSSH_OK)
        return true;
    convert_stat(stat, &host_stat);
    // Offset 0 asks libfuse to buffer the whole listing itself; a nonzero answer from the filler
    // means its buffer is full.
    return filler(buffer, name, &host_stat, 0, static_cast<fuse_fill_dir_flags>(0)) == 0;
}

// Hands every entry of the open directory to the filler, until the filler's
// buffer is full.
int list_directory(int fd, void* buffer, fuse_fill_dir_t filler)
{
    DirectoryEntry entry;
    for (;;) {
        // ReadNext answers a negative status on a read error, 0 at the directory's end, and
        // otherwise a positive count, with the entry's name then available from Name().
        fssh::status_code count = entry.ReadNext(fd);
        if (count < 0)
            return fuse_error(count);
        if (count == 0)
            return 0;
        // A full filler buffer ends the listing successfully, and the entries already delivered
        // stand.
        if (!deliver_entry(fd, entry.Name(), buffer, filler))
            return 0;
    }
}

}  // namespace

int frontend_getattr(const char* path, struct stat* stat, fuse_file_info* info)
{
    // A nonzero answer from begin_operation becomes the request's result without any kernel call;
    // the same pattern opens every path operation below.
    if (int refused = begin_operation("getattr", path))
        return refused;
    RequestCaller caller;
    fssh::kernel_stat kernel_stat = {};
    // Final links are not followed, so a symbolic link reports its own status.
    fssh::status_code status = fssh::kern_read_stat(
        descriptor_or_none(info), path_unless_open(path, info), false, &kernel_stat,
        sizeof(kernel_stat));
    // The conversion runs even when the read failed, filling `stat` from the zeroed record.
    convert_stat(kernel_stat, stat);
    if (debug_mode())
        fssh::debug_printf("GETATTR returned: %d\n", int{status});
    return fuse_error(status);
}

int frontend_readlink(const char* path, char* buffer, size_t size)
{
    if (int refused = begin_operation("readlink", path))
        return refused;
    RequestCaller caller;
    // A zero-sized buffer has no room even for the terminator, and size - 1 below would wrap
    // around to SIZE_MAX.
    if (size == 0)
        return fuse_error(fssh::FSSH_INVALID_ARGUMENT);
    // One byte is held back for the terminator: with size 16 the kernel gets room for 15 bytes.
    size_t length = size - 1;
    fssh::status_code status = fssh::kern_read_link(NO_DESCRIPTOR, path, buffer, &length);
    if (status != fssh::FSSH_OK)
        return fuse_error(status);
    // The terminator goes right after the text; if the length that comes back is size or more, it
    // goes at buffer[size - 1] instead and cuts the text.
    buffer[length < size ? length : size - 1] = '\0';
    return 0;
}

int frontend_mknod(const char* path, mode_t mode, dev_t device)
{
    if (int refused = begin_operation("mknod", path))
        return refused;
    RequestCaller caller;
    // Every type other than a regular file is made as a special node that carries the device
    // number.
    if (!fssh::FSSH_S_ISREG(mode)) {
        // The host's device numbers have 32 bits, as the kernel's stat record.
        if (device > static_cast<dev_t>(UINT32_MAX))
            return fuse_error(fssh::FSSH_EOVERFLOW);
        return fuse_error(fssh::kern_create_special_node(NO_DESCRIPTOR, path, mode & LOW_16_BITS,
                                                         static_cast<uint32_t>(device)));
    }
    // A regular file is created by an exclusive open, so an existing entry fails instead of being
    // truncated. The descriptor is closed at once, and its close status becomes the answer.
    int fd = fssh::kern_open(NO_DESCRIPTOR, path, CREATE_EXCLUSIVE, mode & LOW_16_BITS);
    if (fd < 0)
        return fuse_error(fd);
    return fuse_error(fssh::kern_close(fd));
}

int frontend_mkdir(const char* path, mode_t mode)
{
    if (int refused = begin_operation("mkdir", path))
        return refused;
    RequestCaller caller;
    return fuse_error(fssh::kern_create_dir(NO_DESCRIPTOR, path, mode & LOW_16_BITS));
}

int frontend_unlink(const char* path)
{
    if (int refused = begin_operation("unlink", path))
        return refused;
    RequestCaller caller;
    return fuse_error(fssh::kern_unlink(NO_DESCRIPTOR, path));
}

int frontend_rmdir(const char* path)
{
    if (int refused = begin_operation("rmdir", path))
        return refused;
    RequestCaller caller;
    return fuse_error(fssh::kern_remove_dir(NO_DESCRIPTOR, path));
}

int frontend_symlink(const char* target, const char* path)
{
    if (int refused = begin_operation("symlink", path))
        return refused;
    RequestCaller caller;
    // The link's own permission bits are fixed at 0777; `target` is stored as text.
    return fuse_error(fssh::kern_create_symlink(NO_DESCRIPTOR, path, target, 0777));
}

int frontend_rename(const char* old_path, const char* new_path, unsigned int flags)
{
    if (int refused = begin_operation("rename", old_path, new_path))
        return refused;
    RequestCaller caller;
    // Any rename flag is refused with EINVAL before the paths are checked.
    if (flags != 0)
        return fuse_error(fssh::FSSH_INVALID_ARGUMENT);
    // The check runs before kern_rename, so a refused rename changes nothing.
    fssh::status_code status = check_rename_keeps_entries_reachable(old_path, new_path);
    if (status != fssh::FSSH_OK)
        return fuse_error(status);
    return fuse_error(fssh::kern_rename(NO_DESCRIPTOR, old_path, NO_DESCRIPTOR, new_path));
}

int frontend_link(const char* existing_path, const char* new_path)
{
    if (int refused = begin_operation("link", existing_path, new_path))
        return refused;
    RequestCaller caller;
    // kern_create_link takes the new name first and the existing node second, the reverse of
    // FUSE's order.
    return fuse_error(fssh::kern_create_link(new_path, existing_path));
}

int frontend_chmod(const char* path, mode_t mode, fuse_file_info* info)
{
    if (int refused = begin_operation("chmod", path))
        return refused;
    RequestCaller caller;
    fssh::kernel_stat stat = {};
    // FSSH_STAT_MODE makes the kernel read only st_mode from this record.
    stat.st_mode = mode & LOW_16_BITS;
    return write_stat(path, info, false, stat, fssh::FSSH_STAT_MODE);
}

int frontend_chown(const char* path, uid_t user_id, gid_t group_id, fuse_file_info* info)
{
    if (int refused = begin_operation("chown", path))
        return refused;
    RequestCaller caller;
    fssh::kernel_stat stat = {};
    stat.st_uid = user_id;
    stat.st_gid = group_id;
    // libfuse passes -1 for the id a request leaves alone (chgrp, for one).
    uint32_t mask = 0;
    if (user_id != static_cast<uid_t>(-1))
        mask |= fssh::FSSH_STAT_UID;
    if (group_id != static_cast<gid_t>(-1))
        mask |= fssh::FSSH_STAT_GID;
    return write_stat(path, info, false, stat, mask);
}

int frontend_truncate(const char* path, off_t size, fuse_file_info* info)
{
    if (int refused = begin_operation("truncate", path))
        return refused;
    RequestCaller caller;
    fssh::kernel_stat stat = {};
    stat.st_size = size;
    // Unlike chmod and chown, truncate follows a final link (the `true` argument), so the link's
    // target changes size.
    return write_stat(path, info, true, stat, fssh::FSSH_STAT_SIZE);
}

int frontend_open(const char* path, fuse_file_info* info)
{
    if (int refused = begin_operation("open", path))
        return refused;
    RequestCaller caller;
    // kernel_open_mode translates the host open flags. A successful open keeps its descriptor in
    // info for the later calls on this file, and a failed open answers its errno.
    return keep_open_descriptor(
        info, fssh::kern_open(NO_DESCRIPTOR, path, kernel_open_mode(info->flags), OPEN_PERMISSIONS));
}

int frontend_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    if (int refused = begin_operation("read", path))
        return refused;
    RequestCaller caller;
    return transfer_bytes(path, info, fssh::FSSH_O_RDONLY, [&](int fd) {
        return fssh::kern_read(fd, offset, buffer, size);
    });
}

int frontend_write(const char* path, const char* buffer, size_t size, off_t offset,
                   fuse_file_info* info)
{
    if (int refused = begin_operation("write", path))
        return refused;
    RequestCaller caller;
    int result = transfer_bytes(path, info, fssh::FSSH_O_WRONLY, [&](int fd) {
        return fssh::kern_write(fd, offset, buffer, size);
    });
    // Any failed write is reported to notice_read_only_turn; the failure itself is still the
    // answer.
    if (result < 0)
        notice_read_only_turn();
    return result;
}

int frontend_statfs(const char*, struct statvfs* statvfs)
{
    // statfs skips begin_operation: the path is ignored, and only the trace is written.
    trace_operation("statfs");
    fssh::fs_info info;
    fssh::status_code status = read_mounted_volume_info(&info);
    if (status != fssh::FSSH_OK)
        return fuse_error(status);
    // Reached only after the volume info was read, so notice_read_only_turn runs on every
    // successful statfs.
    notice_read_only_turn();
    statvfs->f_bsize = static_cast<unsigned long>(info.block_size);
    statvfs->f_frsize = static_cast<unsigned long>(info.block_size);
    statvfs->f_blocks = static_cast<fsblkcnt_t>(info.total_blocks);
    statvfs->f_bfree = static_cast<fsblkcnt_t>(info.free_blocks);
    // No blocks are held back for a privileged user: f_bavail equals f_bfree.
    statvfs->f_bavail = static_cast<fsblkcnt_t>(info.free_blocks);
    // A volume that keeps no count of nodes makes each one from a free block,
    // so the blocks bound the files.
    bool counts_nodes = info.total_nodes > 0;
    // Example: with total_nodes 0 and 1000 total and 400 free blocks, f_files is 1000 and f_ffree
    // is 400.
    statvfs->f_files = static_cast<fsfilcnt_t>(counts_nodes ? info.total_nodes : info.total_blocks);
    statvfs->f_ffree = static_cast<fsfilcnt_t>(counts_nodes ? info.free_nodes : info.free_blocks);
    statvfs->f_favail = statvfs->f_ffree;
    // NAME_BUFFER_SIZE includes the terminating null, so the longest name is one byte shorter.
    statvfs->f_namemax = fssh::NAME_BUFFER_SIZE - 1;
    if ((info.flags & fssh::FS_INFO_READ_ONLY) != 0)
        statvfs->f_flag |= ST_RDONLY;
    return 0;
}

int frontend_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t,
                     fuse_file_info* info, fuse_readdir_flags)
{
    if (int refused = begin_operation("readdir", path))
        return refused;
    RequestCaller caller;
    if (info != nullptr) {
        // Every listing delivers the whole directory from its start.
        int fd = open_descriptor(info);
        // A failed rewind fails the listing instead of delivering entries from a middle position.
        fssh::status_code status = fssh::kern_rewind_dir(fd);
        if (status != fssh::FSSH_OK)
            return fuse_error(status);
        return list_directory(fd, buffer, filler);
    }
    // Without an open handle, the directory is opened just for this listing and closed when
    // `directory` goes out of scope.
    int fd = fssh::kern_open_dir(NO_DESCRIPTOR, path);
    if (fd < 0)
        return fuse_error(fd);
    OpenDescriptor directory(fd);
    return list_directory(directory.Get(), buffer, filler);
}

void frontend_destroy(void*)
{
    // No program is left to tell of a failure here; the unmount that follows
    // writes the volume back again and reports what fails then.
    (void)fssh::kern_sync();
}

int frontend_access(const char* path, int mask)
{
    if (int refused = begin_operation("access", path))
        return refused;
    RequestCaller caller;
    return fuse_error(fssh::kern_access(path, static_cast<uint32_t>(mask)));
}

int frontend_utimens(const char* path, const struct timespec times[2], fuse_file_info* info)
{
    if (int refused = begin_operation("utimens", path))
        return refused;
    RequestCaller caller;
    fssh::kernel_stat stat = {};
    // requested_times fills the times in `stat` and returns the mask that tells write_stat which
    // of them to set.
    uint32_t mask = requested_times(times, &stat);
    return write_stat(path, info, false, stat, mask);
}

void fill_operations(fuse_operations* operations)
{
    // Any member not set here or in fill_open_file_operations keeps the value the record already
    // held.
    operations->getattr = frontend_getattr;
    operations->readlink = frontend_readlink;
    operations->mknod = frontend_mknod;
    operations->mkdir = frontend_mkdir;
    operations->unlink = frontend_unlink;
    operations->rmdir = frontend_rmdir;
    operations->symlink = frontend_symlink;
    operations->rename = frontend_rename;
    operations->link = frontend_link;
    operations->chmod = frontend_chmod;
    operations->chown = frontend_chown;
    operations->truncate = frontend_truncate;
    operations->open = frontend_open;
    operations->read = frontend_read;
    operations->write = frontend_write;
    operations->statfs = frontend_statfs;
    operations->readdir = frontend_readdir;
    operations->destroy = frontend_destroy;
    operations->access = frontend_access;
    operations->setxattr = frontend_setxattr;
    operations->getxattr = frontend_getxattr;
    operations->listxattr = frontend_listxattr;
    operations->removexattr = frontend_removexattr;
    operations->utimens = frontend_utimens;
    // Adds create, release, flush, fsync, opendir, releasedir, fsyncdir and init; none of them is
    // set above, so the order of the two fills does not matter.
    fill_open_file_operations(operations);
}

}  // namespace wfsmount
