/*
 * Reads the mount command line with libfuse's fuse_opt_parse, using option_table and the
 * process_option callback. The callback fills a command_line and decides which arguments stay in
 * the list handed on to libfuse. Help, version and a surplus argument end the process from inside
 * the callback. For that reason parse_command_line stores the program name in parsing_program_name
 * before parsing, so the exit helpers can print it.
 */
#include "fuse/command_line.h"

#include "kernel_start/debug_mode.h"
#include "kernel_start/program_version.h"

#include <fuse.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wfsmount {

namespace {

// libfuse's own special keys, such as FUSE_OPT_KEY_NONOPT and FUSE_OPT_KEY_DISCARD, are negative,
// so these keys start at 0 and cannot collide with them.
enum option_key {
    KEY_DEBUG = 0,
    KEY_HELP = 1,
    KEY_READ_ONLY = 2,
    KEY_VERSION = 3,
};

// "uhelper=" is dropped before it reaches libfuse. "ro" matches as an -o option, and it is kept so
// that the host mount is read-only as well. Options that match no entry reach process_option's
// default case and are kept.
const fuse_opt option_table[] = {
    FUSE_OPT_KEY("uhelper=", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("-d", KEY_DEBUG),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("-V", KEY_VERSION),
    FUSE_OPT_KEY("--version", KEY_VERSION),
    FUSE_OPT_KEY("ro", KEY_READ_ONLY),
    FUSE_OPT_END,
};

// The program name for the usage text, kept while the parser runs.
const char* parsing_program_name = nullptr;

[[noreturn]] void exit_with_usage()
{
    print_usage(parsing_program_name);
    exit(1);
}

// What the user asked for is the answer: it goes to standard output and the
// program ends successfully, as other mount programs do.
[[noreturn]] void exit_with_help()
{
    print_help(stdout, parsing_program_name);
    exit(0);
}

[[noreturn]] void exit_with_version()
{
    // This strips the directory part of argv[0], so "/usr/bin/wfsmount" prints as "wfsmount". An
    // empty name has no slash and prints as it is.
    const char* slash = strrchr(parsing_program_name, '/');
    print_program_version(stdout, slash != nullptr ? slash + 1 : parsing_program_name,
                          fuse_pkgversion());
    exit(0);
}

// Returns 0 to take an argument out of the list handed to libfuse, 1 to keep
// it there.
int process_option(void* data, const char* argument, int key, fuse_args*)
{
    // `data` is the command_line that parse_command_line passed to fuse_opt_parse.
    command_line* parsed = static_cast<command_line*>(data);
    switch (key) {
        // The first non-option argument is the device. It is removed so that libfuse does not take
        // it for the mount point. The second is kept, so "prog img /mnt" leaves "/mnt" for
        // libfuse.
        case FUSE_OPT_KEY_NONOPT:
            if (parsed->device == nullptr) {
                parsed->device = argument;
                return 0;
            }
            if (parsed->mount_point == nullptr) {
                parsed->mount_point = argument;
                return 1;
            }
            // This call does not return, so control never falls through into the next case.
            exit_with_usage();
        case KEY_DEBUG:
            // "-d" is kept so that libfuse also stays in the foreground and traces requests.
            set_debug_mode(true);
            return 1;
        case KEY_HELP:
            exit_with_help();
        case KEY_VERSION:
            exit_with_version();
        case KEY_READ_ONLY:
            parsed->read_only = true;
            return 1;
        // This covers FUSE_OPT_KEY_OPT, every option not in the table, which is handed on to
        // libfuse unchanged.
        default:
            return 1;
    }
}

}  // namespace

void print_usage(const char* program_name)
{
    fprintf(stderr, "Usage: %s [-d] <device> <mount point>\n", program_name);
}

void print_help(FILE* stream, const char* program_name)
{
    fprintf(stream,
        "Usage: %s [options] <device> <mount point>\n"
        "Mounts the wfs volume on <device> (a block device or an image file) at\n"
        "<mount point> through FUSE and serves it until the mount point is unmounted.\n"
        "\n"
        "Options:\n"
        "  -h, --help             print this text and exit\n"
        "  -V, --version          print the program's and the FUSE library's versions\n"
        "  -f                     stay in the foreground\n"
        "  -d                     stay in the foreground and trace every request\n"
        "  -o OPTION[,OPTION...]  mount options:\n"
        "     ro                  mount read-only; nothing is written to the device\n"
        "     volume_root         show the volume itself at the mount point (without it\n"
        "                         the volume appears under myfs)\n"
        "     cache_blocks=N      blocks of the volume held in memory (64 to 16777216,\n"
        "                         default 16384)\n"
        "     busy_poll_us=N      microseconds to poll for the next request before\n"
        "                         sleeping (0 to 10000, default 50)\n"
        "     allow_other         let every user reach the files, not only the one who\n"
        "                         mounted (root's mounts have it on)\n"
        "     default_permissions let the host check permission bits (on with\n"
        "                         allow_other when root mounts)\n"
        "  Every other FUSE mount option is handed to the FUSE library.\n",
        program_name);
}

int parse_command_line(fuse_args* args, command_line* parsed)
{
    // With an empty argument vector, the exit helpers print an empty program name instead of
    // reading argv[0].
    parsing_program_name = args->argc > 0 ? args->argv[0] : "";
    return fuse_opt_parse(args, parsed, option_table, process_option);
}

}  // namespace wfsmount
