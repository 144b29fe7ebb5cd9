/*
 * Implements "wfs info". run_info parses the arguments, then gathers the volume's "key=value"
 * lines into a memory stream. The lines come either from a running wfsmount or from an in-process
 * read-only mount. Only once that has succeeded are the lines printed: unchanged under -p, or
 * through print_volume_report otherwise. Collecting first keeps a partial description off standard
 * output when the run fails.
 */
#include "tools/wfs/info_command.h"

#include "control/volume_description.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/file_sink.h"
#include "tools/wfs/mount_target.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/verbose_option.h"
#include "tools/wfs/volume_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wfs_tool {

namespace {

constexpr const char* COMMAND = "wfs info";

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s [-p] [-v] TARGET\n"
        "Shows the wfs volume in the image file or device TARGET, or served by the\n"
        "running wfsmount whose mount point TARGET is: name, block size, size, used\n"
        "and free space, allocation groups, log area, state, indices, and the number\n"
        "of files, folders and links.\n"
        "  -p  one \"key=value\" line per fact, for scripts\n"
        "  -v  also show the kernel's messages about the volume on standard error\n",
        name);
}

// A memory buffer that collects the description's lines.
class CollectedText {
public:
    // open_memstream may return null; run_info checks for that before anything is written to the
    // stream.
    CollectedText() : stream_(open_memstream(&text_, &size_)) {}
    ~CollectedText()
    {
        if (stream_ != nullptr)
            fclose(stream_);
        // After fclose, text_ holds the buffer the stream allocated; if the stream never opened,
        // text_ is null.
        free(text_);
    }
    CollectedText(const CollectedText&) = delete;
    CollectedText& operator=(const CollectedText&) = delete;

    FILE* Stream() const { return stream_; }
    std::string Text()
    {
        // text_ and size_ are only brought up to date by a flush, so this flush must come before
        // they are read.
        fflush(stream_);
        return std::string(text_, size_);
    }

private:
    char* text_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

// The description of the volume served at the directory `target`.
bool describe_mount_point(const char* target, FILE* lines)
{
    MountTarget mount(COMMAND);
    // The && skips the request when Connect fails, since Connect has already reported why.
    return mount.Connect(target) && mount.Request(wfsmount::CONTROL_VOLUME_INFO, "", lines);
}

// The description of the image or device `target`, mounted read-only.
bool describe_image(const char* target, bool verbose, FILE* lines)
{
    ResultStream results(verbose);
    MountedImage image(COMMAND, target, true);
    if (!image.Ok())
        return false;
    FileSink sink(COMMAND, lines);
    return wfsmount::describe_volume(image.DeviceID(), image.RootPath(), target, sink);
}

}  // namespace

int run_info(int argc, char** argv)
{
    // Taking -v out first leaves the loop only -h, -p and the target to recognise.
    bool verbose = take_verbose_option(&argc, argv);
    bool parsable = false;
    const char* target = nullptr;
    for (int index = 1; index < argc; index++) {
        const char* argument = argv[index];
        if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            print_usage(argv[0], stdout);
            return EXIT_OK;
        }
        if (strcmp(argument, "-p") == 0 || strcmp(argument, "--parsable") == 0) {
            parsable = true;
        } else if (argument[0] == '-' || target != nullptr) {
            print_usage(argv[0], stderr);
            return EXIT_USAGE;
        } else {
            target = argument;
        }
    }
    if (target == nullptr) {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    CollectedText lines;
    if (lines.Stream() == nullptr) {
        fprintf(stderr, "%s: out of memory\n", COMMAND);
        return EXIT_FAILED;
    }
    // A directory is a mount point. Any other path, even one that does not exist, is opened as an
    // image or device.
    bool described = is_directory(target) ? describe_mount_point(target, lines.Stream())
                                          : describe_image(target, verbose, lines.Stream());
    if (!described)
        return EXIT_FAILED;
    if (parsable)
        fputs(lines.Text().c_str(), stdout);
    else
        print_volume_report(lines.Text(), stdout);
    return EXIT_OK;
}

}  // namespace wfs_tool
