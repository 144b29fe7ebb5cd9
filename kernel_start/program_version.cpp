/*
 * Returns the version strings fixed at build time by WFS_VERSION and WFS_FUSE_VERSION, and prints
 * the two version lines from them.
 */
#include "kernel_start/program_version.h"

namespace wfsmount {

const char* program_version()
{
    return WFS_VERSION;
}

const char* built_fuse_version()
{
    return WFS_FUSE_VERSION;
}

void print_program_version(FILE* stream, const char* program_name, const char* fuse_version)
{
    fprintf(stream, "%s %s\nFUSE library version %s\n", program_name, program_version(),
            fuse_version);
}

}  // namespace wfsmount
