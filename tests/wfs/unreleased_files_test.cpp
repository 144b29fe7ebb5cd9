// Files still open when the host unmounts lazily: the host ends the connection
// without sending their releases. wfsmount still closes them, unmounts its
// volume cleanly and ends with status 0; the volume checks clean (sizes and
// indices included) and keeps what was written through them.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/mount_expectations.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;
using test_support::run_successfully;

struct HeldOpen {
    const char* name;
    // A shell redirection that opens descriptor 3 on something under "$V",
    // the volume's folder, and what is then written through it, if anything.
    const char* open;
    const char* write;
    // The content of "$V/file" afterwards.
    const char* content;
    // Whether a folder is held: libfuse's own handle of a folder whose
    // release never comes is never freed, which the leak checker of a
    // sanitized wfsmount reports as it ends.
    bool folder;
};

// The environment of a wfsmount holding a folder at the unmount: leaks made
// in libfuse are not reported. Leaks of wfsmount's own tear-down, which runs
// outside libfuse's calls, still are.
std::vector<std::string> mount_environment(const HeldOpen& held,
                                           const test_support::ScratchFolder& scratch)
{
    if (!held.folder)
        return {};
    std::string suppressions = scratch / "libfuse-leaks.supp";
    std::ofstream(suppressions) << "leak:libfuse3.so\n";
    const char* options = getenv("LSAN_OPTIONS");
    return {"LSAN_OPTIONS=" + std::string(options != nullptr ? options : "")
            + ":suppressions=" + suppressions};
}

void PrintTo(const HeldOpen& held, std::ostream* stream)
{
    *stream << held.name;
}

class UnreleasedFiles : public testing::TestWithParam<HeldOpen> {};

TEST_P(UnreleasedFiles, LazyUnmountStillClosesThemAndEndsClean)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    const HeldOpen& held = GetParam();
    test_support::ScratchFolder scratch;
    std::string image = scratch / "volume.img";
    test_support::CommandResult made
        = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "16M", image, "held"});
    ASSERT_EQ(made.exit_status, 0) << made.output << made.error_output;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image},
                                 mount_environment(held, scratch));
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        run_successfully(harness, "V=\"$MNT/myfs\" && mkdir \"$V/folder\" && "
                                  "printf before > \"$V/file\"");
        // The shell holds descriptor 3 across the unmount and drops it as it
        // ends, after the host has taken the mount away.
        run_successfully(harness, std::string("V=\"$MNT/myfs\" && exec 3") + held.open
                                      + " && " + held.write + " fusermount3 -uz \"$MNT\"");
        ASSERT_TRUE(harness.wait_for_exit()) << "wfsmount did not end after the unmount";
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    test_support::CommandResult checked
        = test_support::run_program({WFS_PROGRAM, "check", "-n", image});
    EXPECT_EQ(checked.exit_status, 0) << checked.output << checked.error_output;

    FuseMountHarness again(WFSMOUNT_PROGRAM, {"-f", image});
    ASSERT_TRUE(again.start()) << again.error() << again.program_stderr();
    EXPECT_EQ(run_successfully(again, "cat \"$MNT/myfs/file\""), held.content);
    test_support::expect_clean_unmount(again);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, UnreleasedFiles,
    testing::Values(HeldOpen{"Writer", ">>\"$V/file\"", "printf ' and after' >&3 &&",
                             "before and after", false},
                    HeldOpen{"Reader", "<\"$V/file\"", "", "before", false},
                    HeldOpen{"Folder", "<\"$V/folder\"", "", "before", true}),
    [](const testing::TestParamInfo<HeldOpen>& info) { return std::string(info.param.name); });

}  // namespace
