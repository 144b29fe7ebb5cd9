/*
 * Parses the attr subcommand's command line into one attribute request and runs it by one of two
 * routes. run_attr removes -v and -p, matches the action word and operand count against ACTIONS,
 * and fills in the name. For set it also fills in the type and value. It then picks the route by
 * whether FILE parses as IMAGE:PATH. The image route mounts the image in-process, read-only unless
 * the action writes, and hands results to a FileSink. The other route resolves a host path to its
 * mount and sends the encoded request over that mount's control channel, with replies going to
 * standard output.
 */
#include "tools/wfs/attr_command.h"

#include "control/attribute_requests.h"
#include "control/type_names.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/file_sink.h"
#include "tools/wfs/flag_option.h"
#include "tools/wfs/mount_target.h"
#include "tools/wfs/mounted_file.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/verbose_option.h"
#include "tools/wfs/volume_file_argument.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace wfs_tool {

namespace {

// Prefixes every error message in this file, whatever name the program was run under.
constexpr const char* COMMAND = "wfs attr";

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s [-v] [-p] list FILE\n"
        "       %s [-v] [-p] get FILE NAME\n"
        "       %s [-v] set FILE NAME TYPE VALUE\n"
        "       %s [-v] remove FILE NAME\n"
        "Shows or changes the typed attributes of FILE: a file inside a mounted wfs\n"
        "volume, served by its wfsmount with your own permissions, or IMAGE:PATH for\n"
        "the file at PATH in the volume of the image file or device IMAGE.\n"
        "TYPE is one of string, int32, uint32, int64, uint64, float, double, raw or\n"
        "time (seconds since the epoch), or a four-character type code such as LLNG.\n"
        "VALUE is text for a string, a decimal (or 0x hex) number for the numbers and\n"
        "time, hexadecimal digits for raw data. list shows one attribute per line:\n"
        "name, type and value. -p shows them separated by tabs, with a string's\n"
        "control characters escaped, for scripts. -v also shows the kernel's\n"
        "messages about the volume on standard error.\n",
        name, name, name, name);
}

struct AttrAction {
    const char* name;
    wfsmount::AttributeRequest::Action action;
    // find_action demands argc equal to operands + 2 (the command name and the action word), so
    // "get FILE NAME" needs argc 4 and "set FILE NAME TYPE VALUE" needs argc 6.
    int operands;  // after the action
};

const AttrAction ACTIONS[] = {{"list", wfsmount::AttributeRequest::LIST, 1},
    {"get", wfsmount::AttributeRequest::GET, 2}, {"set", wfsmount::AttributeRequest::SET, 4},
    {"remove", wfsmount::AttributeRequest::REMOVE, 2}};

// Returns null for an unknown action word or a wrong operand count; the caller turns either into
// the usage page and EXIT_USAGE.
const AttrAction* find_action(int argc, char** argv)
{
    if (argc < 2)
        return nullptr;
    for (const AttrAction& known : ACTIONS) {
        // Extra or missing operands make no match, even when the action word is known.
        if (strcmp(argv[1], known.name) == 0 && argc == known.operands + 2)
            return &known;
    }
    return nullptr;
}

// The type and bytes of "set"; false after a message when either is wrong.
bool parse_new_value(char** argv, wfsmount::AttributeRequest* request)
{
    // Called only for set, where argc is 6, so argv[4] is TYPE and argv[5] is VALUE.
    if (!wfsmount::parse_type_name(argv[4], &request->type)) {
        fprintf(stderr,
            "%s: unknown type \"%s\" (known: string, int32, uint32, int64, uint64, float, "
            "double, raw, time)\n",
            COMMAND, argv[4]);
        return false;
    }
    std::string why;
    // The value is parsed according to the type just parsed, and `why` receives the reason it was
    // rejected.
    if (!wfsmount::parse_attribute_value(request->type, argv[5], &request->value, &why)) {
        fprintf(stderr, "%s: \"%s\" is no %s value: %s\n", COMMAND, argv[5], argv[4],
            why.c_str());
        return false;
    }
    return true;
}

// Runs the request on the file `volume_file` of an image mounted in-process.
int attr_in_image(const VolumeFile& volume_file, const char* shown, bool verbose,
    wfsmount::AttributeRequest& request)
{
    // Writing actions need a writable mount; list and get mount read-only.
    bool writes = request.action == wfsmount::AttributeRequest::SET
        || request.action == wfsmount::AttributeRequest::REMOVE;
    ResultStream results(verbose);
    MountedImage image(COMMAND, volume_file.image.c_str(), !writes);
    if (!image.Ok())
        return EXIT_FAILED;
    // A pending log is mentioned only on read-only mounts.
    if (!writes)
        image.SayIfLogPending();
    // The path inside the volume is joined under the mount's root; with a root of "/r" and a path
    // of "a/b", the request path is "/r/a/b".
    request.path = std::string(image.RootPath()) + "/" + volume_file.path;
    // Failures name the file, as the user wrote it.
    std::string prefix = std::string(COMMAND) + ": " + shown;
    FileSink sink(prefix.c_str(), results.Get());
    // A false return from the request becomes EXIT_FAILED; the sink carries any message.
    return wfsmount::run_attribute_request(request, sink) ? EXIT_OK : EXIT_FAILED;
}

// Has the wfsmount serving the file at the host path `path` run the request,
// with the caller's own permissions.
int attr_through_mount(const char* path, wfsmount::AttributeRequest& request)
{
    MountedFile file;
    if (!locate_mounted_file(path, &file)) {
        fprintf(stderr, "%s: cannot resolve %s: %s\n", COMMAND, path, strerror(errno));
        return EXIT_FAILED;
    }
    std::string prefix = std::string(COMMAND) + ": " + path;
    // The mount target's own failures carry the same prefix naming the file.
    MountTarget mount(prefix.c_str());
    if (!mount.Connect(file.mount_point.c_str()))
        return EXIT_FAILED;
    // The wfsmount receives the path relative to its own mount point, not the host path.
    request.path = file.path_in_mount;
    // The encoded request goes over the control channel, and the mount's reply is copied to
    // standard output.
    return mount.Request(wfsmount::CONTROL_ATTRIBUTE, wfsmount::encode_attribute_request(request),
               stdout)
        ? EXIT_OK
        : EXIT_FAILED;
}

}  // namespace

int run_attr(int argc, char** argv)
{
    // Help counts only as the sole argument, checked before options are removed, so "-v --help" is
    // a usage error.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    // Both option helpers shrink argc and argv in place, which puts the action word at argv[1] for
    // find_action.
    bool verbose = take_verbose_option(&argc, argv);
    bool parsable = take_flag(&argc, argv, "-p", "--parsable");
    const AttrAction* action = find_action(argc, argv);
    if (action == nullptr) {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    wfsmount::AttributeRequest request;
    request.action = action->action;
    request.form = parsable ? wfsmount::ValueForm::SCRIPT : wfsmount::ValueForm::HUMAN;
    // Every action but list takes NAME as argv[3].
    if (action->operands > 1)
        request.name = argv[3];
    // A bad type or value is a usage error, reported before any volume is touched.
    if (request.action == wfsmount::AttributeRequest::SET && !parse_new_value(argv, &request))
        return EXIT_USAGE;
    VolumeFile volume_file;
    // Arguments that do not parse as IMAGE:PATH are treated as host paths inside a running mount.
    if (parse_volume_file(argv[2], &volume_file))
        return attr_in_image(volume_file, argv[2], verbose, request);
    return attr_through_mount(argv[2], request);
}

}  // namespace wfs_tool
