/*
 * Wraps each FUSE operation so that it runs under one process-wide mutex, and lets other code
 * register work that runs at the end of every hold, just before the unlock. serialize_operations()
 * copies the whole operation record into s_unserialized, then puts into each set member a
 * generated Serialized<Member>::Call that takes a KernelLock and forwards to the copied operation.
 * It must run only once, on the unwrapped record: a second run would copy the wrappers as the
 * originals, and each would then call itself.
 */
#include "fuse/control_server/control_lock.h"

#include <mutex>

namespace wfsmount {

namespace {

// std::mutex is not recursive, so an operation that took a second KernelLock on the same thread
// would block on itself.
std::mutex s_kernel_mutex;
void (*s_release_work)() = nullptr;

// The operations as they were before serialize_operations() wrapped them.
fuse_operations s_unserialized;

// Only the partial specialization below is defined: it matches members of fuse_operations that are
// function pointers, so naming a member of any other kind fails to compile.
template <auto Member>
struct Serialized;

// Calls the unwrapped operation of the same member under the lock.
template <typename Result, typename... Arguments, Result (*fuse_operations::*Member)(Arguments...)>
struct Serialized<Member> {
    // Call has exactly the member's signature, so it can be stored in that member in place of the
    // operation.
    static Result Call(Arguments... arguments)
    {
        // The hold ends after the operation has returned, so the release work sees the result of
        // its change.
        KernelLock hold;
        return (s_unserialized.*Member)(arguments...);
    }
};

template <auto Member>
void serialize(fuse_operations* operations)
{
    // A null member stays null, so libfuse still treats that operation as absent instead of
    // calling a wrapper around a null pointer.
    if (operations->*Member == nullptr)
        return;
    s_unserialized.*Member = operations->*Member;
    operations->*Member = Serialized<Member>::Call;
}

}  // namespace

KernelLock::KernelLock()
{
    s_kernel_mutex.lock();
}

KernelLock::~KernelLock()
{
    // The release work runs while the mutex is still held; if it took a KernelLock itself, it
    // would deadlock.
    if (s_release_work != nullptr)
        s_release_work();
    s_kernel_mutex.unlock();
}

void set_kernel_release_work(void (*work)())
{
    s_release_work = work;
}

void serialize_operations(fuse_operations* operations)
{
    // The whole record is copied first, so members that serialize() leaves alone keep their values
    // in the copy too.
    s_unserialized = *operations;
    // Every member libfuse's high-level interface has.
    serialize<&fuse_operations::getattr>(operations);
    serialize<&fuse_operations::readlink>(operations);
    serialize<&fuse_operations::mknod>(operations);
    serialize<&fuse_operations::mkdir>(operations);
    serialize<&fuse_operations::unlink>(operations);
    serialize<&fuse_operations::rmdir>(operations);
    serialize<&fuse_operations::symlink>(operations);
    serialize<&fuse_operations::rename>(operations);
    serialize<&fuse_operations::link>(operations);
    serialize<&fuse_operations::chmod>(operations);
    serialize<&fuse_operations::chown>(operations);
    serialize<&fuse_operations::truncate>(operations);
    serialize<&fuse_operations::open>(operations);
    serialize<&fuse_operations::read>(operations);
    serialize<&fuse_operations::write>(operations);
    serialize<&fuse_operations::statfs>(operations);
    serialize<&fuse_operations::flush>(operations);
    serialize<&fuse_operations::release>(operations);
    serialize<&fuse_operations::fsync>(operations);
    serialize<&fuse_operations::setxattr>(operations);
    serialize<&fuse_operations::getxattr>(operations);
    serialize<&fuse_operations::listxattr>(operations);
    serialize<&fuse_operations::removexattr>(operations);
    serialize<&fuse_operations::opendir>(operations);
    serialize<&fuse_operations::readdir>(operations);
    serialize<&fuse_operations::releasedir>(operations);
    serialize<&fuse_operations::fsyncdir>(operations);
    serialize<&fuse_operations::init>(operations);
    serialize<&fuse_operations::destroy>(operations);
    serialize<&fuse_operations::access>(operations);
    serialize<&fuse_operations::create>(operations);
    serialize<&fuse_operations::lock>(operations);
    serialize<&fuse_operations::utimens>(operations);
    serialize<&fuse_operations::bmap>(operations);
    serialize<&fuse_operations::ioctl>(operations);
    serialize<&fuse_operations::poll>(operations);
    serialize<&fuse_operations::write_buf>(operations);
    serialize<&fuse_operations::read_buf>(operations);
    serialize<&fuse_operations::flock>(operations);
    serialize<&fuse_operations::fallocate>(operations);
    serialize<&fuse_operations::copy_file_range>(operations);
    serialize<&fuse_operations::lseek>(operations);
}

}  // namespace wfsmount
