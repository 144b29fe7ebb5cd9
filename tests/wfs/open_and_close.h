#pragma once

// Opening a path on the host and closing it again, the way the mount tests
// create a file or probe whether an open is allowed.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace wfs_test {

// Opens `path` with `flags` (mode 0644 for a new file) and closes it: 0, or
// -1 with errno. Makes no allocation, so that a forked child may call it.
inline int open_and_close(const char* path, int flags)
{
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

inline int open_and_close(const std::string& path, int flags)
{
    return open_and_close(path.c_str(), flags);
}

}  // namespace wfs_test
