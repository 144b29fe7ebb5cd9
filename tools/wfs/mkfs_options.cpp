/*
 * Parses the mkfs command line with getopt_long into mkfs_options. It then checks the block size
 * and the name with the module's own readers, so a bad value is a usage error before any device is
 * opened. Options set fields in the order given, so a repeated -b or -s keeps its last value. -h
 * returns at once and leaves the remaining arguments unchecked.
 */
#include "tools/wfs/mkfs_options.h"

#include "tools/wfs/size_argument.h"
#include "wfs/volume/initialize_options.h"

#include <getopt.h>

namespace wfs_tool {

namespace {

// The block size and name, checked as the module's initialize hook checks
// them, so that a wrong command line is told apart from a refused device.
bool has_valid_values(const mkfs_options& options)
{
    uint32_t block_size;
    // The parsed number is thrown away; the hook later gets the original text.
    if (options.block_size != nullptr
        && wfs::read_block_size(options.block_size, &block_size) != fssh::FSSH_OK) {
        fprintf(stderr, "wfs mkfs: invalid block size \"%s\" (1024, 2048, 4096 or 8192)\n",
                options.block_size);
        return false;
    }
    // Checked even when no name was given, so the default name passes the same test.
    if (wfs::validate_volume_name(options.name) != fssh::FSSH_OK) {
        fprintf(stderr, "wfs mkfs: invalid volume name \"%s\" (at most 31 characters, "
                        "no \"/\")\n", options.name);
        return false;
    }
    return true;
}

}  // namespace

void print_mkfs_usage(const char* program_name, FILE* stream)
{
    fprintf(stream,
            "Usage: %s [-b BLOCK_SIZE] [-n] [-v] [-f] [-s SIZE] DEVICE [NAME]\n"
            "\n"
            "Writes a new, empty wfs volume named NAME (default \"%s\") over the whole\n"
            "of DEVICE, a block device or an image file.\n"
            "\n"
            "  -b BLOCK_SIZE  block size in bytes: 1024, 2048 (default), 4096 or 8192\n"
            "  -n             make no indices (no \"name\", \"size\", \"last_modified\")\n"
            "  -v             print a summary of the new volume\n"
            "  -f             overwrite a device that already holds a wfs volume\n"
            "  -s SIZE        create the image file DEVICE, or extend it, to SIZE bytes\n"
            "                 (suffixes K, M, G, T); the file is sparse\n"
            "  -h, --help     print this page\n"
            "\n"
            "NAME has at most 31 characters and no \"/\". A mounted device, or one\n"
            "in use by another process, is refused.\n",
            program_name, DEFAULT_VOLUME_NAME);
}

bool parse_mkfs_options(int argc, char** argv, mkfs_options* options)
{
    // Only --help has a long form; every other option is a single letter.
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Zero makes the parser start afresh, for a process that parses twice.
    optind = 0;
    // Silences getopt's own messages, so the cases below print each error exactly once.
    opterr = 0;
    int letter;
    // The leading colon makes a missing value come back as ':' rather than '?', so it gets its own
    // message.
    while ((letter = getopt_long(argc, argv, ":b:nvfs:h", long_options, nullptr)) != -1) {
        switch (letter) {
        case 'b': options->block_size = optarg; break;
        case 'n': options->no_indices = true; break;
        case 'v': options->verbose = true; break;
        case 'f': options->force = true; break;
        // Returns before the operands are counted, so "-h" alone needs no DEVICE.
        case 'h': options->help = true; return true;
        case 's':
            if (!parse_size_argument(optarg, &options->image_size)) {
                fprintf(stderr, "wfs mkfs: invalid size \"%s\" (a byte count, optionally "
                                "with K, M, G or T)\n", optarg);
                return false;
            }
            break;
        case ':':
            fprintf(stderr, "wfs mkfs: option -%c needs a value\n", optopt);
            return false;
        default:
            fprintf(stderr, "wfs mkfs: unknown option \"%s\"\n", argv[optind - 1]);
            return false;
        }
    }
    // DEVICE and an optional NAME. By default GNU getopt_long moves operands after the options, so
    // they may stand anywhere on the line.
    int remaining = argc - optind;
    if (remaining < 1 || remaining > 2) {
        fprintf(stderr, remaining < 1 ? "wfs mkfs: no device given\n"
                                      : "wfs mkfs: too many arguments\n");
        return false;
    }
    options->device = argv[optind];
    if (remaining == 2)
        options->name = argv[optind + 1];
    return has_valid_values(*options);
}

}  // namespace wfs_tool
