#include "fuse/xattr_operations.h"

#include "fuse/fuse_error.h"
#include "fuse/operation_start.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor_calls.h"
#include "vfs/stat_calls.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace wfsmount {

namespace {

// Type code of an attribute created through setxattr: raw data ("RAWT").
constexpr uint32_t RAW_DATA_TYPE = 0x52415754;

constexpr char USER_PREFIX[] = "user.";
constexpr size_t USER_PREFIX_LENGTH = sizeof(USER_PREFIX) - 1;

// The host's limits on one value and on a whole name list (64 KiB each).
constexpr size_t HOST_VALUE_LIMIT = 65536;
constexpr size_t HOST_LIST_LIMIT = 65536;

constexpr uint32_t CREATE_MODE = fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL;

// The volume's attribute name for a host name in the "user." namespace, null
// for every other namespace.
const char* attribute_name(const char* name)
{
    return strncmp(name, USER_PREFIX, USER_PREFIX_LENGTH) == 0 ? name + USER_PREFIX_LENGTH
                                                               : nullptr;
}

// A descriptor on the node at `path` (its attribute directory, which opens
// without an access check), or the error result.
int open_node(const char* path)
{
    int fd = fssh::kern_open_attr_dir(NO_DESCRIPTOR, path);
    return fd < 0 ? fuse_error(fd) : fd;
}

// Opens the attribute of the node open under `node`; a missing attribute is
// ENODATA.
int open_attribute(int node, const char* attribute, uint32_t open_mode, uint32_t type)
{
    int fd = fssh::kern_open_attr(node, nullptr, attribute, type, open_mode);
    if (fd == fssh::FSSH_NOT_FOUND)
        return fuse_error(fssh::FSSH_ENOATTR);
    return fd < 0 ? fuse_error(fd) : fd;
}

// Opens the attribute for a new whole value as setxattr's flags ask; a new
// attribute is made with the raw-data type, an existing one keeps its type.
// The value is not emptied first: a write at position 0 makes the value end
// where the write ends, in one transaction, so that a write that fails leaves
// the old value whole.
int open_for_setting(int node, const char* attribute, int flags)
{
    if ((flags & XATTR_CREATE) != 0)
        return open_attribute(node, attribute, CREATE_MODE, RAW_DATA_TYPE);
    int fd = open_attribute(node, attribute, fssh::FSSH_O_WRONLY, 0);
    if (fd == fuse_error(fssh::FSSH_ENOATTR) && (flags & XATTR_REPLACE) == 0)
        return open_attribute(node, attribute, CREATE_MODE, RAW_DATA_TYPE);
    return fd;
}

bool is_symbolic_link(const char* path)
{
    fssh::kernel_stat stat = {};
    return fssh::kern_read_stat(NO_DESCRIPTOR, path, false, &stat, sizeof(stat)) == fssh::FSSH_OK
        && fssh::FSSH_S_ISLNK(stat.st_mode);
}

// Appends "user.NAME\0" to the list when `size` leaves room (size 0 only
// counts). False when a non-zero size is too small.
bool append_name(const char* name, char* list, size_t size, size_t* used)
{
    size_t length = USER_PREFIX_LENGTH + strlen(name) + 1;
    if (size != 0) {
        if (length > size - *used)
            return false;
        memcpy(list + *used, USER_PREFIX, USER_PREFIX_LENGTH);
        strcpy(list + *used + USER_PREFIX_LENGTH, name);
    }
    *used += length;
    return true;
}

}  // namespace

int frontend_getxattr(const char* path, const char* name, char* value, size_t size)
{
    if (int refused = begin_operation("getxattr", path))
        return refused;
    const char* attribute = attribute_name(name);
    if (attribute == nullptr)
        return -ENODATA;
    int node = open_node(path);
    if (node < 0)
        return node;
    OpenDescriptor node_holder(node);
    int fd = open_attribute(node, attribute, fssh::FSSH_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    OpenDescriptor attribute_holder(fd);
    fssh::kernel_stat stat = {};
    fssh::status_code status = fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat));
    if (status != fssh::FSSH_OK)
        return fuse_error(status);
    if (stat.st_size < 0 || static_cast<uint64_t>(stat.st_size) > HOST_VALUE_LIMIT)
        return -E2BIG;
    size_t length = static_cast<size_t>(stat.st_size);
    if (size == 0)
        return static_cast<int>(length);
    if (size < length)
        return -ERANGE;
    ssize_t read = fssh::kern_read(fd, 0, value, length);
    return read < 0 ? fuse_error(static_cast<fssh::status_code>(read)) : static_cast<int>(read);
}

int frontend_setxattr(const char* path, const char* name, const char* value, size_t size,
                      int flags)
{
    if (int refused = begin_operation("setxattr", path))
        return refused;
    const char* attribute = attribute_name(name);
    if (attribute == nullptr)
        return -EOPNOTSUPP;
    if (attribute[0] == '\0' || (flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0)
        return -EINVAL;
    if (size > HOST_VALUE_LIMIT)
        return -E2BIG;
    int node = open_node(path);
    if (node < 0)
        return node;
    OpenDescriptor node_holder(node);
    int fd = open_for_setting(node, attribute, flags);
    if (fd < 0)
        return fd;
    OpenDescriptor attribute_holder(fd);
    // An empty value is still written, so that the attribute exists.
    static const char empty_value = '\0';
    ssize_t written = fssh::kern_write(fd, 0, value != nullptr ? value : &empty_value, size);
    return written < 0 ? fuse_error(static_cast<fssh::status_code>(written)) : 0;
}

int frontend_listxattr(const char* path, char* list, size_t size)
{
    if (int refused = begin_operation("listxattr", path))
        return refused;
    if (is_symbolic_link(path))
        return 0;
    int fd = open_node(path);
    if (fd < 0)
        return fd;
    OpenDescriptor directory(fd);
    DirectoryEntry entry;
    size_t used = 0;
    for (;;) {
        fssh::status_code count = entry.ReadNext(fd);
        if (count < 0)
            return fuse_error(count);
        if (count == 0)
            break;
        if (!append_name(entry.Name(), list, size, &used))
            return -ERANGE;
    }
    return used > HOST_LIST_LIMIT ? -E2BIG : static_cast<int>(used);
}

int frontend_removexattr(const char* path, const char* name)
{
    if (int refused = begin_operation("removexattr", path))
        return refused;
    const char* attribute = attribute_name(name);
    if (attribute == nullptr)
        return -EOPNOTSUPP;
    int node = open_node(path);
    if (node < 0)
        return node;
    OpenDescriptor node_holder(node);
    fssh::status_code status = fssh::kern_remove_attr(node, attribute);
    if (status == fssh::FSSH_NOT_FOUND)
        status = fssh::FSSH_ENOATTR;
    return fuse_error(status);
}

}  // namespace wfsmount
