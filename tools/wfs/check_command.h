#pragma once

// "wfs check [-n | -y] [-v] DEVICE" (also run as fsck.wfs): checks the volume
// on an unmounted device or image file with the kernel brought up in-process,
// prints one line per node at fault and a summary, and with -y repairs what
// the checker can repair. -n opens the device read-only and changes nothing;
// a log left by a crash is reported, not replayed, and the exit value is not
// that of a clean volume, since the next mount changes what was checked.
// Given the mount point of a running wfsmount instead, it checks the mounted
// volume through the mount's control channel (root only); the mount's
// requests wait until it is over.

namespace wfs_tool {

// Exit values, as the host's file system checkers use them.
constexpr int CHECK_CLEAN = 0;
constexpr int CHECK_CORRECTED = 1;
constexpr int CHECK_ERRORS_LEFT = 4;
constexpr int CHECK_OPERATIONAL_ERROR = 8;
constexpr int CHECK_USAGE_ERROR = 16;

// Runs the subcommand; argv[0] is its name.
int run_check_command(int argc, char** argv);

}  // namespace wfs_tool
