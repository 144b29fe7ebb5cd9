#pragma once

// A descriptor number of the global I/O context, closed when the holder goes.

#include "vfs/descriptor_calls.h"

namespace wfsmount {

class OpenDescriptor {
public:
    explicit OpenDescriptor(int fd) : fd_(fd) {}
    ~OpenDescriptor() { fssh::kern_close(fd_); }
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;

    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace wfsmount
