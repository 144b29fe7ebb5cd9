#include "tools/wfs/attr_command.h"

#include "control/attribute_requests.h"
#include "control/type_names.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/file_sink.h"
#include "tools/wfs/flag_option.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/verbose_option.h"
#include "tools/wfs/volume_file_argument.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace wfs_tool {

namespace {

constexpr const char* COMMAND = "wfs attr";

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s [-v] [-p] list FILE\n"
        "       %s [-v] [-p] get FILE NAME\n"
        "       %s [-v] set FILE NAME TYPE VALUE\n"
        "       %s [-v] remove FILE NAME\n"
        "Shows or changes the typed attributes of FILE, written IMAGE:PATH for the\n"
        "file at PATH in the wfs volume of the image file or device IMAGE.\n"
        "TYPE is one of string, int32, uint32, int64, uint64, float, double, raw or\n"
        "time (seconds since the epoch), or a four-character type code such as LLNG.\n"
        "VALUE is text for a string, a decimal (or 0x hex) number for the numbers and\n"
        "time, hexadecimal digits for raw data. list shows one attribute per line:\n"
        "name, type and value. -p shows them separated by tabs, with a string's\n"
        "control characters escaped, for scripts. -v also shows the kernel's\n"
        "messages about the volume on standard error.\n",
        name, name, name, name);
}

struct AttrRequest {
    const char* action;
    int operands;  // after the action
};

const AttrRequest REQUESTS[] = {{"list", 1}, {"get", 2}, {"set", 4}, {"remove", 2}};

const AttrRequest* find_request(int argc, char** argv)
{
    if (argc < 2)
        return nullptr;
    for (const AttrRequest& request : REQUESTS) {
        if (strcmp(argv[1], request.action) == 0 && argc == request.operands + 2)
            return &request;
    }
    return nullptr;
}

// Runs the request on the file `path` (in the kernel's name space).
bool run_request(char** argv, const char* path, wfsmount::ValueForm form, uint32_t type,
    const std::string& value, wfsmount::RequestSink& sink)
{
    const char* action = argv[1];
    if (strcmp(action, "list") == 0)
        return wfsmount::list_attributes(path, form, sink);
    if (strcmp(action, "get") == 0)
        return wfsmount::print_attribute(path, argv[3], form, sink);
    if (strcmp(action, "set") == 0)
        return wfsmount::write_attribute(path, argv[3], type, value, sink);
    return wfsmount::remove_attribute(path, argv[3], sink);
}

// The type and bytes of "set"; false after a message when either is wrong.
bool parse_new_value(char** argv, uint32_t* type, std::string* value)
{
    if (!wfsmount::parse_type_name(argv[4], type)) {
        fprintf(stderr,
            "%s: unknown type \"%s\" (known: string, int32, uint32, int64, uint64, float, "
            "double, raw, time)\n",
            COMMAND, argv[4]);
        return false;
    }
    std::string why;
    if (!wfsmount::parse_attribute_value(*type, argv[5], value, &why)) {
        fprintf(stderr, "%s: \"%s\" is no %s value: %s\n", COMMAND, argv[5], argv[4],
            why.c_str());
        return false;
    }
    return true;
}

}  // namespace

int run_attr(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    bool verbose = take_verbose_option(&argc, argv);
    bool parsable = take_flag(&argc, argv, "-p", "--parsable");
    const AttrRequest* request = find_request(argc, argv);
    if (request == nullptr) {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    uint32_t type = 0;
    std::string value;
    bool writes = strcmp(request->action, "set") == 0 || strcmp(request->action, "remove") == 0;
    if (strcmp(request->action, "set") == 0 && !parse_new_value(argv, &type, &value))
        return EXIT_USAGE;
    VolumeFile file;
    if (!parse_volume_file(argv[2], &file)) {
        fprintf(stderr, "%s: \"%s\" is not IMAGE:PATH with an existing image file or device\n",
            COMMAND, argv[2]);
        return EXIT_USAGE;
    }
    ResultStream results(verbose);
    MountedImage image(COMMAND, file.image.c_str(), !writes);
    if (!image.Ok())
        return EXIT_FAILED;
    std::string path = std::string(image.RootPath()) + "/" + file.path;
    // Failures name the file, as the user wrote it.
    std::string prefix = std::string(COMMAND) + ": " + argv[2];
    FileSink sink(prefix.c_str(), results.Get());
    wfsmount::ValueForm form = parsable ? wfsmount::ValueForm::SCRIPT : wfsmount::ValueForm::HUMAN;
    return run_request(argv, path.c_str(), form, type, value, sink) ? EXIT_OK : EXIT_FAILED;
}

}  // namespace wfs_tool
