// Every fixture volume, clean and crashed, served by wfsmount through the
// host's FUSE: the whole tree read through the mount is what its manifest
// lists (a crashed volume is replayed first), and after the unmount the
// volume is consistent on disk and reads the same through a second mount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/volume_check.h"
#include "tests/wfs/volume_manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

namespace {

using test_support::FuseMountHarness;
using wfs_test::HostEntry;
using wfs_test::HostTree;
using wfs_test::ManifestEntry;

struct FixtureVolume {
    const char* image;
    const char* manifest;
};

// The tree below the mount's "myfs", read while wfsmount serves `image`.
HostTree read_mounted_tree(const std::string& image, std::string* failure)
{
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
    if (!harness.start()) {
        *failure = harness.error() + harness.program_stderr();
        return {};
    }
    HostTree tree = wfs_test::read_host_tree(harness.mount_point() + "/myfs");
    if (!harness.unmount())
        *failure = harness.error();
    else if (harness.exit_status() != 0)
        *failure = "exit status " + std::to_string(harness.exit_status()) + ": "
            + harness.program_stderr();
    return tree;
}

void expect_matches_manifest(const HostTree& tree,
                             const std::map<std::string, ManifestEntry>& manifest)
{
    EXPECT_EQ(tree.size(), manifest.size());
    for (const auto& [path, expected] : manifest) {
        auto found = tree.find(path);
        ASSERT_NE(found, tree.end()) << path << " is missing";
        const HostEntry& entry = found->second;
        EXPECT_EQ(entry.error, "") << path;
        EXPECT_EQ(entry.kind, expected.kind) << path;
        EXPECT_EQ(entry.mode, expected.mode) << path;
        EXPECT_EQ(entry.uid, expected.uid) << path;
        EXPECT_EQ(entry.gid, expected.gid) << path;
        EXPECT_EQ(entry.size, expected.size) << path;
        EXPECT_EQ(entry.sha256, expected.sha256) << path;
        EXPECT_EQ(entry.target, expected.target) << path;
    }
}

class FixtureMount : public testing::TestWithParam<FixtureVolume> {};

TEST_P(FixtureMount, ReadsAsItsManifestListsBeforeAndAfterAnUnmount)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image(GetParam().image);
    ASSERT_TRUE(image.unpacked());
    std::map<std::string, ManifestEntry> manifest = wfs_test::read_manifest(GetParam().manifest);
    ASSERT_FALSE(manifest.empty());

    std::set<int64_t> stale_links = wfs_test::fixture_long_links(image.path());
    std::string failure;
    HostTree first = read_mounted_tree(image.path(), &failure);
    ASSERT_EQ(failure, "");
    expect_matches_manifest(first, manifest);

    wfs_test::check_volume(image.path(), stale_links);

    HostTree second = read_mounted_tree(image.path(), &failure);
    ASSERT_EQ(failure, "");
    for (auto& [path, entry] : first)
        EXPECT_EQ(second[path], entry) << path;
    EXPECT_EQ(second.size(), first.size());
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FixtureMount,
    testing::Values(FixtureVolume{"tiny-1k", "tiny-1k"}, FixtureVolume{"tiny-1k-dirty", "tiny-1k"},
                    FixtureVolume{"dirs-4k", "dirs-4k"}, FixtureVolume{"dirs-4k-dirty", "dirs-4k"},
                    FixtureVolume{"noindex-8k", "noindex-8k"},
                    FixtureVolume{"noindex-8k-dirty", "noindex-8k"}),
    [](const testing::TestParamInfo<FixtureVolume>& info) {
        std::string name = info.param.image;
        for (char& c : name) {
            if (c == '-')
                c = '_';
        }
        return name;
    });

// A crashed volume is replayed only by a mount that goes ahead: a command
// line the program refuses, or a device another program already serves,
// leaves the image byte for byte as it was.
TEST(CrashedFixture, IsLeftUnreplayedByARefusedCommandLineOrABusyDevice)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image("tiny-1k-dirty");
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string mount_point = folder / "mnt";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);

    test_support::CommandResult refused = test_support::run_program(
        {WFSMOUNT_PROGRAM, "-o", "no_such_option", image.path(), mount_point});
    EXPECT_EQ(refused.exit_status, 1) << refused.error_output;
    EXPECT_TRUE(image.Contents() == before);

    // The copy the first program serves is replayed; a second program on it
    // is refused and changes nothing more.
    FuseMountHarness first(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(first.start()) << first.error() << first.program_stderr();
    std::vector<uint8_t> served = image.Contents();
    test_support::CommandResult busy
        = test_support::run_program({WFSMOUNT_PROGRAM, "-f", image.path(), mount_point});
    EXPECT_EQ(busy.exit_status, 1) << busy.error_output;
    EXPECT_TRUE(image.Contents() == served);
    ASSERT_TRUE(first.unmount()) << first.error();
}

}  // namespace
