// Volumes written by "wfs mkfs" at every block size, on small, odd-sized and
// large sparse image files, with and without indices: each checks clean with
// the used block count its summary printed, takes a file through a wfsmount
// mount, and after unmounting and mounting again still holds it and checks
// clean.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/new_volume_layout.h"
#include "tests/wfs/volume_check.h"
#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <tuple>

namespace {

using test_support::FuseMountHarness;

constexpr int64_t MIB = 1024 * 1024;

struct ImageSize {
    const char* label;
    int64_t bytes;
};

const ImageSize image_sizes[] = {
    {"Small", 8 * MIB},
    // Not a whole number of blocks at any block size.
    {"OddSized", 37 * MIB + 12345},
    // Larger than 1 GiB: the long log; sparse, only metadata is written.
    {"LargeSparse", 16 * 1024 * MIB},
};

using RoundTripParameters = std::tuple<uint32_t, ImageSize, bool>;

class MkfsRoundTrip : public testing::TestWithParam<RoundTripParameters> {
protected:
    uint32_t block_size() const { return std::get<0>(GetParam()); }
    const ImageSize& size() const { return std::get<1>(GetParam()); }
    bool with_indices() const { return std::get<2>(GetParam()); }
};

// The "used blocks" figure of the verbose summary, or -1.
int64_t summary_used_blocks(const std::string& output)
{
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("wfs: \tused blocks: (\\d+)\n")))
        return -1;
    return std::stoll(match[1]);
}

void expect_clean(const wfs_test::ImageFile& image)
{
    wfs::disk_super_block super_block = image.SuperBlock();
    EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);
    EXPECT_EQ(super_block.log_start, super_block.log_end);
}

// After "folder/file" was written through the mount, the indices of a volume
// made with them hold both names and the file's size and time, and nothing
// else; the whole index contents are compared with a scan of the inodes
// separately.
void expect_indices_hold_the_new_file(const wfs_test::VolumeLayout& layout, bool with_indices,
                                      size_t file_size)
{
    ASSERT_TRUE(layout.mounted);
    if (!with_indices) {
        EXPECT_FALSE(layout.has_index_root);
        EXPECT_TRUE(layout.indices.empty());
        return;
    }
    std::multiset<std::string> names;
    for (const auto& entry : layout.indices.at("name"))
        names.insert(entry.first);
    EXPECT_EQ(names, (std::multiset<std::string>{"file", "folder"}));
    const wfs_test::IndexEntries& sizes = layout.indices.at("size");
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes.begin()->first, wfs_test::int64_key(static_cast<int64_t>(file_size)));
    EXPECT_EQ(layout.indices.at("last_modified").size(), 1u);
    EXPECT_TRUE(layout.indices.at("QUIL:APP_SIG").empty());
}

TEST_P(MkfsRoundTrip, NewVolumeChecksCleanAndKeepsAFileAcrossMounts)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image_path = folder / "volume.img";
    std::vector<std::string> arguments{WFS_PROGRAM, "mkfs", "-v", "-b",
                                       std::to_string(block_size()), "-s",
                                       std::to_string(size().bytes), image_path, "round trip"};
    if (!with_indices())
        arguments.insert(arguments.begin() + 2, "-n");
    test_support::CommandResult made = test_support::run_program(arguments);
    ASSERT_EQ(made.exit_status, 0) << made.error_output;
    int64_t used = summary_used_blocks(made.output);
    ASSERT_GT(used, 0) << made.output;

    wfs_test::ImageFile image(image_path);
    wfs::disk_super_block super_block = image.SuperBlock();
    EXPECT_EQ(super_block.block_count, size().bytes / block_size());
    EXPECT_EQ(super_block.block_size, block_size());
    expect_clean(image);
    EXPECT_EQ(super_block.block_count - wfs_test::check_volume(image_path), used);
    wfs_test::VolumeLayout fresh = wfs_test::read_volume_layout(image_path);
    wfs_test::expect_new_volume_layout(fresh, with_indices());

    const std::string content = "written through the mount\n";
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_path});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        EXPECT_EQ(harness.run("mkdir \"$MNT/myfs/folder\" && printf '" + content.substr(0, 25)
                              + "\\n' > \"$MNT/myfs/folder/file\"").exit_status, 0);
        EXPECT_EQ(harness.run("cat \"$MNT/myfs/folder/file\"").output, content);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    expect_clean(image);
    expect_indices_hold_the_new_file(wfs_test::read_volume_layout(image_path), with_indices(),
                                     content.size());
    EXPECT_EQ(wfs_test::volume_id_of(wfs_test::read_volume_layout(image_path)),
              wfs_test::volume_id_of(fresh));
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_path});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        EXPECT_EQ(harness.run("cat \"$MNT/myfs/folder/file\"").output, content);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    expect_clean(image);
    wfs_test::check_volume(image_path);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, MkfsRoundTrip,
    testing::Combine(testing::Values(1024u, 2048u, 4096u, 8192u), testing::ValuesIn(image_sizes),
                     testing::Bool()),
    [](const testing::TestParamInfo<RoundTripParameters>& info) {
        return "Blocks" + std::to_string(std::get<0>(info.param)) + "_"
            + std::get<1>(info.param).label + (std::get<2>(info.param) ? "_Indices" : "_NoIndices");
    });

}  // namespace
