/*
 * Implements "wfs index". run_index checks the arguments and the type, then sends the request to a
 * running wfsmount when TARGET is a directory. Otherwise it sends the request to the image or
 * device mounted in-process. Mount-point results go to standard output. In-process results go to
 * the stream that ResultStream gives, and failures go to standard error. The returned exit code
 * tells whether the action succeeded.
 */
#include "tools/wfs/index_command.h"

#include "control/type_names.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/file_sink.h"
#include "tools/wfs/mount_target.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/terminal_progress.h"
#include "tools/wfs/verbose_option.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace wfs_tool {

namespace {

constexpr const char* COMMAND = "wfs index";

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s [-v] list TARGET\n"
        "       %s [-v] create TARGET NAME TYPE\n"
        "       %s [-v] remove TARGET NAME\n"
        "Shows, creates or removes the indices of the wfs volume in the image file or\n"
        "device TARGET, or served by the running wfsmount whose mount point TARGET is.\n"
        "TYPE is one of %s (or its four-character code,\n"
        "such as LLNG). -v also shows the kernel's messages about the volume on\n"
        "standard error.\n",
        name, name, name, wfsmount::index_type_names().c_str());
}

// Runs the request through the wfsmount serving the directory `target`.
int index_mount_point(char** argv, int wanted, uint32_t type)
{
    MountTarget mount(COMMAND);
    if (!mount.Connect(argv[2]))
        return EXIT_FAILED;
    bool done;
    if (wanted == 3) {
        done = mount.Request(wfsmount::CONTROL_INDEX_LIST, "", stdout);
    } else if (wanted == 5) {
        // The create payload is the name, a NUL that ends it, then the four bytes of the type in
        // host byte order.
        std::string payload = std::string(argv[3]) + '\0';
        payload.append(reinterpret_cast<const char*>(&type), sizeof(type));
        done = mount.Request(wfsmount::CONTROL_INDEX_CREATE, payload, stdout);
    } else {
        done = mount.Request(wfsmount::CONTROL_INDEX_REMOVE, argv[3], stdout);
    }
    return done ? EXIT_OK : EXIT_FAILED;
}

// Runs the request on the image or device `argv[2]` mounted in-process.
int index_image(char** argv, int wanted, uint32_t type, bool verbose)
{
    ResultStream results(verbose);
    // As in describe_image, true asks for a read-only mount. Only list gets it, because create and
    // remove write to the volume.
    MountedImage image(COMMAND, argv[2], wanted == 3);
    if (!image.Ok())
        return EXIT_FAILED;
    if (wanted == 3)
        image.SayIfLogPending();
    FileSink sink(COMMAND, results.Get());
    bool done = wanted == 3 ? wfsmount::list_indices(image.DeviceID(), sink)
        : wanted == 5       ? wfsmount::create_index(image.DeviceID(), argv[3], type, sink)
                            : wfsmount::remove_index(image.DeviceID(), argv[3], sink);
    return done ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int run_index(int argc, char** argv)
{
    // Help is recognised only as the single argument, and only before -v is taken out.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    bool verbose = take_verbose_option(&argc, argv);
    const char* action = argc > 1 ? argv[1] : "";
    // wanted is both the action and the argc it needs: program name, action and TARGET, plus NAME
    // for remove, and NAME and TYPE for create. Unknown or missing actions give -1, which no argc
    // can equal, so they become usage errors.
    int wanted = strcmp(action, "list") == 0 ? 3
        : strcmp(action, "create") == 0      ? 5
        : strcmp(action, "remove") == 0      ? 4
                                             : -1;
    if (argc != wanted) {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    // Stays 0 for list and remove; neither path reads it.
    uint32_t type = 0;
    // The text must parse as a type name or code, and the parsed type must also be an index type.
    if (wanted == 5
        && (!wfsmount::parse_type_name(argv[4], &type) || !wfsmount::is_index_type(type))) {
        fprintf(stderr, "%s: unknown index type \"%s\" (known: %s)\n", COMMAND, argv[4],
            wfsmount::index_type_names().c_str());
        return EXIT_USAGE;
    }
    // Creating an index indexes every file the volume already holds.
    std::unique_ptr<ElapsedTicker> progress;
    // Only create gets the ticker. Held in progress until run_index returns, it spans the request
    // on either path.
    if (wanted == 5) {
        progress = std::make_unique<ElapsedTicker>(std::string(COMMAND)
                                                   + ": indexing every file for " + argv[3]);
    }
    // A path that is not a directory, including one that does not exist, goes to the in-process
    // mount.
    if (is_directory(argv[2]))
        return index_mount_point(argv, wanted, type);
    return index_image(argv, wanted, type, verbose);
}

}  // namespace wfs_tool
