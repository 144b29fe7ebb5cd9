// A failing device: reads and writes that fail or fall short come back to the
// caller as errors, and nothing the cache owes the device is lost on the way.

#include "kernel/host.h"
#include "tests/block_cache/cache_on_image.h"

#include <cerrno>

namespace fssh::testing_block_cache {
namespace {

// How the device lets a write down.
enum class WriteFault { Error, Short };

// The block whose writes fail, or -1 for every block.
int64_t failing_block = -1;
WriteFault fault = WriteFault::Error;

bool hits_failing_block(int fd)
{
    return failing_block < 0 || lseek(fd, 0, SEEK_CUR) == failing_block * kBlockSize;
}

ssize_t faulty_write(int fd, const void* buffer, size_t size)
{
    // A short write is followed up for the rest of the block; the device has
    // run out of room and takes nothing more.
    bool follow_up = lseek(fd, 0, SEEK_CUR) % kBlockSize != 0;
    if (fault == WriteFault::Short && follow_up)
        return 0;
    if (!hits_failing_block(fd))
        return host::host_device_io().write(fd, buffer, size);
    if (fault == WriteFault::Short)
        return host::host_device_io().write(fd, buffer, size / 2);
    errno = EIO;
    return -1;
}

ssize_t failing_read(int, void*, size_t)
{
    errno = EIO;
    return -1;
}

// Makes the device's writes (of one block, or of all) fail while it exists.
class BrokenWrites {
public:
    BrokenWrites(WriteFault how, int64_t block = -1)
    {
        fault = how;
        failing_block = block;
        host::device_io().write = faulty_write;
    }
    ~BrokenWrites() { host::device_io() = host::host_device_io(); }
};

std::string fault_name(const ::testing::TestParamInfo<WriteFault>& info)
{
    return info.param == WriteFault::Error ? "WriteError" : "ShortWrite";
}

class WriteFailure : public CacheOnImage, public ::testing::WithParamInterface<WriteFault> {
protected:
    void TearDown() override
    {
        host::device_io() = host::host_device_io();
        CacheOnImage::TearDown();
    }
};

TEST_P(WriteFailure, SyncReportsItAndKeepsTheChangeForTheNextSync)
{
    Change(6, 1, NO_TRANSACTION);
    Change(7, 1, NO_TRANSACTION);
    {
        BrokenWrites broken(GetParam(), 6);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(block_cache_sync(cache_), FSSH_IO_ERROR);
        EXPECT_EQ(block_cache_sync_etc(cache_, 5, 3), FSSH_IO_ERROR);
        std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(output.rfind("could not write back block 6 (", 0), 0u) << output;
    }
    // The block that could be written was.
    EXPECT_TRUE(DeviceHolds(7, 1));
    EXPECT_FALSE(DeviceHolds(6, 1));
    EXPECT_NE(cached_state(cache_, 6)->flags & BLOCK_DIRTY, 0);
    EXPECT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(6, 1));
}

TEST_P(WriteFailure, EndedTransactionStaysPendingUntilEveryBlockIsWritten)
{
    int tag;
    int32_t id = cache_start_transaction(cache_);
    Change(10, 1, id);
    Change(11, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag), FSSH_OK);
    {
        // Block 11 joined last and is written first.
        BrokenWrites broken(GetParam(), 10);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(cache_write_back_transactions(cache_, id), FSSH_IO_ERROR);
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(DeviceHolds(11, 1));
    EXPECT_FALSE(DeviceHolds(10, 1));
    EXPECT_TRUE(hook_calls().empty());
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);

    EXPECT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, CACHE_EVENT_WRITTEN, &tag}}));
    EXPECT_EQ(cache_transaction_block_count(cache_, id), FSSH_INVALID_ARGUMENT);
    EXPECT_TRUE(DeviceHolds(10, 1));
    EXPECT_TRUE(DeviceHolds(11, 1));
}

// Ending (or detaching) first writes what the block owes an older
// transaction; when that fails the transaction stays open and can go on.
TEST_P(WriteFailure, OlderVersionThatCannotBeWrittenKeepsTheTransactionOpen)
{
    int32_t older = cache_start_transaction(cache_);
    Change(20, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, nullptr, nullptr), FSSH_OK);

    int32_t id = cache_start_transaction(cache_);
    Change(21, 2, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(20, 2, id);
    {
        BrokenWrites broken(GetParam());
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(cache_detach_sub_transaction(cache_, id, nullptr, nullptr), FSSH_IO_ERROR);
        EXPECT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_IO_ERROR);
        ::testing::internal::GetCapturedStdout();
    }
    Change(22, 2, id);
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 3);
    EXPECT_TRUE(CacheHolds(20, 2));

    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(20, 1));
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    for (int64_t number : {20, 21, 22})
        EXPECT_TRUE(DeviceHolds(number, 2)) << number;
}

TEST_P(WriteFailure, EvictionKeepsAChangedBlockItCannotWrite)
{
    Change(0, 1, NO_TRANSACTION);
    {
        BrokenWrites broken(GetParam(), 0);
        ::testing::internal::CaptureStdout();
        for (int64_t number = 1; number <= CACHED_BLOCK_LIMIT + 5; number++)
            CachedContent(number);
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(IsCached(0));
    EXPECT_TRUE(CacheHolds(0, 1));
    EXPECT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(0, 1));
}

INSTANTIATE_TEST_SUITE_P(BothFaults, WriteFailure,
                         ::testing::Values(WriteFault::Error, WriteFault::Short), fault_name);

using ReadFailure = CacheOnImage;

TEST_F(ReadFailure, ShortReadIsReportedAndCachesNothing)
{
    // Blocks past the end of the image give short reads.
    CloseCache(false);
    OpenCache(kBlockCount + 10, false);
    EXPECT_EQ(block_cache_get(cache_, kBlockCount + 3), nullptr);
    const void* data = nullptr;
    EXPECT_EQ(block_cache_get_etc(cache_, kBlockCount + 3, &data), FSSH_IO_ERROR);
    void* writable = nullptr;
    EXPECT_EQ(block_cache_get_writable_etc(cache_, kBlockCount + 3, NO_TRANSACTION, &writable),
              FSSH_IO_ERROR);
    EXPECT_FALSE(IsCached(kBlockCount + 3));
    EXPECT_EQ(cache_->allocated_block_count, 0);
}

TEST_F(ReadFailure, FailedReadLeavesTheTransactionUntouched)
{
    int32_t id = cache_start_transaction(cache_);
    Change(30, 1, id);
    host::device_io().read = failing_read;
    void* data = nullptr;
    status_code status = block_cache_get_writable_etc(cache_, 31, id, &data);
    host::device_io() = host::host_device_io();
    EXPECT_EQ(status, FSSH_IO_ERROR);
    EXPECT_FALSE(IsCached(31));
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);
    EXPECT_TRUE(CacheHolds(31, 0));
}

}  // namespace
}  // namespace fssh::testing_block_cache
