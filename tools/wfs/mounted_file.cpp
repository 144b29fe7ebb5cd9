/*
 * Splits a host path into the mount point of its file system and the path below it. It
 * canonicalizes the path, then climbs parent folders for as long as they stay on the file's
 * device, so the last folder still on that device is taken as the mount point.
 */
#include "tools/wfs/mounted_file.h"

#include "control/control_protocol.h"

#include <sys/stat.h>

namespace wfs_tool {

namespace {

bool device_of(const std::string& path, dev_t* device)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    *device = status.st_dev;
    return true;
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

bool locate_mounted_file(const char* path, MountedFile* file)
{
    std::string canonical;
    dev_t device = 0;
    if (!wfsmount::canonical_path(path, &canonical) || !device_of(canonical, &device))
        return false;
    // The mount point is the highest folder still on the file's device.
    std::string top = canonical;
    dev_t above = 0;
    // The climb stops at "/", at a parent that cannot be stat'ed, or at the first parent on
    // another device.
    while (top != "/" && device_of(parent_of(top), &above) && above == device)
        top = parent_of(top);
    file->mount_point = top;
    // Example: canonical "/mnt/vol/a/b" with top "/mnt/vol" leaves "/a/b". When the path is the
    // mount point itself, the remainder is empty and becomes "/".
    std::string inside = canonical.substr(top == "/" ? 0 : top.size());
    file->path_in_mount = inside.empty() ? "/" : inside;
    return true;
}

}  // namespace wfs_tool
