#include "tools/wfs/query_command.h"

#include "kernel/status.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/volume_paths.h"
#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"
#include "vfs/index_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/query.h"
#include "wfs/query_expression.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace wfs_tool {

namespace {

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s TARGET QUERY\n"
        "Prints the path of every entry of the wfs volume in the image file or device\n"
        "TARGET that matches QUERY, such as 'name==*.txt && size>1000'.\n",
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
    size_t stop = expression.StopPosition();
    fprintf(stderr, "%s: malformed query (%s) at position %zu: \"%s\"\n", command,
        fssh::status_text(status), stop, stop <= strlen(text) ? text + stop : "");
    return false;
}

int print_matches(const char* command, const MountedImage& image, const char* text,
    FILE* results)
{
    fssh::kernel_stat root_stat{};
    fssh::status_code status
        = fssh::kern_read_stat(-1, image.RootPath(), true, &root_stat, sizeof(root_stat));
    if (status != fssh::FSSH_OK) {
        fprintf(stderr, "%s: cannot read the volume's root: %s\n", command,
            fssh::status_text(status));
        return EXIT_FAILED;
    }
    int fd = fssh::kern_open_query(image.DeviceID(), text, wfs::QUERY_NON_INDEXED, -1, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot run the query: %s\n", command, fssh::status_text(fd));
        return EXIT_FAILED;
    }
    VolumePaths paths(image.DeviceID(), root_stat.st_ino);
    alignas(fssh::kernel_dirent) char buffer[fssh::DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
    int exit_value = EXIT_OK;
    for (;;) {
        status = fssh::kern_read_dir(fd, entry, sizeof(buffer), 1);
        if (status <= 0)
            break;
        std::string path;
        if (paths.PathOf(entry->d_pino, entry->d_name, &path)) {
            fprintf(results, "%s\n", path.c_str());
        } else {
            fprintf(stderr, "%s: no path to entry \"%s\" (inode %lld)\n", command, entry->d_name,
                static_cast<long long>(entry->d_ino));
            exit_value = EXIT_FAILED;
        }
    }
    fssh::kern_close(fd);
    if (status < 0) {
        fprintf(stderr, "%s: reading the results failed: %s\n", command,
            fssh::status_text(status));
        return EXIT_FAILED;
    }
    return exit_value;
}

}  // namespace

int run_query(int argc, char** argv)
{
    const char* command = "wfs query";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    if (argc != 3 || argv[1][0] == '-') {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    if (!check_query(command, argv[2]))
        return EXIT_USAGE;
    ResultStream results;
    MountedImage image(command, argv[1], true);
    if (!image.Ok())
        return EXIT_FAILED;
    return print_matches(command, image, argv[2], results.Get());
}

}  // namespace wfs_tool
