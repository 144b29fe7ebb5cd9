#pragma once

// Options without a value ("-0", "-v") that may stand anywhere among a
// subcommand's arguments.

namespace wfs_tool {

// Takes every `short_name` and `long_name` (either may be null) out of
// argv[1..argc-1], closing the gaps and lowering *argc; returns whether there
// was one.
bool take_flag(int* argc, char** argv, const char* short_name, const char* long_name);

}  // namespace wfs_tool
