#pragma once

// The wfs program's command line: "wfs <subcommand> [arguments]", or, run
// under the name mkfs.wfs or fsck.wfs, the mkfs or check subcommand's arguments
// directly.

namespace wfs_tool {

// Runs the subcommand the command line names and returns the exit value.
// "wfs", "wfs -h" and "wfs --help" print the usage page (to standard error
// with exit value EXIT_USAGE when no subcommand is given, to standard output
// with EXIT_OK when asked for); an unknown subcommand is a usage error.
int run_wfs(int argc, char** argv);

}  // namespace wfs_tool
