/*
 * Runs the check subcommand. It checks either the volume a running wfsmount serves, when DEVICE is
 * a directory, or an image or device mounted in the in-process kernel. Both routes pass a
 * CheckChannel to run_check_through. There a FindingPrinter prints each node at fault, along with
 * a progress line, as the steps arrive. Each route then prints a summary and maps the outcome to
 * an fsck-style exit value. The image route reads the superblock before mounting, for the
 * pending-log test and the used-block count, and unmounts before the summary is printed.
 */
#include "tools/wfs/check_command.h"

#include "kernel_start/builtin_modules.h"
#include "kernel_start/kernel_bring_up.h"
#include "kernel_start/mounted_volume.h"
#include "tools/wfs/check_run.h"
#include "tools/wfs/device_super_block.h"
#include "tools/wfs/mount_target.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/terminal_progress.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "wfs/format/super_block.h"
#include "wfs/volume/volume.h"

#include <sys/statvfs.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace wfs_tool {

namespace {

struct check_options {
    bool read_only = false;
    bool repair = false;
    bool verbose = false;
    bool help = false;
    const char* device = nullptr;
};

void print_usage(const char* name, FILE* stream)
{
    fprintf(stream,
            "Usage: %s [-n | -y] [-v] DEVICE\n"
            "Checks the wfs volume on DEVICE (a block device or an image file), or, given\n"
            "the mount point of a running wfsmount, the volume it serves (root only).\n"
            "  -n  open the device read-only and change nothing\n"
            "  -y  repair what can be repaired (the block bitmap, names, broken entries)\n"
            "  -v  print the statistics of the check, and the kernel's messages about\n"
            "      the volume on standard error\n"
            "Exit status: 0 clean, 1 errors corrected, 4 errors left (or, with -n, a log\n"
            "that was never replayed), 8 operational error, 16 usage error.\n",
            name);
}

// Options and the device may come in any order, and the first non-option argument is the device; a
// lone "-" is an unknown option, and a second device is an error.
bool parse_options(int argc, char** argv, check_options* options)
{
    for (int index = 1; index < argc; index++) {
        const char* argument = argv[index];
        if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            options->help = true;
        } else if (strcmp(argument, "-n") == 0) {
            options->read_only = true;
        } else if (strcmp(argument, "-y") == 0) {
            options->repair = true;
        } else if (strcmp(argument, "-v") == 0) {
            options->verbose = true;
        } else if (argument[0] == '-') {
            fprintf(stderr, "%s: unknown option \"%s\"\n", argv[0], argument);
            return false;
        } else if (options->device != nullptr) {
            fprintf(stderr, "%s: too many arguments\n", argv[0]);
            return false;
        } else {
            options->device = argument;
        }
    }
    // A help request skips the -n/-y conflict and missing-device tests, so "-n -y -h" prints the
    // usage page; an unknown option seen in the loop still fails first.
    if (options->help)
        return true;
    if (options->read_only && options->repair) {
        fprintf(stderr, "%s: -n and -y exclude each other\n", argv[0]);
        return false;
    }
    if (options->device == nullptr) {
        fprintf(stderr, "%s: no device given\n", argv[0]);
        return false;
    }
    return true;
}

// Prints each node at fault as the check meets it, and on a terminal a
// progress line on standard error that findings and the summary replace.
class FindingPrinter : public check_listener {
public:
    explicit FindingPrinter(int64_t used_blocks) : used_blocks_(used_blocks) {}

    // The fault words are cut off at 255 characters, as describe_faults truncates them to the
    // buffer.
    void NodeAtFault(const wfs::check_control& record, bool mended) override
    {
        char faults[256];
        describe_faults(record.errors, faults, sizeof(faults));
        // Removes the progress line first so the finding is not printed over it.
        ClearProgress();
        printf("inode %" PRId64 " \"%s\": %s%s\n", record.inode, record.name, faults,
               mended ? " (repaired)" : "");
    }

    void StepFailed(const wfs::check_control& record, fssh::status_code status) override
    {
        ClearProgress();
        printf("inode %" PRId64 " \"%s\": check stopped here: %s\n", record.inode, record.name,
               fssh::status_text(status));
    }

    void Progress(const wfs::check_control& record, int64_t nodes) override
    {
        const wfs::check_statistics& stats = record.stats;
        // Each node counts as one block, added to the blocks of its data runs. With 10 nodes, 90
        // direct-run blocks and 200 used blocks, share is 100 * 100 / 200 = 50.
        int64_t seen = nodes + stats.blocks_in_direct_runs + stats.blocks_in_indirect_runs
            + stats.blocks_in_double_indirect_runs;
        // An unknown used-block count (0) shows 100%. The share is capped at 100 because this
        // estimate can exceed the true count.
        int64_t share = used_blocks_ > 0 ? seen * 100 / used_blocks_ : 100;
        char text[128];
        snprintf(text, sizeof(text),
                 "pass %u, %" PRId64 " nodes checked, %" PRId64 "%% of the used blocks seen",
                 record.pass, nodes, share > 100 ? 100 : share);
        progress_.Show(text);
    }

    void ClearProgress()
    {
        // Flushes pending finding lines on standard output before the progress line on standard
        // error is cleared, so the two streams interleave in order.
        fflush(stdout);
        progress_.Clear();
    }

private:
    int64_t used_blocks_;
    ProgressLine progress_;
};

// Reads the superblock; false after a message when the device holds no
// wfs volume.
bool read_super_block(const char* name, const char* device, wfs::disk_super_block* super_block)
{
    // Tells an unreadable device apart from a readable one that holds no wfs volume, which get
    // different messages.
    bool opened;
    fssh::status_code status = read_device_super_block(device, super_block, &opened);
    if (status == fssh::FSSH_OK)
        return true;
    if (!opened)
        fprintf(stderr, "%s: cannot open %s: %s\n", name, device, fssh::status_text(status));
    else
        fprintf(stderr, "%s: %s holds no wfs volume: %s\n", name, device,
                fssh::status_text(status));
    return false;
}

void print_statistics(const wfs::check_control& record)
{
    const wfs::check_statistics& stats = record.stats;
    printf("  block size %" PRId64 "\n", record.block_size);
    printf("  direct runs %" PRId64 " (%" PRId64 " blocks)\n", stats.direct_block_runs,
           stats.blocks_in_direct_runs);
    printf("  indirect runs %" PRId64 " (%" PRId64 " blocks, %" PRId64 " array blocks)\n",
           stats.indirect_block_runs, stats.blocks_in_indirect_runs,
           stats.indirect_array_blocks);
    printf("  double indirect runs %" PRId64 " (%" PRId64 " blocks, %" PRId64
           " array blocks)\n",
           stats.double_indirect_block_runs, stats.blocks_in_double_indirect_runs,
           stats.double_indirect_array_blocks);
}

void print_summary(const check_options& options, const check_outcome& outcome)
{
    const wfs::check_statistics& stats = outcome.record.stats;
    // Bitmap disagreements are printed only when nonzero; already_set counts blocks claimed by
    // more than one run.
    if (stats.missing != 0) {
        printf("%" PRId64 " blocks in use are marked free in the bitmap\n", stats.missing);
    }
    if (stats.freed != 0)
        printf("%" PRId64 " blocks marked in use belong to no node\n", stats.freed);
    if (stats.already_set != 0)
        printf("%" PRId64 " blocks are claimed twice\n", stats.already_set);
    // FSSH_NOT_FOUND is the step answer that ends a full walk; any other end status means the walk
    // stopped early.
    if (outcome.end_status != fssh::FSSH_NOT_FOUND)
        printf("the check did not run through: %s\n", fssh::status_text(outcome.end_status));
    printf("%s: %" PRId64 " nodes checked, %" PRId64 " faults left, %" PRId64 " repaired\n",
           options.device, outcome.nodes, outcome.faults_left, outcome.faults_mended);
    if (options.verbose)
        print_statistics(outcome.record);
}

// Faults left or an early end give 4; otherwise any repair gives 1, and none gives 0. For example,
// 2 mended and 0 left returns CHECK_CORRECTED.
int exit_value(const check_outcome& outcome)
{
    if (outcome.faults_left > 0 || outcome.end_status != fssh::FSSH_NOT_FOUND)
        return CHECK_ERRORS_LEFT;
    return outcome.faults_mended > 0 ? CHECK_CORRECTED : CHECK_CLEAN;
}

// Runs the check through `channel`; the findings are printed as they come.
int run_check_through(const char* name, const check_options& options, CheckChannel& channel,
                      int64_t used_blocks, check_outcome* outcome)
{
    FindingPrinter printer(used_blocks);
    // Only -y asks for repairs; -n and the default pass no repair flags.
    fssh::status_code status = run_check(
        channel, options.repair ? CHECK_REPAIR_ALL : 0, printer, outcome);
    printer.ClearProgress();
    // A refused start is reported as needing root.
    if (status == fssh::FSSH_NOT_PERMITTED) {
        fprintf(stderr, "%s: only root may check a mounted volume\n", name);
        return CHECK_OPERATIONAL_ERROR;
    }
    if (status != fssh::FSSH_OK) {
        fprintf(stderr, "%s: the check could not run: %s\n", name, fssh::status_text(status));
        return CHECK_OPERATIONAL_ERROR;
    }
    return CHECK_CLEAN;
}

// Runs the check on the volume mounted at the kernel's mount point.
int check_mounted(const char* name, const check_options& options, int64_t used_blocks,
                  check_outcome* outcome)
{
    int fd = fssh::kern_open_dir(-1, wfsmount::KERNEL_MOUNT_POINT);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open the volume's root: %s\n", name, fssh::status_text(fd));
        return CHECK_OPERATIONAL_ERROR;
    }
    // Wraps the kernel descriptor so run_check_through can drive it like a mount's control
    // channel.
    DescriptorChannel channel(fd);
    int result = run_check_through(name, options, channel, used_blocks, outcome);
    (void)fssh::kern_close(fd);  // the root was only read; the check has its own answer
    return result;
}

// Checks the volume a running wfsmount serves at the directory
// options.device, through its control channel; the volume stays mounted and
// its changes wait until the check ends. Without -y (-n or not) nothing is
// changed.
int check_mount_point(const char* name, const check_options& options)
{
    MountTarget mount(name);
    if (!mount.Connect(options.device))
        return CHECK_OPERATIONAL_ERROR;
    struct statvfs volume;
    // Used blocks are total minus free, for example 1000 - 400 = 600. A failed statvfs leaves 0,
    // which makes the progress line show 100%.
    int64_t used_blocks = statvfs(options.device, &volume) == 0
        ? static_cast<int64_t>(volume.f_blocks - volume.f_bfree) : 0;
    check_outcome outcome;
    int result = run_check_through(name, options, mount, used_blocks, &outcome);
    // An operational error skips the summary, since the outcome may be incomplete.
    if (result != CHECK_CLEAN)
        return result;
    print_summary(options, outcome);
    return exit_value(outcome);
}

// Reads the superblock and mounts options.device in the in-process kernel,
// with the kernel's messages about the mount on standard error under -v and
// nowhere otherwise. False after a message when that fails.
bool mount_image(const char* name, const check_options& options,
                 wfs::disk_super_block* super_block)
{
    // The ResultStream lives for the whole function, so it covers the kernel bring-up, the
    // superblock read and the mount. Its messages go to standard error only under -v.
    ResultStream mount_messages(options.verbose);
    // The kernel must be up before fs_mount can be called.
    if (wfsmount::bring_up_kernel(wfsmount::builtin_modules) != fssh::FSSH_OK)
        return false;
    // The superblock is read straight from the device before mounting, so the log range reflects
    // the volume as it was left, before any mount can replay it.
    if (!read_super_block(name, options.device, super_block))
        return false;
    fssh::status_code mounted = fssh::fs_mount(
        wfsmount::KERNEL_MOUNT_POINT, options.device, "wfs",
        options.read_only ? wfs::MOUNT_READ_ONLY : 0, nullptr);
    // Mount failures come back as negative status values.
    if (mounted < 0) {
        fprintf(stderr, "%s: cannot mount %s: %s\n", name, options.device,
                fssh::status_text(mounted));
        return false;
    }
    return true;
}

bool unmount_image(const char* name, const check_options& options)
{
    // Keeps messages produced while unmounting on standard error under -v only.
    ResultStream unmount_messages(options.verbose);
    fssh::status_code unmounted = fssh::vfs_unmount(wfsmount::KERNEL_MOUNT_POINT, 0);
    if (unmounted != fssh::FSSH_OK) {
        fprintf(stderr, "%s: cannot unmount %s: %s\n", name, options.device,
                fssh::status_text(unmounted));
        return false;
    }
    return true;
}

// Checks the image or device options.device in the in-process kernel. What
// the volume says while it is checked is part of the findings and goes to
// standard output with them.
int check_image(const char* name, const check_options& options)
{
    wfs::disk_super_block super_block;
    if (!mount_image(name, options, &super_block))
        return CHECK_OPERATIONAL_ERROR;
    // Under -n a log left by a crash is not replayed: the check sees a state
    // the next mount will change, so it cannot call the volume clean.
    bool log_pending = options.read_only && super_block.log_start != super_block.log_end;
    // Only a read-only mount leaves the log unreplayed, which is why log_pending also requires -n.
    if (log_pending) {
        printf("%s: the log holds changes that were never written home; with -n they are "
               "not replayed and the volume is checked as it stands\n",
               options.device);
    }
    check_outcome outcome;
    // The superblock's used-block count sizes the progress percentage.
    int result = check_mounted(name, options, super_block.used_block_count, &outcome);
    // The image is unmounted before any result is returned, including a failed check. A failed
    // unmount overrides that result.
    if (!unmount_image(name, options))
        return CHECK_OPERATIONAL_ERROR;
    if (result != CHECK_CLEAN)
        return result;
    print_summary(options, outcome);
    // A pending log forces exit value 4, even when no fault was found.
    if (log_pending) {
        printf("%s: the log is pending: mount the volume or run the check with -y to replay "
               "it before the volume can be found clean\n",
               options.device);
        return CHECK_ERRORS_LEFT;
    }
    return exit_value(outcome);
}

int check_device(const char* name, const check_options& options)
{
    // A directory is taken as a running wfsmount's mount point; anything else is treated as an
    // image or device.
    if (is_directory(options.device))
        return check_mount_point(name, options);
    return check_image(name, options);
}

}  // namespace

int run_check_command(int argc, char** argv)
{
    check_options options;
    if (!parse_options(argc, argv, &options)) {
        fprintf(stderr, "Run \"%s --help\" for the usage page.\n", argv[0]);
        // Any parse failure exits with 16 after the hint line.
        return CHECK_USAGE_ERROR;
    }
    if (options.help) {
        print_usage(argv[0], stdout);
        return CHECK_CLEAN;
    }
    return check_device(argv[0], options);
}

}  // namespace wfs_tool
