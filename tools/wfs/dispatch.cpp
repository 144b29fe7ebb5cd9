/*
 * Picks the subcommand for the wfs program's command line and runs it. The last path component of
 * the program name is compared first, so mkfs.wfs and fsck.wfs receive their arguments unchanged.
 * Otherwise argv[1] is a help or version request or a name looked up in the subcommand table. The
 * chosen subcommand gets argv shifted by one, with its own name rewritten.
 */
#include "tools/wfs/dispatch.h"

#include "kernel_start/program_version.h"
#include "tools/wfs/check_command.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/mkfs_command.h"
#include "tools/wfs/subcommand.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace wfs_tool {

namespace {

// The names under which the program runs mkfs or check without a subcommand
// word.
constexpr const char* MKFS_PROGRAM_NAME = "mkfs.wfs";
constexpr const char* CHECK_PROGRAM_NAME = "fsck.wfs";

// "/sbin/fsck.wfs" gives "fsck.wfs"; a name without a slash is returned whole.
const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void print_usage(FILE* stream)
{
    fprintf(stream, "Usage: wfs <command> [arguments]\n\nCommands:\n");
    // The subcommand table ends at the entry whose name is null.
    for (const subcommand* entry = subcommands; entry->name != nullptr; entry++)
        fprintf(stream, "  %-8s %s\n", entry->name, entry->summary);
    fprintf(stream, "\nRun \"wfs <command> --help\" for the arguments of a command,\n"
                    "\"wfs --version\" for the program's version.\n");
}

bool is_help_request(const char* argument)
{
    return strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0;
}

bool is_version_request(const char* argument)
{
    return strcmp(argument, "-V") == 0 || strcmp(argument, "--version") == 0;
}

}  // namespace

int run_wfs(int argc, char** argv)
{
    if (argc > 0 && strcmp(base_name(argv[0]), MKFS_PROGRAM_NAME) == 0)
        return run_mkfs(argc, argv);
    if (argc > 0 && strcmp(base_name(argv[0]), CHECK_PROGRAM_NAME) == 0)
        return run_check_command(argc, argv);
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    if (is_help_request(argv[1])) {
        print_usage(stdout);
        return EXIT_OK;
    }
    if (is_version_request(argv[1])) {
        wfsmount::print_program_version(stdout, "wfs", wfsmount::built_fuse_version());
        return EXIT_OK;
    }
    const subcommand* command = find_subcommand(argv[1]);
    if (command == nullptr) {
        fprintf(stderr, "wfs: unknown command \"%s\"; run \"wfs --help\" for the list\n",
                argv[1]);
        return EXIT_USAGE;
    }
    // The subcommand's messages and usage page name it as the user typed it.
    std::string display_name = std::string("wfs ") + command->name;
    // argv[1] points into display_name, so it is valid only until run_wfs returns. The subcommand
    // sees "wfs check" as its argv[0].
    argv[1] = display_name.data();
    return command->run(argc - 1, argv + 1);
}

}  // namespace wfs_tool
