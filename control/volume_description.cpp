/*
 * Writes a description of a mounted volume as key=value lines to a RequestSink: the file system
 * information the kernel reports, superblock fields read straight from the device file, one line
 * per index, and counts of files, folders and links found by walking the whole tree.
 * describe_volume runs these steps in that order and stops at the first that fails, so lines
 * already written stay, with the failure line after them.
 */
#include "control/volume_description.h"

#include "control/type_names.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "kernel/status.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_info.h"
#include "vfs/index_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/format/super_block.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace wfsmount {

namespace {

// Deeper folders than this are taken for a loop in a damaged tree.
constexpr int MAX_FOLDER_DEPTH = 1024;

struct entry_counts {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t links = 0;
};

void fail(RequestSink& sink, const std::string& what, fssh::status_code status)
{
    sink.Failure((what + ": " + fssh::status_text(status)).c_str());
}

// The int64_t overload below turns numbers into decimal text; the strings from yes_no and the
// state go through this one.
void put(RequestSink& sink, const char* key, const std::string& value)
{
    sink.Result((std::string(key) + "=" + value).c_str());
}

void put(RequestSink& sink, const char* key, int64_t value)
{
    put(sink, key, std::to_string(value));
}

const char* yes_no(bool value)
{
    return value ? "yes" : "no";
}

// The superblock as it stands on the device: the log and clean state are
// kept there, not in the in-memory volume.
bool read_device_super_block(const char* device_path, wfs::disk_super_block* super_block,
                             RequestSink& sink)
{
    int fd = fssh::fssh_open(device_path, fssh::FSSH_O_RDONLY, 0);
    if (fd < 0) {
        fail(sink, std::string("cannot open ") + device_path, fssh::get_kernel_errno());
        return false;
    }
    ssize_t read = fssh::fssh_pread(fd, wfs::SUPER_BLOCK_OFFSET, super_block,
                                    sizeof(*super_block));
    // The error is taken before fssh_close, which could replace it.
    fssh::status_code read_error = fssh::get_kernel_errno();
    (void)fssh::fssh_close(fd);  // only read
    // A short read sets no error, so it is reported as FSSH_IO_ERROR; only a negative return uses
    // the saved error.
    if (read != static_cast<ssize_t>(sizeof(*super_block))) {
        fail(sink, std::string("cannot read the superblock of ") + device_path,
             read < 0 ? read_error : fssh::FSSH_IO_ERROR);
        return false;
    }
    // The magic check keeps a device holding other data from being described with meaningless
    // numbers.
    if (!wfs::super_block_has_magic(*super_block)) {
        sink.Failure((std::string(device_path) + " holds no wfs superblock").c_str());
        return false;
    }
    return true;
}

void describe_geometry(const fssh::fs_info& info, const wfs::disk_super_block& super_block,
                       RequestSink& sink)
{
    put(sink, "volume_name", info.volume_name);
    put(sink, "device", info.device_name);
    put(sink, "block_size", info.block_size);
    put(sink, "blocks", info.total_blocks);
    // Blocks times block size: 2048 blocks of 4096 bytes give 8388608.
    put(sink, "size_bytes", info.total_blocks * info.block_size);
    put(sink, "used_blocks", info.total_blocks - info.free_blocks);
    put(sink, "free_blocks", info.free_blocks);
    put(sink, "allocation_groups", super_block.group_count);
    // group_shift is an exponent of two: a shift of 13 gives 8192 blocks per group.
    put(sink, "blocks_per_group", int64_t(1) << super_block.group_shift);
    put(sink, "log_blocks", super_block.log_area.length);
    // The log counts as pending whenever its start and end positions differ.
    put(sink, "log_pending", yes_no(super_block.log_start != super_block.log_end));
    // Any flags value other than exactly VOLUME_CLEAN, including one with extra bits set, reads as
    // dirty.
    put(sink, "state", super_block.flags == wfs::VOLUME_CLEAN ? "clean" : "dirty");
}

bool describe_indices(fssh::dev_t device, RequestSink& sink)
{
    int fd = fssh::kern_open_index_dir(device);
    if (fd == fssh::FSSH_NOT_FOUND)
        return true;  // a volume made without indices
    if (fd < 0) {
        fail(sink, "cannot read the indices", fd);
        return false;
    }
    OpenDescriptor indices(fd);
    DirectoryEntry entry;
    fssh::status_code status;
    // Unlike list_indices, the first index whose stat fails ends the description.
    while ((status = entry.ReadNext(fd)) == 1) {
        if (entry.NamesSelfOrParent())
            continue;
        fssh::kernel_stat stat{};
        fssh::status_code stat_status = fssh::kern_read_index_stat(device, entry.Name(), &stat);
        if (stat_status != fssh::FSSH_OK) {
            fail(sink, std::string("index \"") + entry.Name() + "\"", stat_status);
            return false;
        }
        // Each index appears as "index=NAME TYPE SIZE", the size being the index's st_size.
        put(sink, "index", std::string(entry.Name()) + " " + type_display_name(stat.st_type) + " "
                               + std::to_string(stat.st_size));
    }
    if (status < 0) {
        fail(sink, "reading the indices failed", status);
        return false;
    }
    return true;
}

// Counts the entries of the open folder `fd` and of every folder below it.
bool count_entries(int fd, int depth, entry_counts* counts, RequestSink& sink)
{
    // The root's own folder is depth 0, so a folder nested more than 1024 levels below it stops
    // the count.
    if (depth > MAX_FOLDER_DEPTH) {
        sink.Failure("the folders nest too deep; is the tree damaged?");
        return false;
    }
    DirectoryEntry entry;
    fssh::status_code status;
    while ((status = entry.ReadNext(fd)) == 1) {
        if (entry.NamesSelfOrParent())
            continue;
        fssh::kernel_stat stat{};
        fssh::status_code stat_status =
            fssh::kern_read_stat(fd, entry.Name(), false, &stat, sizeof(stat));
        if (stat_status != fssh::FSSH_OK) {
            fail(sink, std::string("cannot read \"") + entry.Name() + "\"", stat_status);
            return false;
        }
        // An entry whose mode is a link is counted as one and never opened, whatever it points to.
        if (fssh::FSSH_S_ISLNK(stat.st_mode)) {
            counts->links++;
        } else if (!fssh::FSSH_S_ISDIR(stat.st_mode)) {
            counts->files++;
        } else {
            counts->folders++;
            // Each folder is opened by name relative to its parent's descriptor, so the recursion
            // holds one open folder per level.
            int child = fssh::kern_open_dir(fd, entry.Name());
            if (child < 0) {
                fail(sink, std::string("cannot open \"") + entry.Name() + "\"", child);
                return false;
            }
            OpenDescriptor folder(child);
            // A failure anywhere below aborts the whole count, so no partial totals are written.
            if (!count_entries(child, depth + 1, counts, sink))
                return false;
        }
    }
    if (status < 0) {
        fail(sink, "reading a folder failed", status);
        return false;
    }
    return true;
}

bool describe_entries(const char* root_path, RequestSink& sink)
{
    int fd = fssh::kern_open_dir(NO_DESCRIPTOR, root_path);
    if (fd < 0) {
        fail(sink, "cannot open the volume's root", fd);
        return false;
    }
    OpenDescriptor root(fd);
    entry_counts counts;
    // count_entries counts only what lies below the root, so the root itself is added here.
    counts.folders = 1;  // the root
    if (!count_entries(fd, 0, &counts, sink))
        return false;
    put(sink, "files", counts.files);
    put(sink, "folders", counts.folders);
    put(sink, "links", counts.links);
    return true;
}

}  // namespace

bool describe_volume(fssh::dev_t device, const char* root_path, const char* device_path,
                     RequestSink& sink)
{
    fssh::fs_info info{};
    fssh::status_code status = fssh::kern_read_fs_info(device, &info);
    if (status != fssh::FSSH_OK) {
        fail(sink, "cannot read the volume's information", status);
        return false;
    }
    wfs::disk_super_block super_block;
    if (!read_device_super_block(device_path, &super_block, sink))
        return false;
    describe_geometry(info, super_block, sink);
    // && stops before walking the tree when describing the indices fails.
    return describe_indices(device, sink) && describe_entries(root_path, sink);
}

}  // namespace wfsmount
