#pragma once

// Every FUSE open file and open directory holds one kernel descriptor from
// open (create, opendir) to release (releasedir); its number rides in the
// file info's handle, so that reads, writes, listings, syncs and status calls
// on the open file use it instead of the path, which may have been renamed
// or removed since.

#include <fuse.h>

#include <cstdint>

namespace wfsmount {

inline void keep_open_descriptor(fuse_file_info* info, int fd)
{
    info->fh = static_cast<uint64_t>(fd);
}

inline int open_descriptor(const fuse_file_info* info)
{
    return static_cast<int>(info->fh);
}

}  // namespace wfsmount
