/*
 * Tests the bring-up code's mount logging, unmount tear-down and exit-value mapping against the
 * in-memory test volume. Each MountEvents test brings up the test kernel, resets the volume state,
 * turns debug mode off and routes system-log lines into a static vector that the tests compare
 * with expected text. Successful unmounts run in a death-test child, while failing unmounts are
 * forced by holding a root reference. Debug mode decides whether messages reach the system log or
 * standard error.
 */
#include "kernel_start/kernel_bring_up.h"

#include "fuse/start_up.h"
#include "kernel/kernel_stat.h"
#include "kernel_start/debug_mode.h"
#include "kernel_start/system_log.h"
#include "tests/fuse/memory_volume.h"
#include "tests/fuse/test_kernel.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/path_walk.h"
#include "vfs/stat_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wfsmount {
namespace {

using fuse_test::bring_up_test_kernel;
using fuse_test::TEST_DEVICE;
using testing::ElementsAre;
using testing::IsEmpty;

std::vector<std::string>& logged_lines()
{
    // A function-local static lets record_line, which receives only the line text, reach the
    // collected lines.
    static std::vector<std::string> lines;
    return lines;
}

void record_line(const char* line)
{
    logged_lines().push_back(line);
}

// Sends the system-log lines to logged_lines() for the test.
class MountEvents : public testing::Test {
protected:
    void SetUp() override
    {
        bring_up_test_kernel();
        // Resetting the shared volume state keeps flags such as fail_fs_info from leaking between
        // tests.
        memory_volume::state() = memory_volume::volume_state{};
        set_debug_mode(false);
        // Clearing before the sink is installed means only lines logged by the test body are seen.
        logged_lines().clear();
        set_system_log_sink(record_line);
    }

    void TearDown() override
    {
        // Removing the sink stops later logging from writing into the vector after the test ends.
        set_system_log_sink(nullptr);
        set_debug_mode(false);
    }
};

TEST_F(MountEvents, MountLogNamesTheMountedVolume)
{
    log_mount(TEST_DEVICE, "/mnt/volume");
    EXPECT_THAT(logged_lines(), ElementsAre("Mounted memory device (memory volume) to /mnt/volume"));
}

TEST_F(MountEvents, MountLogSaysUnknownWhenTheVolumeInformationFails)
{
    memory_volume::state().fail_fs_info = true;
    log_mount(TEST_DEVICE, "/mnt/volume");
    EXPECT_THAT(logged_lines(), ElementsAre("Mounted memory device (unknown) to /mnt/volume"));
}

TEST_F(MountEvents, DebugModeLogsNoMount)
{
    set_debug_mode(true);
    log_mount(TEST_DEVICE, "/mnt/volume");
    EXPECT_THAT(logged_lines(), IsEmpty());
}

// A reference to the volume's root held outside any descriptor (the tear-down
// closes descriptors itself) keeps the unmount from happening.
class BusyVolume {
public:
    // root_ is declared before status_, so it is constructed before resolve_path fills it in this
    // initializer.
    BusyVolume() : status_(fssh::resolve_path(-1, "/myfs", true, root_)) {}
    bool held() const { return status_ == fssh::FSSH_OK; }

private:
    fssh::VnodeReference root_;
    fssh::status_code status_;
};

TEST_F(MountEvents, FailedUnmountGoesToTheSystemLog)
{
    BusyVolume busy;
    ASSERT_TRUE(busy.held());
    testing::internal::CaptureStderr();
    // tear_down reports the failed unmount as 1.
    EXPECT_EQ(tear_down(TEST_DEVICE, "/mnt/volume"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(logged_lines(), ElementsAre("Error: Unmounting FS failed: Device or resource busy"));
}

TEST_F(MountEvents, FailedUnmountInDebugModeGoesToStandardError)
{
    set_debug_mode(true);
    BusyVolume busy;
    ASSERT_TRUE(busy.held());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tear_down(TEST_DEVICE, "/mnt/volume"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Unmounting FS failed: Device or resource busy\n");
    EXPECT_THAT(logged_lines(), IsEmpty());
}

// The unmount cannot be undone in this process, so it runs in a child that
// prints what it saw: the logged lines, then the device "/myfs" is on.
[[noreturn]] void tear_down_and_report(bool debug)
{
    set_system_log_sink([](const char* line) { fprintf(stderr, "log: %s\n", line); });
    set_debug_mode(debug);
    int result = tear_down(TEST_DEVICE, "/mnt/volume");
    // Zero-initialized, so a failed stat prints device 0 instead of garbage.
    fssh::kernel_stat stat = {};
    // A failed stat leaves device 0 in the line, which the expectations miss.
    (void)fssh::kern_read_stat(-1, "/myfs", false, &stat, sizeof(stat));
    fprintf(stderr, "result %d, /myfs on device %d\n", result, stat.st_dev);
    // Exiting with 0 lets EXPECT_EXIT judge only the printed stderr text.
    exit(0);
}

TEST_F(MountEvents, TearDownUnmountsTheVolumeAndLogsIt)
{
    // The regex anchors demand exactly one log line followed by the result line.
    EXPECT_EXIT(tear_down_and_report(false), testing::ExitedWithCode(0),
                "^log: UnMounted memory device from /mnt/volume\n"
                "result 0, /myfs on device 1\n$");
}

TEST_F(MountEvents, TearDownInDebugModeUnmountsSilently)
{
    EXPECT_EXIT(tear_down_and_report(true), testing::ExitedWithCode(0),
                "^result 0, /myfs on device 1\n$");
}

struct exit_value_case {
    fssh::status_code status;
    int exit_status;
};

class BringUpExitValue : public testing::TestWithParam<exit_value_case> {};

// For example, FSSH_NOT_FOUND must give exit code 3 and FSSH_ERROR 0xff, while FSSH_NO_MEMORY and
// FSSH_POSIX_CODE_BASE must give 1.
TEST_P(BringUpExitValue, IsTheStatusUnlessTheHostWouldSeeSuccess)
{
    fssh::status_code status = GetParam().status;
    EXPECT_EXIT(exit(bring_up_exit_value(status)),
                testing::ExitedWithCode(GetParam().exit_status), "");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BringUpExitValue,
    testing::Values(exit_value_case{fssh::FSSH_NOT_FOUND, 0x03},
                    exit_value_case{fssh::FSSH_ERROR, 0xff},
                    exit_value_case{fssh::FSSH_NOT_A_DIRECTORY, 0x05},
                    exit_value_case{fssh::FSSH_NO_MEMORY, 1},
                    exit_value_case{fssh::FSSH_POSIX_CODE_BASE, 1}));

}  // namespace
}  // namespace wfsmount
