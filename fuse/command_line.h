#pragma once

// The command line: "[-d] [libfuse options] <device> <mount point>", read
// through libfuse's option parser so that every other option reaches libfuse.

#include <fuse_opt.h>

#include <cstdio>

namespace wfsmount {

// The two non-option arguments. Both point into the argument vector.
struct command_line {
    const char* device = nullptr;
    const char* mount_point = nullptr;
    // "-o ro": the volume is mounted read-only as well as the host mount.
    bool read_only = false;
};

// Writes "Usage: %s [-d] <device> <mount point>\n" with the program name to
// standard error.
void print_usage(const char* program_name);

// Writes the usage line and every option the program takes, its own and the
// FUSE library's that matter to a user, to `stream`.
void print_help(FILE* stream, const char* program_name);

// Parses `args` with the option table: the device is taken out of the list,
// the mount point and every option other than "uhelper=" stay for libfuse,
// "-d" also sets the debug flag and "ro" the read-only flag. "-h" and "--help"
// print the help text, "-V" and "--version" the version lines, to standard
// output, and end the process with exit status 0; a third non-option argument
// prints the usage text and ends it with exit status 1.
// Returns fuse_opt_parse's result (negative on failure).
int parse_command_line(fuse_args* args, command_line* parsed);

}  // namespace wfsmount
