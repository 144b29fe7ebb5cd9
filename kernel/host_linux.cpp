// Linux implementation of the host interface.

#include "kernel/host.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fssh::host {

namespace {

constexpr char USER_NAMESPACE[] = "user.";
// sizeof counts the terminating NUL, so the length is 5, the five visible characters.
constexpr size_t USER_NAMESPACE_LENGTH = sizeof(USER_NAMESPACE) - 1;
// Linux limits attribute names to 255 bytes including the namespace.
constexpr size_t MAX_ATTRIBUTE_NAME = 255;

// Builds "user." + name into `buffer`; false (errno ERANGE) when too long.
bool user_attribute_name(const char* name, char (&buffer)[MAX_ATTRIBUTE_NAME + 1])
{
    size_t length = strlen(name);
    // The limit of 255 leaves room for the NUL in the 256-byte buffer. A 250-byte name gives 5 +
    // 250 = 255 and is accepted; a 251-byte name gives 256 and is refused.
    if (USER_NAMESPACE_LENGTH + length > MAX_ATTRIBUTE_NAME) {
        errno = ERANGE;
        return false;
    }
    memcpy(buffer, USER_NAMESPACE, USER_NAMESPACE_LENGTH);
    // length + 1 also copies the name's terminating NUL.
    memcpy(buffer + USER_NAMESPACE_LENGTH, name, length + 1);
    return true;
}

}  // namespace

int missing_attribute_errno()
{
    // Linux has no ENOATTR; its extended-attribute calls report ENODATA.
    return ENODATA;
}

int disk_sector_size(int fd, uint32_t* sector_size)
{
    int size = 0;
    if (ioctl(fd, BLKSSZGET, &size) != 0)
        return -1;
    *sector_size = static_cast<uint32_t>(size);
    return 0;
}

int disk_media_size(int fd, uint64_t* media_size)
{
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0)
        return -1;
    *media_size = size;
    return 0;
}

bool disk_is_read_only(int fd)
{
    int read_only = 0;
    // Any ioctl failure, as on a device that does not answer BLKROGET, counts as writable.
    return ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

void disk_firmware_geometry(int fd, uint32_t* sectors_per_track, uint32_t* heads)
{
    hd_geometry geometry = {};
    // When the device reports no geometry, both values are set to 0, as the header states.
    if (ioctl(fd, HDIO_GETGEO, &geometry) != 0) {
        *sectors_per_track = 0;
        *heads = 0;
        return;
    }
    *sectors_per_track = geometry.sectors;
    *heads = geometry.heads;
}

const device_io_calls& host_device_io()
{
    // fdatasync writes the data through, plus only the metadata needed to read it back.
    static const device_io_calls calls = {::read, ::write, ::pread, ::pwrite, ::fdatasync};
    return calls;
}

device_io_calls& device_io()
{
    // A copy of the host table is made on the first call. Entries swapped later stay in force
    // until they are copied back from host_device_io.
    static device_io_calls calls = host_device_io();
    return calls;
}

int flush_data(int fd)
{
    // A signal may interrupt the wait for the device; the flush is then
    // asked for again.
    int result;
    do {
        // The flush goes through the table in force, so a test's replacement flush also sees each
        // retry.
        result = device_io().flush(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

ssize_t get_user_attribute(int fd, const char* name, void* value, size_t size)
{
    char full_name[MAX_ATTRIBUTE_NAME + 1];
    if (!user_attribute_name(name, full_name))
        return -1;
    return fgetxattr(fd, full_name, value, size);
}

int set_user_attribute(int fd, const char* name, const void* value, size_t size)
{
    char full_name[MAX_ATTRIBUTE_NAME + 1];
    if (!user_attribute_name(name, full_name))
        return -1;
    return fsetxattr(fd, full_name, value, size, 0);
}

int remove_user_attribute(int fd, const char* name)
{
    char full_name[MAX_ATTRIBUTE_NAME + 1];
    if (!user_attribute_name(name, full_name))
        return -1;
    return fremovexattr(fd, full_name);
}

ssize_t list_user_attributes(int fd, char* names, size_t size)
{
    // The first call measures the names of every namespace. With size 0 that total is returned; it
    // bounds the user-only length, since dropping other names and stripping prefixes only shortens
    // the list.
    ssize_t all_length = flistxattr(fd, nullptr, 0);
    if (all_length < 0 || size == 0)
        return all_length;
    char* all_names = static_cast<char*>(malloc(static_cast<size_t>(all_length) + 1));
    if (all_names == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The list may have grown since it was measured; flistxattr then says
    // ERANGE, which the caller sees as for a buffer that is too small.
    all_length = flistxattr(fd, all_names, static_cast<size_t>(all_length));
    if (all_length < 0) {
        int saved_errno = errno;
        free(all_names);
        errno = saved_errno;
        return -1;
    }
    size_t written = 0;
    for (size_t offset = 0; offset < static_cast<size_t>(all_length);) {
        const char* name = all_names + offset;
        // strnlen stops at the end of the list, so a last name without a NUL cannot be read past
        // the buffer.
        size_t length = strnlen(name, static_cast<size_t>(all_length) - offset);
        offset += length + 1;
        if (strncmp(name, USER_NAMESPACE, USER_NAMESPACE_LENGTH) != 0)
            continue;
        // The prefix is dropped. For example, "user.mime" has length 9, giving short_length 4,
        // which takes 5 bytes with its NUL.
        size_t short_length = length - USER_NAMESPACE_LENGTH;
        // Running out of room fails with ERANGE; names already copied stay in the buffer.
        if (written + short_length + 1 > size) {
            free(all_names);
            errno = ERANGE;
            return -1;
        }
        memcpy(names + written, name + USER_NAMESPACE_LENGTH, short_length);
        names[written + short_length] = '\0';
        written += short_length + 1;
    }
    free(all_names);
    return static_cast<ssize_t>(written);
}

}  // namespace fssh::host
