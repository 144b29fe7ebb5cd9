// A data stream against an in-memory byte array: seeded random sequences of
// growing, shrinking, writing at random offsets and reading, on volumes whose
// free space starts fragmented, so that streams cross the direct, indirect
// and double indirect levels in both directions. Afterwards the bitmap holds
// exactly the blocks of the stream besides what was used before, and
// removing the inode gives every block back.

#include "tests/wfs/inode_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>

namespace {

using wfs_test::InodeReference;
using wfs_test::KernelVolume;

struct ModelCase {
    uint32_t block_size;
    off_t volume_size;
    uint16_t free_run_length;  // the volume's free space comes in runs of this length
    int64_t max_size;           // sizes are drawn below this
    int steps;
    uint32_t seed;
};

void PrintTo(const ModelCase& model_case, std::ostream* stream)
{
    *stream << model_case.block_size << "-byte blocks, seed " << model_case.seed;
}

class StreamModelTest : public testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override { random_.seed(GetParam().seed); }

    int64_t Random(int64_t low, int64_t high)
    {
        return std::uniform_int_distribution<int64_t>(low, high)(random_);
    }

    // A size in [low, high]: every third one drawn on a logarithmic scale, so
    // that streams come back to the direct level now and then.
    int64_t RandomSize(int64_t low, int64_t high)
    {
        if (Random(0, 2) != 0 || high <= 1)
            return Random(low, high);
        double exponent = std::uniform_real_distribution<double>(0, std::log2(double(high)))(random_);
        return std::clamp<int64_t>(static_cast<int64_t>(std::exp2(exponent)), low, high);
    }

    // Writes `length` random bytes at `position` in a transaction of its own.
    void Write(KernelVolume& volume, wfs::Inode* inode, int64_t position, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random_());
        wfs::Transaction transaction(&volume.volume(), inode->ID());
        size_t written = length;
        ASSERT_EQ(inode->WriteAt(transaction, position, bytes.data(), &written), fssh::FSSH_OK);
        ASSERT_EQ(written, length);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        if (model_.size() < position + length)
            model_.resize(position + length, 0);
        std::copy(bytes.begin(), bytes.end(), model_.begin() + position);
    }

    void SetSize(KernelVolume& volume, wfs::Inode* inode, int64_t size)
    {
        wfs::Transaction transaction(&volume.volume(), inode->ID());
        inode->LockInTransaction(transaction);
        ASSERT_EQ(inode->SetSize(transaction, size), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        model_.resize(static_cast<size_t>(size));
    }

    // Growing goes through a write of nothing at the new end, which fills
    // the gap with zeros.
    void Grow(KernelVolume& volume, wfs::Inode* inode, int64_t size)
    {
        wfs::Transaction transaction(&volume.volume(), inode->ID());
        size_t length = 0;
        ASSERT_EQ(inode->WriteAt(transaction, size, nullptr, &length), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        model_.resize(static_cast<size_t>(size), 0);
    }

    void ExpectContents(wfs::Inode* inode, int64_t position, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        size_t read = length;
        ASSERT_EQ(inode->ReadAt(position, bytes.data(), &read), fssh::FSSH_OK);
        ASSERT_EQ(read, length);
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model_.begin() + position))
            << "contents differ in [" << position << ", " << position + length << ")";
    }

    std::mt19937 random_;
    std::vector<uint8_t> model_;
};

TEST_P(StreamModelTest, StreamMatchesItsModelAndOwnsExactlyItsBlocks)
{
    const ModelCase& model_case = GetParam();
    SCOPED_TRACE("seed " + std::to_string(model_case.seed));
    wfs_test::InodeVolumeImage image(model_case.block_size, model_case.volume_size);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    wfs_test::fragment_free_space(volume.volume(), model_case.free_run_length);
    std::set<int64_t> used_before = wfs_test::used_blocks(volume.volume());
    int64_t free_before = volume.volume().FreeBlocks();

    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(volume, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    // Create handed over a reference, which remove_inode drops; the test's
    // own goes before the blocks are counted again.
    auto inode = std::make_unique<InodeReference>(volume, id);
    ASSERT_EQ(inode->status(), fssh::FSSH_OK);

    bool reached[3] = {};
    for (int step = 0; step < model_case.steps; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        int64_t size = static_cast<int64_t>(model_.size());
        switch (Random(0, 3)) {
            case 0:
                Grow(volume, inode->get(), RandomSize(size, model_case.max_size));
                break;
            case 1:
                SetSize(volume, inode->get(), RandomSize(0, size));
                break;
            case 2: {
                size_t length = static_cast<size_t>(Random(1, 300000));
                Write(volume, inode->get(),
                      Random(0, model_case.max_size - static_cast<int64_t>(length)), length);
                break;
            }
            default:
                if (size > 0) {
                    int64_t position = Random(0, size - 1);
                    ExpectContents(inode->get(), position,
                                   static_cast<size_t>(Random(1, size - position)));
                }
                break;
        }
        if (HasFatalFailure())
            return;
        ASSERT_EQ(inode->get()->Size(), static_cast<int64_t>(model_.size()));
        ASSERT_EQ(inode->get()->InitCheck(true), fssh::FSSH_OK);
        const wfs::data_stream& data = inode->get()->Node().data;
        reached[!data.double_indirect.IsEmpty() ? 2 : !data.indirect.IsEmpty() ? 1 : 0] = true;
    }
    ExpectContents(inode->get(), 0, model_.size());
    EXPECT_TRUE(reached[0] && reached[1] && reached[2]) << "not every level was reached";

    std::set<int64_t> owned;
    wfs_test::StreamBlocks(volume.volume(), &owned).AddInode(inode->get());
    std::set<int64_t> expected = used_before;
    for (int64_t block : owned)
        EXPECT_TRUE(expected.insert(block).second) << "block " << block << " was used before";
    EXPECT_EQ(wfs_test::used_blocks(volume.volume()), expected);
    EXPECT_EQ(volume.volume().UsedBlocks(), static_cast<int64_t>(expected.size()));

    wfs_test::remove_inode(volume, id);
    inode.reset();
    EXPECT_EQ(volume.volume().FreeBlocks(), free_before);
    EXPECT_EQ(wfs_test::used_blocks(volume.volume()), used_before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, StreamModelTest,
    testing::Values(ModelCase{1024, 16 * wfs_test::MIB, 4, 3 * wfs_test::MIB, 120, 11},
                    ModelCase{1024, 16 * wfs_test::MIB, 4, 3 * wfs_test::MIB, 120, 4242},
                    // Runs of 6 lose 2 blocks each to the double indirect level.
                    ModelCase{1024, 16 * wfs_test::MIB, 6, 5 * wfs_test::MIB, 100, 99},
                    ModelCase{4096, 64 * wfs_test::MIB, 1, 7 * wfs_test::MIB, 80, 7}),
    [](const testing::TestParamInfo<ModelCase>& info) {
        return "block_size_" + std::to_string(info.param.block_size) + "_seed_"
            + std::to_string(info.param.seed);
    });

}  // namespace
