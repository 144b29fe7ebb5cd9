#pragma once

// Swaps entries of the kernel's table of device I/O calls for the life of the
// object and puts the previous table back when it goes, so that a test can
// inject interruptions, short counts and failures into every transfer that
// reaches a device or image file.

#include "kernel/host.h"

namespace test_support {

class DeviceIoOverride {
public:
    // Installs `calls` as the whole table.
    explicit DeviceIoOverride(const fssh::host::device_io_calls& calls)
        : saved_(fssh::host::device_io())
    {
        fssh::host::device_io() = calls;
    }
    ~DeviceIoOverride() { fssh::host::device_io() = saved_; }
    DeviceIoOverride(const DeviceIoOverride&) = delete;
    DeviceIoOverride& operator=(const DeviceIoOverride&) = delete;

    // The table that was in force before, for calls that pass on to it.
    const fssh::host::device_io_calls& saved() const { return saved_; }

private:
    fssh::host::device_io_calls saved_;
};

}  // namespace test_support
