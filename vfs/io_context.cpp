/*
 * Creates and destroys I/O contexts, each holding a working directory and a descriptor table with
 * one close-on-exec bit per slot. The table is a single calloc block: table_size pointers followed
 * by (table_size + 7) / 8 bitmap bytes. A child takes its parent's table size and working
 * directory, and shares every parent descriptor not marked close-on-exec, all read under the
 * parent's lock. The global context pointer is kept separately through get and set.
 */
#include "vfs/io_context.h"

#include "kernel/atomic.h"
#include "vfs/descriptor.h"
#include "vfs/mount.h"
#include "vfs/vnode.h"

#include <cstdlib>
#include <new>

namespace fssh {

namespace {

// Null until set_global_io_context is called.
io_context* s_global_io_context;

// Shares every descriptor of the parent that is not marked close-on-exec.
void inherit_descriptors(io_context* context, io_context* parent)
{
    for (uint32_t slot = 0; slot < parent->table_size; slot++) {
        file_descriptor* descriptor = parent->fds[slot];
        // Shared descriptors keep their slot numbers; their close-on-exec bits are not copied, so
        // the child's bitmap stays clear from calloc.
        if (descriptor == nullptr || fd_close_on_exec(parent, static_cast<int>(slot)))
            continue;
        // Both counts rise because each context that holds the descriptor closes and puts it once
        // when it is freed.
        atomic_fetch_add32(&descriptor->ref_count, 1);
        atomic_fetch_add32(&descriptor->open_count, 1);
        context->fds[slot] = descriptor;
        context->used_count++;
    }
}

}  // namespace

io_context* vfs_new_io_context(io_context* parent)
{
    io_context* context = new (std::nothrow) io_context{};
    if (context == nullptr)
        return nullptr;
    uint32_t table_size = parent != nullptr ? parent->table_size : DEFAULT_FD_TABLE_SIZE;
    // Rounds up to whole bytes: 10 slots need 2 bitmap bytes.
    size_t bitmap_size = (table_size + 7) / 8;
    void* table = calloc(1, table_size * sizeof(file_descriptor*) + bitmap_size);
    if (table == nullptr) {
        delete context;
        return nullptr;
    }
    context->table_size = table_size;
    context->fds = static_cast<file_descriptor**>(table);
    // The bitmap starts just past the last pointer in the same block, so the single free of fds
    // releases both.
    context->close_on_exec = reinterpret_cast<uint8_t*>(context->fds + table_size);
    mutex_init(&context->lock, "I/O context");

    if (parent != nullptr) {
        MutexLocker locker(&parent->lock);
        context->cwd = parent->cwd;
        inherit_descriptors(context, parent);
    } else {
        context->cwd = root_vnode();
    }
    // The working directory may be null when no root is set yet; the reference taken here is
    // dropped in vfs_free_io_context.
    if (context->cwd != nullptr)
        inc_vnode_ref_count(context->cwd);
    return context;
}

void vfs_free_io_context(io_context* context)
{
    if (context->cwd != nullptr)
        dec_vnode_ref_count(context->cwd, false);
    for (uint32_t slot = 0; slot < context->table_size; slot++) {
        file_descriptor* descriptor = context->fds[slot];
        if (descriptor == nullptr)
            continue;
        // The slot is cleared before the descriptor is closed.
        context->fds[slot] = nullptr;
        // The context goes with its descriptors: no program is left to hear
        // how their closing went.
        (void)close_fd(descriptor);
        (void)put_fd(descriptor);
    }
    mutex_destroy(&context->lock);
    free(context->fds);
    delete context;
}

io_context* get_global_io_context()
{
    return s_global_io_context;
}

void set_global_io_context(io_context* context)
{
    s_global_io_context = context;
}

bool fd_close_on_exec(const io_context* context, int fd)
{
    // fd / 8 picks the byte and fd % 8 the bit: fd 10 is byte 1, mask 4. There is no range check,
    // so fd must lie in 0 to table_size - 1.
    return (context->close_on_exec[fd / 8] & (1u << (fd % 8))) != 0;
}

void set_fd_close_on_exec(io_context* context, int fd, bool close_on_exec)
{
    uint8_t bit = static_cast<uint8_t>(1u << (fd % 8));
    if (close_on_exec)
        context->close_on_exec[fd / 8] |= bit;
    else
        context->close_on_exec[fd / 8] &= static_cast<uint8_t>(~bit);
}

}  // namespace fssh
