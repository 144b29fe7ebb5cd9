/*
 * Rewrites the paths of FUSE requests so that the host mount point shows the mounted volume
 * instead of the kernel's whole name space. take_mount_view_option strips the volume_root option
 * from the arguments and records it in volume_view. apply_mount_view must then run on a filled
 * operation record: it copies the record into inner_operations and swaps each present path-taking
 * member for a wrapper that puts KERNEL_MOUNT_POINT in front and calls the copy.
 * kernel_path_of_mount_path adds the same prefix to paths that arrive outside FUSE. Without the
 * option, paths and records are left untouched.
 */
#include "fuse/mount_view.h"

#include "kernel_start/mounted_volume.h"
#include "vfs/path_buffer.h"

#include <cerrno>
#include <cstring>

namespace wfsmount {

namespace {

enum option_key {
    KEY_VOLUME_ROOT = 0,
};

// fuse_opt_parse calls process_option with KEY_VOLUME_ROOT for the bare option, whether it is
// given alone after -o or inside a comma-separated list.
const fuse_opt option_table[] = {
    FUSE_OPT_KEY(VOLUME_ROOT_OPTION, KEY_VOLUME_ROOT),
    FUSE_OPT_END,
};

// Set only by process_option and read by apply_mount_view and kernel_path_of_mount_path, so the
// option must be parsed before either of them is called.
bool volume_view = false;

// The operations the view wraps, as they were before.
fuse_operations inner_operations;

// Keeps every argument but the view option.
int process_option(void*, const char*, int key, fuse_args*)
{
    // Answering 1 tells fuse_opt_parse to keep the argument in args; answering 0 drops it, which
    // removes volume_root.
    if (key != KEY_VOLUME_ROOT)
        return 1;
    volume_view = true;
    return 0;
}

// A FUSE path with the kernel mount point in front ("/" becomes the mount
// point itself). A null path (an operation on an open file whose path
// libfuse no longer knows) stays null.
class VolumePath {
public:
    explicit VolumePath(const char* path)
    {
        // A null path leaves path_ null and fits_ true, so the inner operation gets null and works
        // from its file info.
        if (path == nullptr)
            return;
        size_t prefix = strlen(KERNEL_MOUNT_POINT);
        // The root maps to the bare mount point: "/" adds no characters, while "/a" adds two and
        // gives the mount point followed by "/a".
        size_t length = strcmp(path, "/") == 0 ? 0 : strlen(path);
        // One byte is needed for the terminator. With a buffer of N bytes, prefix plus length may
        // be at most N - 1, so a sum of exactly N is refused.
        if (prefix + length >= sizeof(buffer_)) {
            fits_ = false;
            return;
        }
        memcpy(buffer_, KERNEL_MOUNT_POINT, prefix);
        memcpy(buffer_ + prefix, path, length);
        buffer_[prefix + length] = '\0';
        // path_ points into this object's own buffer, which is why copying is deleted: a copy's
        // path_ would still point into the original.
        path_ = buffer_;
    }
    VolumePath(const VolumePath&) = delete;
    VolumePath& operator=(const VolumePath&) = delete;

    // False for a path the kernel could never take.
    bool Fits() const { return fits_; }
    const char* Get() const { return path_; }

private:
    char buffer_[fssh::PATH_BUFFER_SIZE];
    const char* path_ = nullptr;
    bool fits_ = true;
};

// An operation whose first argument is its one path.
template <auto Member>
struct FirstPath;

// Deduces the return type and the remaining parameter types from the member's function pointer
// type, so Call has exactly the operation's signature and can be stored back in the same member.
template <typename Result, typename... Rest, Result (*fuse_operations::*Member)(const char*, Rest...)>
struct FirstPath<Member> {
    static Result Call(const char* path, Rest... rest)
    {
        VolumePath inner(path);
        if (!inner.Fits())
            return -ENAMETOOLONG;
        // Calls the saved original rather than the live record's member, which now holds this
        // wrapper.
        return (inner_operations.*Member)(inner.Get(), rest...);
    }
};

template <auto Member>
void wrap_first_path(fuse_operations* operations)
{
    // A member the record lacks stays null, so wrapping never adds an operation that libfuse would
    // otherwise treat as absent.
    if (operations->*Member != nullptr)
        operations->*Member = &FirstPath<Member>::Call;
}

int symlink_in_volume(const char* target, const char* path)
{
    VolumePath inner(path);
    // Only the link's own path is translated; the target text is handed on as given.
    return inner.Fits() ? inner_operations.symlink(target, inner.Get()) : -ENAMETOOLONG;
}

int rename_in_volume(const char* old_path, const char* new_path, unsigned int flags)
{
    VolumePath old_inner(old_path);
    VolumePath new_inner(new_path);
    // Both paths must fit before the inner rename runs, so a path that is too long changes neither
    // entry.
    if (!old_inner.Fits() || !new_inner.Fits())
        return -ENAMETOOLONG;
    return inner_operations.rename(old_inner.Get(), new_inner.Get(), flags);
}

int link_in_volume(const char* existing_path, const char* new_path)
{
    VolumePath existing_inner(existing_path);
    VolumePath new_inner(new_path);
    if (!existing_inner.Fits() || !new_inner.Fits())
        return -ENAMETOOLONG;
    return inner_operations.link(existing_inner.Get(), new_inner.Get());
}

ssize_t copy_in_volume(const char* in_path, fuse_file_info* in_info, off_t in_offset,
                       const char* out_path, fuse_file_info* out_info, off_t out_offset,
                       size_t size, int flags)
{
    VolumePath in_inner(in_path);
    // Either path may be null for an open file, and it then passes on as null.
    VolumePath out_inner(out_path);
    if (!in_inner.Fits() || !out_inner.Fits())
        return -ENAMETOOLONG;
    return inner_operations.copy_file_range(in_inner.Get(), in_info, in_offset, out_inner.Get(),
                                            out_info, out_offset, size, flags);
}

// Sets `member` to `wrapper` when the record has that operation.
template <typename Operation>
void wrap(Operation* member, Operation wrapper)
{
    if (*member != nullptr)
        *member = wrapper;
}

}  // namespace

int take_mount_view_option(fuse_args* args)
{
    return fuse_opt_parse(args, nullptr, option_table, process_option);
}

void apply_mount_view(fuse_operations* operations)
{
    if (!volume_view)
        return;
    // The copy is taken before any member is replaced, so each wrapper reaches the operation that
    // was installed before the view.
    inner_operations = *operations;
    wrap_first_path<&fuse_operations::getattr>(operations);
    wrap_first_path<&fuse_operations::readlink>(operations);
    wrap_first_path<&fuse_operations::mknod>(operations);
    wrap_first_path<&fuse_operations::mkdir>(operations);
    wrap_first_path<&fuse_operations::unlink>(operations);
    wrap_first_path<&fuse_operations::rmdir>(operations);
    // symlink, rename, link and copy_file_range do not take a path as their only path argument, so
    // they use hand-written wrappers.
    wrap(&operations->symlink, symlink_in_volume);
    wrap(&operations->rename, rename_in_volume);
    wrap(&operations->link, link_in_volume);
    wrap_first_path<&fuse_operations::chmod>(operations);
    wrap_first_path<&fuse_operations::chown>(operations);
    wrap_first_path<&fuse_operations::truncate>(operations);
    wrap_first_path<&fuse_operations::open>(operations);
    wrap_first_path<&fuse_operations::read>(operations);
    wrap_first_path<&fuse_operations::write>(operations);
    wrap_first_path<&fuse_operations::statfs>(operations);
    wrap_first_path<&fuse_operations::flush>(operations);
    wrap_first_path<&fuse_operations::release>(operations);
    wrap_first_path<&fuse_operations::fsync>(operations);
    wrap_first_path<&fuse_operations::setxattr>(operations);
    wrap_first_path<&fuse_operations::getxattr>(operations);
    wrap_first_path<&fuse_operations::listxattr>(operations);
    wrap_first_path<&fuse_operations::removexattr>(operations);
    wrap_first_path<&fuse_operations::opendir>(operations);
    wrap_first_path<&fuse_operations::readdir>(operations);
    wrap_first_path<&fuse_operations::releasedir>(operations);
    wrap_first_path<&fuse_operations::fsyncdir>(operations);
    wrap_first_path<&fuse_operations::access>(operations);
    wrap_first_path<&fuse_operations::create>(operations);
    wrap_first_path<&fuse_operations::lock>(operations);
    wrap_first_path<&fuse_operations::utimens>(operations);
    wrap_first_path<&fuse_operations::bmap>(operations);
    wrap_first_path<&fuse_operations::ioctl>(operations);
    wrap_first_path<&fuse_operations::poll>(operations);
    wrap_first_path<&fuse_operations::write_buf>(operations);
    wrap_first_path<&fuse_operations::read_buf>(operations);
    wrap_first_path<&fuse_operations::flock>(operations);
    wrap_first_path<&fuse_operations::fallocate>(operations);
    wrap(&operations->copy_file_range, copy_in_volume);
    wrap_first_path<&fuse_operations::lseek>(operations);
}

std::string kernel_path_of_mount_path(const std::string& path)
{
    if (!volume_view)
        return path;
    // Unlike VolumePath, this adds the prefix with no length check; "/" becomes the mount point
    // alone, and "/a" becomes the mount point followed by "/a".
    return path == "/" ? std::string(KERNEL_MOUNT_POINT) : KERNEL_MOUNT_POINT + path;
}

}  // namespace wfsmount
