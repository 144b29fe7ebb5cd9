// "wfs mkfs" refusals: each prints one line that says why, exits non-zero (2
// for a wrong command line) and leaves the device byte for byte as it was,
// image files that -s would have extended included.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::run_program;

// 2 MiB, too small for a volume with 8192-byte blocks. The TooSmall cases rely on that.
constexpr off_t IMAGE_SIZE = 2 * 1024 * 1024;

// A scratch image whose bytes are a pattern, so that any write shows.
std::string make_patterned_image(const test_support::ScratchFolder& folder, off_t size)
{
    // The image lives in the caller's folder and is removed with it.
    std::string path = folder / "device.img";
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t index = 0; index < bytes.size(); index++)
        bytes[index] = static_cast<char>(index * 131 + 7);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
}

test_support::CommandResult mkfs(std::vector<std::string> arguments)
{
    // Both words go in front in one insert, so callers pass only what follows "mkfs".
    arguments.insert(arguments.begin(), {WFS_PROGRAM, "mkfs"});
    return run_program(arguments);
}

struct RefusalCase {
    const char* label;
    std::vector<std::string> options;  // before the device
    std::vector<std::string> after;    // after the device
    int exit_status;
    const char* message;
};

void PrintTo(const RefusalCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class MkfsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MkfsRefusal, SaysWhyAndLeavesTheDeviceUntouched)
{
    const RefusalCase& test = GetParam();
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string device = make_patterned_image(folder, IMAGE_SIZE);
    // The whole image is held in memory, so any change after the run fails the comparison: a
    // single byte, a new length, or a truncation.
    std::string before = test_support::read_file(device);

    // The command line is built as options, then the device, then the operands after it, such as a
    // volume name.
    std::vector<std::string> arguments = test.options;
    arguments.push_back(device);
    arguments.insert(arguments.end(), test.after.begin(), test.after.end());
    test_support::CommandResult result = mkfs(arguments);
    EXPECT_EQ(result.exit_status, test.exit_status) << result.error_output;
    EXPECT_NE(result.error_output.find(test.message), std::string::npos) << result.error_output;
    EXPECT_TRUE(test_support::read_file(device) == before) << "the device was changed";
}

// Thirty-two characters long, passed as the volume name operand.
const std::string name_of_32 = "abcdefghijklmnopqrstuvwxyz012345";

// Status 2 means a wrong command line and 1 means a refusal of the device. 4294971392 is 2^32 plus
// 4096, so a conversion that kept only 32 bits would turn it into the supported 4096.
const RefusalCase refusal_cases[] = {
    {"BlockSizeNotSupported", {"-b", "3000"}, {}, 2, "invalid block size \"3000\""},
    {"BlockSizeWithTrailingText", {"-b", "4096k"}, {}, 2, "invalid block size \"4096k\""},
    {"BlockSizeThatWrapsToASupportedOne", {"-b", "4294971392"}, {}, 2,
     "invalid block size \"4294971392\""},
    {"NegativeBlockSize", {"-b", "-4096"}, {}, 2, "invalid block size \"-4096\""},
    {"NameOf32Characters", {}, {name_of_32}, 2, "invalid volume name"},
    {"NameWithSlash", {}, {"a/b"}, 2, "invalid volume name \"a/b\""},
    {"TooSmallForTheLog", {"-b", "8192"}, {}, 1,
     "is too small for a wfs volume with 8192-byte blocks"},
    {"TooSmallAfterExtending", {"-b", "8192", "-s", "4M"}, {}, 1,
     "is too small for a wfs volume"},
    {"SizeOptionBadSuffix", {"-s", "12X"}, {}, 2, "invalid size \"12X\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, MkfsRefusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(MkfsRefusalOfAVolume, ExistingVolumeNeedsForceAndIsLeftAsItWas)
{
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string device = folder / "volume.img";
    // -s creates a 16 MiB image file holding a volume named "first", which the later runs must
    // refuse to replace.
    ASSERT_EQ(mkfs({"-s", "16M", device, "first"}).exit_status, 0);
    std::string before = test_support::read_file(device);

    // Without -f, the run is refused with status 1, and the message names the volume by its
    // current name.
    test_support::CommandResult refused = mkfs({"-b", "4096", device, "second"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.error_output.find(device + " already holds a wfs volume (\"first\"); use -f"),
              std::string::npos) << refused.error_output;
    // -s on a file already large enough changes nothing either.
    EXPECT_EQ(mkfs({"-s", "1M", device}).exit_status, 1);
    EXPECT_TRUE(test_support::read_file(device) == before);

    // With -f the same command succeeds. -v reports the new name and block size on standard
    // output, each value after a tab.
    test_support::CommandResult forced = mkfs({"-f", "-v", "-b", "4096", device, "second"});
    EXPECT_EQ(forced.exit_status, 0) << forced.error_output;
    EXPECT_NE(forced.output.find("wfs: \tname: \"second\"\n"), std::string::npos);
    EXPECT_NE(forced.output.find("wfs: \tblock size: 4096 bytes\n"), std::string::npos);
}

TEST(MkfsRefusalOfAnImage, RefusedRunGivesAnExtendedImageItsOldSizeAndACreatedOneIsRemoved)
{
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    // 64 KiB of pattern, which -s would extend to 2 MiB before the size check refuses it.
    std::string device = make_patterned_image(folder, 64 * 1024);
    std::string before = test_support::read_file(device);
    // Extended to 2 MiB, still too small for 8192-byte blocks.
    EXPECT_EQ(mkfs({"-b", "8192", "-s", "2M", device}).exit_status, 1);
    EXPECT_TRUE(test_support::read_file(device) == before);

    std::string created = folder / "created.img";
    // created.img does not exist yet, so -s would have to create it, and the refused run must
    // remove it again.
    EXPECT_EQ(mkfs({"-b", "8192", "-s", "2M", created}).exit_status, 1);
    EXPECT_NE(access(created.c_str(), F_OK), 0) << "the refused run left its image behind";
}

TEST(MkfsRefusalOfAnImage, SizeOptionOnABlockDeviceIsRefused)
{
    test_support::ScratchImage image(16 * 1024 * 1024);
    ASSERT_TRUE(image.created()) << image.error();
    test_support::LoopDevice loop(image.path());
    REQUIRE_HOST_FACILITY(loop.attached(), loop.error());
    // The loop device is a block device, not an image file, so -s is refused even though 32M is
    // larger than the 16 MiB behind it.
    test_support::CommandResult result = mkfs({"-s", "32M", loop.path()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error_output.find("-s needs an image file"), std::string::npos)
        << result.error_output;
}

// A device that wfsmount serves: the image file and the loop device alike.
class MkfsRefusalOfAMountedDevice : public testing::TestWithParam<bool> {};

TEST_P(MkfsRefusalOfAMountedDevice, MountedDeviceIsRefusedEvenWithForce)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    bool on_loop_device = GetParam();
    test_support::ScratchImage image(16 * 1024 * 1024);
    ASSERT_TRUE(image.created()) << image.error();
    // The loop device is held in a unique_ptr and created only when the parameter is true. When it
    // is false, the image file itself is the device.
    std::unique_ptr<test_support::LoopDevice> loop;
    std::string device = image.path();
    if (on_loop_device) {
        loop = std::make_unique<test_support::LoopDevice>(image.path());
        REQUIRE_HOST_FACILITY(loop->attached(), loop->error());
        device = loop->path();
    }
    // A fresh volume named "mounted" gives wfsmount something to serve.
    ASSERT_EQ(mkfs({device, "mounted"}).exit_status, 0);

    test_support::FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", device});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    // The image file is read in both cases because it holds the bytes behind the loop device too.
    std::string before = test_support::read_file(image.path());
    // -f is passed to show that force does not get past a device in use.
    test_support::CommandResult result = mkfs({"-f", device, "again"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error_output.find(device + " is mounted or in use by another process"),
              std::string::npos) << result.error_output;
    EXPECT_TRUE(test_support::read_file(image.path()) == before);
    // A listing through the mount must still succeed after the refused run, so the served volume
    // was left usable.
    EXPECT_EQ(harness.run("ls \"$MNT/myfs\"").exit_status, 0);
    // Unmounting here ends wfsmount before the loop device and image are released.
    ASSERT_TRUE(harness.unmount()) << harness.error();
}

INSTANTIATE_TEST_SUITE_P(Devices, MkfsRefusalOfAMountedDevice, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // false names the image-file case and true the loop-device case.
                             return info.param ? "LoopDevice" : "ImageFile";
                         });

}  // namespace
