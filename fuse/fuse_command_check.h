#pragma once

// A trial run of libfuse's own reading of the command line, made before the
// device is mounted in the kernel. libfuse's main loop finds a bad option, a
// missing mount point or a request for its version only when it starts, and
// by then the device would have been mounted and its log replayed.

#include <fuse_opt.h>

namespace wfsmount {

// Reads a copy of `args` (as the option parser leaves them) the way libfuse's
// main loop will, without mounting anything. True when the loop may go
// ahead. Otherwise *exit_value is the program's exit value: 0 after printing
// the version for "-V" / "--version"; 1 after libfuse's complaint about a
// bad option or mount point, or ours about a mount point that is not a
// directory, or the usage text for a help request libfuse would answer.
bool check_fuse_command_line(const fuse_args* args, int* exit_value);

}  // namespace wfsmount
