/*
 * Implements the path and entry-ref calls in one of two ways. Calls that make or remove an entry
 * resolve a parent directory plus a final name (EntryLocation). Calls that open or read a node
 * resolve the node itself (resolve_path or resolve_entry_ref). Either way the result goes to a
 * file-system hook. References live in VnodeReference objects, so every return path releases them;
 * open_resolved is the one place a reference is handed on, and only when a descriptor was made.
 * Link and rename resolve both ends first and refuse to join different mounts.
 */
#include "vfs/entry_calls.h"

#include "kernel/open_mode.h"
#include "vfs/hook_calls.h"
#include "vfs/path_buffer.h"
#include "vfs/path_walk.h"
#include "vfs/vnode.h"
#include "vfs/vnode_descriptors.h"

#include <cstring>

namespace fssh {

namespace {

// A directory and the name of an entry in it, resolved from a descriptor and
// a path; the directory reference is released with the object.
struct EntryLocation {
    // Set only when the resolve succeeds, so a failed SetTo leaves nothing to release.
    VnodeReference directory;
    char name[NAME_BUFFER_SIZE];

    status_code SetTo(int fd, const char* path)
    {
        // The path is copied into the member path_, so the walk works on a buffer that lives as
        // long as the location. A failure of the copy is returned as it is.
        status_code status = path_.SetTo(path);
        if (status != FSSH_OK)
            return status;
        vnode* node;
        // name receives the last component of the path, and node receives the directory that
        // should hold it.
        status = fd_and_path_to_dir_vnode(fd, path_.Path(), &node, name);
        if (status == FSSH_OK)
            directory.Reset(node);
        return status;
    }

private:
    KernelPath path_;
};

// The entry `name` of directory (device, directory), or the directory itself
// for a null name.
status_code resolve_entry_ref(dev_t device, ino_t directory, const char* name,
                              bool traverse_link, VnodeReference& out)
{
    char copy[NAME_BUFFER_SIZE];
    // Any name check failure is reported as FSSH_NAME_TOO_LONG. Passing the check also means the
    // strcpy below fits in copy.
    if (name != nullptr && check_entry_name(name) != FSSH_OK)
        return FSSH_NAME_TOO_LONG;
    vnode* node;
    status_code status = get_vnode_by_id(device, directory, &node, false);
    if (status != FSSH_OK)
        return status;
    if (name != nullptr) {
        // The walk takes a writable path while name is const, so it works on this copy.
        strcpy(copy, name);
        status = vnode_path_to_vnode(node, copy, traverse_link, 0, &node, nullptr);
        if (status != FSSH_OK)
            return status;
    }
    out.Reset(node);
    return FSSH_OK;
}

// Opens `node` (whose reference is consumed) as a file or, with `directory`,
// as a directory.
int open_resolved(VnodeReference& node, bool directory, uint32_t open_mode)
{
    // Only a successful open keeps the reference, which then belongs to the descriptor. On a
    // negative result, node still holds the reference and releases it.
    int fd = directory ? open_dir_vnode(node.Get()) : open_vnode(node.Get(), open_mode);
    if (fd >= 0)
        node.Detach();
    return fd;
}

// A link's text is kept byte for byte: it is not a path until it is
// followed, so only its length is checked here; the walk that follows it
// applies the limits of names and links.
status_code check_link_target(const char* target)
{
    // An empty target is refused as FSSH_NOT_FOUND.
    if (target[0] == '\0')
        return FSSH_NOT_FOUND;
    // strnlen stops at the buffer size, so a result equal to it means the text plus its
    // terminating zero would not fit the buffer.
    if (strnlen(target, LINK_TEXT_BUFFER_SIZE) >= LINK_TEXT_BUFFER_SIZE)
        return FSSH_NAME_TOO_LONG;
    return FSSH_OK;
}

}  // namespace

int kern_open(int fd, const char* path, uint32_t open_mode, uint32_t permissions)
{
    // The creating branch resolves only the parent and leaves it to create_and_open_vnode to make
    // the entry. The directory reference is released when entry goes out of scope after that call
    // returns.
    if ((open_mode & FSSH_O_CREAT) != 0) {
        EntryLocation entry;
        status_code status = entry.SetTo(fd, path);
        if (status != FSSH_OK)
            return status;
        return create_and_open_vnode(entry.directory.Get(), entry.name, open_mode, permissions);
    }
    VnodeReference node;
    // FSSH_O_NOTRAVERSE opens a final symbolic link itself rather than what it points to.
    status_code status = resolve_path(fd, path, (open_mode & FSSH_O_NOTRAVERSE) == 0, node);
    if (status != FSSH_OK)
        return status;
    return open_resolved(node, false, open_mode);
}

int kern_open_dir(int fd, const char* path)
{
    VnodeReference node;
    status_code status = resolve_path(fd, path, true, node);
    if (status != FSSH_OK)
        return status;
    return open_resolved(node, true, 0);
}

int kern_open_entry_ref(dev_t device, ino_t directory, const char* name, uint32_t open_mode,
                        uint32_t permissions)
{
    if ((open_mode & FSSH_O_CREAT) != 0) {
        VnodeReference parent;
        // The name is checked before the parent lookup, since here it goes straight to the hook
        // without passing through a path walk.
        status_code status = check_entry_name(name);
        if (status == FSSH_OK)
            status = resolve_entry_ref(device, directory, nullptr, true, parent);
        if (status != FSSH_OK)
            return status;
        return create_and_open_vnode(parent.Get(), name, open_mode, permissions);
    }
    VnodeReference node;
    status_code status = resolve_entry_ref(device, directory, name,
                                           (open_mode & FSSH_O_NOTRAVERSE) == 0, node);
    if (status != FSSH_OK)
        return status;
    return open_resolved(node, false, open_mode);
}

int kern_open_dir_entry_ref(dev_t device, ino_t directory, const char* name)
{
    VnodeReference node;
    status_code status = resolve_entry_ref(device, directory, name, true, node);
    if (status != FSSH_OK)
        return status;
    return open_resolved(node, true, 0);
}

status_code kern_create_dir(int fd, const char* path, uint32_t permissions)
{
    EntryLocation entry;
    status_code status = entry.SetTo(fd, path);
    if (status != FSSH_OK)
        return status;
    return call_create_dir(entry.directory.Get(), entry.name, permissions);
}

status_code kern_create_dir_entry_ref(dev_t device, ino_t directory, const char* name,
                                      uint32_t permissions)
{
    VnodeReference parent;
    status_code status = check_entry_name(name);
    if (status == FSSH_OK)
        status = resolve_entry_ref(device, directory, nullptr, true, parent);
    if (status != FSSH_OK)
        return status;
    return call_create_dir(parent.Get(), name, permissions);
}

status_code kern_remove_dir(int fd, const char* path)
{
    if (path == nullptr)
        return FSSH_INVALID_ARGUMENT;
    KernelPath copy;
    status_code status = copy.SetTo(path);
    if (status != FSSH_OK)
        return status;

    char* text = copy.Path();
    char* last_slash = strrchr(text, '/');
    char* last = last_slash != nullptr ? last_slash + 1 : text;
    // A final ".." is refused before any lookup takes place.
    if (strcmp(last, "..") == 0)
        return FSSH_NOT_PERMITTED;
    if (strcmp(last, ".") == 0) {
        // "a/b/." names b of a: cut the "." and the slashes before it.
        while (last > text && last[-1] == '/')
            last--;
        *last = '\0';
    }

    // After the cut, "a/b/." resolves like "a/b": directory a and name b.
    char name[NAME_BUFFER_SIZE];
    vnode* directory;
    status = fd_and_path_to_dir_vnode(fd, text, &directory, name);
    if (status != FSSH_OK)
        return status;
    // The directory reference is taken over here, so every return below releases it.
    VnodeReference reference(directory);
    return call_remove_dir(directory, name);
}

status_code kern_read_link(int fd, const char* path, char* buffer, size_t* size)
{
    VnodeReference node;
    // false: a final link is read rather than followed.
    status_code status = resolve_path(fd, path, false, node);
    if (status != FSSH_OK)
        return status;
    return call_read_symlink(node.Get(), buffer, size);
}

status_code kern_create_symlink(int fd, const char* path, const char* target, uint32_t mode)
{
    if (target == nullptr)
        return FSSH_INVALID_ARGUMENT;
    // The text is checked before the path is resolved, so a bad target takes no directory
    // reference.
    status_code status = check_link_target(target);
    if (status != FSSH_OK)
        return status;

    EntryLocation entry;
    status = entry.SetTo(fd, path);
    if (status != FSSH_OK)
        return status;
    return call_create_symlink(entry.directory.Get(), entry.name, target, mode);
}

status_code kern_create_special_node(int fd, const char* path, uint32_t mode, uint32_t device)
{
    EntryLocation entry;
    status_code status = entry.SetTo(fd, path);
    if (status != FSSH_OK)
        return status;
    return call_create_special_node(entry.directory.Get(), entry.name, mode, device);
}

status_code kern_create_link(const char* path, const char* to_path)
{
    EntryLocation entry;
    // -1: both paths start from the working directory.
    status_code status = entry.SetTo(-1, path);
    if (status != FSSH_OK)
        return status;
    VnodeReference target;
    // Links are followed here, so naming a link as to_path gives the new entry the node the link
    // points to.
    status = resolve_path(-1, to_path, true, target);
    if (status != FSSH_OK)
        return status;
    // Both ends are resolved before the mount comparison, and the hook runs only for a directory
    // and a node on the same device.
    if (entry.directory->device != target->device)
        return FSSH_CROSS_DEVICE_LINK;
    return call_link(entry.directory.Get(), entry.name, target.Get());
}

status_code kern_unlink(int fd, const char* path)
{
    EntryLocation entry;
    status_code status = entry.SetTo(fd, path);
    if (status != FSSH_OK)
        return status;
    return call_unlink(entry.directory.Get(), entry.name);
}

status_code kern_rename(int old_fd, const char* old_path, int new_fd, const char* new_path)
{
    EntryLocation from;
    // Each location holds its own directory reference, even when both name the same directory, and
    // both are released on return.
    status_code status = from.SetTo(old_fd, old_path);
    if (status != FSSH_OK)
        return status;
    EntryLocation to;
    status = to.SetTo(new_fd, new_path);
    if (status != FSSH_OK)
        return status;
    if (from.directory->device != to.directory->device)
        return FSSH_CROSS_DEVICE_LINK;
    return call_rename(from.directory.Get(), from.name, to.directory.Get(), to.name);
}

}  // namespace fssh
