#pragma once

// The command line of "wfs mkfs".

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace wfs_tool {

// The volume name used when the command line gives none.
constexpr const char* DEFAULT_VOLUME_NAME = "untitled";

struct mkfs_options {
    const char* block_size = nullptr;  // "-b" text, handed to the hook unchanged
    bool no_indices = false;           // "-n"
    bool verbose = false;              // "-v"
    bool force = false;                // "-f": overwrite a wfs volume
    off_t image_size = -1;             // "-s": create or extend an image file
    const char* device = nullptr;
    const char* name = DEFAULT_VOLUME_NAME;
    bool help = false;                 // "-h" or "--help"
};

// Writes the usage page to `stream`.
void print_mkfs_usage(const char* program_name, FILE* stream);

// Parses the arguments (argv[0] is the program or subcommand name). Returns
// false after writing one line that says what is wrong to standard error.
// Checks the block size and the name with the module's own checks.
bool parse_mkfs_options(int argc, char** argv, mkfs_options* options);

}  // namespace wfs_tool
