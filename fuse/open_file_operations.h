#pragma once

// The FUSE operations on open files and directories: each open file keeps
// its kernel descriptor from open to release (fuse/open_file.h). With the
// debug flag each writes its trace line ("##create\n" and so on) first.

#include <fuse.h>

namespace wfsmount {

// Creates (or, without O_EXCL, opens) a regular file and keeps its
// descriptor.
int frontend_create(const char* path, mode_t mode, fuse_file_info* info);

// Closes the descriptor of the open file; the result is what the close
// reports (libfuse drops it: errors a program must see come from flush).
int frontend_release(const char* path, fuse_file_info* info);

// Called at every close of a host descriptor of the open file: -EIO when the
// volume turned read-only (a failed log write) since the file was opened for
// writing, since its writes may then be lost.
int frontend_flush(const char* path, fuse_file_info* info);

// Writes the volume's log and changed blocks and flushes the device, for the
// data as well as for the metadata (`datasync` asks for no less).
int frontend_fsync(const char* path, int datasync, fuse_file_info* info);

// Opens the directory for listing and keeps its descriptor; releasedir
// closes it; fsyncdir as fsync.
int frontend_opendir(const char* path, fuse_file_info* info);
int frontend_releasedir(const char* path, fuse_file_info* info);
int frontend_fsyncdir(const char* path, int datasync, fuse_file_info* info);

// Starts taking each request's caller from its context. An entry removed
// while it is open keeps libfuse's hidden stand-in name until it is closed:
// the host asks for the status of an open file by its node alone (fstat),
// which finds no path once the entry is gone, so removing it at once would
// make fstat, fchmod and ftruncate of such a file fail.
void* frontend_init(fuse_conn_info* connection, fuse_config* config);

// Sets the open-file operations above in the record.
void fill_open_file_operations(fuse_operations* operations);

}  // namespace wfsmount
