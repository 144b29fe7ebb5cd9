#include "tools/wfs/mkfs_command.h"

#include "kernel/device_lock.h"
#include "kernel/host_file.h"
#include "kernel/module.h"
#include "kernel/open_mode.h"
#include "kernel_start/builtin_modules.h"
#include "kernel_start/kernel_bring_up.h"
#include "tools/wfs/exit_codes.h"
#include "tools/wfs/image_file.h"
#include "tools/wfs/mkfs_options.h"
#include "tools/wfs/result_stream.h"
#include "tools/wfs/terminal_progress.h"
#include "wfs/hooks/kernel_interface.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace wfs_tool {

namespace {

// The initialize hook takes a partition id and a disk job; a device written
// outside a disk system has neither.
constexpr fssh::partition_id NO_PARTITION = -1;
constexpr fssh::disk_job_id NO_JOB = -1;

// The kernel descriptor of the device, claimed for exclusive use while open.
class DeviceHolder {
public:
    explicit DeviceHolder(const char* path)
        : descriptor_(fssh::open_device_exclusively(path, fssh::FSSH_O_RDWR))
    {
    }
    ~DeviceHolder()
    {
        // Format flushed what it wrote before it returned.
        if (descriptor_ >= 0)
            (void)fssh::fssh_close(descriptor_);
    }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;

    int Get() const { return descriptor_; }

private:
    int descriptor_;
};

// The hook's parameter text for the command line's options.
std::string initialize_parameters(const mkfs_options& options)
{
    std::string parameters;
    if (options.block_size != nullptr)
        parameters += std::string("block_size ") + options.block_size + "\n";
    if (options.no_indices)
        parameters += "noindex\n";
    if (options.verbose)
        parameters += "verbose\n";
    return parameters;
}

// Brings the kernel up and finds the wfs module's record; null after the
// failure has been reported.
fssh::fs_module_info* load_wfs_module()
{
    if (wfsmount::bring_up_kernel(wfsmount::builtin_modules) != fssh::FSSH_OK)
        return nullptr;
    fssh::module_info* module = nullptr;
    if (fssh::get_module(wfs::WFS_MODULE_NAME, &module) != fssh::FSSH_OK) {
        fprintf(stderr, "wfs mkfs: the wfs module is not available\n");
        return nullptr;
    }
    return reinterpret_cast<fssh::fs_module_info*>(module);
}

// Reports why the device could not be opened for writing.
void report_open_failure(const char* device)
{
    fssh::status_code status = fssh::get_kernel_errno();
    if (status == fssh::FSSH_BUSY)
        fprintf(stderr, "wfs mkfs: %s is mounted or in use by another process\n", device);
    else
        fprintf(stderr, "wfs mkfs: cannot open %s: %s\n", device, fssh::status_text(status));
}

// Whether the device already holds a wfs volume, by the module's identify
// hook; its name is written to `name` when the scan hook can read it.
bool holds_wfs_volume(fssh::fs_module_info* module, int device, std::string* name)
{
    fssh::partition_data partition{};
    void* cookie = nullptr;
    if (module->identify(device, &partition, &cookie) <= 0)
        return false;
    if (module->scan(device, &partition, cookie) == fssh::FSSH_OK && partition.content_name != nullptr)
        *name = partition.content_name;
    free(partition.content_name);
    module->free_identify_cookie(&partition, cookie);
    return true;
}

// holds_wfs_volume() with the kernel's messages about the probe on standard
// error under -v and nowhere otherwise; standard output keeps the summary of
// the new volume that -v prints.
bool holds_existing_volume(fssh::fs_module_info* module, const mkfs_options& options, int device,
                           std::string* name)
{
    ResultStream probe_messages(options.verbose);
    return holds_wfs_volume(module, device, name);
}

int write_volume(fssh::fs_module_info* module, const mkfs_options& options, int device)
{
    if (module->initialize == nullptr) {
        fprintf(stderr, "wfs mkfs: the wfs module cannot write volumes\n");
        return EXIT_FAILED;
    }
    std::string parameters = initialize_parameters(options);
    fssh::status_code status;
    {
        ElapsedTicker progress(std::string("wfs mkfs: writing a new volume on ") + options.device);
        status = module->initialize(device, NO_PARTITION, options.name, parameters.c_str(), 0,
                                    NO_JOB);
    }
    if (status == fssh::FSSH_NO_SPACE) {
        fprintf(stderr, "wfs mkfs: %s is too small for a wfs volume with %s-byte blocks\n",
                options.device, options.block_size != nullptr ? options.block_size : "2048");
        return EXIT_FAILED;
    }
    if (status != fssh::FSSH_OK) {
        fprintf(stderr, "wfs mkfs: cannot write a volume on %s: %s\n", options.device,
                fssh::status_text(status));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace

int run_mkfs(int argc, char** argv)
{
    mkfs_options options;
    if (!parse_mkfs_options(argc, argv, &options)) {
        fprintf(stderr, "Run \"%s --help\" for the usage page.\n", argv[0]);
        return EXIT_USAGE;
    }
    if (options.help) {
        print_mkfs_usage(argv[0], stdout);
        return EXIT_OK;
    }
    fssh::fs_module_info* module = load_wfs_module();
    if (module == nullptr)
        return EXIT_FAILED;
    ImageFile image;
    if (options.image_size >= 0 && !image.Prepare(options.device, options.image_size))
        return EXIT_FAILED;
    DeviceHolder device(options.device);
    if (device.Get() < 0) {
        report_open_failure(options.device);
        return EXIT_FAILED;
    }
    std::string existing_name;
    if (!options.force && holds_existing_volume(module, options, device.Get(), &existing_name)) {
        fprintf(stderr, "wfs mkfs: %s already holds a wfs volume (\"%s\"); use -f to "
                        "overwrite it\n", options.device, existing_name.c_str());
        return EXIT_FAILED;
    }
    int exit_value = write_volume(module, options, device.Get());
    if (exit_value == EXIT_OK)
        image.Keep();
    return exit_value;
}

}  // namespace wfs_tool
