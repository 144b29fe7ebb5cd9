#pragma once

// The exit values every subcommand of the wfs program uses.

namespace wfs_tool {

constexpr int EXIT_OK = 0;
// The operation was refused or failed; one line on standard error says why.
constexpr int EXIT_FAILED = 1;
// The command line was wrong: an unknown subcommand or option, a missing or
// malformed argument.
constexpr int EXIT_USAGE = 2;

}  // namespace wfs_tool
