#pragma once

// A descriptor number of the global I/O context, closed when the holder goes.

#include "vfs/descriptor_calls.h"

namespace wfsmount {

// The descriptor argument of a kernel call that takes its path from the
// working directory (the kernel's root) rather than from an open directory.
constexpr int NO_DESCRIPTOR = -1;

class OpenDescriptor {
public:
    explicit OpenDescriptor(int fd) : fd_(fd) {}
    // The holder closes descriptors that were only read from: a failed close
    // loses nothing. Code that writes through a descriptor closes it itself
    // and reports what the close returns.
    ~OpenDescriptor() { (void)fssh::kern_close(fd_); }
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;

    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace wfsmount
