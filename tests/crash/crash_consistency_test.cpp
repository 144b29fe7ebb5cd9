// Crash consistency at every block size: a seeded workload runs on a fresh
// volume while every device write and flush is recorded, then crash states
// (every write up to some point, or the writes before the last flush plus a
// random subset of the later ones) are mounted and judged: log replay, a
// clean check, a name space the workload passed through, durable files
// intact.
//
// CRASH_SEED, CRASH_STATES and CRASH_STEPS in the environment change the
// seed, the number of crash states and the workload's length (the long runs
// of scripts/crash_run.sh); CRASH_STATE replays one state of a failed run.

#include "tests/crash/crash_verdict.h"
#include "tests/crash/crash_workload.h"
#include "tests/crash/file_calls.h"
#include "tests/crash/new_volume.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/kernel_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

using crash_test::CrashWorkload;
using test_support::CrashRecorder;

uint32_t setting(const char* name, uint32_t fallback)
{
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<uint32_t>(strtoul(value, nullptr, 0))
                                              : fallback;
}

class CrashConsistency : public testing::TestWithParam<uint32_t> {
protected:
    uint32_t block_size() const { return GetParam(); }

    // Records the workload on a fresh volume, unmount included.
    std::unique_ptr<CrashWorkload> RecordWorkload(CrashRecorder& recorder, uint32_t seed,
                                                  int steps)
    {
        std::unique_ptr<CrashWorkload> workload;
        testing::internal::CaptureStdout();
        {
            wfs_test::KernelVolume mounted(image_, 0, "wfs");
            EXPECT_EQ(mounted.status(), fssh::FSSH_OK);
            if (mounted.status() == fssh::FSSH_OK) {
                calls_ = crash_test::kernel_file_calls(mounted.mount_point());
                workload = std::make_unique<CrashWorkload>(
                    seed, *calls_, block_size(), [&recorder] { return recorder.WriteCount(); });
                workload->Run(steps);
                EXPECT_EQ(mounted.Unmount(), fssh::FSSH_OK);
                workload->Unmounted();
            }
        }
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(HasFailure()) << output;
        return workload;
    }

    std::unique_ptr<crash_test::FileCalls> calls_;
    test_support::ScratchFolder scratch_;
    std::string image_ = scratch_ / "volume.img";
    std::string crashed_ = scratch_ / "crashed.img";
};

TEST_P(CrashConsistency, EveryCrashStateReplaysChecksCleanAndKeepsWhatWasDurable)
{
    uint32_t seed = setting("CRASH_SEED", 18) + block_size();
    uint32_t states = setting("CRASH_STATES", 200);
    int steps = static_cast<int>(setting("CRASH_STEPS", 60));
    uint32_t only_state = setting("CRASH_STATE", UINT32_MAX);
    crash_test::make_new_volume(image_, block_size());
    ASSERT_FALSE(HasFailure());

    CrashRecorder recorder(image_);
    std::unique_ptr<CrashWorkload> workload = RecordWorkload(recorder, seed, steps);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(recorder.Flushes().empty());
    size_t write_count = recorder.WriteCount();

    CrashRecorder::WriteFile(crashed_, {});
    recorder.SkipFlushesOf(crashed_);
    std::mt19937 random(seed);
    uint32_t tried = 0;
    uint32_t failed = 0;
    for (uint32_t state = 0; state < states && failed == 0; state++) {
        size_t writes = random() % (write_count + 1);
        bool subset = random() % 2 == 0;
        uint32_t subset_seed = static_cast<uint32_t>(random());
        if (only_state != UINT32_MAX && state != only_state)
            continue;
        tried++;
        size_t durable = recorder.DurableWrites(writes);
        SCOPED_TRACE("CRASH_SEED=" + std::to_string(seed - block_size()) + " CRASH_STEPS="
                     + std::to_string(steps) + " CRASH_STATE=" + std::to_string(state)
                     + ": block size " + std::to_string(block_size()) + ", crash after "
                     + std::to_string(writes) + " of " + std::to_string(write_count)
                     + " writes, durable " + std::to_string(durable)
                     + (subset ? ", a random subset of the rest" : ", all of them"));
        CrashRecorder::WriteFile(crashed_, subset
                                     ? recorder.StateWithSubset(durable, writes, subset_seed)
                                     : recorder.StateAfter(writes));
        crash_test::judge_crash_state(crashed_, *workload, writes);
        if (HasFailure())
            failed++;
    }
    // The figures of a run, for the long runs' summary.
    std::printf("block size %u: %u crash states of %zu writes tried, %u failed\n", block_size(),
                tried, write_count, failed);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CrashConsistency, testing::Values(1024u, 2048u, 4096u, 8192u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "Block" + std::to_string(info.param);
                         });

}  // namespace
