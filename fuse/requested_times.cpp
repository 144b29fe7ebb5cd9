#include "fuse/requested_times.h"

#include "kernel/clock.h"
#include "vfs/write_stat_mask.h"

#include <sys/stat.h>

namespace wfsmount {

namespace {

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int64_t NANOSECONDS_PER_MICROSECOND = 1000;

fssh::kernel_timespec now()
{
    int64_t microseconds = fssh::wall_clock_usecs();
    return {microseconds / MICROSECONDS_PER_SECOND,
            microseconds % MICROSECONDS_PER_SECOND * NANOSECONDS_PER_MICROSECOND};
}

// Stores the requested time in `field`; false for UTIME_OMIT.
bool take_time(const timespec& requested, fssh::kernel_timespec* field)
{
    if (requested.tv_nsec == UTIME_OMIT)
        return false;
    if (requested.tv_nsec == UTIME_NOW)
        *field = now();
    else
        *field = {requested.tv_sec, requested.tv_nsec};
    return true;
}

}  // namespace

uint32_t requested_times(const timespec times[2], fssh::kernel_stat* stat)
{
    uint32_t mask = 0;
    if (take_time(times[0], &stat->st_atim))
        mask |= fssh::FSSH_STAT_ACCESS_TIME;
    if (take_time(times[1], &stat->st_mtim))
        mask |= fssh::FSSH_STAT_MODIFICATION_TIME;
    return mask;
}

}  // namespace wfsmount
