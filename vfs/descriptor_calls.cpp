/*
 * Implements the descriptor calls on the global I/O context. Each call looks the number up with
 * get_global_fd, holds that extra reference in a DescriptorReference for the call's length, and
 * dispatches through the descriptor's fd_ops table, where a null slot becomes an error status.
 * Reads and writes share one loop that walks the vectors and advances the descriptor's stored
 * position. Close, dup, dup2 and fcntl move references between the caller and the table: a slot
 * owns one reference and one open count, so each path that fills or empties a slot adjusts both. A
 * node lock is a descriptor pointer on the vnode, set and cleared under the vnode table lock.
 */
#include "vfs/descriptor_calls.h"

#include "kernel/debug.h"
#include "kernel/open_mode.h"
#include "vfs/descriptor.h"
#include "vfs/hook_calls.h"
#include "vfs/io_context.h"
#include "vfs/vnode.h"

#include <climits>
#include <cstdint>

namespace fssh {

namespace {

// Transfers each vector in turn at the running position; the first failure
// ends the call with its status.
ssize_t transfer(int fd, off_t position, const iovec* vectors, size_t count, bool write)
{
    // The destructor releases this reference on every return, so the early exits below need no
    // cleanup.
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    uint32_t access = static_cast<uint32_t>(descriptor->open_mode) & FSSH_O_RWMASK;
    // Only the access mode opposite to the direction is refused: a read-write descriptor passes
    // both ways, while a write-only one fails a read.
    if (access == (write ? FSSH_O_RDONLY : FSSH_O_WRONLY))
        return FSSH_BAD_FILE_DESCRIPTOR;
    if (write ? descriptor->ops->write == nullptr : descriptor->ops->read == nullptr)
        return FSSH_INVALID_ARGUMENT;

    // With -1 the descriptor's own position is the start. Either way the loop below updates the
    // stored position after each vector, so an explicit position also moves it.
    if (position == -1)
        position = descriptor->position;
    int64_t total = 0;
    for (size_t index = 0; index < count; index++) {
        // The operation takes the requested length and overwrites it with the count actually
        // moved. A short count does not end the loop: the next vector starts right after it. For
        // example, vectors of 10 and 20 bytes at position 100 that move 10 and 5 bytes leave the
        // position at 115 and return 15.
        size_t length = vectors[index].iov_len;
        status_code status =
            write ? descriptor->ops->write(descriptor.Get(), position, vectors[index].iov_base,
                                           &length)
                  : descriptor->ops->read(descriptor.Get(), position, vectors[index].iov_base,
                                          &length);
        if (status != FSSH_OK)
            return status;
        position += static_cast<off_t>(length);
        descriptor->position = position;
        // Saturating add: once the running sum would pass INT64_MAX it stays there rather than
        // wrapping negative, which a caller would read as an error status.
        total = length > static_cast<uint64_t>(INT64_MAX - total)
                    ? INT64_MAX
                    : total + static_cast<int64_t>(length);
    }
    return total;
}

}  // namespace

ssize_t kern_read(int fd, off_t position, void* buffer, size_t length)
{
    iovec vector{buffer, length};
    return transfer(fd, position, &vector, 1, false);
}

ssize_t kern_write(int fd, off_t position, const void* buffer, size_t length)
{
    iovec vector{const_cast<void*>(buffer), length};
    return transfer(fd, position, &vector, 1, true);
}

ssize_t kern_readv(int fd, off_t position, const iovec* vectors, size_t count)
{
    return transfer(fd, position, vectors, count, false);
}

ssize_t kern_writev(int fd, off_t position, const iovec* vectors, size_t count)
{
    return transfer(fd, position, vectors, count, true);
}

off_t kern_seek(int fd, off_t offset, int whence)
{
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    if (descriptor->ops->seek == nullptr)
        return FSSH_ESPIPE;
    return descriptor->ops->seek(descriptor.Get(), offset, whence);
}

status_code kern_ioctl(int fd, uint32_t operation, void* buffer, size_t length)
{
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    if (descriptor->ops->ioctl == nullptr)
        return FSSH_EOPNOTSUPP;
    return descriptor->ops->ioctl(descriptor.Get(), operation, buffer, length);
}

status_code kern_read_dir(int fd, kernel_dirent* buffer, size_t buffer_size, uint32_t count)
{
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    if (descriptor->ops->read_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    // count goes in as the most entries wanted and comes back as the number read, which is
    // returned in place of FSSH_OK.
    status_code status = descriptor->ops->read_dir(descriptor.Get(), buffer, buffer_size, &count);
    if (status != FSSH_OK)
        return status;
    return static_cast<status_code>(count);
}

status_code kern_rewind_dir(int fd)
{
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    if (descriptor->ops->rewind_dir == nullptr)
        return FSSH_EOPNOTSUPP;
    return descriptor->ops->rewind_dir(descriptor.Get());
}

status_code kern_close(int fd)
{
    io_context* context = get_global_io_context();
    // Without a context there is nothing to remove, so a missing context answers like a free slot.
    file_descriptor* descriptor = context != nullptr ? remove_fd(context, fd) : nullptr;
    if (descriptor == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    // Close runs before the slot's reference is dropped, so the close operation sees a live
    // record. A close failure takes precedence over a free failure.
    status_code closed = close_fd(descriptor);
    status_code freed = put_fd(descriptor);
    return closed != FSSH_OK ? closed : freed;
}

int kern_dup(int fd)
{
    io_context* context = get_global_io_context();
    DescriptorReference descriptor(get_global_fd(fd));
    if (descriptor.Get() == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    // insert_fd adds the open count but not a reference, so the reference from get_global_fd is
    // handed to the new slot. On failure the reference is still held here, and the destructor
    // drops it.
    int slot = insert_fd(context, descriptor.Get());
    if (slot < 0)
        return slot;
    descriptor.Detach();  // the reference now belongs to the new slot
    MutexLocker locker(&context->lock);
    // The new slot starts without close-on-exec, whatever the source slot had.
    set_fd_close_on_exec(context, slot, false);
    return slot;
}

int kern_dup2(int fd, int target)
{
    io_context* context = get_global_io_context();
    if (context == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    MutexLocker locker(&context->lock);
    uint32_t size = context->table_size;
    if (fd < 0 || target < 0 || static_cast<uint32_t>(fd) >= size ||
        static_cast<uint32_t>(target) >= size || context->fds[fd] == nullptr) {
        return FSSH_BAD_FILE_DESCRIPTOR;
    }
    if (fd == target)
        return target;

    // The slot is filled directly under the lock rather than through insert_fd, which picks the
    // lowest free slot instead of target. The new slot needs its own reference and open count, and
    // used_count rises only when target was free.
    file_descriptor* descriptor = context->fds[fd];
    file_descriptor* previous = context->fds[target];
    descriptor->ref_count++;
    descriptor->open_count++;
    context->fds[target] = descriptor;
    if (previous == nullptr)
        context->used_count++;
    set_fd_close_on_exec(context, target, false);
    // The displaced descriptor's open count and reference are dropped after the lock is released,
    // so its close and free operations run without the context lock held.
    locker.Unlock();

    // The answer is the target slot, as the program asked: how closing what
    // the slot held went has no place in it.
    if (previous != nullptr) {
        (void)close_fd(previous);
        (void)put_fd(previous);
    }
    return target;
}

int kern_fcntl(int fd, int operation, uint32_t argument)
{
    io_context* context = get_global_io_context();
    DescriptorReference descriptor(get_global_fd(fd));
    // fd_vnode is null for a free slot and for index and query descriptors, so fcntl acts only on
    // kinds 1 to 4.
    vnode* node = fd_vnode(descriptor.Get());
    if (node == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;

    switch (operation) {
        case FSSH_F_DUPFD: {
            // The argument is the lowest slot to consider, clamped so that a value above INT_MAX
            // does not turn negative.
            int first_slot = argument > INT_MAX ? INT_MAX : static_cast<int>(argument);
            int slot = insert_fd(context, descriptor.Get(), first_slot);
            if (slot < 0)
                return slot;
            descriptor.Detach();  // the reference now belongs to the new slot
            MutexLocker locker(&context->lock);
            set_fd_close_on_exec(context, slot, false);
            return slot;
        }
        case FSSH_F_GETFD: {
            MutexLocker locker(&context->lock);
            return fd_close_on_exec(context, fd) ? 1 : 0;
        }
        case FSSH_F_SETFD: {
            MutexLocker locker(&context->lock);
            // Only an argument of exactly 1 sets close-on-exec; any other value clears it.
            set_fd_close_on_exec(context, fd, argument == 1);
            return FSSH_OK;
        }
        case FSSH_F_GETFL:
            return descriptor->open_mode;
        case FSSH_F_SETFL: {
            // Only bits inside FSSH_FCNTL_MODE_BITS change, and only after the file system accepts
            // them. For example, open_mode 0x801 with argument 0x080 becomes (0x801 & ~0x880) |
            // 0x080 = 0x081. If the hook fails, the mode stays as it was.
            uint32_t bits = argument & FSSH_FCNTL_MODE_BITS;
            status_code status = call_set_flags(node, descriptor->cookie, bits);
            if (status != FSSH_OK)
                return status;
            descriptor->open_mode = static_cast<int32_t>(
                (static_cast<uint32_t>(descriptor->open_mode) & ~FSSH_FCNTL_MODE_BITS) | bits);
            return FSSH_OK;
        }
        default:
            return FSSH_INVALID_ARGUMENT;
    }
}

status_code kern_lock_node(int fd)
{
    DescriptorReference descriptor(get_global_fd(fd));
    vnode* node = fd_vnode(descriptor.Get());
    if (node == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    MutexLocker locker(vnode_table_lock());
    if (node->locked_by != nullptr)
        return FSSH_BUSY;
    // The lock records the descriptor, not the slot, so slots made by dup share it. A second open
    // of the same node gets FSSH_BUSY, and so does locking again through the holder itself.
    node->locked_by = descriptor.Get();
    return FSSH_OK;
}

status_code kern_unlock_node(int fd)
{
    DescriptorReference descriptor(get_global_fd(fd));
    vnode* node = fd_vnode(descriptor.Get());
    if (node == nullptr)
        return FSSH_BAD_FILE_DESCRIPTOR;
    MutexLocker locker(vnode_table_lock());
    // A free lock is not held by this descriptor either, so unlocking it gives
    // FSSH_INVALID_ARGUMENT.
    if (node->locked_by != descriptor.Get())
        return FSSH_INVALID_ARGUMENT;
    node->locked_by = nullptr;
    return FSSH_OK;
}

status_code do_fd_io(int, io_request*)
{
    panic("fssh_do_fd_io() not yet implemented");
}

status_code do_iterative_fd_io(int, io_request*, iterative_io_get_vecs, iterative_io_finished,
                               void*)
{
    panic("fssh_do_iterative_fd_io() not yet implemented");
}

}  // namespace fssh
