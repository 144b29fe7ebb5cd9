// A seeded random workload through a wfsmount mount of each fixture volume,
// applied alike to a local folder: every step's result and, at checkpoints,
// the whole tree agree. After an unmount the volume is consistent on disk,
// mounts again with the same tree, and once everything is removed it has
// exactly the free blocks it had before. The rest of the fixture is left as
// its manifest lists it.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/host_workload.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <set>
#include <string>

namespace {

using test_support::FuseMountHarness;
using wfs_test::HostTree;

constexpr int STEPS = 1500;
constexpr int CHECKPOINT_STEPS = 50;
// The folder below "myfs" that the workload owns.
const std::string WORK = "work";

struct WorkloadVolume {
    const char* image;
    uint32_t seed;
};

// Directory sizes are those of each file system's own format.
HostTree comparable(HostTree tree)
{
    for (auto& [path, entry] : tree) {
        if (entry.kind == "dir")
            entry.size = -1;
    }
    return tree;
}

void expect_same_trees(const std::string& mounted, const std::string& local,
                       const std::string& context)
{
    HostTree expected = comparable(wfs_test::read_host_tree(local));
    HostTree seen = comparable(wfs_test::read_host_tree(mounted));
    for (const auto& [path, entry] : expected) {
        auto found = seen.find(path);
        if (found == seen.end()) {
            ADD_FAILURE() << context << ": " << path << " is missing";
            continue;
        }
        EXPECT_EQ(found->second, entry) << context << ": " << path;
    }
    for (const auto& [path, entry] : seen)
        EXPECT_EQ(expected.count(path), 1u) << context << ": " << path << " is extra";
}

class MountWorkload : public testing::TestWithParam<WorkloadVolume> {};

TEST_P(MountWorkload, AgreesWithALocalFolderStepByStepAndAcrossMounts)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    uint32_t seed = GetParam().seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    wfs_test::FixtureImage image(GetParam().image);
    ASSERT_TRUE(image.unpacked());
    test_support::ScratchFolder local;
    ASSERT_TRUE(local.created());
    std::string local_work = local / WORK;
    ASSERT_EQ(mkdir(local_work.c_str(), 0755), 0);
    std::set<int64_t> stale_links = wfs_test::fixture_long_links(image.path());
    // A first mount trims what the fixture's root holds beyond its size;
    // the free blocks after it are the measure.
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        EXPECT_EQ(harness.run("mkdir \"$MNT/myfs/" + WORK + "\" && rmdir \"$MNT/myfs/" + WORK
                              + "\"").exit_status,
                  0);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    int64_t free_before = wfs_test::check_volume(image.path(), stale_links);

    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string volume = harness.mount_point() + "/myfs";
        std::string mounted_work = volume + "/" + WORK;
        ASSERT_EQ(mkdir(mounted_work.c_str(), 0755), 0);
        struct statvfs status;
        ASSERT_EQ(statvfs(volume.c_str(), &status), 0);
        // Room for the files the workload can make: 4 + 16 + 64 paths.
        int64_t max_size = static_cast<int64_t>(status.f_bavail * status.f_frsize) / 120;
        wfs_test::HostWorkload workload(seed, mounted_work, local_work, max_size);
        int succeeded = 0;
        for (int step = 1; step <= STEPS; step++) {
            wfs_test::StepResult result = workload.Step();
            ASSERT_EQ(result.first, result.second)
                << "step " << step << ": " << result.description;
            succeeded += result.first >= 0 ? 1 : 0;
            if (step % CHECKPOINT_STEPS == 0) {
                expect_same_trees(mounted_work, local_work, "step " + std::to_string(step));
                if (HasFailure())
                    return;
            }
        }
        // Many steps fail alike on both sides (a missing parent, a name in
        // use); enough must change something for the comparison to show.
        EXPECT_GT(succeeded, STEPS / 5);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    wfs_test::check_volume(image.path(), stale_links);
    // The wfs command's checker finds the volume clean as well.
    test_support::CommandResult checked
        = test_support::run_program({WFS_PROGRAM, "check", "-n", image.path()});
    EXPECT_EQ(checked.exit_status, 0) << checked.output << checked.error_output;

    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    std::string volume = harness.mount_point() + "/myfs";
    expect_same_trees(volume + "/" + WORK, local_work, "after mounting again");
    EXPECT_EQ(harness.run("rm -rf \"$MNT/myfs/" + WORK + "\"").exit_status, 0);
    ASSERT_TRUE(harness.unmount()) << harness.error();
    EXPECT_EQ(wfs_test::check_volume(image.path(), stale_links), free_before);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MountWorkload,
    testing::Values(WorkloadVolume{"tiny-1k", 1}, WorkloadVolume{"tiny-1k", 2},
                    WorkloadVolume{"dirs-4k", 3}, WorkloadVolume{"noindex-8k", 4}),
    [](const testing::TestParamInfo<WorkloadVolume>& info) {
        std::string name = info.param.image;
        for (char& c : name) {
            if (c == '-')
                c = '_';
        }
        return name + "_seed" + std::to_string(info.param.seed);
    });

}  // namespace
