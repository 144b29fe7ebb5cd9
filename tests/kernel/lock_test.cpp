/*
 * Exercises the mutex, recursive lock and read/write lock, which sit on counted semaphores, and
 * their scoped locker classes, by checking holder fields and semaphore counts after each call.
 * Fixtures create a fresh lock in SetUp and destroy it in TearDown, so a test that destroys early
 * also leaves TearDown running against the already destroyed lock. Calls that would wait on a
 * semaphore are run inside EXPECT_EXIT, where they end the process with status 1 and the
 * WOULD_BLOCK_DEATH text; panics end it with PANIC_STATUS and the panic message. LockCreation runs
 * one set of creation checks over a table of initialisers, each with its default name, unit count
 * and failure text.
 */
#include "kernel/lock.h"

#include "kernel/semaphore.h"

#include "tests/kernel/kernel_test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace fssh {
namespace {

using testing::Eq;
using testing::ExitedWithCode;

using test::PANIC_STATUS;
using test::WOULD_BLOCK_DEATH;

// Reads the semaphore's name through sem_get_info. The lookup check is non-fatal, so a failed
// lookup is recorded and the test keeps running.
std::string name_of(semaphore_id id)
{
    semaphore_info info;
    EXPECT_EQ(sem_get_info(id, &info), FSSH_OK);
    return info.name;
}

// printf-style formatting into a 512-byte buffer, where snprintf cuts longer output. It builds
// expected panic messages, which embed the lock's address and so can't be literal strings.
template <typename... Arguments>
std::string format(const char* format_text, Arguments... arguments)
{
    char text[512];
    snprintf(text, sizeof(text), format_text, arguments...);
    return text;
}

// Takes every free semaphore slot, so that the next lock creation fails.
void fill_semaphore_table()
{
    // The loop stops at the first negative result, that is, when creation fails. The fillers are
    // never deleted, and the only caller runs it inside an EXPECT_EXIT block, so the full table is
    // confined to that death test's child.
    while (sem_create(0, "filler") >= 0) {
    }
}

// Each test gets a mutex named "test mutex" that is created before it and destroyed after it.
class Mutex : public testing::Test {
protected:
    void SetUp() override { mutex_init(&lock_, "test mutex"); }
    void TearDown() override { mutex_destroy(&lock_); }
    mutex lock_;
};

// A fresh mutex has no holder and one unit. Locking takes the unit and records the main thread,
// and unlocking gives both back. The semaphore carries the name passed to mutex_init.
TEST_F(Mutex, LockAndUnlockTrackTheHolderAndTheCount)
{
    EXPECT_EQ(lock_.holder, -1);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 1);
    EXPECT_EQ(name_of(lock_.sem), "test mutex");
    EXPECT_EQ(mutex_lock(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.holder, MAIN_THREAD_ID);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 0);
    EXPECT_EQ(mutex_unlock(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.holder, -1);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 1);
}

// After the first destroy, sem and holder are both -1. The second destroy here and the one in
// TearDown are then called with that -1 id.
TEST_F(Mutex, DestroyDeletesTheSemaphoreOnce)
{
    semaphore_id sem = lock_.sem;
    mutex_destroy(&lock_);
    EXPECT_EQ(lock_.sem, -1);
    EXPECT_EQ(lock_.holder, -1);
    // A null out-pointer with a missing id still yields FSSH_NO_SUCH_SEMAPHORE, so the id is
    // checked before the pointer.
    EXPECT_EQ(sem_get_count(sem, nullptr), FSSH_NO_SUCH_SEMAPHORE);
    mutex_destroy(&lock_);
}

TEST_F(Mutex, LockOnADestroyedMutexReportsTheMissingSemaphore)
{
    mutex_destroy(&lock_);
    // The semaphore error comes back unchanged, and the failed lock leaves no holder behind.
    EXPECT_EQ(mutex_lock(&lock_), FSSH_NO_SUCH_SEMAPHORE);
    EXPECT_EQ(lock_.holder, -1);
}

TEST_F(Mutex, SecondLockWouldBlockAndEndsTheProcess)
{
    ASSERT_EQ(FSSH_OK, mutex_lock(&lock_));
    // The mutex doesn't nest: a second lock by its holder waits on the now empty semaphore, and
    // that wait ends the process with status 1.
    EXPECT_EXIT((void)mutex_lock(&lock_), ExitedWithCode(1), Eq(WOULD_BLOCK_DEATH));
}

TEST_F(Mutex, UnlockByANonHolderPanics)
{
    // The thread shown is the caller. A holder of -1 prints as 0xffffffff, its 32-bit unsigned
    // form.
    std::string message = format(
        "mutex_unlock failure: thread 0x3 is trying to release mutex %p (current holder "
        "0xffffffff)\n",
        static_cast<void*>(&lock_));
    EXPECT_EXIT((void)mutex_unlock(&lock_), ExitedWithCode(PANIC_STATUS), Eq(message));
}

TEST_F(Mutex, LockWithAStaleHolderPanics)
{
    // Releasing the semaphore directly puts the count back to 1 while holder still names the main
    // thread. The next mutex_lock therefore gets the unit and then finds that its caller is
    // already the holder, which panics with the sem id printed in hex.
    ASSERT_EQ(FSSH_OK, mutex_lock(&lock_));
    // The semaphore is released behind the mutex's back: the holder is left set.
    ASSERT_EQ(FSSH_OK, sem_release(lock_.sem));
    std::string message =
        format("mutex_lock failure: mutex %p (sem = 0x%x) acquired twice by thread 0x3\n",
               static_cast<void*>(&lock_), static_cast<unsigned>(lock_.sem));
    EXPECT_EXIT((void)mutex_lock(&lock_), ExitedWithCode(PANIC_STATUS), Eq(message));
    // The panic ran in the death test's child. Here in the parent, holder is cleared before
    // TearDown destroys the mutex.
    lock_.holder = -1;
}

TEST(LockInitialisers, IgnoreANullLock)
{
    // The two probes bracket the null calls. Slots are handed out lowest first, so if none of the
    // nine calls created a semaphore, the second probe takes the very next id: before 5 gives
    // after 6.
    semaphore_id before = sem_create(0, "probe");
    mutex_init(nullptr, "x");
    mutex_init_etc(nullptr, "x");
    recursive_lock_init(nullptr, "x");
    recursive_lock_init_etc(nullptr, "x");
    rw_lock_init(nullptr, "x");
    rw_lock_init_etc(nullptr, "x");
    mutex_destroy(nullptr);
    recursive_lock_destroy(nullptr);
    rw_lock_destroy(nullptr);
    semaphore_id after = sem_create(0, "probe");
    EXPECT_EQ(after, before + 1) << "no semaphore was created";
    EXPECT_EQ(FSSH_OK, sem_delete(before));
    EXPECT_EQ(FSSH_OK, sem_delete(after));
}

// One row per initialiser. The init and destroy members pass only semaphore ids, so a single test
// body serves all three lock types. units is the count a fresh lock's semaphore starts with, and
// creation_failure is the exact panic text.
struct LockKind {
    const char* name;
    void (*init)(const char* name, semaphore_id* sem);
    void (*destroy)(semaphore_id sem);
    const char* default_name;
    int32_t units;
    const char* creation_failure;
};

// Builds a throwaway lock, runs the given initialiser on it and hands back just its semaphore id.
// The semaphore outlives the local struct until destroy_lock deletes it.
template <typename Lock, void (*Init)(Lock*, const char*)>
void init_lock(const char* name, semaphore_id* sem)
{
    Lock lock;
    Init(&lock, name);
    *sem = lock.sem;
}

template <typename Lock, void (*Destroy)(Lock*)>
void destroy_lock(semaphore_id sem)
{
    // Value-initialised, so every field except sem is zero when the destroy function reads it.
    Lock lock{};
    lock.sem = sem;
    Destroy(&lock);
}

// The plain and _etc initialisers of each kind share a default name, units and failure text. A
// read/write lock starts with RW_LOCK_MAX_READERS units, one for each possible reader.
const LockKind LOCK_KINDS[] = {
    {"Mutex", init_lock<mutex, mutex_init>, destroy_lock<mutex, mutex_destroy>,
     "mutex_sem", 1, "could not create mutex"},
    {"MutexEtc", init_lock<mutex, mutex_init_etc>,
     destroy_lock<mutex, mutex_destroy>, "mutex_sem", 1, "could not create mutex"},
    {"Recursive", init_lock<recursive_lock, recursive_lock_init>,
     destroy_lock<recursive_lock, recursive_lock_destroy>, "recursive lock", 1,
     "could not create recursive lock"},
    {"RecursiveEtc", init_lock<recursive_lock, recursive_lock_init_etc>,
     destroy_lock<recursive_lock, recursive_lock_destroy>, "recursive lock", 1,
     "could not create recursive lock"},
    {"ReadWrite", init_lock<rw_lock, rw_lock_init>,
     destroy_lock<rw_lock, rw_lock_destroy>, "r/w lock", RW_LOCK_MAX_READERS,
     "could not create r/w lock"},
    {"ReadWriteEtc", init_lock<rw_lock, rw_lock_init_etc>,
     destroy_lock<rw_lock, rw_lock_destroy>, "r/w lock", RW_LOCK_MAX_READERS,
     "could not create r/w lock"},
};

class LockCreation : public testing::TestWithParam<LockKind> {};

TEST_P(LockCreation, NamesTheSemaphoreAndGivesItTheLocksUnits)
{
    semaphore_id named;
    semaphore_id unnamed;
    GetParam().init("my lock", &named);
    // A null name falls back to the row's default_name.
    GetParam().init(nullptr, &unnamed);
    EXPECT_EQ(name_of(named), "my lock");
    EXPECT_EQ(name_of(unnamed), GetParam().default_name);
    EXPECT_EQ(test::semaphore_count(named), GetParam().units);
    GetParam().destroy(named);
    GetParam().destroy(unnamed);
    EXPECT_EQ(sem_get_count(named, nullptr), FSSH_NO_SUCH_SEMAPHORE);
}

TEST_P(LockCreation, PanicsWhenNoSemaphoreCanBeCreated)
{
    // The table is filled inside the death test, so only the child runs out of slots. The panic
    // text is matched exactly and, unlike the mutex messages, has no trailing newline.
    EXPECT_EXIT(
        {
            fill_semaphore_table();
            semaphore_id sem;
            GetParam().init("doomed", &sem);
        },
        ExitedWithCode(PANIC_STATUS), Eq(GetParam().creation_failure));
}

// Each instantiated test is named after the row's name field, such as ReadWrite.
INSTANTIATE_TEST_SUITE_P(Kinds, LockCreation, testing::ValuesIn(LOCK_KINDS),
                         [](const testing::TestParamInfo<LockKind>& info) {
                             return info.param.name;
                         });

class RecursiveLock : public testing::Test {
protected:
    void SetUp() override { recursive_lock_init(&lock_, "test rlock"); }
    void TearDown() override { recursive_lock_destroy(&lock_); }
    recursive_lock lock_;
};

// When the lock is unheld, the recursion field is 0, but recursive_lock_get_recursion reports -1
// to a caller that doesn't hold it. Only the first of the three locks takes the unit. The unlocks
// step the level 3, 2, 1, and only the last one returns the unit.
TEST_F(RecursiveLock, OnlyTheOutermostUnlockReleasesTheSemaphore)
{
    EXPECT_EQ(lock_.holder, -1);
    EXPECT_EQ(lock_.recursion, 0);
    EXPECT_EQ(recursive_lock_get_recursion(&lock_), -1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(recursive_lock_lock(&lock_), FSSH_OK);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 0);
    for (int32_t level : {3, 2, 1}) {
        EXPECT_EQ(recursive_lock_get_recursion(&lock_), level);
        EXPECT_EQ(test::semaphore_count(lock_.sem), 0);
        recursive_lock_unlock(&lock_);
    }
    EXPECT_EQ(recursive_lock_get_recursion(&lock_), -1);
    EXPECT_EQ(lock_.holder, -1);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 1);
}

// trylock by the holder nests just like lock: two calls give level 2, and two unlocks free the
// semaphore.
TEST_F(RecursiveLock, TryLockNestsForTheHolder)
{
    EXPECT_EQ(recursive_lock_trylock(&lock_), FSSH_OK);
    EXPECT_EQ(recursive_lock_trylock(&lock_), FSSH_OK);
    EXPECT_EQ(recursive_lock_get_recursion(&lock_), 2);
    recursive_lock_unlock(&lock_);
    recursive_lock_unlock(&lock_);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 1);
}

TEST_F(RecursiveLock, TryLockOfALockHeldElsewhereWouldBlock)
{
    ASSERT_EQ(FSSH_OK, recursive_lock_lock(&lock_));
    // The transfer happens at recursion 1 and hands the lock to thread 7. The main thread is no
    // longer the holder, so the recursion it reads is -1.
    recursive_lock_transfer(&lock_, 7);
    EXPECT_EQ(lock_.holder, 7);
    EXPECT_EQ(recursive_lock_get_recursion(&lock_), -1);
    // A trylock by a non-holder fails at once and leaves holder and recursion as they were,
    // whereas the blocking lock below would wait and so ends the process.
    EXPECT_EQ(recursive_lock_trylock(&lock_), FSSH_WOULD_BLOCK);
    EXPECT_EQ(lock_.holder, 7);
    EXPECT_EQ(lock_.recursion, 1);
    EXPECT_EXIT((void)recursive_lock_lock(&lock_), ExitedWithCode(1), Eq(WOULD_BLOCK_DEATH));
}

TEST_F(RecursiveLock, UnlockByANonHolderPanics)
{
    // The same panic text covers both a lock that nobody holds and one held by another thread (9
    // here).
    std::string message =
        format("recursive_lock %p unlocked by non-holder thread!\n", static_cast<void*>(&lock_));
    EXPECT_EXIT(recursive_lock_unlock(&lock_), ExitedWithCode(PANIC_STATUS), Eq(message));
    ASSERT_EQ(FSSH_OK, recursive_lock_lock(&lock_));
    recursive_lock_transfer(&lock_, 9);
    EXPECT_EXIT(recursive_lock_unlock(&lock_), ExitedWithCode(PANIC_STATUS), Eq(message));
}

// Transfer is allowed only at recursion 1: it panics on an unheld lock (level 0) and on a lock at
// level 2.
TEST_F(RecursiveLock, TransferAtAnyRecursionButOnePanics)
{
    const std::string message = "invalid recursion level for lock transfer!";
    EXPECT_EXIT(recursive_lock_transfer(&lock_, 5), ExitedWithCode(PANIC_STATUS), Eq(message));
    ASSERT_EQ(FSSH_OK, recursive_lock_lock(&lock_));
    ASSERT_EQ(FSSH_OK, recursive_lock_lock(&lock_));
    EXPECT_EXIT(recursive_lock_transfer(&lock_, 5), ExitedWithCode(PANIC_STATUS), Eq(message));
    recursive_lock_unlock(&lock_);
    // The lock is handed back to the main thread, so the final unlock comes from the holder and
    // TearDown destroys an unheld lock.
    recursive_lock_transfer(&lock_, MAIN_THREAD_ID);
    recursive_lock_unlock(&lock_);
}

class ReadWriteLock : public testing::Test {
protected:
    void SetUp() override { rw_lock_init(&lock_, "test rwlock"); }
    void TearDown() override { rw_lock_destroy(&lock_); }
    rw_lock lock_;
};

// Each read lock takes a single unit, so two readers leave RW_LOCK_MAX_READERS - 2, and no writer
// is recorded.
TEST_F(ReadWriteLock, EachReaderTakesOneUnit)
{
    EXPECT_EQ(rw_lock_lock_read(&lock_), FSSH_OK);
    EXPECT_EQ(rw_lock_lock_read(&lock_), FSSH_OK);
    EXPECT_EQ(test::semaphore_count(lock_.sem), RW_LOCK_MAX_READERS - 2);
    EXPECT_EQ(lock_.writer, -1);
    EXPECT_EQ(rw_lock_unlock_read(&lock_), FSSH_OK);
    EXPECT_EQ(rw_lock_unlock_read(&lock_), FSSH_OK);
    EXPECT_EQ(test::semaphore_count(lock_.sem), RW_LOCK_MAX_READERS);
}

// A write lock takes every unit at once, so the count drops to 0. Nested read and write locks by
// the same writer only raise writer_nesting (1 to 3) and leave the semaphore alone. Only the last
// write unlock returns all RW_LOCK_MAX_READERS units.
TEST_F(ReadWriteLock, TheWriterNestsReadAndWriteLocksWithoutTouchingTheSemaphore)
{
    EXPECT_EQ(rw_lock_lock_write(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.writer, MAIN_THREAD_ID);
    EXPECT_EQ(lock_.writer_nesting, 1);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 0);

    EXPECT_EQ(rw_lock_lock_read(&lock_), FSSH_OK);
    EXPECT_EQ(rw_lock_lock_write(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.writer_nesting, 3);
    EXPECT_EQ(rw_lock_unlock_write(&lock_), FSSH_OK);
    EXPECT_EQ(rw_lock_unlock_read(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.writer_nesting, 1);
    EXPECT_EQ(lock_.writer, MAIN_THREAD_ID);
    EXPECT_EQ(test::semaphore_count(lock_.sem), 0);

    EXPECT_EQ(rw_lock_unlock_write(&lock_), FSSH_OK);
    EXPECT_EQ(lock_.writer, -1);
    EXPECT_EQ(test::semaphore_count(lock_.sem), RW_LOCK_MAX_READERS);
}

TEST_F(ReadWriteLock, WriteLockWhileAReadLockIsHeldWouldBlock)
{
    ASSERT_EQ(FSSH_OK, rw_lock_lock_read(&lock_));
    // A writer needs all the units, and the one reader still holds one, so the write lock would
    // wait and ends the process.
    EXPECT_EXIT((void)rw_lock_lock_write(&lock_), ExitedWithCode(1), Eq(WOULD_BLOCK_DEATH));
}

TEST_F(ReadWriteLock, ReadLockHeldByAnotherWriterWouldBlock)
{
    ASSERT_EQ(FSSH_OK, rw_lock_lock_write(&lock_));
    // Pretending thread 8 is the writer makes the main thread's read lock wait instead of nesting.
    // The writer is set back to the main thread so that its write unlock is accepted.
    lock_.writer = 8;
    EXPECT_EXIT((void)rw_lock_lock_read(&lock_), ExitedWithCode(1), Eq(WOULD_BLOCK_DEATH));
    lock_.writer = MAIN_THREAD_ID;
    EXPECT_EQ(FSSH_OK, rw_lock_unlock_write(&lock_));
}

TEST_F(ReadWriteLock, DestroyClearsTheSemaphoreSoASecondDestroyIsHarmless)
{
    rw_lock_destroy(&lock_);
    EXPECT_EQ(lock_.sem, -1);
    // A new semaphore created after the destroy may take the freed slot. Its count is still 1
    // after the second destroy, which shows that the second call deleted nothing.
    semaphore_id reused = sem_create(1, "reused");
    rw_lock_destroy(&lock_);
    EXPECT_EQ(test::semaphore_count(reused), 1);
    EXPECT_EQ(FSSH_OK, sem_delete(reused));
}

TEST(MutexLocker, HoldsTheMutexForItsScope)
{
    mutex lock;
    mutex_init(&lock, "scoped");
    {
        // The constructor takes the lock. Unlock and Lock toggle it within the scope, and the
        // destructor releases it, as the holder and count after the block show.
        MutexLocker locker(&lock);
        EXPECT_TRUE(locker.IsLocked());
        EXPECT_EQ(lock.holder, MAIN_THREAD_ID);
        locker.Unlock();
        EXPECT_FALSE(locker.IsLocked());
        EXPECT_EQ(lock.holder, -1);
        EXPECT_EQ(locker.Lock(), FSSH_OK);
        // Were this a second mutex_lock, it would wait and end the process, as in
        // SecondLockWouldBlockAndEndsTheProcess. The locker instead returns FSSH_OK without
        // locking again.
        EXPECT_EQ(locker.Lock(), FSSH_OK) << "a second Lock of the holder is a no-op";
    }
    EXPECT_EQ(lock.holder, -1);
    EXPECT_EQ(test::semaphore_count(lock.sem), 1);
    mutex_destroy(&lock);
}

TEST(MutexLocker, AdoptsAHeldMutexAndDetachLeavesItHeld)
{
    mutex lock;
    mutex_init(&lock, "scoped");
    ASSERT_EQ(FSSH_OK, mutex_lock(&lock));
    {
        // With true, the locker adopts a mutex its caller already holds, and its destructor
        // unlocks it.
        MutexLocker locker(&lock, true);
        EXPECT_TRUE(locker.IsLocked());
    }
    EXPECT_EQ(lock.holder, -1);
    {
        MutexLocker locker(&lock);
        // Detach makes the locker forget the mutex, so its destructor leaves it held and the test
        // unlocks it by hand.
        locker.Detach();
        EXPECT_FALSE(locker.IsLocked());
    }
    EXPECT_EQ(lock.holder, MAIN_THREAD_ID);
    EXPECT_EQ(FSSH_OK, mutex_unlock(&lock));
    mutex_destroy(&lock);
}

TEST(MutexLocker, ReportsAFailedLock)
{
    mutex lock;
    mutex_init(&lock, "scoped");
    mutex_destroy(&lock);
    // The constructor's lock fails on the destroyed mutex, so IsLocked is false, and a later Lock
    // reports the semaphore error.
    MutexLocker locker(&lock);
    EXPECT_FALSE(locker.IsLocked());
    EXPECT_EQ(locker.Lock(), FSSH_NO_SUCH_SEMAPHORE);
}

TEST(RecursiveLocker, NestsAndReleasesInScopeOrder)
{
    recursive_lock lock;
    recursive_lock_init(&lock, "scoped");
    {
        RecursiveLocker outer(&lock);
        {
            // inner raises the recursion to 2, and its destructor brings it back to 1.
            RecursiveLocker inner(&lock);
            EXPECT_TRUE(inner.IsLocked());
            EXPECT_EQ(recursive_lock_get_recursion(&lock), 2);
        }
        EXPECT_EQ(recursive_lock_get_recursion(&lock), 1);
        // detached takes another level and then drops its claim. At scope end, outer releases only
        // its own level, so level 1 remains and needs the manual unlock.
        RecursiveLocker detached(&lock);
        detached.Detach();
    }
    EXPECT_EQ(recursive_lock_get_recursion(&lock), 1);
    recursive_lock_unlock(&lock);
    EXPECT_EQ(test::semaphore_count(lock.sem), 1);
    recursive_lock_destroy(&lock);
}

TEST(ReadAndWriteLocker, TakeAndReturnTheirUnits)
{
    rw_lock lock;
    rw_lock_init(&lock, "scoped");
    {
        // A reader takes one unit, and its Unlock returns it, so its destructor later has nothing
        // to release.
        ReadLocker reader(&lock);
        EXPECT_TRUE(reader.IsLocked());
        EXPECT_EQ(test::semaphore_count(lock.sem), RW_LOCK_MAX_READERS - 1);
        reader.Unlock();
        EXPECT_EQ(test::semaphore_count(lock.sem), RW_LOCK_MAX_READERS);
        WriteLocker writer(&lock);
        EXPECT_TRUE(writer.IsLocked());
        // Under the locker's own write lock, a read lock just raises writer_nesting to 2 and takes
        // no unit. The destructors then unwind nested, writer and reader in that order.
        ReadLocker nested(&lock);
        EXPECT_EQ(lock.writer_nesting, 2);
        EXPECT_EQ(test::semaphore_count(lock.sem), 0);
    }
    EXPECT_EQ(lock.writer, -1);
    EXPECT_EQ(test::semaphore_count(lock.sem), RW_LOCK_MAX_READERS);
    {
        WriteLocker writer(&lock);
        // A detached WriteLocker leaves the write lock held past its scope.
        writer.Detach();
    }
    EXPECT_EQ(lock.writer, MAIN_THREAD_ID);
    EXPECT_EQ(FSSH_OK, rw_lock_unlock_write(&lock));
    rw_lock_destroy(&lock);
}

}  // namespace
}  // namespace fssh
