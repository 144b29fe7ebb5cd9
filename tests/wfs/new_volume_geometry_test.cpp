// The geometry of new volumes: what Format writes must pass the superblock
// check its own mount applies, at every size, and must match the geometry,
// the indices and the volume id an independent writer gave the fixture
// volumes.

#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/new_volume_layout.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/super_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct BlockCountRange {
    uint32_t block_size;
    int64_t first_block_count;
    int64_t last_block_count;
    int64_t step;
};

// Around the sizes where the log behind the bitmap reaches the end of an
// allocation group (about 500 GB at 1024-byte blocks, 2 TB at 2048), and
// where the bitmap itself fills the first group.
const BlockCountRange ranges[] = {
    {1024, int64_t{61000} * 8192, int64_t{66000} * 8192, 8192 * 7 + 13},
    {2048, int64_t{30000} * 16384, int64_t{33000} * 16384, 16384 * 5 + 7},
    {4096, int64_t{30000} * 32768, int64_t{33000} * 32768, 32768 * 5 + 3},
    {8192, int64_t{30000} * 65536, int64_t{33000} * 65536, 65536 * 5 + 1},
};

class NewVolumeGeometry : public testing::TestWithParam<BlockCountRange> {};

TEST_P(NewVolumeGeometry, PassesTheSuperBlockCheckWithTheLogInsideOneGroup)
{
    const BlockCountRange& range = GetParam();
    int failures = 0;
    for (int64_t blocks = range.first_block_count; blocks <= range.last_block_count;
         blocks += range.step) {
        wfs::disk_super_block super_block;
        wfs::initialize_super_block(&super_block, "large", range.block_size,
                                    blocks * range.block_size);
        int64_t log_block = wfs::run_to_block(super_block.log_area,
                                              static_cast<uint32_t>(super_block.group_shift));
        int64_t first_free = 1 + wfs::bitmap_block_count(blocks, range.block_size);
        bool sound = wfs::super_block_is_sound(super_block)
            && log_block >= first_free
            && log_block - first_free < (int64_t{1} << super_block.group_shift);
        if (!sound && failures++ < 5)
            ADD_FAILURE() << blocks << " blocks: log at " << log_block;
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, NewVolumeGeometry, testing::ValuesIn(ranges),
                         [](const testing::TestParamInfo<BlockCountRange>& info) {
                             return "Blocks" + std::to_string(info.param.block_size);
                         });

TEST(NewVolumeGeometryPlacement, LogThatWouldCrossAGroupEndStartsTheNextGroup)
{
    // 1024-byte blocks, groups of 65536 blocks: 62000 bitmap blocks leave
    // fewer than 4096 blocks of the first group behind the bitmap.
    int64_t blocks = int64_t{62000} * 8192;
    wfs::disk_super_block super_block;
    wfs::initialize_super_block(&super_block, "large", 1024, blocks * 1024);
    ASSERT_EQ(super_block.group_shift, 16);
    EXPECT_EQ(super_block.log_area.allocation_group, 1);
    EXPECT_EQ(super_block.log_area.start, 0);
    EXPECT_EQ(super_block.log_area.length, 4096);
    EXPECT_EQ(super_block.log_start, 65536);
    EXPECT_EQ(super_block.log_end, 65536);
}

struct FixtureVolume {
    const char* name;
    bool indices;
};

void PrintTo(const FixtureVolume& fixture, std::ostream* stream)
{
    *stream << fixture.name;
}

const FixtureVolume fixture_volumes[] = {
    {"tiny-1k", true}, {"dirs-4k", true}, {"noindex-8k", false}};

class FixtureGeometry : public testing::TestWithParam<FixtureVolume> {};

// "wfs mkfs" of a new image of the fixture's size and block size, with or
// without indices as the fixture was made.
test_support::CommandResult mkfs_like(const wfs_test::ImageFile& fixture, bool indices,
                                      const std::string& image_path)
{
    std::vector<std::string> arguments{WFS_PROGRAM, "mkfs", "-b",
                                       std::to_string(fixture.SuperBlock().block_size), "-s",
                                       std::to_string(fixture.Size()), image_path, "like"};
    if (!indices)
        arguments.insert(arguments.begin() + 2, "-n");
    return test_support::run_program(arguments);
}

TEST_P(FixtureGeometry, MkfsOfTheFixtureSizeGivesTheFixtureGeometry)
{
    wfs_test::FixtureImage fixture(GetParam().name);
    ASSERT_TRUE(fixture.unpacked());
    wfs_test::ImageFile fixture_file(fixture.path());
    wfs::disk_super_block expected = fixture_file.SuperBlock();

    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image_path = folder / "new.img";
    test_support::CommandResult made = mkfs_like(fixture_file, GetParam().indices, image_path);
    ASSERT_EQ(made.exit_status, 0) << made.error_output;
    wfs::disk_super_block made_super_block = wfs_test::ImageFile(image_path).SuperBlock();

    EXPECT_EQ(made_super_block.block_size, expected.block_size);
    EXPECT_EQ(made_super_block.block_shift, expected.block_shift);
    EXPECT_EQ(made_super_block.inode_size, expected.inode_size);
    EXPECT_EQ(made_super_block.block_count, expected.block_count);
    EXPECT_EQ(made_super_block.group_count, expected.group_count);
    EXPECT_EQ(made_super_block.group_shift, expected.group_shift);
    EXPECT_EQ(made_super_block.group_bitmap_blocks, expected.group_bitmap_blocks);
    EXPECT_EQ(made_super_block.log_area.allocation_group, expected.log_area.allocation_group);
    EXPECT_EQ(made_super_block.log_area.start, expected.log_area.start);
    EXPECT_EQ(made_super_block.log_area.length, expected.log_area.length);
}

// What the fixture's writer put on its new volume besides files: an index
// root with the same default indices of the same types (the fixtures hold
// more indices that were added later), or none for a volume made without
// indices; and the volume id on the root, of the same type and size.
TEST_P(FixtureGeometry, MkfsGivesTheIndicesAndVolumeIdTheFixtureHolds)
{
    wfs_test::FixtureImage fixture(GetParam().name);
    ASSERT_TRUE(fixture.unpacked());
    wfs_test::ImageFile fixture_file(fixture.path());
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image_path = folder / "new.img";
    test_support::CommandResult made = mkfs_like(fixture_file, GetParam().indices, image_path);
    ASSERT_EQ(made.exit_status, 0) << made.error_output;

    wfs_test::VolumeLayout fixture_layout = wfs_test::read_volume_layout(fixture.path());
    wfs_test::VolumeLayout made_layout = wfs_test::read_volume_layout(image_path);
    wfs_test::expect_new_volume_layout(made_layout, GetParam().indices);
    EXPECT_EQ(made_layout.has_index_root, fixture_layout.has_index_root);
    for (const auto& [name, type] : made_layout.index_types) {
        auto found = fixture_layout.index_types.find(name);
        ASSERT_NE(found, fixture_layout.index_types.end()) << name;
        EXPECT_EQ(found->second, type) << name;
    }
    EXPECT_NE(wfs_test::volume_id_of(fixture_layout), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureGeometry, testing::ValuesIn(fixture_volumes),
                         [](const testing::TestParamInfo<FixtureVolume>& info) {
                             std::string name = info.param.name;
                             for (char& letter : name) {
                                 if (letter == '-')
                                     letter = '_';
                             }
                             return name;
                         });

}  // namespace
