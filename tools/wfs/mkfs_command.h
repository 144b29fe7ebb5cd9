#pragma once

// "wfs mkfs [-b BLOCK_SIZE] [-n] [-v] [-f] [-s SIZE] DEVICE [NAME]": writes a
// new, empty wfs volume onto a block device or an image file through the wfs
// module's initialize hook, with the kernel brought up in-process as wfsmount
// does.

namespace wfs_tool {

// Runs the subcommand; argv[0] is the subcommand's (or the program's) name.
// Returns EXIT_OK, EXIT_USAGE for a wrong command line (bad block size, bad
// name, bad size, unknown option, missing device), or EXIT_FAILED when the
// device is refused (in use or mounted, holding a wfs volume without -f, too
// small) or writing fails. A refused or failed run leaves the device as it
// was; an image file that -s created or extended gets its old size back.
int run_mkfs(int argc, char** argv);

}  // namespace wfs_tool
