/*
 * Tests the fixed-size semaphore table: creation and lowest-first reuse of slots, how acquire and
 * release move the count, timeout handling in sem_acquire_etc, id validation and the info queries.
 * A wait that can neither succeed at once nor time out ends the process, so those cases run as
 * death tests, while expiring timed waits really sleep and return FSSH_TIMED_OUT. The Semaphore
 * wrapper deletes its semaphore at scope end, so each test leaves the table as it found it.
 */
#include "kernel/semaphore.h"

#include "kernel/clock.h"

#include "tests/kernel/kernel_test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fssh {
namespace {

using testing::Eq;
using testing::ExitedWithCode;

using test::PANIC_STATUS;
using test::WOULD_BLOCK_DEATH;

// A semaphore that is deleted when the test ends.
class Semaphore {
public:
    explicit Semaphore(int32_t count, const char* name = "test sem")
        : id_(sem_create(count, name))
    {
        // The check is non-fatal, so a failed creation still builds the object, holding the
        // negative error as its id.
        EXPECT_GE(id_, 0);
    }
    // The test may have deleted it already.
    ~Semaphore() { (void)sem_delete(id_); }
    semaphore_id id() const { return id_; }

private:
    semaphore_id id_;
};

// Fills the whole table. At least 21 ids are needed because index 19 is used below. The ids must
// run consecutively up to MAX_SEMAPHORES - 1.
TEST(Semaphore, FullTableRefusesCreationAndReusesTheLowestFreedSlot)
{
    std::vector<semaphore_id> created;
    semaphore_id id;
    while ((id = sem_create(1, "filler")) >= 0)
        created.push_back(id);
    EXPECT_EQ(id, FSSH_SEMAPHORE_TABLE_FULL);
    ASSERT_GT(created.size(), 20u);
    EXPECT_EQ(created.back(), MAX_SEMAPHORES - 1);
    for (size_t i = 1; i < created.size(); i++)
        ASSERT_EQ(created[i], created[i - 1] + 1) << "slots are taken lowest first";

    // Freeing slot 19 before slot 17 shows that reuse picks the lowest free slot, not the most
    // recently freed one. The next two creations get 17 and then 19, and the table is full again.
    semaphore_id higher = created[19];
    semaphore_id lower = created[17];
    EXPECT_EQ(sem_delete(higher), FSSH_OK);
    EXPECT_EQ(sem_delete(lower), FSSH_OK);
    EXPECT_EQ(sem_create(1, "again"), lower);
    EXPECT_EQ(sem_create(1, "again"), higher);
    EXPECT_EQ(sem_create(1, "again"), FSSH_SEMAPHORE_TABLE_FULL);

    // The recreated semaphores reuse ids in created, so this loop deletes them as well.
    for (semaphore_id created_id : created)
        EXPECT_EQ(sem_delete(created_id), FSSH_OK);
}

TEST(Semaphore, AcceptsZeroAndNegativeCounts)
{
    // Any count, zero or negative included, is stored as given.
    for (int32_t count : {0, -3, 7}) {
        Semaphore sem(count);
        EXPECT_EQ(test::semaphore_count(sem.id()), count);
    }
}

// Starting at 2, two acquires reach 0, and releases of 1 and 5 give 6. A release count of zero or
// less is rejected and leaves the 6 untouched.
TEST(Semaphore, AcquireAndReleaseMoveTheCount)
{
    Semaphore sem(2);
    EXPECT_EQ(sem_acquire(sem.id()), FSSH_OK);
    EXPECT_EQ(sem_acquire(sem.id()), FSSH_OK);
    EXPECT_EQ(test::semaphore_count(sem.id()), 0);
    EXPECT_EQ(sem_release(sem.id()), FSSH_OK);
    EXPECT_EQ(sem_release_etc(sem.id(), 5), FSSH_OK);
    EXPECT_EQ(test::semaphore_count(sem.id()), 6);
    EXPECT_EQ(sem_release_etc(sem.id(), 0), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(sem_release_etc(sem.id(), -2), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(test::semaphore_count(sem.id()), 6);
}

// One acquire scenario: the starting count, the units asked for, the wait flags and timeout, and
// the expected result and count afterwards.
struct AcquireCase {
    const char* name;
    int32_t count;
    int32_t units;
    uint32_t flags;
    int64_t timeout;
    status_code result;
    int32_t count_after;
};

class SemaphoreAcquireEtc : public testing::TestWithParam<AcquireCase> {};

TEST_P(SemaphoreAcquireEtc, TakesUnitsOnlyWhenAvailable)
{
    const AcquireCase& c = GetParam();
    Semaphore sem(c.count);
    EXPECT_EQ(sem_acquire_etc(sem.id(), c.units, c.flags, c.timeout), c.result);
    EXPECT_EQ(test::semaphore_count(sem.id()), c.count_after);
}

// With a relative timeout of 0 or less, the call tries once: TryTooMany asks 2 of 1 and gets
// FSSH_WOULD_BLOCK with the count still 1. An absolute instant already past, or a short relative
// wait, yields FSSH_TIMED_OUT instead. Units of zero or less are rejected before any waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreAcquireEtc,
    testing::Values(AcquireCase{"SomeUnits", 3, 2, 0, 0, FSSH_OK, 1},
                    AcquireCase{"DownToExactlyZero", 2, 2, 0, 0, FSSH_OK, 0},
                    AcquireCase{"ZeroUnits", 5, 0, 0, 0, FSSH_INVALID_ARGUMENT, 5},
                    AcquireCase{"NegativeUnits", 5, -1, 0, 0, FSSH_INVALID_ARGUMENT, 5},
                    AcquireCase{"TryOnEmpty", 0, 1, SEM_WAIT_RELATIVE, 0, FSSH_WOULD_BLOCK, 0},
                    AcquireCase{"TryTooMany", 1, 2, SEM_WAIT_RELATIVE, 0, FSSH_WOULD_BLOCK, 1},
                    AcquireCase{"NegativeRelative", 0, 1, SEM_WAIT_RELATIVE, -5,
                                FSSH_WOULD_BLOCK, 0},
                    AcquireCase{"PastAbsolute", 0, 1, SEM_WAIT_ABSOLUTE, 1000, FSSH_TIMED_OUT, 0},
                    AcquireCase{"NegativeAbsolute", 1, 3, SEM_WAIT_ABSOLUTE, -1, FSSH_TIMED_OUT,
                                1},
                    AcquireCase{"ShortRelative", 1, 2, SEM_WAIT_RELATIVE, 2000, FSSH_TIMED_OUT,
                                1}),
    [](const testing::TestParamInfo<AcquireCase>& info) { return info.param.name; });

TEST(Semaphore, RelativeTimeOutSleepsItsWholeLengthAndLeavesTheCount)
{
    Semaphore sem(0);
    int64_t start = clock_usecs();
    // The wait lasts at least the full 50000 of clock_usecs, and the count is unchanged.
    EXPECT_EQ(sem_acquire_etc(sem.id(), 1, SEM_WAIT_RELATIVE, 50000), FSSH_TIMED_OUT);
    EXPECT_GE(clock_usecs() - start, 50000);
    EXPECT_EQ(test::semaphore_count(sem.id()), 0);
}

TEST(Semaphore, AbsoluteTimeOutSleepsUntilTheInstant)
{
    Semaphore sem(0);
    int64_t deadline = clock_usecs() + 30000;
    // The deadline is an instant on the clock_usecs scale. The call returns only once that instant
    // has passed.
    EXPECT_EQ(sem_acquire_etc(sem.id(), 1, SEM_WAIT_ABSOLUTE, deadline), FSSH_TIMED_OUT);
    EXPECT_GE(clock_usecs(), deadline);
    EXPECT_EQ(test::semaphore_count(sem.id()), 0);
}

// An acquire that can't be satisfied and has no usable timeout.
struct BlockingAcquire {
    const char* name;
    int32_t count;
    int32_t units;
    uint32_t flags;
    int64_t timeout;
};

class SemaphoreWouldBlockDeathTest : public testing::TestWithParam<BlockingAcquire> {};

TEST_P(SemaphoreWouldBlockDeathTest, EndsTheProcessThroughTheDebugger)
{
    const BlockingAcquire& c = GetParam();
    EXPECT_EXIT(
        {
            semaphore_id id = sem_create(c.count, "blocking");
            (void)sem_acquire_etc(id, c.units, c.flags, c.timeout);
        },
        ExitedWithCode(1), Eq(WOULD_BLOCK_DEATH));
}

// With flags 0, the timeout is ignored even when it is 1000. A relative INT64_MAX also ends the
// process like an untimed wait rather than timing out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreWouldBlockDeathTest,
    testing::Values(BlockingAcquire{"EmptyWithoutTimeOut", 0, 1, 0, 1000},
                    BlockingAcquire{"TooFewUnitsWithoutTimeOut", 3, 4, 0, 0},
                    BlockingAcquire{"OverflowingDeadline", 0, 1, SEM_WAIT_RELATIVE, INT64_MAX}),
    [](const testing::TestParamInfo<BlockingAcquire>& info) { return info.param.name; });

TEST(SemaphoreWouldBlockDeathTest, PlainAcquireOnAnEmptySemaphore)
{
    // A null name is accepted at creation.
    EXPECT_EXIT((void)sem_acquire(sem_create(0, nullptr)), ExitedWithCode(1),
                Eq(WOULD_BLOCK_DEATH));
}

TEST(Semaphore, EveryOperationRefusesAnInvalidId)
{
    semaphore_id deleted = sem_create(1, "deleted");
    ASSERT_EQ(sem_delete(deleted), FSSH_OK);
    int32_t count;
    semaphore_info info;
    // -1 is below the table, MAX_SEMAPHORES is one past its last slot, and deleted is a freed
    // slot. Every call reports the missing semaphore, even sem_acquire_etc with 0 units, so the id
    // check comes before argument checks.
    for (semaphore_id id : {-1, MAX_SEMAPHORES, deleted}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sem_delete(id), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_acquire(id), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_acquire_etc(id, 0, 0, 0), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_release(id), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_release_etc(id, 1), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_get_count(id, &count), FSSH_NO_SUCH_SEMAPHORE);
        EXPECT_EQ(sem_get_info(id, &info), FSSH_NO_SUCH_SEMAPHORE);
    }
}

TEST(Semaphore, InfoReportsATruncatedNameAndFixedOwner)
{
    // The name is cut to its first 31 characters. owner always reads 1 and latest_holder -1.
    Semaphore named(4, "a semaphore name that is longer than thirty-one characters");
    Semaphore unnamed(-2, nullptr);
    semaphore_info info;

    ASSERT_EQ(sem_get_info(named.id(), &info), FSSH_OK);
    EXPECT_EQ(info.sem, named.id());
    EXPECT_EQ(info.owner, 1);
    EXPECT_STREQ(info.name, "a semaphore name that is longer");
    EXPECT_EQ(info.count, 4);
    EXPECT_EQ(info.latest_holder, -1);

    ASSERT_EQ(sem_get_info(unnamed.id(), &info), FSSH_OK);
    EXPECT_STREQ(info.name, "unnamed sem");
    EXPECT_EQ(info.count, -2);

    // With a valid id, a null out-pointer is the argument error.
    EXPECT_EQ(sem_get_info(named.id(), nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(sem_get_count(named.id(), nullptr), FSSH_INVALID_ARGUMENT);
}

TEST(Semaphore, NextInfoWalksLiveSlotsUpward)
{
    Semaphore first(1, "first");
    Semaphore gap(1, "gap");
    Semaphore second(2, "second");
    ASSERT_EQ(FSSH_OK, sem_delete(gap.id()));

    // The cookie is the slot where the search starts. Each call returns the first live slot at or
    // after it and moves the cookie one past that slot, so the deleted gap is skipped.
    int32_t cookie = first.id();
    semaphore_info info;
    ASSERT_EQ(sem_get_next_info(0, &cookie, &info), FSSH_OK);
    EXPECT_EQ(info.sem, first.id());
    EXPECT_EQ(cookie, first.id() + 1);
    ASSERT_EQ(sem_get_next_info(2, &cookie, &info), FSSH_OK);
    EXPECT_EQ(info.sem, second.id());
    EXPECT_STREQ(info.name, "second");
    EXPECT_EQ(cookie, second.id() + 1);
    // No live slot remains after second. Owners 0 to 2 are accepted here, while 3 and -1 are
    // rejected whatever the cookie.
    EXPECT_EQ(sem_get_next_info(1, &cookie, &info), FSSH_NOT_FOUND);

    cookie = 0;
    EXPECT_EQ(sem_get_next_info(3, &cookie, &info), FSSH_BAD_OWNER_ID);
    EXPECT_EQ(sem_get_next_info(-1, &cookie, &info), FSSH_BAD_OWNER_ID);
    cookie = MAX_SEMAPHORES;
    EXPECT_EQ(sem_get_next_info(0, &cookie, &info), FSSH_NOT_FOUND);
    cookie = first.id();
    EXPECT_EQ(sem_get_next_info(0, &cookie, nullptr), FSSH_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace fssh
