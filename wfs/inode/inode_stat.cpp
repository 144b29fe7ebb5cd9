/*
 * Builds the kernel status record from an inode's node. Most fields are copied straight across,
 * while size, device number, change time and block count are derived case by case.
 */
#include "wfs/inode/inode_stat.h"

#include "wfs/format/time_stamp.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

fssh::kernel_timespec timespec_of(int64_t time_stamp)
{
    return {time_stamp_seconds(time_stamp), time_stamp_nanoseconds(time_stamp)};
}

}  // namespace

void fill_inode_stat(const Inode* inode, fssh::kernel_stat* stat)
{
    const wfs_inode& node = inode->Node();
    // Zeroes every field not set below, including st_rdev for non-device nodes.
    memset(stat, 0, sizeof(*stat));
    stat->st_dev = inode->GetVolume()->ID();
    stat->st_ino = inode->ID();
    stat->st_mode = static_cast<uint32_t>(node.mode);
    stat->st_nlink = 1;
    stat->st_uid = static_cast<uint32_t>(node.uid);
    stat->st_gid = static_cast<uint32_t>(node.gid);
    // A short symbolic link keeps its text inside node.data itself, so its size is the text
    // length, capped at SHORT_SYMLINK_NAME_LENGTH when no terminating zero is found.
    if (inode->IsSymLink() && !inode->IsLongSymLink()) {
        stat->st_size = static_cast<fssh::off_t>(
            strnlen(reinterpret_cast<const char*>(&node.data), SHORT_SYMLINK_NAME_LENGTH));
    } else {
        stat->st_size = node.data.size;
    }
    if (is_device_mode(node.mode))
        stat->st_rdev = static_cast<int32_t>(node.type);
    stat->st_blksize = 65536;
    stat->st_mtim = timespec_of(node.modified_time);
    // The volume keeps no access time: the last change of the contents
    // stands in for it, the same on every read.
    stat->st_atim = stat->st_mtim;
    // The change time reported is the later of change and modified time; for example, change 5 and
    // modified 8 give 8.
    stat->st_ctim = timespec_of(node.change_time < node.modified_time ? node.modified_time
                                                                      : node.change_time);
    stat->st_crtim = timespec_of(node.create_time);
    stat->st_type = node.type;
    // Counts 512-byte units, truncating; 4096 occupied bytes give 8.
    stat->st_blocks = inode->OccupiedSize() / 512;
}

}  // namespace wfs
