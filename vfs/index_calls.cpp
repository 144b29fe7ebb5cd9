/*
 * Opens index directories and queries on a mounted volume as descriptors, and passes index create,
 * remove and stat requests to the volume's hooks. Each entry point takes a mount reference by
 * device id before touching the volume. Open calls hand that reference and the hook's cookie to a
 * new descriptor through make_descriptor; create, remove and stat use it only inside
 * with_mount_reference. The descriptor operations are templates bound to hook functions, so one
 * fd_ops table per kind sends read_dir, rewind_dir, close and free to the volume with the
 * descriptor's cookie.
 */
#include "vfs/index_calls.h"

#include "vfs/descriptor.h"
#include "vfs/hook_calls.h"
#include "vfs/mount.h"
#include "vfs/path_buffer.h"

#include <cstring>

namespace fssh {

namespace {

fs_volume* volume_of_fd(file_descriptor* descriptor)
{
    // Descriptors of both kinds keep their mount in object.mount, which make_descriptor sets.
    return descriptor->object.mount->volume;
}

// Index directory and query descriptors hold a reference on their mount, so
// that the volume cannot be unmounted under them.
template <status_code (*FreeCookie)(fs_volume*, void*)>
status_code free_volume_descriptor(file_descriptor* descriptor)
{
    // The cookie is freed before the reference is dropped, so the volume stays mounted while its
    // hook runs.
    status_code status = FreeCookie(volume_of_fd(descriptor), descriptor->cookie);
    put_mount_reference(descriptor->object.mount);
    return status;
}

template <status_code (*Close)(fs_volume*, void*)>
status_code close_volume_descriptor(file_descriptor* descriptor)
{
    // Close leaves the mount reference in place; only free drops it.
    return Close(volume_of_fd(descriptor), descriptor->cookie);
}

template <status_code (*Read)(fs_volume*, void*, kernel_dirent*, size_t, uint32_t*)>
status_code read_volume_descriptor(file_descriptor* descriptor, kernel_dirent* buffer,
                                   size_t buffer_size, uint32_t* count)
{
    return Read(volume_of_fd(descriptor), descriptor->cookie, buffer, buffer_size, count);
}

template <status_code (*Rewind)(fs_volume*, void*)>
status_code rewind_volume_descriptor(file_descriptor* descriptor)
{
    return Rewind(volume_of_fd(descriptor), descriptor->cookie);
}

// The two tables differ only in the hooks they bind.
const fd_ops s_index_dir_ops = {
    .read_dir = read_volume_descriptor<call_read_index_dir>,
    .rewind_dir = rewind_volume_descriptor<call_rewind_index_dir>,
    .close = close_volume_descriptor<call_close_index_dir>,
    .free = free_volume_descriptor<call_free_index_dir_cookie>,
};

const fd_ops s_query_ops = {
    .read_dir = read_volume_descriptor<call_read_query>,
    .rewind_dir = rewind_volume_descriptor<call_rewind_query>,
    .close = close_volume_descriptor<call_close_query>,
    .free = free_volume_descriptor<call_free_query_cookie>,
};

// Bundles what make_descriptor needs, so its failure path calls the close and free hooks that
// match the cookie's kind.
struct volume_kind {
    descriptor_kind kind;
    const fd_ops* ops;
    status_code (*close)(fs_volume*, void*);
    status_code (*free_cookie)(fs_volume*, void*);
};

const volume_kind s_index_dir_kind = {DESCRIPTOR_INDEX_DIRECTORY, &s_index_dir_ops,
                                      call_close_index_dir, call_free_index_dir_cookie};
const volume_kind s_query_kind = {DESCRIPTOR_QUERY, &s_query_ops, call_close_query,
                                  call_free_query_cookie};

// Wraps a cookie into a descriptor that takes over the mount reference; on
// failure the cookie is closed and freed and the reference dropped.
int make_descriptor(const volume_kind& kind, mount* record, void* cookie)
{
    // Open flags are 0; a negative slot is the error and is returned to the caller as it is.
    int slot = new_fd(kind.kind, kind.ops, {.mount = record}, cookie, 0);
    if (slot < 0) {
        // Giving the cookie back cannot undo more; the failure to report is
        // the descriptor's.
        (void)kind.close(record->volume, cookie);
        (void)kind.free_cookie(record->volume, cookie);
        put_mount_reference(record);
    }
    return slot;
}

}  // namespace

// Returns the new descriptor, or the failing status.
int kern_open_index_dir(dev_t device)
{
    mount* record;
    status_code status = get_mount_reference(device, &record);
    if (status != FSSH_OK)
        return status;
    void* cookie;
    status = call_open_index_dir(record->volume, &cookie);
    // No cookie exists when the open hook fails, so only the mount reference is given back.
    if (status != FSSH_OK) {
        put_mount_reference(record);
        return status;
    }
    // From here on, make_descriptor owns both the cookie and the mount reference.
    return make_descriptor(s_index_dir_kind, record, cookie);
}

status_code kern_create_index(dev_t device, const char* name, uint32_t type, uint32_t flags)
{
    // The name is checked before the device is looked up, so a bad name is reported even for an
    // unknown device.
    status_code status = check_entry_name(name);
    if (status != FSSH_OK)
        return status;
    return with_mount_reference(device, [&](mount* record) {
        return call_create_index(record->volume, name, type, flags);
    });
}

status_code kern_remove_index(dev_t device, const char* name)
{
    status_code status = check_entry_name(name);
    if (status != FSSH_OK)
        return status;
    return with_mount_reference(
        device, [&](mount* record) { return call_remove_index(record->volume, name); });
}

status_code kern_read_index_stat(dev_t device, const char* name, kernel_stat* stat)
{
    status_code status = check_entry_name(name);
    if (status != FSSH_OK)
        return status;
    // Checked after the name, so a null name reports before a null stat buffer.
    if (stat == nullptr)
        return FSSH_INVALID_ARGUMENT;
    return with_mount_reference(device, [&](mount* record) {
        return call_read_index_stat(record->volume, name, stat);
    });
}

int kern_open_query(dev_t device, const char* query, uint32_t flags, port_id port,
                    uint32_t token)
{
    // Checked before a mount reference is taken, so there is nothing to release.
    if (query == nullptr)
        return FSSH_INVALID_ARGUMENT;
    mount* record;
    status_code status = get_mount_reference(device, &record);
    if (status != FSSH_OK)
        return status;
    void* cookie;
    // Flags, port and token go to the hook unchanged.
    status = call_open_query(record->volume, query, flags, port, token, &cookie);
    if (status != FSSH_OK) {
        put_mount_reference(record);
        return status;
    }
    return make_descriptor(s_query_kind, record, cookie);
}

}  // namespace fssh
