// Blocks freed by a transaction that is not in the log yet, taken at once by
// data that goes straight to the device: a crash before the log is written
// brings back the freed node, which must still hold what it held. (The crash
// harness found a removed directory whose tree block a new file's data had
// overwritten.)

#include "tests/crash/crash_verdict.h"
#include "tests/crash/file_calls.h"
#include "tests/crash/new_volume.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/kernel_volume.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

using crash_test::Bytes;
using crash_test::FileCalls;

constexpr uint32_t BLOCK_SIZE = 8192;

Bytes filled(size_t size, uint8_t value)
{
    return Bytes(size, value);
}

struct ReuseCase {
    const char* name;
    // Makes the node that is freed later; the volume is synced after it.
    std::function<int(FileCalls&)> make;
    std::function<int(FileCalls&)> free;
    // Takes the freed blocks with data written straight to the device.
    std::function<int(FileCalls&)> reuse;
    // What the crash state must hold.
    std::function<void(const crash_test::VolumeContents&)> expect;
};

void PrintTo(const ReuseCase& reuse, std::ostream* stream)
{
    *stream << reuse.name;
}

class FreedBlockReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(FreedBlockReuse, CrashBeforeTheLogKeepsTheFreedNodeIntact)
{
    const ReuseCase& reuse = GetParam();
    test_support::ScratchFolder scratch;
    std::string image = scratch / "volume.img";
    crash_test::make_new_volume(image, BLOCK_SIZE);
    ASSERT_FALSE(HasFailure());
    std::string crashed = scratch / "crashed.img";
    {
        test_support::CrashRecorder recorder(image);
        testing::internal::CaptureStdout();
        {
            wfs_test::KernelVolume mounted(image, 0, "wfs");
            EXPECT_EQ(mounted.status(), fssh::FSSH_OK);
            std::unique_ptr<FileCalls> calls = crash_test::kernel_file_calls(mounted.mount_point());
            EXPECT_EQ(reuse.make(*calls), 0);
            EXPECT_EQ(calls->SyncVolume(), 0);
            EXPECT_EQ(reuse.free(*calls), 0);
            EXPECT_EQ(reuse.reuse(*calls), 0);
            // The crash: everything written so far, nothing after.
            test_support::CrashRecorder::WriteFile(crashed,
                                                   recorder.StateAfter(recorder.WriteCount()));
        }
        testing::internal::GetCapturedStdout();
    }
    ASSERT_FALSE(HasFailure());
    reuse.expect(crash_test::recover_volume(crashed));
}

const ReuseCase reuse_cases[] = {
    {"RemovedDirectory",
     [](FileCalls& calls) { return calls.MakeDirectory("/d"); },
     [](FileCalls& calls) { return calls.RemoveDirectory("/d"); },
     [](FileCalls& calls) { return calls.Create("/n", filled(4 * BLOCK_SIZE, 7)); },
     [](const crash_test::VolumeContents& volume) {
         // Either the removal was kept or the directory is whole (the
         // checker has judged its tree).
         EXPECT_EQ(volume.contents.count("/n") + volume.kinds.count("/d"), 1u);
     }},
    {"UnlinkedFile",
     [](FileCalls& calls) { return calls.Create("/f", filled(3 * BLOCK_SIZE, 1)); },
     [](FileCalls& calls) { return calls.Unlink("/f"); },
     [](FileCalls& calls) { return calls.Create("/n", filled(4 * BLOCK_SIZE, 7)); },
     [](const crash_test::VolumeContents& volume) {
         auto file = volume.contents.find("/f");
         if (file != volume.contents.end()) {
             EXPECT_TRUE(file->second == filled(3 * BLOCK_SIZE, 1)) << "the unlinked file changed";
         }
     }},
    {"TruncatedFile",
     [](FileCalls& calls) { return calls.Create("/f", filled(3 * BLOCK_SIZE, 1)); },
     [](FileCalls& calls) { return calls.Truncate("/f", 0); },
     [](FileCalls& calls) { return calls.Create("/n", filled(4 * BLOCK_SIZE, 7)); },
     [](const crash_test::VolumeContents& volume) {
         const Bytes& file = volume.contents.at("/f");
         EXPECT_TRUE(file.empty() || file == filled(3 * BLOCK_SIZE, 1))
             << "the truncated file holds other data";
     }},
    {"UnlinkedFileTakenByTheZerosOfAGrownFile",
     [](FileCalls& calls) { return calls.Create("/f", filled(3 * BLOCK_SIZE, 1)); },
     [](FileCalls& calls) { return calls.Unlink("/f"); },
     [](FileCalls& calls) {
         int status = calls.Create("/n", {});
         return status != 0 ? status : calls.Truncate("/n", 4 * BLOCK_SIZE);
     },
     [](const crash_test::VolumeContents& volume) {
         auto file = volume.contents.find("/f");
         if (file != volume.contents.end()) {
             EXPECT_TRUE(file->second == filled(3 * BLOCK_SIZE, 1)) << "the unlinked file changed";
         }
     }},
    {"PreallocationTrimmedAtClose",
     [](FileCalls& calls) { return calls.Create("/f", filled(3 * BLOCK_SIZE, 1)); },
     // The writer's preallocated blocks behind its end are freed at close.
     [](FileCalls& calls) { return calls.Create("/g", filled(BLOCK_SIZE / 2, 2)); },
     [](FileCalls& calls) { return calls.Create("/n", filled(4 * BLOCK_SIZE, 7)); },
     [](const crash_test::VolumeContents& volume) {
         EXPECT_TRUE(volume.contents.at("/f") == filled(3 * BLOCK_SIZE, 1)) << "/f changed";
         auto file = volume.contents.find("/g");
         if (file != volume.contents.end()) {
             EXPECT_TRUE(file->second.empty() || file->second == filled(BLOCK_SIZE / 2, 2))
                 << "/g holds other data";
         }
     }},
    {"UnlinkedFileTakenByAnAttribute",
     [](FileCalls& calls) { return calls.Create("/f", filled(3 * BLOCK_SIZE, 1)); },
     [](FileCalls& calls) { return calls.Unlink("/f"); },
     [](FileCalls& calls) {
         return calls.WriteAttribute("/", "crash:big", filled(3 * BLOCK_SIZE, 7));
     },
     [](const crash_test::VolumeContents& volume) {
         auto file = volume.contents.find("/f");
         if (file != volume.contents.end()) {
             EXPECT_TRUE(file->second == filled(3 * BLOCK_SIZE, 1)) << "the unlinked file changed";
         }
     }},
};

// A writer's preallocated blocks behind the end of its file hold nothing a
// crash state shows: freeing them at close must not make the next file's data
// wait for the log and every changed block to reach the device (small-file
// workloads paid several device flushes per file for it).
TEST(FreedBlockSettling, FilesWrittenOneAfterAnotherFlushNothing)
{
    test_support::ScratchFolder scratch;
    std::string image = scratch / "volume.img";
    crash_test::make_new_volume(image, BLOCK_SIZE);
    ASSERT_FALSE(HasFailure());
    test_support::CrashRecorder recorder(image);
    size_t flushes_before = 0;
    size_t flushes_after = 0;
    testing::internal::CaptureStdout();
    {
        wfs_test::KernelVolume mounted(image, 0, "wfs");
        EXPECT_EQ(mounted.status(), fssh::FSSH_OK);
        std::unique_ptr<FileCalls> calls = crash_test::kernel_file_calls(mounted.mount_point());
        EXPECT_EQ(calls->Create("/first", filled(BLOCK_SIZE / 2, 1)), 0);
        EXPECT_EQ(calls->SyncVolume(), 0);
        flushes_before = recorder.Flushes().size();
        for (int index = 0; index < 10; index++) {
            EXPECT_EQ(calls->Create("/f" + std::to_string(index), filled(BLOCK_SIZE / 2, 2)), 0);
        }
        flushes_after = recorder.Flushes().size();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(flushes_after, flushes_before) << "writing small files flushed the device";
}

INSTANTIATE_TEST_SUITE_P(Frees, FreedBlockReuse, testing::ValuesIn(reuse_cases),
                         [](const testing::TestParamInfo<ReuseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
