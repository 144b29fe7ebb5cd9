/*
 * Implements mutexes, recursive locks and reader/writer locks on counting semaphores, and checks
 * holder fields against the caller id from thread_find(nullptr). A mutex and a recursive lock each
 * use a one-unit semaphore. A r/w lock's semaphore has RW_LOCK_MAX_READERS units: a reader takes
 * one and a writer takes all of them. Holder and nesting fields let the owning thread re-enter
 * without touching the semaphore. The scoped holder classes take a lock when constructed, remember
 * whether that worked, and give it back on destruction, so init must come before any holder and
 * destroy after the last one.
 */
#include "kernel/lock.h"

#include "kernel/debug.h"

namespace fssh {

namespace {

// Every holder field in this file is compared with this value.
thread_id current_thread()
{
    return thread_find(nullptr);
}

// Takes a recursive lock, getting its semaphore through `acquire` unless the
// caller already holds the lock.
status_code lock_recursively(recursive_lock* lock, status_code (*acquire)(semaphore_id))
{
    thread_id caller = current_thread();
    // Only a thread other than the holder goes to the semaphore. For example, two locks by the
    // same thread acquire the semaphore once and leave recursion at 2, so two unlocks are needed
    // before it is released.
    if (caller != lock->holder) {
        status_code status = acquire(lock->sem);
        if (status != FSSH_OK)
            return status;
        lock->holder = caller;
    }
    // Counts every successful take, the first one included, so recursion_lock_unlock can tell the
    // outermost unlock.
    lock->recursion++;
    return FSSH_OK;
}

status_code try_acquire(semaphore_id sem)
{
    // Asks for one unit with a relative timeout of 0; this is the non-blocking counterpart to
    // sem_acquire passed by recursive_lock_trylock.
    return sem_acquire_etc(sem, 1, SEM_WAIT_RELATIVE, 0);
}

// Deletes a lock's semaphore and forgets its id, so that a second destroy
// cannot delete a semaphore that has since been created in the same slot.
// Deleting fails only for an id that is already gone, which leaves nothing to
// undo.
void delete_lock_semaphore(semaphore_id* sem)
{
    (void)sem_delete(*sem);
    *sem = -1;
}

}  // namespace

void mutex_init(mutex* lock, const char* name)
{
    if (lock == nullptr)
        return;
    lock->holder = NO_THREAD;
    // One unit lets a single sem_acquire through until the next release.
    lock->sem = sem_create(1, name != nullptr ? name : "mutex_sem");
    // A failed creation is fatal, so an initialised mutex always has a semaphore id of 0 or more.
    if (lock->sem < 0)
        panic("could not create mutex");
}

void mutex_init_etc(mutex* lock, const char* name)
{
    mutex_init(lock, name);
}

void mutex_destroy(mutex* lock)
{
    if (lock == nullptr)
        return;
    // delete_lock_semaphore stores -1, so this check makes a second destroy do nothing.
    if (lock->sem >= 0)
        delete_lock_semaphore(&lock->sem);
    lock->holder = NO_THREAD;
}

status_code mutex_lock(mutex* lock)
{
    thread_id caller = current_thread();
    // A failed acquire returns its status with holder untouched.
    status_code status = sem_acquire(lock->sem);
    if (status != FSSH_OK)
        return status;
    // After the acquire, the holder still being the caller means the thread took the mutex again
    // without unlocking it.
    if (caller == lock->holder) {
        panic("mutex_lock failure: mutex %p (sem = 0x%x) acquired twice by thread 0x%x\n",
              static_cast<void*>(lock), static_cast<unsigned>(lock->sem),
              static_cast<unsigned>(caller));
    }
    lock->holder = caller;
    return FSSH_OK;
}

status_code mutex_unlock(mutex* lock)
{
    thread_id caller = current_thread();
    if (caller != lock->holder) {
        panic("mutex_unlock failure: thread 0x%x is trying to release mutex %p (current "
              "holder 0x%x)\n",
              static_cast<unsigned>(caller), static_cast<void*>(lock),
              static_cast<unsigned>(lock->holder));
    }
    // Holder is cleared before the release, so the next thread that acquires never sees a stale
    // holder.
    lock->holder = NO_THREAD;
    return sem_release(lock->sem);
}

void recursive_lock_init(recursive_lock* lock, const char* name)
{
    if (lock == nullptr)
        return;
    lock->holder = NO_THREAD;
    // Zero means unheld; lock_recursively raises it and recursive_lock_unlock lowers it.
    lock->recursion = 0;
    lock->sem = sem_create(1, name != nullptr ? name : "recursive lock");
    if (lock->sem < 0)
        panic("could not create recursive lock");
}

void recursive_lock_init_etc(recursive_lock* lock, const char* name)
{
    recursive_lock_init(lock, name);
}

void recursive_lock_destroy(recursive_lock* lock)
{
    if (lock == nullptr)
        return;
    // Only the semaphore goes; holder and recursion stay as they are.
    delete_lock_semaphore(&lock->sem);
}

status_code recursive_lock_lock(recursive_lock* lock)
{
    return lock_recursively(lock, sem_acquire);
}

status_code recursive_lock_trylock(recursive_lock* lock)
{
    return lock_recursively(lock, try_acquire);
}

void recursive_lock_unlock(recursive_lock* lock)
{
    if (current_thread() != lock->holder)
        panic("recursive_lock %p unlocked by non-holder thread!\n", static_cast<void*>(lock));
    // Only the unlock that takes recursion to 0 clears the holder and releases the semaphore;
    // earlier ones just drop a level.
    if (--lock->recursion == 0) {
        lock->holder = NO_THREAD;
        // Releasing fails only for a destroyed lock; the caller has no
        // status to hear it with.
        (void)sem_release(lock->sem);
    }
}

void recursive_lock_transfer(recursive_lock* lock, thread_id thread)
{
    // Only holder is rewritten, so the new holder's single unlock takes recursion from 1 to 0 and
    // releases the semaphore.
    if (lock->recursion != 1)
        panic("invalid recursion level for lock transfer!");
    lock->holder = thread;
}

int32_t recursive_lock_get_recursion(recursive_lock* lock)
{
    // -1 for a non-holder keeps it distinct from a real count.
    return lock->holder == current_thread() ? lock->recursion : -1;
}

void rw_lock_init(rw_lock* lock, const char* name)
{
    if (lock == nullptr)
        return;
    lock->writer = NO_THREAD;
    lock->writer_nesting = 0;
    lock->sem = sem_create(RW_LOCK_MAX_READERS, name != nullptr ? name : "r/w lock");
    if (lock->sem < 0)
        panic("could not create r/w lock");
}

void rw_lock_init_etc(rw_lock* lock, const char* name)
{
    rw_lock_init(lock, name);
}

void rw_lock_destroy(rw_lock* lock)
{
    if (lock == nullptr)
        return;
    delete_lock_semaphore(&lock->sem);
}

status_code rw_lock_lock_read(rw_lock* lock)
{
    // The writer has already drained every unit, so it nests here instead of waiting on itself.
    if (lock->writer == current_thread()) {
        lock->writer_nesting++;
        return FSSH_OK;
    }
    return sem_acquire(lock->sem);
}

status_code rw_lock_unlock_read(rw_lock* lock)
{
    // The && means only the writer's nesting is decremented; a writer with more than one level
    // left just drops one.
    if (lock->writer == current_thread() && lock->writer_nesting-- > 1)
        return FSSH_OK;
    return sem_release(lock->sem);
}

status_code rw_lock_lock_write(rw_lock* lock)
{
    thread_id caller = current_thread();
    if (lock->writer == caller) {
        lock->writer_nesting++;
        return FSSH_OK;
    }
    // Taking all units at once waits until no reader holds any.
    status_code status = sem_acquire_etc(lock->sem, RW_LOCK_MAX_READERS, 0, 0);
    if (status != FSSH_OK)
        return status;
    lock->writer = caller;
    // 1 stands for the write lock itself; nested read or write locks raise it.
    lock->writer_nesting = 1;
    return FSSH_OK;
}

status_code rw_lock_unlock_write(rw_lock* lock)
{
    // Only the outermost unlock clears writer and gives back every unit.
    if (lock->writer_nesting-- > 1)
        return FSSH_OK;
    lock->writer = NO_THREAD;
    return sem_release_etc(lock->sem, RW_LOCK_MAX_READERS);
}

// The holders keep what taking the lock answered in IsLocked(). Giving a lock
// back fails only when it was destroyed while held: in the single-threaded
// kernel nothing else can hold it, and a destructor has no one to report to.

MutexLocker::MutexLocker(mutex* lock, bool already_locked)
    : lock_(lock), locked_(already_locked)
{
    // With already_locked the caller holds the mutex, and this holder only gives it back.
    if (!already_locked)
        (void)Lock();
}

MutexLocker::~MutexLocker()
{
    Unlock();
}

status_code MutexLocker::Lock()
{
    if (locked_)
        return FSSH_OK;
    status_code status = mutex_lock(lock_);
    // A failed lock leaves locked_ false, so the destructor does not unlock a mutex it never took.
    locked_ = status == FSSH_OK;
    return status;
}

void MutexLocker::Unlock()
{
    if (!locked_)
        return;
    (void)mutex_unlock(lock_);
    locked_ = false;
}

RecursiveLocker::RecursiveLocker(recursive_lock* lock)
    : lock_(lock), locked_(recursive_lock_lock(lock) == FSSH_OK)
{
}

RecursiveLocker::~RecursiveLocker()
{
    Unlock();
}

// Unlock may be called early; clearing locked_ stops the destructor from unlocking a second time.
void RecursiveLocker::Unlock()
{
    if (!locked_)
        return;
    recursive_lock_unlock(lock_);
    locked_ = false;
}

ReadLocker::ReadLocker(rw_lock* lock) : lock_(lock), locked_(rw_lock_lock_read(lock) == FSSH_OK)
{
}

ReadLocker::~ReadLocker()
{
    Unlock();
}

// Clearing locked_ lets an early Unlock and the destructor run without releasing twice.
void ReadLocker::Unlock()
{
    if (!locked_)
        return;
    (void)rw_lock_unlock_read(lock_);
    locked_ = false;
}

WriteLocker::WriteLocker(rw_lock* lock) : lock_(lock), locked_(rw_lock_lock_write(lock) == FSSH_OK)
{
}

WriteLocker::~WriteLocker()
{
    Unlock();
}

// Clearing locked_ lets an early Unlock and the destructor run without releasing twice.
void WriteLocker::Unlock()
{
    if (!locked_)
        return;
    (void)rw_lock_unlock_write(lock_);
    locked_ = false;
}

}  // namespace fssh
