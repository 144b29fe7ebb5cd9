#pragma once

// A device that fails on purpose: while the object lives, every read or
// write (as chosen) that touches a range of bytes of a device or image file
// fails with a host error of the test's choice. Transfers elsewhere pass on
// to the calls that were in force before.

#include "kernel/host.h"
#include "tests/support/device_io_override.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>

namespace wfs_test {

enum class FailingTransfer { reads, writes };

class FailingDeviceIo {
public:
    // Fails the transfers of kind `kind` that touch bytes [first, end) with
    // `error`.
    FailingDeviceIo(FailingTransfer kind, int error, off_t first = 0,
                    off_t end = std::numeric_limits<off_t>::max())
        : override_(FailingCalls(kind))
    {
        s_saved = &override_.saved();
        s_error = error;
        s_first = first;
        s_end = end;
    }
    ~FailingDeviceIo() { s_saved = nullptr; }
    FailingDeviceIo(const FailingDeviceIo&) = delete;
    FailingDeviceIo& operator=(const FailingDeviceIo&) = delete;

private:
    static fssh::host::device_io_calls FailingCalls(FailingTransfer kind)
    {
        fssh::host::device_io_calls calls = fssh::host::device_io();
        if (kind == FailingTransfer::reads) {
            calls.read = [](int fd, void* buffer, size_t size) -> ssize_t {
                return Touches(lseek(fd, 0, SEEK_CUR), size) ? Fail()
                                                             : s_saved->read(fd, buffer, size);
            };
            calls.pread = [](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
                return Touches(offset, size) ? Fail() : s_saved->pread(fd, buffer, size, offset);
            };
        } else {
            calls.write = [](int fd, const void* buffer, size_t size) -> ssize_t {
                return Touches(lseek(fd, 0, SEEK_CUR), size) ? Fail()
                                                             : s_saved->write(fd, buffer, size);
            };
            calls.pwrite = [](int fd, const void* buffer, size_t size, off_t offset) -> ssize_t {
                return Touches(offset, size) ? Fail() : s_saved->pwrite(fd, buffer, size, offset);
            };
        }
        return calls;
    }
    static bool Touches(off_t offset, size_t size)
    {
        return offset < s_end && offset + static_cast<off_t>(size) > s_first;
    }
    static ssize_t Fail()
    {
        errno = s_error;
        return -1;
    }

    static inline const fssh::host::device_io_calls* s_saved = nullptr;
    static inline int s_error = 0;
    static inline off_t s_first = 0;
    static inline off_t s_end = 0;
    test_support::DeviceIoOverride override_;
};

}  // namespace wfs_test
