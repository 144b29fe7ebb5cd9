// A seeded random workload through a wfsmount mount, applied alike to a local
// folder: every step's result and, at checkpoints, the whole tree agree.
// After an unmount the volume is consistent on disk, mounts again with the
// same tree, and once everything is removed it has exactly the free blocks it
// had before. It runs on copies of the fixture volumes (the rest of each is
// left as its manifest lists it) and on new volumes that "wfs mkfs" made at
// every block size, on image files and on a loop device. The long run,
// scripts/mount_workload_long.sh, sets WFS_WORKLOAD_STEPS and
// WFS_WORKLOAD_SEED.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/host_workload.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace {

using test_support::FuseMountHarness;
using wfs_test::HostTree;

constexpr int FIXTURE_STEPS = 1500;
constexpr int NEW_VOLUME_STEPS = 300;
constexpr int CHECKPOINT_STEPS = 50;
constexpr const char* NEW_VOLUME_SIZE = "64M";
// The folder below "myfs" that the workload owns.
const std::string WORK = "work";

struct WorkloadVolume {
    const char* label;
    const char* fixture;  // a fixture volume to copy, or null for a new volume
    uint32_t block_size;  // of a new volume
    bool loop_device;     // the new volume is reached through a loop device
    uint32_t seed;
    int steps;
};

void PrintTo(const WorkloadVolume& volume, std::ostream* stream)
{
    *stream << volume.label << ", seed " << volume.seed;
}

// A number from the environment, or `fallback` when it is not set.
uint32_t environment_number(const char* name, uint32_t fallback)
{
    const char* text = getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(strtoul(text, nullptr, 0))
                                             : fallback;
}

// The volume a workload runs on: a fixture copy, or a new image made by "wfs
// mkfs", seen directly or through a loop device over it.
class WorkloadDevice {
public:
    explicit WorkloadDevice(const WorkloadVolume& volume)
    {
        if (volume.fixture != nullptr) {
            fixture_ = std::make_unique<wfs_test::FixtureImage>(volume.fixture);
            if (!fixture_->unpacked())
                error_ = "cannot unpack the fixture";
            path_ = fixture_->path();
            return;
        }
        if (!folder_.created()) {
            error_ = "no scratch folder";
            return;
        }
        std::string image = folder_ / "volume.img";
        test_support::CommandResult made = test_support::run_program(
            {WFS_PROGRAM, "mkfs", "-b", std::to_string(volume.block_size), "-s",
             NEW_VOLUME_SIZE, image, "workload"});
        if (made.exit_status != 0) {
            error_ = made.error_output;
            return;
        }
        path_ = image;
        if (volume.loop_device) {
            loop_ = std::make_unique<test_support::LoopDevice>(image);
            path_ = loop_->path();
        }
    }

    // Empty when the volume is ready; loop_attached() tells apart a missing
    // host facility.
    const std::string& error() const { return error_; }
    bool loop_attached() const { return loop_ == nullptr || loop_->attached(); }
    std::string loop_error() const { return loop_ != nullptr ? loop_->error() : ""; }
    const std::string& path() const { return path_; }

private:
    test_support::ScratchFolder folder_;
    std::unique_ptr<wfs_test::FixtureImage> fixture_;
    std::unique_ptr<test_support::LoopDevice> loop_;
    std::string path_;
    std::string error_;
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
    // The long run's seed is added to each case's own.
    uint32_t seed = GetParam().seed + environment_number("WFS_WORKLOAD_SEED", 0);
    int steps = static_cast<int>(environment_number("WFS_WORKLOAD_STEPS",
                                                    static_cast<uint32_t>(GetParam().steps)));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(steps) + " steps");
    WorkloadDevice image(GetParam());
    ASSERT_EQ(image.error(), "");
    REQUIRE_HOST_FACILITY(image.loop_attached(), image.loop_error());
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
        for (int step = 1; step <= steps; step++) {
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
        EXPECT_GT(succeeded, steps / 5);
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

std::string case_name(const testing::TestParamInfo<WorkloadVolume>& info)
{
    return std::string(info.param.label) + "_seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MountWorkload,
    testing::Values(WorkloadVolume{"tiny_1k", "tiny-1k", 0, false, 1, FIXTURE_STEPS},
                    WorkloadVolume{"tiny_1k", "tiny-1k", 0, false, 2, FIXTURE_STEPS},
                    WorkloadVolume{"dirs_4k", "dirs-4k", 0, false, 3, FIXTURE_STEPS},
                    WorkloadVolume{"noindex_8k", "noindex-8k", 0, false, 4, FIXTURE_STEPS}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    NewVolumes, MountWorkload,
    testing::Values(WorkloadVolume{"Blocks1024", nullptr, 1024, false, 11, NEW_VOLUME_STEPS},
                    WorkloadVolume{"Blocks2048", nullptr, 2048, false, 12, NEW_VOLUME_STEPS},
                    WorkloadVolume{"Blocks4096", nullptr, 4096, false, 13, NEW_VOLUME_STEPS},
                    WorkloadVolume{"Blocks8192", nullptr, 8192, false, 14, NEW_VOLUME_STEPS},
                    WorkloadVolume{"Blocks2048_LoopDevice", nullptr, 2048, true, 15,
                                   NEW_VOLUME_STEPS}),
    case_name);

}  // namespace
