/*
 * Handles operations on open files and directories, each working on the kernel descriptor that
 * create or opendir stored in the file info and that release or releasedir closes. flush and the
 * sync operations check whether the volume has turned read-only, so that lost writes reach the
 * host as an error. fill_open_file_operations adds these members, and init, to an operation
 * record.
 */
#include "fuse/open_file_operations.h"

#include "fuse/fuse_error.h"
#include "fuse/open_file.h"
#include "fuse/open_flags.h"
#include "fuse/operation_start.h"
#include "fuse/read_only_turn.h"
#include "fuse/request_caller.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_info.h"
#include "vfs/stat_calls.h"
#include "vfs/sync.h"

namespace wfsmount {

namespace {

constexpr uint32_t LOW_16_BITS = 0xffff;

bool is_writer(int fd)
{
    // A failed fcntl counts as not a writer; any nonzero FSSH_O_RWMASK bits are taken as a
    // write-only or read-write open.
    int open_mode = fssh::kern_fcntl(fd, fssh::FSSH_F_GETFL, 0);
    return open_mode >= 0 && (static_cast<uint32_t>(open_mode) & fssh::FSSH_O_RWMASK) != 0;
}

bool volume_is_read_only(int fd)
{
    fssh::kernel_stat stat = {};
    fssh::fs_info info = {};
    // The volume is found through the descriptor's own status (a null path) and its st_dev. Any
    // failed step answers false, and flush then succeeds.
    return fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat)) == fssh::FSSH_OK
        && fssh::kern_read_fs_info(stat.st_dev, &info) == fssh::FSSH_OK
        && (info.flags & fssh::FS_INFO_READ_ONLY) != 0;
}

int close_descriptor(const char* name, fuse_file_info* info)
{
    // Uses trace_operation rather than begin_operation, because the path is not used here and may
    // be null.
    trace_operation(name);
    RequestCaller caller;
    return fuse_error(fssh::kern_close(open_descriptor(info)));
}

fssh::status_code sync_and_notice(int fd)
{
    fssh::status_code status = fssh::kern_fsync(fd);
    // A failed sync is passed to notice_read_only_turn and is still returned as the answer.
    if (status != fssh::FSSH_OK)
        notice_read_only_turn(status);
    return status;
}

int sync_descriptor(const char* name, fuse_file_info* info)
{
    trace_operation(name);
    RequestCaller caller;
    return fuse_error(sync_and_notice(open_descriptor(info)));
}

}  // namespace

int frontend_create(const char* path, mode_t mode, fuse_file_info* info)
{
    if (int refused = begin_operation("create", path))
        return refused;
    RequestCaller caller;
    // O_CREAT is added to whatever the host flags ask for, and the permission bits come from the
    // low 16 bits of `mode`.
    uint32_t open_mode = kernel_open_mode(info->flags) | fssh::FSSH_O_CREAT;
    return keep_open_descriptor(
        info, fssh::kern_open(NO_DESCRIPTOR, path, open_mode, mode & LOW_16_BITS));
}

int frontend_release(const char*, fuse_file_info* info)
{
    return close_descriptor("release", info);
}

int frontend_flush(const char*, fuse_file_info* info)
{
    trace_operation("flush");
    RequestCaller caller;
    // A writer cannot be opened on a read-only volume: the volume turned
    // read-only while this file was open, and its last writes were dropped.
    int fd = open_descriptor(info);
    // A descriptor that is not a writer answers false before the volume is looked at, so read-only
    // files never reach the volume check.
    if (is_writer(fd) && volume_is_read_only(fd))
        return fuse_error(fssh::FSSH_IO_ERROR);
    return 0;
}

int frontend_fsync(const char*, int, fuse_file_info* info)
{
    return sync_descriptor("fsync", info);
}

int frontend_opendir(const char* path, fuse_file_info* info)
{
    if (int refused = begin_operation("opendir", path))
        return refused;
    RequestCaller caller;
    return keep_open_descriptor(info, fssh::kern_open_dir(NO_DESCRIPTOR, path));
}

int frontend_releasedir(const char*, fuse_file_info* info)
{
    return close_descriptor("releasedir", info);
}

int frontend_fsyncdir(const char*, int, fuse_file_info* info)
{
    return sync_descriptor("fsyncdir", info);
}

void* frontend_init(fuse_conn_info*, fuse_config*)
{
    // Request serving starts only once libfuse calls init on the new connection; null is returned
    // as the private data.
    start_serving_requests();
    return nullptr;
}

void fill_open_file_operations(fuse_operations* operations)
{
    operations->create = frontend_create;
    operations->release = frontend_release;
    operations->flush = frontend_flush;
    operations->fsync = frontend_fsync;
    operations->opendir = frontend_opendir;
    operations->releasedir = frontend_releasedir;
    operations->fsyncdir = frontend_fsyncdir;
    operations->init = frontend_init;
}

}  // namespace wfsmount
