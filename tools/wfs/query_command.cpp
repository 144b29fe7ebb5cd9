/*
 * Runs the query subcommand. After taking out -v, -0/--null and --live, it checks the query's
 * syntax. A directory TARGET sends the query to a running wfsmount; any other TARGET is mounted
 * read-only in-process and its matches are printed through a FileSink. The ResultStream is built
 * before the MountedImage and destroyed after it, so the kernel output printed while mounting and
 * unmounting is already redirected.
 */
#include "tools/wfs/query_command.h"

#include "kernel/status.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/file_sink.h"
#include "tools/wfs/flag_option.h"
#include "tools/wfs/mount_target.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/verbose_option.h"
#include "wfs/query/query_expression.h"

#include <cstdio>
#include <cstring>

namespace wfs_tool {

namespace {

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s [-v] [--live] TARGET QUERY\n"
        "Prints the path of every entry of the wfs volume in the image file or device\n"
        "TARGET that matches QUERY, such as 'name==*.txt && size>1000'. TARGET may also\n"
        "be the mount point of a running wfsmount. With --live (mount points only) it\n"
        "keeps running and prints \"+ PATH\" or \"- PATH\" as entries start or stop\n"
        "matching, until interrupted. -v also shows the kernel's messages about the\n"
        "volume on standard error.\n",
        name);
}

// Refuses a malformed query before anything is mounted, naming where it
// went wrong.
bool check_query(const char* command, const char* text)
{
    wfs::Expression expression;
    fssh::status_code status = expression.Parse(text);
    if (status == fssh::FSSH_OK)
        return true;
    // StopPosition may lie past the text's end. The guard then prints an empty tail instead of
    // reading beyond the string.
    size_t stop = expression.StopPosition();
    fprintf(stderr, "%s: malformed query (%s) at position %zu: \"%s\"\n", command,
        fssh::status_text(status), stop, stop <= strlen(text) ? text + stop : "");
    return false;
}

// Answers the query through the wfsmount serving the directory `target`.
int query_mount_point(const char* command, const char* target, const char* query, bool live,
    char terminator)
{
    MountTarget mount(command);
    if (!mount.Connect(target))
        return EXIT_FAILED;
    mount.SetResultTerminator(terminator);
    bool answered = live ? mount.FollowLiveQuery(query, stdout)
                         : mount.Request(wfsmount::CONTROL_QUERY, query, stdout);
    return answered ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int run_query(int argc, char** argv)
{
    const char* command = "wfs query";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    bool verbose = take_verbose_option(&argc, argv);
    char terminator = take_flag(&argc, argv, "-0", "--null") ? '\0' : '\n';
    // --live is recognized only as the first remaining argument, after -v and -0 have been removed
    // wherever they stood. "TARGET --live QUERY" leaves argc at 4 and fails the usage check below.
    bool live = argc > 1 && strcmp(argv[1], "--live") == 0;
    if (live) {
        argc--;
        argv++;
    }
    // A target starting with '-' is treated as an unknown option; exactly TARGET and QUERY must
    // remain.
    if (argc != 3 || argv[1][0] == '-') {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    const char* target = argv[1];
    const char* query = argv[2];
    if (!check_query(command, query))
        return EXIT_USAGE;
    // A directory is tested before --live is refused, so --live with a mount point goes to the
    // wfsmount. An image or device can only be answered once, in-process.
    if (is_directory(target))
        return query_mount_point(command, target, query, live, terminator);
    if (live) {
        fprintf(stderr, "%s: --live needs the mount point of a running wfsmount; %s is not a "
                        "directory\n",
            command, target);
        return EXIT_USAGE;
    }
    ResultStream results(verbose);
    // The last argument mounts read-only, so querying never writes to the volume.
    MountedImage image(command, target, true);
    if (!image.Ok())
        return EXIT_FAILED;
    image.SayIfLogPending();
    FileSink sink(command, results.Get(), terminator);
    return wfsmount::print_query_matches(image.DeviceID(), image.RootPath(), query, sink)
        ? EXIT_OK
        : EXIT_FAILED;
}

}  // namespace wfs_tool
