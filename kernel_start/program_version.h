#pragma once

// The version lines "wfsmount --version" and "wfs --version" print.

#include <cstdio>

namespace wfsmount {

// The project's version, such as "0.1.0".
const char* program_version();

// The version of the FUSE library the programs were built against.
const char* built_fuse_version();

// Writes "<program name> <version>\n" and "FUSE library version
// <fuse_version>\n" to `stream`.
void print_program_version(FILE* stream, const char* program_name, const char* fuse_version);

}  // namespace wfsmount
