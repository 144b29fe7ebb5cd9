/*
 * Wraps the host read, write, pread and pwrite calls of the device I/O table in one loop that
 * keeps calling until the whole request is done.
 */
#include "kernel/complete_transfer.h"

#include "kernel/host.h"

#include <cerrno>
#include <cstdint>

namespace fssh {

namespace {

// Runs `call(done)`, which transfers the bytes from `done` on, until `size`
// bytes are done, the file ends or the host fails.
template <typename Call>
ssize_t transfer_completely(size_t size, Call call)
{
    size_t done = 0;
    while (done < size) {
        ssize_t transferred = call(done);
        // A call interrupted by a signal transferred nothing, so it is simply repeated at the same
        // point.
        if (transferred < 0 && errno == EINTR)
            continue;
        if (transferred < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (transferred == 0)
            break;
        done += static_cast<size_t>(transferred);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t read_completely(int fd, void* buffer, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    return transfer_completely(size, [&](size_t done) {
        return host::device_io().read(fd, bytes + done, size - done);
    });
}

ssize_t write_completely(int fd, const void* buffer, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return transfer_completely(size, [&](size_t done) {
        return host::device_io().write(fd, bytes + done, size - done);
    });
}

ssize_t pread_completely(int fd, void* buffer, size_t size, off_t position)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    return transfer_completely(size, [&](size_t done) {
        // The offset moves on with the bytes done, so each follow-up call continues right after
        // the last one.
        return host::device_io().pread(fd, bytes + done, size - done,
                                       position + static_cast<off_t>(done));
    });
}

ssize_t pwrite_completely(int fd, const void* buffer, size_t size, off_t position)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return transfer_completely(size, [&](size_t done) {
        return host::device_io().pwrite(fd, bytes + done, size - done,
                                        position + static_cast<off_t>(done));
    });
}

}  // namespace fssh
