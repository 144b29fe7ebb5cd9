// A real wfsmount killed with SIGKILL in the middle of a workload through
// its mount: the volume mounts again (replaying its log), the checker and
// "wfs check -n" find it clean, its name space is one the workload passed
// through since the last clean unmount, and the files of that unmount that
// were not touched since hold their content.

#include "tests/crash/crash_verdict.h"
#include "tests/crash/crash_workload.h"
#include "tests/crash/file_calls.h"
#include "tests/crash/new_volume.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using test_support::FuseMountHarness;

struct KillCase {
    const char* name;
    uint32_t block_size;
    uint32_t seed;
    int steps_before_unmount;  // through a first mount, unmounted cleanly
    int steps_before_kill;     // through a second mount, then SIGKILL
};

class KilledMount : public testing::TestWithParam<KillCase> {};

TEST_P(KilledMount, MountsAgainCleanWithANameSpaceTheWorkloadPassedThrough)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    const KillCase& kill = GetParam();
    SCOPED_TRACE("seed " + std::to_string(kill.seed));
    test_support::ScratchFolder scratch;
    std::string image = scratch / "volume.img";
    crash_test::make_new_volume(image, kill.block_size);
    ASSERT_FALSE(HasFailure());

    std::unique_ptr<crash_test::FileCalls> calls;
    std::unique_ptr<crash_test::CrashWorkload> workload;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        calls = crash_test::host_file_calls(harness.mount_point() + "/myfs");
        workload = std::make_unique<crash_test::CrashWorkload>(kill.seed, *calls, kill.block_size,
                                                               [] { return size_t{0}; });
        workload->Run(kill.steps_before_unmount);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        workload->Unmounted();
    }
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        calls = crash_test::host_file_calls(harness.mount_point() + "/myfs");
        workload->Continue(*calls);
        workload->Run(kill.steps_before_kill);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(harness.kill_program()) << harness.error();
    }
    crash_test::judge_crash_state(image, *workload, SIZE_MAX);

    // The in-process mount replayed the log; the wfs command agrees.
    test_support::CommandResult checked
        = test_support::run_program({WFS_PROGRAM, "check", "-n", image});
    EXPECT_EQ(checked.exit_status, 0) << checked.output << checked.error_output;
}

const KillCase kill_cases[] = {
    {"Block1024", 1024, 181, 30, 40},
    {"Block2048", 2048, 182, 10, 80},
    {"Block4096", 4096, 183, 50, 25},
    {"Block8192", 8192, 184, 20, 60},
};

INSTANTIATE_TEST_SUITE_P(Workloads, KilledMount, testing::ValuesIn(kill_cases),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
