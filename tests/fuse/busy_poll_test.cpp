// wfsmount's serving loop for real: requests are answered whether it polls
// for the next request or sleeps at once, an idle mount sleeps instead of
// polling on, and a signal still ends a clean unmount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount_expectations.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace wfsmount {
namespace {

using test_support::FuseMountHarness;

// The processor time a process has used so far, in clock ticks (user and
// system, all threads).
long processor_ticks(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int number = 3; number <= 15 && fields >> field; number++) {
        if (number == 14)
            user = std::stol(field);
        if (number == 15)
            system = std::stol(field);
    }
    return user + system;
}

class ServingLoop : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_.created()) << image_.error();
        ASSERT_TRUE(harness_.start()) << harness_.error();
    }
    void TearDown() override { test_support::expect_clean_unmount(harness_); }

    std::string run(const std::string& command_line)
    {
        return test_support::run_successfully(harness_, command_line);
    }

    // A burst of small requests back to back, the pattern the polling is for.
    void burst()
    {
        run("cd \"$MNT\" && for i in $(seq 1 200); do mkdir d$i; done && ls | wc -l && "
            "for i in $(seq 1 200); do rmdir d$i; done");
    }

    test_support::ScratchImage image_{1 << 20};
    FuseMountHarness harness_{WFSMOUNT_MEMORY_VOLUME_PROGRAM,
                              {"-f", "-o", std::string("busy_poll_us=") + GetParam(),
                               image_.path()}};
};

TEST_P(ServingLoop, AnswersEveryRequestOfABurst)
{
    run("cd \"$MNT\" && for i in $(seq 1 300); do mkdir d$i; done");
    EXPECT_EQ(run("ls \"$MNT\" | wc -l"), "301\n");  // and "myfs"
    run("cd \"$MNT\" && for i in $(seq 1 300); do mv d$i e$i; done");
    EXPECT_EQ(run("ls \"$MNT\" | grep -c '^e'"), "300\n");
    run("cd \"$MNT\" && for i in $(seq 1 300); do rmdir e$i; done");
    EXPECT_EQ(run("ls -a \"$MNT\""), ".\n..\nmyfs\n");
}

TEST_P(ServingLoop, IdleMountSleepsAfterABurst)
{
    burst();
    long before = processor_ticks(harness_.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = processor_ticks(harness_.pid()) - before;
    // A loop that kept polling would use the whole second.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "ticks used while idle: " << used;
}

TEST_P(ServingLoop, TerminationSignalUnmountsCleanly)
{
    burst();
    ASSERT_EQ(kill(harness_.pid(), SIGTERM), 0);
    ASSERT_TRUE(harness_.wait_for_exit()) << "wfsmount did not end after SIGTERM";
    EXPECT_EQ(harness_.exit_status(), 0) << harness_.program_stderr();
    EXPECT_NE(run("grep -c \" $MNT \" /proc/self/mounts || true"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(PollingTimes, ServingLoop, testing::Values("0", "50", "10000"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string("Microseconds") + info.param;
                         });

}  // namespace
}  // namespace wfsmount
