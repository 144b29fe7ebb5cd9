#pragma once

// Every FUSE open file and open directory holds one kernel descriptor from
// open (create, opendir) to release (releasedir); its number rides in the
// file info's handle, so that reads, writes, listings, syncs and status calls
// on the open file use it instead of the path, which may have been renamed
// or removed since.

#include "fuse/fuse_error.h"

#include <fcntl.h>
#include <fuse.h>

#include <cstdint>

namespace wfsmount {

// Keeps `fd`, what an open returned, in the file info and answers 0; a
// failed open (a negative status) answers its error conversion. Also tells
// the host not to send a flush at the closes of a file opened only for
// reading: the flush reports writes lost to a volume that turned read-only,
// and such a file has none, so the round trip would be wasted.
inline int keep_open_descriptor(fuse_file_info* info, int fd)
{
    if (fd < 0)
        return fuse_error(fd);
    info->fh = static_cast<uint64_t>(fd);
    info->noflush = (info->flags & O_ACCMODE) == O_RDONLY ? 1 : 0;
    return 0;
}

inline int open_descriptor(const fuse_file_info* info)
{
    return static_cast<int>(info->fh);
}

}  // namespace wfsmount
