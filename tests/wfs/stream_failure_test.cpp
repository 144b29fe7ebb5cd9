// Growing and writing that cannot be done: no free space (at once, or only
// at the double indirect level of a fragmented volume), a size beyond what a
// stream can hold, a gap that cannot be zero-filled. Each fails with its
// status and leaves the stream, its blocks and its contents as they were.

#include "tests/wfs/failing_device_io.h"
#include "tests/wfs/inode_volume.h"
#include "vfs/file_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <ostream>

namespace {

using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::MIB;

// What must not change when an operation on a stream fails.
struct StreamState {
    wfs::data_stream data;
    std::set<int64_t> used;
    int64_t free_blocks;
    std::vector<uint8_t> contents;

    static StreamState Of(KernelVolume& volume, wfs::Inode* inode)
    {
        StreamState state{inode->Node().data, wfs_test::used_blocks(volume.volume()),
                          volume.volume().FreeBlocks(),
                          std::vector<uint8_t>(static_cast<size_t>(inode->Size()))};
        size_t length = state.contents.size();
        if (length > 0) {
            EXPECT_EQ(inode->ReadAt(0, state.contents.data(), &length), fssh::FSSH_OK);
        }
        return state;
    }
    // After an abort the bitmap is compared, not the free block count: the
    // allocator's count is taken back on abort by the allocator itself.
    void ExpectSame(const StreamState& other, bool aborted = false) const
    {
        EXPECT_EQ(memcmp(&data, &other.data, sizeof(data)), 0) << "the data stream changed";
        EXPECT_EQ(used, other.used);
        if (!aborted) {
            EXPECT_EQ(free_blocks, other.free_blocks);
        }
        EXPECT_EQ(contents, other.contents);
    }
};

// A volume, fragmented or not, with one plain file of `initial_size` bytes
// of a pattern.
class StreamFailureTest : public testing::Test {
protected:
    void Start(uint32_t block_size, off_t volume_size, uint16_t free_run_length,
               int64_t initial_size)
    {
        image_ = std::make_unique<wfs_test::InodeVolumeImage>(block_size, volume_size);
        ASSERT_EQ(image_->format_status(), fssh::FSSH_OK);
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_->path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
        if (free_run_length > 0)
            wfs_test::fragment_free_space(volume_->volume(), free_run_length);
        ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id_), fssh::FSSH_OK);
        inode_ = std::make_unique<InodeReference>(*volume_, id_);
        volume_->Put(id_);
        ASSERT_EQ(inode_->status(), fssh::FSSH_OK);
        if (initial_size > 0) {
            wfs_test::Bytes bytes = wfs_test::pattern(id_, 1, static_cast<size_t>(initial_size));
            wfs::Transaction transaction(&volume_->volume(), id_);
            size_t length = bytes.size();
            ASSERT_EQ(Inode()->WriteAt(transaction, 0, bytes.data(), &length), fssh::FSSH_OK);
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        }
    }
    void TearDown() override
    {
        inode_.reset();
        volume_.reset();
    }

    wfs::Inode* Inode() const { return inode_->get(); }

    std::unique_ptr<wfs_test::InodeVolumeImage> image_;
    std::unique_ptr<KernelVolume> volume_;
    fssh::ino_t id_ = -1;
    std::unique_ptr<InodeReference> inode_;
};

struct GrowthCase {
    const char* name;
    uint32_t block_size;
    off_t volume_size;
    uint16_t free_run_length;  // 0: free space stays whole
    int64_t initial_size;
    int64_t new_size;
};

void PrintTo(const GrowthCase& growth, std::ostream* stream)
{
    *stream << growth.name;
}

class StreamGrowthFailureTest : public StreamFailureTest,
                                public testing::WithParamInterface<GrowthCase> {};

TEST_P(StreamGrowthFailureTest, OutOfSpaceLeavesTheStreamAsItWas)
{
    const GrowthCase& growth = GetParam();
    Start(growth.block_size, growth.volume_size, growth.free_run_length, growth.initial_size);
    StreamState before = StreamState::Of(*volume_, Inode());
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        Inode()->LockInTransaction(transaction);
        EXPECT_EQ(Inode()->SetSize(transaction, growth.new_size), fssh::FSSH_NO_SPACE);
        EXPECT_EQ(Inode()->Size(), growth.initial_size);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    StreamState::Of(*volume_, Inode()).ExpectSame(before);
}

TEST_P(StreamGrowthFailureTest, WriteOutOfSpaceLeavesTheFileAsItWas)
{
    const GrowthCase& growth = GetParam();
    Start(growth.block_size, growth.volume_size, growth.free_run_length, growth.initial_size);
    StreamState before = StreamState::Of(*volume_, Inode());
    wfs_test::Bytes bytes(static_cast<size_t>(growth.new_size), 0x5a);
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        size_t length = bytes.size();
        EXPECT_EQ(Inode()->WriteAt(transaction, 0, bytes.data(), &length), fssh::FSSH_NO_SPACE);
        EXPECT_EQ(length, 0u);
        // The failed write is aborted, as the hooks do.
    }
    StreamState::Of(*volume_, Inode()).ExpectSame(before, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamGrowthFailureTest,
    testing::Values(
        // More than the volume has free: refused before anything is allocated.
        GrowthCase{"more_than_free", 1024, 16 * MIB, 0, 100000, 20 * MIB},
        // The direct and indirect levels fill up with runs of 3 blocks; the
        // double indirect level needs runs of 4 and there are none.
        GrowthCase{"no_run_for_double_indirect", 1024, 16 * MIB, 3, 0, 3 * MIB},
        GrowthCase{"no_run_for_double_indirect_after_data", 1024, 16 * MIB, 3, 40000, 3 * MIB}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

struct TooLargeCase {
    const char* name;
    int64_t position;
    size_t length;
};

void PrintTo(const TooLargeCase& too_large, std::ostream* stream)
{
    *stream << too_large.name;
}

class StreamTooLargeTest : public StreamFailureTest,
                           public testing::WithParamInterface<TooLargeCase> {};

TEST_P(StreamTooLargeTest, WriteBeyondTheLargestStreamIsRefusedBeforeAllocating)
{
    Start(1024, 16 * MIB, 0, 5000);
    StreamState before = StreamState::Of(*volume_, Inode());
    uint8_t byte = 1;
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        size_t length = GetParam().length;
        EXPECT_EQ(Inode()->WriteAt(transaction, GetParam().position, &byte, &length),
                  fssh::FSSH_EFBIG);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    StreamState::Of(*volume_, Inode()).ExpectSame(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTooLargeTest,
    testing::Values(TooLargeCase{"end_overflows", std::numeric_limits<int64_t>::max() - 10, 100},
                    TooLargeCase{"beyond_every_level", int64_t{1} << 40, 1}),
    [](const testing::TestParamInfo<TooLargeCase>& info) { return info.param.name; });

TEST_F(StreamFailureTest, WriteWhoseGapCannotBeZeroFilledFailsAndChangesNothing)
{
    Start(1024, 16 * MIB, 0, 3000);
    StreamState before = StreamState::Of(*volume_, Inode());
    uint8_t byte = 7;
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        size_t length = 1;
        wfs_test::FailingDeviceIo failing(wfs_test::FailingTransfer::writes, EIO);
        EXPECT_NE(Inode()->WriteAt(transaction, 200000, &byte, &length), fssh::FSSH_OK);
        EXPECT_EQ(length, 0u);
    }
    StreamState::Of(*volume_, Inode()).ExpectSame(before, true);
    EXPECT_EQ(Inode()->FileCache()->size, 3000);
}

TEST_F(StreamFailureTest, SizeBoundaryCases)
{
    Start(2048, 16 * MIB, 0, 0);
    wfs::Transaction transaction(&volume_->volume(), id_);
    Inode()->LockInTransaction(transaction);
    EXPECT_EQ(Inode()->SetSize(transaction, -1), fssh::FSSH_INVALID_ARGUMENT);
    // A 1-byte file with plenty of free space gets 64 KiB.
    ASSERT_EQ(Inode()->SetSize(transaction, 1), fssh::FSSH_OK);
    EXPECT_EQ(Inode()->Node().data.direct_end, 64 * 1024);
    EXPECT_TRUE(Inode()->HasPreallocation());
    int64_t free_blocks = volume_->volume().FreeBlocks();
    // Growing to exactly the allocated end allocates nothing.
    ASSERT_EQ(Inode()->SetSize(transaction, 64 * 1024), fssh::FSSH_OK);
    EXPECT_EQ(volume_->volume().FreeBlocks(), free_blocks);
    EXPECT_FALSE(Inode()->HasPreallocation());
    ASSERT_EQ(Inode()->SetSize(transaction, 1), fssh::FSSH_OK);
    ASSERT_EQ(Inode()->DropPreallocation(transaction), fssh::FSSH_OK);
    EXPECT_EQ(volume_->volume().FreeBlocks(), free_blocks + 31);
    EXPECT_FALSE(Inode()->HasPreallocation());
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

}  // namespace
