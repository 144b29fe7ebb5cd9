#pragma once

// What wfs keeps per open file: the open mode and what the last status
// announcement reported, so that a writer announces at most once a second.

#include <cstdint>

namespace wfs {

// The open-mode bit that marks the open file a running check belongs to; no
// caller may set it.
constexpr uint32_t OPEN_OWNS_CHECK = 0x80000000;

struct file_cookie {
    int64_t last_notification;  // clock_usecs of the last interim announcement or the open
    int64_t last_size;          // data size at the last announcement
    uint32_t open_mode;
};

}  // namespace wfs
