// Every fixture volume, clean and crashed, served by wfsmount through the
// host's FUSE: the whole tree read through the mount is what its manifest
// lists (a crashed volume is replayed first), and after the unmount the
// volume is consistent on disk and reads the same through a second mount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/volume_check.h"
#include "tests/wfs/volume_manifest.h"

#include <gtest/gtest.h>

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

}  // namespace
