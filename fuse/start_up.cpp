/*
 * Drives the program from command line to exit. run_wfsmount checks every option before the kernel
 * starts, then brings up the kernel, sizes the block cache and mounts the device. serve then
 * builds libfuse's arguments and operation record, runs libfuse's loop and tears down. Failures
 * after the device mount go through tear_down; earlier ones return at once.
 */
#include "fuse/start_up.h"

#include "block_cache/block_cache.h"
#include "fuse/command_line.h"
#include "fuse/control_server/control_channel.h"
#include "fuse/fuse_arguments.h"
#include "fuse/fuse_command_check.h"
#include "fuse/fuse_entry_point.h"
#include "fuse/fuse_operations.h"
#include "fuse/mount_view.h"
#include "fuse/read_only_turn.h"
#include "kernel_start/kernel_bring_up.h"

#include <cstdio>
#include <cstdlib>

namespace wfsmount {

namespace {

// The operation record handed to libfuse.
fuse_operations operations;

// The argument list libfuse gets, released when the program ends.
class ArgumentList {
public:
    // FUSE_ARGS_INIT borrows argv; fuse_opt_free_args frees only a list libfuse allocated once
    // arguments were added.
    ArgumentList(int argc, char** argv) : args_(FUSE_ARGS_INIT(argc, argv)) {}
    ~ArgumentList() { fuse_opt_free_args(&args_); }
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;

    fuse_args* Get() { return &args_; }

private:
    fuse_args args_;
};

// Adds the root-only options, the host kernel's caching options and "-s".
bool add_fuse_arguments(fuse_args* args, const char* device)
{
    return add_root_options(args, current_host_identity(), device) == fssh::FSSH_OK &&
           add_kernel_cache_options(args) == fssh::FSSH_OK &&
           add_single_thread_argument(args) == fssh::FSSH_OK;
}

// Serves the mounted device until the host unmounts it, then tears down.
int serve(fuse_args* args, const command_line& parsed, const wfsmount_options& options)
{
    // The device is already mounted here, so this failure also goes through tear_down.
    if (!add_fuse_arguments(args, parsed.device)) {
        tear_down(parsed.device, parsed.mount_point);
        return 1;
    }
    // apply_mount_view and install_control_channel receive the record only after fill_operations
    // has filled it.
    fill_operations(&operations);
    apply_mount_view(&operations);
    install_control_channel(&operations, parsed.mount_point, parsed.device);
    // The watch starts after the device mount and before libfuse's loop, so it sees the volume's
    // state as mounted.
    watch_for_read_only_turn(parsed.mount_point);
    int fuse_result = run_fuse_main(args, &operations, options.busy_poll_us);
    stop_control_channel();
    int tear_down_result = tear_down(parsed.device, parsed.mount_point);
    // A failed tear-down outranks libfuse's result, so the program exits with 0 only when both
    // succeed.
    return tear_down_result != 0 ? tear_down_result : fuse_result;
}

}  // namespace

// For example, a status of 0x100 has a low byte of 0 and exits as 1, while 0x101 is returned whole
// and the host sees 1.
int bring_up_exit_value(fssh::status_code status)
{
    // The host keeps only the low byte of an exit value.
    return (status & 0xff) != 0 ? status : fssh::status_code(1);
}

int run_wfsmount(int argc, char** argv, fssh::fs_module_info* const* builtin_modules)
{
    ArgumentList args(argc, argv);
    command_line parsed;
    if (parse_command_line(args.Get(), &parsed) < 0 || take_mount_view_option(args.Get()) < 0)
        return 1;
    // exit() skips automatic destructors, so args is not freed on this path.
    if (parsed.mount_point == nullptr) {
        print_usage(argv[0]);
        exit(1);
    }
    // Only the first module mounts the device.
    if (builtin_modules[0] == nullptr) {
        fprintf(stderr, "Error: Couldn't find FS module!\n");
        return 1;
    }
    wfsmount_options options;
    if (take_wfsmount_options(args.Get(), &options) != fssh::FSSH_OK)
        return 1;
    int exit_value;
    // The check picks the exit value itself, so it can end the program here without a failure.
    if (!check_fuse_command_line(args.Get(), &exit_value))
        return exit_value;
    fssh::status_code status = bring_up_kernel(builtin_modules);
    if (status != fssh::FSSH_OK)
        return bring_up_exit_value(status);
    // Set after bring-up and before the device mount; the cast narrows the option to int32_t.
    fssh::block_cache_set_default_limit(static_cast<int32_t>(options.cache_blocks));
    // tear_down runs only after the device is mounted, so this failure returns 1 directly.
    if (mount_device(parsed.device, builtin_modules[0]->info.name, parsed.read_only) < 0)
        return 1;
    log_mount(parsed.device, parsed.mount_point);
    return serve(args.Get(), parsed, options);
}

}  // namespace wfsmount
