// Command lines and devices the program refuses before it touches the device:
// the memory volume's mount claims its device and stamps it (as a wfs mount
// replays its log), so an image that stays all zeros was never mounted.

#include "tests/fuse/memory_volume.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace wfsmount {
namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;

// One MiB of zero bytes, so any byte the program writes shows in the final comparison.
constexpr size_t IMAGE_SIZE = 1 << 20;

// An empty part is found in any text, so a case whose expected part is "" checks nothing on that
// stream.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One refused command line, with its arguments and what must appear in the exit status and on the
// two output streams.
struct RefusedCommandLine {
    const char* name;
    // NOT_A_DIRECTORY is replaced too, by a regular file made in the scratch folder.
    std::vector<std::string> arguments;  // "IMAGE" and "MOUNT_POINT" are replaced
    int exit_status;
    const char* error_output_part;       // in standard error
    const char* output_part;             // in standard output
};

class RefusedBeforeTheDeviceMount : public testing::TestWithParam<RefusedCommandLine> {};

TEST_P(RefusedBeforeTheDeviceMount, LeavesTheImageUntouched)
{
    test_support::ScratchImage image(IMAGE_SIZE);
    ASSERT_TRUE(image.created()) << image.error();
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string mount_point = folder / "mnt";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    std::string not_a_directory = folder / "file";
    // creat makes the file and its descriptor is closed at once; only the file's existence is
    // needed.
    ASSERT_EQ(close(creat(not_a_directory.c_str(), 0644)), 0);

    // The memory volume program is used so that a mount, if one happened, would stamp the image.
    std::vector<std::string> command = {WFSMOUNT_MEMORY_VOLUME_PROGRAM};
    for (const std::string& argument : GetParam().arguments) {
        if (argument == "IMAGE")
            command.push_back(image.path());
        else if (argument == "MOUNT_POINT")
            command.push_back(mount_point);
        else if (argument == "NOT_A_DIRECTORY")
            command.push_back(not_a_directory);
        else
            command.push_back(argument);
    }
    // Arguments that match no placeholder pass through unchanged, so option strings such as "-o"
    // reach the program as written.
    CommandResult result = test_support::run_program(command);

    EXPECT_EQ(result.exit_status, GetParam().exit_status) << result.error_output;
    EXPECT_TRUE(contains(result.error_output, GetParam().error_output_part)) << result.error_output;
    EXPECT_TRUE(contains(result.output, GetParam().output_part)) << result.output;
    // Its absence shows the program stopped before any mount began, even for the version request
    // that exits with 0.
    EXPECT_FALSE(contains(result.error_output, "Mounting FS")) << result.error_output;
    // The whole image is compared with IMAGE_SIZE zeros, so a MOUNT_STAMP at its start would fail
    // the test.
    EXPECT_EQ(test_support::read_file(image.path()), std::string(IMAGE_SIZE, '\0'));
}

// The name field becomes part of each test's name, so names must stay unique and hold only
// letters, digits and underscores; VersionRequest exits with 0 and prints the FUSE version, yet
// must still leave the image untouched.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusedBeforeTheDeviceMount,
    testing::Values(
        RefusedCommandLine{"UnknownOption", {"-o", "no_such_option", "IMAGE", "MOUNT_POINT"}, 1,
                           "unknown option", ""},
        RefusedCommandLine{"UnknownOptionNextToKnownOnes",
                           {"-f", "-o", "allow_other,bogus=3", "IMAGE", "MOUNT_POINT"}, 1,
                           "bogus=3", ""},
        RefusedCommandLine{"CacheBlocksNotANumber",
                           {"-o", "cache_blocks=many", "IMAGE", "MOUNT_POINT"}, 1,
                           "cache_blocks=many", ""},
        RefusedCommandLine{"CacheBlocksBelowTheLeast",
                           {"-o", "ro,cache_blocks=63", "IMAGE", "MOUNT_POINT"}, 1,
                           "cache_blocks must lie between 64 and 16777216", ""},
        RefusedCommandLine{"CacheBlocksAboveTheMost",
                           {"-o", "cache_blocks=16777217", "IMAGE", "MOUNT_POINT"}, 1,
                           "cache_blocks must lie between 64 and 16777216", ""},
        RefusedCommandLine{"BusyPollAboveTheMost",
                           {"-o", "busy_poll_us=10001", "IMAGE", "MOUNT_POINT"}, 1,
                           "busy_poll_us must lie between 0 and 10000", ""},
        RefusedCommandLine{"BusyPollNotANumber",
                           {"-o", "busy_poll_us=soon", "IMAGE", "MOUNT_POINT"}, 1,
                           "busy_poll_us=soon", ""},
        RefusedCommandLine{"MissingMountPoint", {"IMAGE", "/nonexistent/mount/point"}, 1,
                           "/nonexistent/mount/point", ""},
        RefusedCommandLine{"MountPointThatIsAFile", {"IMAGE", "NOT_A_DIRECTORY"}, 1,
                           "Not a directory", ""},
        RefusedCommandLine{"VersionRequest", {"-V", "IMAGE", "MOUNT_POINT"}, 0, "",
                           "FUSE library version"}),
    [](const testing::TestParamInfo<RefusedCommandLine>& info) { return info.param.name; });

// loop_device and second_loop_device are two separate loop attachments over the same image file.
enum class Medium { image_file, loop_device, second_loop_device };

// Which medium the first and the second program get; name also names the test instance.
struct MountPair {
    const char* name;
    Medium first;
    Medium second;
};

// Found by gtest through argument-dependent lookup, so it has to stay in MountPair's namespace; it
// prints only the name in failure messages.
void PrintTo(const MountPair& pair, std::ostream* stream)
{
    *stream << pair.name;
}

class SecondMount : public testing::TestWithParam<MountPair> {};

// While one program serves the device, a second one started on it is
// refused before it mounts anything: it says the device is busy, exits with
// status 1, and the device keeps what the first one made of it. A loop
// device and the image file behind it are one device, whichever comes first,
// and so are two loop devices over one image.
TEST_P(SecondMount, IsRefusedAsBusyWhileTheFirstRuns)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchImage image(IMAGE_SIZE);
    ASSERT_TRUE(image.created()) << image.error();
    std::unique_ptr<test_support::LoopDevice> loops[2];
    // Each loop slot is attached on first use and then reused, so a pair of loop_device media
    // shares one attachment while second_loop_device gets its own; a failed attach yields an empty
    // path.
    auto device_of = [&](Medium medium) -> std::string {
        if (medium == Medium::image_file)
            return image.path();
        auto& loop = loops[medium == Medium::loop_device ? 0 : 1];
        if (loop == nullptr)
            loop = std::make_unique<test_support::LoopDevice>(image.path());
        return loop->attached() ? loop->path() : "";
    };
    std::string first_device = device_of(GetParam().first);
    std::string second_device = device_of(GetParam().second);
    // An empty path means a loop device could not be attached.
    REQUIRE_HOST_FACILITY(!first_device.empty() && !second_device.empty(),
                          "loop device: " + (loops[0] ? loops[0]->error() : std::string()));
    FuseMountHarness first(WFSMOUNT_MEMORY_VOLUME_PROGRAM, {"-f", first_device});
    ASSERT_TRUE(first.start()) << first.error() << first.program_stderr();
    // The image file is read even when a loop device was mounted, so the stamp has to have reached
    // the file behind it.
    std::string mounted = test_support::read_file(image.path());
    // The first program's mount must have written MOUNT_STAMP at the device's start before the
    // second is tried.
    ASSERT_EQ(mounted.compare(0, strlen(memory_volume::MOUNT_STAMP), memory_volume::MOUNT_STAMP), 0);

    FuseMountHarness second(WFSMOUNT_MEMORY_VOLUME_PROGRAM, {"-f", second_device});
    // start fails because the second program exits instead of serving a mount; wait_for_exit then
    // collects its exit status.
    EXPECT_FALSE(second.start());
    ASSERT_TRUE(second.wait_for_exit()) << "the second program is still running";
    EXPECT_EQ(second.exit_status(), 1);
    EXPECT_TRUE(contains(second.program_stderr(), "device is busy")) << second.program_stderr();
    // The image must still hold exactly what the first mount made of it: the refused program wrote
    // nothing.
    EXPECT_EQ(test_support::read_file(image.path()), mounted);

    // Unmounting ends the first program, which must then exit with 0 and give up its claim on the
    // device.
    ASSERT_TRUE(first.unmount()) << first.error();
    EXPECT_EQ(first.exit_status(), 0) << first.program_stderr();
}

// Each pair runs once, named by its name field; the mixed pairs check that the claim is made on
// the device behind a path, not on the path itself.
INSTANTIATE_TEST_SUITE_P(
    Media, SecondMount,
    testing::Values(MountPair{"ImageFile", Medium::image_file, Medium::image_file},
                    MountPair{"LoopDevice", Medium::loop_device, Medium::loop_device},
                    MountPair{"LoopDeviceOverAMountedImage", Medium::image_file,
                              Medium::loop_device},
                    MountPair{"ImageBehindAMountedLoopDevice", Medium::loop_device,
                              Medium::image_file},
                    MountPair{"TwoLoopDevicesOverOneImage", Medium::loop_device,
                              Medium::second_loop_device}),
    [](const testing::TestParamInfo<MountPair>& info) { return info.param.name; });

}  // namespace
}  // namespace wfsmount
