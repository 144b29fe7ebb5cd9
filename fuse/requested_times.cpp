/*
 * Turns a utimens request's two times into kernel stat times, setting a mask bit only for each
 * time that changes, so the other time stays untouched.
 */
#include "fuse/requested_times.h"

#include "kernel/clock.h"
#include "vfs/write_stat_mask.h"

#include <sys/stat.h>

namespace wfsmount {

namespace {

// Stores the requested time in `field`; false for UTIME_OMIT.
bool take_time(const timespec& requested, fssh::kernel_timespec* field)
{
    if (requested.tv_nsec == UTIME_OMIT)
        return false;
    // Each time marked UTIME_NOW reads the clock separately, so two such times can differ
    // slightly.
    if (requested.tv_nsec == UTIME_NOW)
        *field = fssh::wall_clock_time();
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
