#pragma once

// The "-v" option of the subcommands that mount a volume in-process: it
// shows the kernel's diagnostics on standard error besides the answer.

namespace wfs_tool {

// Takes every "-v" and "--verbose" out of argv[1..argc-1], closing the gaps
// and lowering *argc; returns whether there was one.
bool take_verbose_option(int* argc, char** argv);

}  // namespace wfs_tool
