// Which closes cost the host a flush request: a file opened for writing gets
// one at each close (it reports writes lost to a volume that turned
// read-only); a file opened only for reading gets none.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"

#include <gtest/gtest.h>

#include <string>

namespace wfsmount {
namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;

struct FlushCase {
    const char* name;
    const char* command;  // opens and closes $MNT/myfs/file once
    bool flushed;
};

class FlushRequests : public testing::TestWithParam<FlushCase> {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_.created()) << image_.error();
        ASSERT_TRUE(harness_.start()) << harness_.error();
    }

    // How many flush requests the program has logged so far.
    size_t flushes() const
    {
        std::string log = harness_.program_stderr();
        size_t count = 0;
        for (size_t at = log.find("\nflush["); at != std::string::npos;
             at = log.find("\nflush[", at + 1))
            count++;
        return count;
    }

    test_support::ScratchImage image_{1 << 20};
    FuseMountHarness harness_{WFSMOUNT_MEMORY_VOLUME_PROGRAM, {"-d", "-f", image_.path()}};
};

TEST_P(FlushRequests, OnlyWritersAreFlushedAtClose)
{
    size_t before = flushes();
    CommandResult result = harness_.run(GetParam().command);
    ASSERT_EQ(result.exit_status, 0) << result.output << result.error_output;
    ASSERT_TRUE(harness_.unmount()) << harness_.error();
    // Every close of a descriptor of the file is flushed; the shell closes a
    // redirection's descriptor after it copies it.
    EXPECT_EQ(flushes() > before, GetParam().flushed) << harness_.program_stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Opens, FlushRequests,
    testing::Values(FlushCase{"ReadOnly", "cat \"$MNT/myfs/file\" >/dev/null", false},
                    FlushCase{"WriteOnly", "echo more >>\"$MNT/myfs/file\"", true},
                    FlushCase{"ReadWrite", "exec 3<>\"$MNT/myfs/file\"; exec 3>&-", true}),
    [](const testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wfsmount
