/*
 * Runs the shared start of each FUSE operation: the debug trace first, then a length check of up
 * to two paths before any kernel call sees them.
 */
#include "fuse/operation_start.h"

#include "fuse/fuse_error.h"
#include "fuse/path_length.h"
#include "kernel_start/debug_mode.h"

#include <cstdio>

namespace wfsmount {

namespace {

bool path_too_long(const char* path)
{
    return path != nullptr && !path_fits_kernel(path);
}

}  // namespace

void trace_operation(const char* name)
{
    if (debug_mode())
        fprintf(stderr, "##%s\n", name);
}

int begin_operation(const char* name, const char* path, const char* second_path)
{
    trace_operation(name);
    // An operation with two paths is refused when either one is too long.
    if (path_too_long(path) || path_too_long(second_path))
        return fuse_error(fssh::FSSH_NAME_TOO_LONG);
    return 0;
}

}  // namespace wfsmount
