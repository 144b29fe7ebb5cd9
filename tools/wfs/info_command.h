#pragma once

// "wfs info [-p] [-v] TARGET": shows the volume in the image file or device
// TARGET, or served by the running wfsmount whose mount point TARGET is: its
// name, block size, size, used and free space, allocation groups, log area
// and whether entries in it are pending, whether it is clean, its indices
// with their types and sizes, and how many files, folders and links it
// holds. The image is mounted read-only in-process, so a pending log is
// shown, not replayed. With -p each fact is one "key=value" line for
// scripts.

namespace wfs_tool {

// Returns EXIT_OK, EXIT_USAGE for a wrong command line, or EXIT_FAILED when
// the volume cannot be mounted or read.
int run_info(int argc, char** argv);

}  // namespace wfs_tool
