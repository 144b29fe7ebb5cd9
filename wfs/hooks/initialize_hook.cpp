/*
 * Writes a new, empty wfs volume onto a device for the disk-system initialize call. The name and
 * parameter string are checked first. A Volume with no kernel record then formats the device, and
 * a summary of the new superblock is printed if the options ask for one. The progress and
 * partition-update helpers do nothing, so the job and partition IDs have no effect.
 */
#include "kernel/debug.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/initialize_options.h"
#include "wfs/volume/volume.h"

#include <memory>
#include <new>

namespace wfs {

namespace {

// Progress reports and the partition update of a disk system; a device
// written outside one has nobody to tell.
bool report_job_progress(fssh::disk_job_id /*job*/, float /*fraction*/)
{
    // Always reports success; wfs_initialize ignores the result.
    return true;
}

fssh::status_code update_partition(fssh::partition_id /*partition*/)
{
    return fssh::FSSH_OK;
}

// One line of the summary, after its own "wfs: ".
template <typename... Values>
void print_summary_line(const char* format, Values... values)
{
    fssh::debug_printf("wfs: ");
    fssh::debug_printf(format, values...);
}

void print_summary(const disk_super_block& super_block)
{
    print_summary_line("Disk was initialized successfully.\n");
    print_summary_line("\tname: \"%s\"\n", super_block.volume_name);
    print_summary_line("\tnum blocks: %ld\n", static_cast<long>(super_block.block_count));
    print_summary_line("\tused blocks: %ld\n", static_cast<long>(super_block.used_block_count));
    print_summary_line("\tblock size: %u bytes\n", super_block.block_size);
    print_summary_line("\tnum allocation groups: %d\n", super_block.group_count);
    print_summary_line("\tallocation group size: %ld blocks\n",
                       static_cast<long>(int64_t{1} << super_block.group_shift));
    print_summary_line("\tlog size: %u blocks\n", unsigned{super_block.log_area.length});
}

}  // namespace

fssh::status_code wfs_initialize(int fd, fssh::partition_id partition, const char* name,
                                 const char* parameters, fssh::off_t /*partition_size*/,
                                 fssh::disk_job_id job)
{
    fssh::status_code status = validate_volume_name(name);
    if (status != fssh::FSSH_OK)
        return status;
    initialize_options options;
    status = read_initialize_options(parameters, &options);
    if (status != fssh::FSSH_OK)
        return status;
    report_job_progress(job, 0.0f);

    // No kernel volume record exists here. The unique_ptr deletes the Volume on every return path,
    // so it lives only through formatting and the summary.
    std::unique_ptr<Volume> volume(new (std::nothrow) Volume(nullptr, VOLUME_NODE_OPS));
    if (volume == nullptr)
        return fssh::FSSH_NO_MEMORY;
    status = volume->Format(fd, name, options.block_size, options.flags);
    // Only negative codes count as failure here, unlike the != FSSH_OK checks elsewhere in this
    // function.
    if (status < 0) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Initializing volume failed: %s\n", fssh::status_text(status));
        return status;
    }
    status = update_partition(partition);
    if (status != fssh::FSSH_OK)
        return status;
    report_job_progress(job, 1.0f);
    // The superblock is read from the Volume after formatting, so the summary shows the values
    // actually written.
    if (options.verbose)
        print_summary(volume->SuperBlock());
    return fssh::FSSH_OK;
}

}  // namespace wfs
