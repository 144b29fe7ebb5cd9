#include "tools/wfs/index_command.h"

#include "kernel/status.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/mounted_image.h"
#include "tools/wfs/result_stream.h"
#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"
#include "vfs/index_calls.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace wfs_tool {

namespace {

constexpr const char* COMMAND = "wfs index";

// The key types an index can have, by their four-character codes.
const char* const INDEX_TYPES[] = {"CSTR", "LONG", "ULNG", "LLNG", "ULLG", "FLOT", "DBLE"};

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
        "Usage: %s list TARGET\n"
        "       %s create TARGET NAME TYPE\n"
        "       %s remove TARGET NAME\n"
        "Shows, creates or removes the indices of the wfs volume in the image file or\n"
        "device TARGET. TYPE is one of CSTR, LONG, ULNG, LLNG, ULLG, FLOT, DBLE.\n",
        name, name, name);
}

// The type code of a type name; false for a name no index can have.
bool parse_type(const char* text, uint32_t* type)
{
    for (const char* known : INDEX_TYPES) {
        if (strcmp(text, known) == 0) {
            *type = (uint32_t(uint8_t(known[0])) << 24) | (uint32_t(uint8_t(known[1])) << 16)
                | (uint32_t(uint8_t(known[2])) << 8) | uint32_t(uint8_t(known[3]));
            return true;
        }
    }
    return false;
}

void type_name(uint32_t type, char name[5])
{
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((type >> (24 - 8 * i)) & 0xff);
        name[i] = c >= 0x20 && c < 0x7f ? c : '?';
    }
    name[4] = '\0';
}

int list_indices(const MountedImage& image, FILE* results)
{
    int fd = fssh::kern_open_index_dir(image.DeviceID());
    if (fd == fssh::FSSH_NOT_FOUND)
        return EXIT_OK;  // a volume made without indices
    if (fd < 0) {
        fprintf(stderr, "%s: cannot read the indices: %s\n", COMMAND, fssh::status_text(fd));
        return EXIT_FAILED;
    }
    alignas(fssh::kernel_dirent) char buffer[fssh::DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
    int exit_value = EXIT_OK;
    fssh::status_code status;
    while ((status = fssh::kern_read_dir(fd, entry, sizeof(buffer), 1)) == 1) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        fssh::kernel_stat stat{};
        fssh::status_code stat_status
            = fssh::kern_read_index_stat(image.DeviceID(), entry->d_name, &stat);
        if (stat_status != fssh::FSSH_OK) {
            fprintf(stderr, "%s: index \"%s\": %s\n", COMMAND, entry->d_name,
                fssh::status_text(stat_status));
            exit_value = EXIT_FAILED;
            continue;
        }
        char type[5];
        type_name(stat.st_type, type);
        fprintf(results, "%s %s\n", entry->d_name, type);
    }
    fssh::kern_close(fd);
    if (status < 0) {
        fprintf(stderr, "%s: reading the indices failed: %s\n", COMMAND,
            fssh::status_text(status));
        return EXIT_FAILED;
    }
    return exit_value;
}

int report(fssh::status_code status, const char* action, const char* name)
{
    if (status == fssh::FSSH_OK)
        return EXIT_OK;
    fprintf(stderr, "%s: cannot %s index \"%s\": %s\n", COMMAND, action, name,
        fssh::status_text(status));
    return EXIT_FAILED;
}

}  // namespace

int run_index(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_usage(argv[0], stdout);
        return EXIT_OK;
    }
    const char* action = argc > 1 ? argv[1] : "";
    int wanted = strcmp(action, "list") == 0 ? 3
        : strcmp(action, "create") == 0      ? 5
        : strcmp(action, "remove") == 0      ? 4
                                             : -1;
    if (argc != wanted) {
        print_usage(argv[0], stderr);
        return EXIT_USAGE;
    }
    uint32_t type = 0;
    if (wanted == 5 && !parse_type(argv[4], &type)) {
        fprintf(stderr, "%s: unknown index type \"%s\"\n", COMMAND, argv[4]);
        return EXIT_USAGE;
    }
    ResultStream results;
    MountedImage image(COMMAND, argv[2], wanted == 3);
    if (!image.Ok())
        return EXIT_FAILED;
    if (wanted == 3)
        return list_indices(image, results.Get());
    if (wanted == 5)
        return report(fssh::kern_create_index(image.DeviceID(), argv[3], type, 0), "create",
            argv[3]);
    return report(fssh::kern_remove_index(image.DeviceID(), argv[3]), "remove", argv[3]);
}

}  // namespace wfs_tool
