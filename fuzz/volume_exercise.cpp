/*
 * Brings the in-process kernel up once, mounts the scratch image at the kernel mount point, and
 * walks it depth-first from there. For each path the walk reads its stat, its attributes and its
 * link target, file pieces or directory entries. After the walk it runs the check with every
 * repair through a listener that ignores reports, then unmounts. The image's size is compared
 * before and after. Each directory's names are gathered in an inner scope, so its descriptor
 * holder is gone before the names are visited.
 */
#include "fuzz/volume_exercise.h"

#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "kernel_start/builtin_modules.h"
#include "kernel_start/kernel_bring_up.h"
#include "kernel_start/mounted_volume.h"
#include "kernel_start/open_descriptor.h"
#include "tools/wfs/check_run.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/stat_calls.h"
#include "wfs/hooks/kernel_interface.h"

#include <cstring>
#include <vector>

namespace wfs_fuzz {

namespace {

// Passed as the descriptor of the calls that also take a path, so the path alone names the node.
constexpr int NO_DESCRIPTOR = -1;
// Bounds that keep a hostile tree (a directory that holds its own ancestor,
// millions of entries) from turning the walk itself into a hang.
constexpr int MAX_DEPTH = 24;
constexpr int MAX_PATHS = 4000;
constexpr int READ_PIECES = 16;

void bring_up_once()
{
    // Set only after a successful bring-up; a failed one aborts through fail, so later calls never
    // retry it.
    static bool up = false;
    if (up)
        return;
    silence_standard_output();
    if (wfsmount::bring_up_kernel(wfsmount::builtin_modules) != fssh::FSSH_OK)
        fail("the kernel cannot be brought up");
    up = true;
}

// Reads pieces of the open descriptor spread over its whole size, so that
// every level of its run lists is mapped without reading every byte.
void read_pieces(int fd)
{
    // Static and shared by every read; the bytes read are thrown away.
    static uint8_t buffer[4096];
    fssh::kernel_stat stat;
    if (fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat)) != fssh::FSSH_OK)
        return;
    off_t size = stat.st_size;
    for (int piece = 0; piece <= READ_PIECES; piece++) {
        // The integer division makes the positions even steps that may stop short of the end: a
        // 1000-byte file gives 0, 62, …, 992, and a file under 16 bytes is read at 0 seventeen
        // times.
        off_t position = size / READ_PIECES * piece;
        if (fssh::kern_read(fd, position, buffer, sizeof(buffer)) < 0)
            return;
    }
}

// The names a directory descriptor lists, "." and ".." left out.
std::vector<std::string> list_names(int fd, int limit)
{
    std::vector<std::string> names;
    alignas(8) uint8_t buffer[fssh::DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
    while (static_cast<int>(names.size()) < limit) {
        // One entry per call; zero ends the listing and a negative status stops it, so a refused
        // read yields the names found so far.
        fssh::status_code count = fssh::kern_read_dir(fd, entry, sizeof(buffer), 1);
        if (count <= 0)
            break;
        // Bounded by the room behind the name in the buffer, since a hostile entry need not be
        // terminated.
        std::string name(entry->d_name, strnlen(entry->d_name,
                                                sizeof(buffer) - fssh::DIRENT_NAME_OFFSET));
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// The walk only exercises the calls: a hostile image may refuse any of them,
// and what they find is not looked at.
void read_attributes(const std::string& path)
{
    std::vector<std::string> names;
    {
        // The attribute names are gathered in this scope so the attribute directory's holder is
        // gone before any attribute is opened.
        int directory = fssh::kern_open_attr_dir(NO_DESCRIPTOR, path.c_str());
        if (directory < 0)
            return;
        wfsmount::OpenDescriptor holder(directory);
        names = list_names(directory, MAX_PATHS);
    }
    for (const std::string& name : names) {
        int fd = fssh::kern_open_attr(NO_DESCRIPTOR, path.c_str(), name.c_str(), 0,
                                      fssh::FSSH_O_RDONLY);
        if (fd < 0)
            continue;
        wfsmount::OpenDescriptor holder(fd);
        fssh::kernel_stat stat;
        (void)fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat));
        read_pieces(fd);
    }
}

class Walk {
public:
    Walk(const path_visitor& visitor, bool read_contents)
        : visitor_(visitor), read_contents_(read_contents)
    {
    }

    void Visit(const std::string& path, int depth)
    {
        // paths_ counts every call across the whole walk, refused ones included, so after 4000
        // calls each further Visit returns at once.
        if (++paths_ > MAX_PATHS || depth > MAX_DEPTH)
            return;
        fssh::kernel_stat stat;
        if (fssh::kern_read_stat(NO_DESCRIPTOR, path.c_str(), false, &stat, sizeof(stat))
            != fssh::FSSH_OK) {
            return;
        }
        if (visitor_)
            visitor_(path, stat.st_ino, stat.st_mode);
        read_attributes(path);
        if (fssh::FSSH_S_ISLNK(stat.st_mode)) {
            char target[1024];
            // In: the room in target; the call may change it.
            size_t size = sizeof(target);
            (void)fssh::kern_read_link(NO_DESCRIPTOR, path.c_str(), target, &size);
        } else if (fssh::FSSH_S_ISREG(stat.st_mode) && read_contents_) {
            int fd = fssh::kern_open(NO_DESCRIPTOR, path.c_str(), fssh::FSSH_O_RDONLY, 0);
            if (fd >= 0) {
                wfsmount::OpenDescriptor holder(fd);
                read_pieces(fd);
            }
        } else if (fssh::FSSH_S_ISDIR(stat.st_mode)) {
            std::vector<std::string> names;
            {
                int fd = fssh::kern_open_dir(NO_DESCRIPTOR, path.c_str());
                if (fd < 0)
                    return;
                wfsmount::OpenDescriptor holder(fd);
                names = list_names(fd, MAX_PATHS);
            }
            // Each child path is the parent plus "/" and the name, one level deeper.
            for (const std::string& name : names)
                Visit(path + "/" + name, depth + 1);
        }
    }

private:
    // Held by reference, so the visitor must outlive the Walk; exercise_image's temporary Walk
    // ends within its statement.
    const path_visitor& visitor_;
    bool read_contents_;
    int paths_ = 0;
};

class QuietListener : public wfs_tool::check_listener {
public:
    // Both reports are dropped, since only the check's run is exercised.
    void NodeAtFault(const wfs::check_control&, bool) override {}
    void StepFailed(const wfs::check_control&, fssh::status_code) override {}
};

void check_mounted_volume()
{
    int fd = fssh::kern_open_dir(NO_DESCRIPTOR, wfsmount::KERNEL_MOUNT_POINT);
    if (fd < 0)
        return;
    wfsmount::OpenDescriptor holder(fd);
    QuietListener listener;
    wfs_tool::check_outcome outcome;
    // Only the check's run matters here, not what it finds.
    (void)wfs_tool::run_check(fd, wfs_tool::CHECK_REPAIR_ALL, listener, &outcome);
}

}  // namespace

void exercise_image(const ScratchImage& image, const path_visitor& visitor, bool read_contents)
{
    bring_up_once();
    // Taken before the mount, so any growth of the image during the mount, walk, check or unmount
    // shows in the comparison below.
    off_t size = image.Size();
    fssh::status_code mounted = fssh::fs_mount(wfsmount::KERNEL_MOUNT_POINT, image.path(),
                                               wfs::WFS_MODULE_NAME, 0, nullptr);
    // A negative status is a refused mount; the walk, the check and the unmount are skipped, but
    // the size comparison still runs.
    if (mounted >= 0) {
        Walk(visitor, read_contents).Visit(wfsmount::KERNEL_MOUNT_POINT, 0);
        check_mounted_volume();
        if (fssh::vfs_unmount(wfsmount::KERNEL_MOUNT_POINT, 0) != fssh::FSSH_OK)
            fail("a mounted volume cannot be unmounted after a walk and a check");
    }
    if (image.Size() != size)
        fail("the volume wrote past the end of its device");
}

}  // namespace wfs_fuzz
