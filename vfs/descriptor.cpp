/*
 * Manages the global table of open descriptors. NewDescriptor allocates a zeroed file_descriptor,
 * and its destructor frees it unless Install placed it in a free slot. Each descriptor carries two
 * counts. open_count is raised by insert_fd and lowered by close_fd, which runs the close
 * operation at zero. ref_count is raised by get_fd and lowered by put_fd, which runs the free
 * operation and releases the memory at zero.
 */
#include "vfs/descriptor.h"

#include "kernel/atomic.h"
#include "vfs/io_context.h"
#include "vfs/vnode.h"

#include <cstdlib>

namespace fssh {

NewDescriptor::NewDescriptor()
    : descriptor_(static_cast<file_descriptor*>(calloc(1, sizeof(file_descriptor))))
{
}

NewDescriptor::~NewDescriptor()
{
    free(descriptor_);  // never seen by anyone: no free operation
}

status_code NewDescriptor::InitCheck() const
{
    return descriptor_ != nullptr ? FSSH_OK : FSSH_NO_MEMORY;
}

int NewDescriptor::Install(descriptor_kind kind, const fd_ops* ops, descriptor_object object,
                           void* cookie, uint32_t open_mode)
{
    // Fails before filling the descriptor, which the destructor then frees.
    io_context* context = get_global_io_context();
    if (context == nullptr)
        return FSSH_ERROR;
    if (descriptor_ == nullptr)
        return FSSH_NO_MEMORY;
    descriptor_->kind = kind;
    // The installer holds this first reference, to be dropped with put_fd. open_count starts at
    // zero from calloc, and insert_fd raises it to 1.
    descriptor_->ref_count = 1;
    descriptor_->ops = ops;
    descriptor_->object = object;
    descriptor_->cookie = cookie;
    descriptor_->open_mode = static_cast<int32_t>(open_mode);
    int slot = insert_fd(context, descriptor_);
    // On FSSH_TOO_MANY_OPEN_FILES, descriptor_ is kept, so the destructor frees it.
    if (slot >= 0)
        descriptor_ = nullptr;  // the slot holds it now
    return slot;
}

int new_fd(descriptor_kind kind, const fd_ops* ops, descriptor_object object, void* cookie,
           uint32_t open_mode)
{
    NewDescriptor descriptor;
    // Returns the slot number or a negative status; the descriptor is either in the table or
    // freed.
    return descriptor.Install(kind, ops, object, cookie, open_mode);
}

bool has_free_fd_slot()
{
    io_context* context = get_global_io_context();
    if (context == nullptr)
        return false;
    MutexLocker locker(&context->lock);
    return context->used_count < context->table_size;
}

int insert_fd(io_context* context, file_descriptor* descriptor, int first_slot)
{
    MutexLocker locker(&context->lock);
    // Takes the lowest free slot at or above first_slot; a negative first_slot starts at 0.
    // Example: with slots 0 and 1 used and first_slot -1, slot 2 is returned.
    for (uint32_t slot = first_slot < 0 ? 0 : first_slot; slot < context->table_size; slot++) {
        if (context->fds[slot] != nullptr)
            continue;
        context->fds[slot] = descriptor;
        context->used_count++;
        atomic_fetch_add32(&descriptor->open_count, 1);
        return static_cast<int>(slot);
    }
    return FSSH_TOO_MANY_OPEN_FILES;
}

file_descriptor* get_fd(io_context* context, int fd)
{
    MutexLocker locker(&context->lock);
    if (fd < 0 || static_cast<uint32_t>(fd) >= context->table_size)
        return nullptr;
    file_descriptor* descriptor = context->fds[fd];
    // Each non-null result carries a reference that the caller drops with put_fd.
    if (descriptor != nullptr)
        atomic_fetch_add32(&descriptor->ref_count, 1);
    return descriptor;
}

file_descriptor* get_global_fd(int fd)
{
    io_context* context = get_global_io_context();
    return context != nullptr ? get_fd(context, fd) : nullptr;
}

status_code put_fd(file_descriptor* descriptor)
{
    // atomic_fetch_add32 returns the value before the change, so only the call that takes the
    // count from 1 to 0 frees the descriptor.
    if (atomic_fetch_add32(&descriptor->ref_count, -1) != 1)
        return FSSH_OK;
    status_code status = FSSH_OK;
    if (descriptor->ops->free != nullptr)
        status = descriptor->ops->free(descriptor);
    free(descriptor);
    return status;
}

file_descriptor* remove_fd(io_context* context, int fd)
{
    MutexLocker locker(&context->lock);
    if (fd < 0 || static_cast<uint32_t>(fd) >= context->table_size)
        return nullptr;
    file_descriptor* descriptor = context->fds[fd];
    if (descriptor == nullptr)
        return nullptr;
    context->fds[fd] = nullptr;
    // Clears the slot's close-on-exec mark, so a descriptor placed here later does not inherit it.
    set_fd_close_on_exec(context, fd, false);
    context->used_count--;
    // Both counts are left as they were. The caller is expected to close the returned descriptor
    // with close_fd and release it with put_fd.
    return descriptor;
}

status_code close_fd(file_descriptor* descriptor)
{
    // The same before-value rule applies here: only the last open holder clears the node lock and
    // runs the close operation.
    if (atomic_fetch_add32(&descriptor->open_count, -1) != 1)
        return FSSH_OK;
    vnode* node = fd_vnode(descriptor);
    if (node != nullptr) {
        MutexLocker locker(vnode_table_lock());
        // Releases the node's lock only when this descriptor holds it, under the vnode table lock.
        if (node->locked_by == descriptor)
            node->locked_by = nullptr;
    }
    if (descriptor->ops->close == nullptr)
        return FSSH_OK;
    return descriptor->ops->close(descriptor);
}

vnode* fd_vnode(file_descriptor* descriptor)
{
    if (descriptor == nullptr)
        return nullptr;
    // Only these four kinds yield object.node; every other kind yields null.
    switch (descriptor->kind) {
        case DESCRIPTOR_FILE:
        case DESCRIPTOR_ATTRIBUTE:
        case DESCRIPTOR_DIRECTORY:
        case DESCRIPTOR_ATTRIBUTE_DIRECTORY:
            return descriptor->object.node;
        default:
            return nullptr;
    }
}

}  // namespace fssh
