#pragma once

// The times of a utimens request as a kernel stat record and write-stat mask.

#include "kernel/kernel_stat.h"

#include <ctime>
#include <cstdint>

namespace wfsmount {

// Fills the access and modification times of `stat` from `times` (access
// first, as utimensat takes them) and returns the write-stat mask that
// applies them: a time of UTIME_OMIT is left out of the mask, UTIME_NOW
// becomes the current wall-clock time with its sub-second part, any other
// time passes unchanged. Volumes that keep no access time ignore its bit.
uint32_t requested_times(const timespec times[2], fssh::kernel_stat* stat);

}  // namespace wfsmount
