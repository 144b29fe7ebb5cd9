#pragma once

// The expectations the real-mount tests share: commands that must succeed
// and a clean end of the program a test started.

#include "tests/support/fuse_mount_harness.h"

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Runs a host command line against the mount; a failure fails the test with
// the command's output. Returns what it wrote on standard output.
inline std::string run_successfully(const FuseMountHarness& harness,
                                    const std::string& command_line)
{
    CommandResult result = harness.run(command_line);
    EXPECT_EQ(result.exit_status, 0)
        << command_line << ": " << result.output << result.error_output;
    return result.output;
}

// Unmounts a program the test left running and expects it to end with
// status 0.
inline void expect_clean_unmount(FuseMountHarness& harness)
{
    if (harness.ended())
        return;
    EXPECT_TRUE(harness.unmount()) << harness.error();
    EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
}

}  // namespace test_support
