#pragma once

// Host transfers through the device I/O table that carry on where the host
// stopped short. A call interrupted by a signal (EINTR: libfuse installs its
// handlers without SA_RESTART) is repeated, and a short positive count is
// followed by a call for the rest. They stop at the end of the file (a call
// that transfers 0 bytes) and at a failure.
//
// Each returns the bytes transferred, or -1 with the host errno set when the
// failure came before any byte was transferred.

#include <sys/types.h>

#include <cstddef>

namespace fssh {

// At the host file's current position, which advances by the bytes
// transferred.
ssize_t read_completely(int fd, void* buffer, size_t size);
ssize_t write_completely(int fd, const void* buffer, size_t size);

// At `position`; the host file position is left alone.
ssize_t pread_completely(int fd, void* buffer, size_t size, off_t position);
ssize_t pwrite_completely(int fd, const void* buffer, size_t size, off_t position);

}  // namespace fssh
