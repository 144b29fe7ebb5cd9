// "wfs info" run as the built program on the fixture images: the name, block
// size, size and entry counts it gives equal the image's manifest and file
// size, the space adds up, the log and clean state are those of the image,
// nothing of the image changes, and both forms say the same. Given the mount
// point of a wfsmount serving the image, it says what it said of the image.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/volume_manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::CommandResult;
using test_support::run_program;
using wfs_test::FixtureImage;

// The "key=value" lines of the script form; the "index" lines by themselves.
struct ParsedInfo {
    // Every "key=value" line except the index lines, keyed by the text before the first '='. If a
    // key repeats, its last value wins.
    std::map<std::string, std::string> facts;
    // The text after "index=" on each index line, in output order.
    std::vector<std::string> indices;

    // Reads a fact as a number, or returns -1 for a missing key, so a comparison with a real count
    // fails instead of crashing. A value that is present but not numeric makes std::stoll throw,
    // which gtest reports as a failure.
    int64_t Number(const std::string& key) const
    {
        auto found = facts.find(key);
        return found != facts.end() ? std::stoll(found->second) : -1;
    }
};

ParsedInfo parse_info(const std::string& output)
{
    ParsedInfo parsed;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        // The line is split at its first '=', so a value may contain more '=' signs. Lines without
        // any '=', such as blank lines, are skipped.
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // compare returns 0 only when the key is exactly "index". A key such as "indices" goes
        // into facts.
        if (line.compare(0, equals, "index") == 0)
            parsed.indices.push_back(line.substr(equals + 1));
        else
            parsed.facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return parsed;
}

// Counts the manifest's entries by kind, such as "file", "dir" and "symlink". Because operator[]
// default-inserts, a kind missing from the manifest later reads as 0.
std::map<std::string, int64_t> manifest_kind_counts(const std::string& fixture)
{
    std::map<std::string, int64_t> counts;
    for (const auto& [path, entry] : wfs_test::read_manifest(fixture))
        counts[entry.kind]++;
    return counts;
}

// Size in bytes of the file at path, or -1 when stat fails.
int64_t file_size(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The fixture and manifest names are separate because tiny-1k-dirty holds the tiny-1k volume and
// is checked against its manifest.
struct InfoCase {
    const char* fixture;       // the image
    const char* manifest;      // the manifest of the volume it holds
    bool pending;              // whether its log holds entries not yet written home
    std::vector<std::string> index_names;  // the indices it has
};

void PrintTo(const InfoCase& test, std::ostream* stream)
{
    *stream << test.fixture;
}

class WfsInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(WfsInfo, DescribesTheImageAsItsManifestDoes)
{
    const InfoCase& test = GetParam();
    FixtureImage image(test.fixture);
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    // "-p" selects the script form, the key=value lines that parse_info reads.
    CommandResult result = run_program({WFS_PROGRAM, "info", "-p", image.path()});
    ASSERT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.error_output, "");
    ParsedInfo info = parse_info(result.output);
    std::string manifest = wfs_test::manifest_text(test.manifest);

    EXPECT_EQ(info.facts["volume_name"], wfs_test::manifest_string(manifest, "volume_name"));
    EXPECT_EQ(info.facts["device"], image.path());
    EXPECT_EQ(info.Number("block_size"), wfs_test::manifest_number(manifest, "block_size"));
    EXPECT_EQ(info.Number("size_bytes"), file_size(image.path()));
    // The volume must fill the whole file. For example, a 1048576-byte image with 1024-byte blocks
    // must report 1024 blocks.
    EXPECT_EQ(info.Number("blocks") * info.Number("block_size"), file_size(image.path()));
    EXPECT_EQ(info.Number("used_blocks") + info.Number("free_blocks"), info.Number("blocks"));
    EXPECT_GT(info.Number("used_blocks"), 0);
    // The groups may reach past the last block, so their total only bounds the block count from
    // above.
    EXPECT_GE(info.Number("allocation_groups") * info.Number("blocks_per_group"),
              info.Number("blocks"));
    EXPECT_GT(info.Number("log_blocks"), 0);
    // A log with pending entries must show as "yes" and a dirty state together. A clean image must
    // show "no" and "clean".
    EXPECT_EQ(info.facts["log_pending"], test.pending ? "yes" : "no");
    EXPECT_EQ(info.facts["state"], test.pending ? "dirty" : "clean");

    std::vector<std::string> index_names;
    // An index line is its name up to the first space and ends in a number after the last space.
    // That number must be positive.
    for (const std::string& index : info.indices) {
        index_names.push_back(index.substr(0, index.find(' ')));
        EXPECT_GT(std::stoll(index.substr(index.rfind(' ') + 1)), 0) << index;
    }
    // Unlike the listing in the index test, this comparison is ordered, so info must print the
    // indices in the order the tables below give.
    EXPECT_EQ(index_names, test.index_names);

    // Entry counts are compared with the manifest only for clean images. The dirty image shares
    // tiny-1k's manifest while its log is not yet written home.
    if (!test.pending) {
        std::map<std::string, int64_t> kinds = manifest_kind_counts(test.manifest);
        EXPECT_EQ(info.Number("files"), kinds["file"]);
        EXPECT_EQ(info.Number("folders"), kinds["dir"]);
        EXPECT_EQ(info.Number("links"), kinds["symlink"]);
    }
    // The pending log of the dirty image must not be written into the image by info.
    EXPECT_TRUE(image.Contents() == before) << "info changes nothing, not even a pending log";
}

TEST_P(WfsInfo, ReportForPeopleSaysWhatTheScriptFormSays)
{
    FixtureImage image(GetParam().fixture);
    ASSERT_TRUE(image.unpacked());
    // The script form of the same image supplies the values that the lines of the readable report
    // must contain.
    ParsedInfo info = parse_info(run_program({WFS_PROGRAM, "info", "-p", image.path()}).output);
    CommandResult result = run_program({WFS_PROGRAM, "info", image.path()});
    ASSERT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.error_output, "");
    // Each expected line starts with its padded label. Lines that end in " blocks (" leave the
    // rest of that line unchecked.
    const std::vector<std::string> lines = {
        "Volume name:       " + info.facts["volume_name"] + "\n",
        "Block size:        " + info.facts["block_size"] + " bytes\n",
        "Size:              " + info.facts["blocks"] + " blocks (",
        "Used:              " + info.facts["used_blocks"] + " blocks (",
        "Free:              " + info.facts["free_blocks"] + " blocks (",
        "Allocation groups: " + info.facts["allocation_groups"] + " of "
            + info.facts["blocks_per_group"] + " blocks\n",
        "Log area:          " + info.facts["log_blocks"] + " blocks, "
            + (GetParam().pending ? "entries pending\n" : "no entries pending\n"),
        "State:             " + info.facts["state"] + "\n",
        "Indices:           " + std::to_string(info.indices.size()) + "\n",
        "Files:             " + info.facts["files"] + "\n",
        "Folders:           " + info.facts["folders"] + "\n",
        "Links:             " + info.facts["links"] + "\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "in\n" << result.output;
}

// Both tables are in byte order, so the uppercase "QUIL:APP_SIG" comes before the lowercase names.
// This is the order the index names must be printed in.
const std::vector<std::string> BUILT_IN_AND_TINY_INDICES = {
    "QUIL:APP_SIG", "last_modified", "name", "size", "user:number"};
const std::vector<std::string> BUILT_IN_INDICES = {"QUIL:APP_SIG", "last_modified", "name",
                                                   "size"};

// tiny-1k-dirty is checked against the tiny-1k manifest, with pending set.
INSTANTIATE_TEST_SUITE_P(Fixtures, WfsInfo,
    testing::Values(InfoCase{"tiny-1k", "tiny-1k", false, BUILT_IN_AND_TINY_INDICES},
                    InfoCase{"dirs-4k", "dirs-4k", false, BUILT_IN_INDICES},
                    InfoCase{"noindex-8k", "noindex-8k", false, {}},
                    InfoCase{"tiny-1k-dirty", "tiny-1k", true, BUILT_IN_AND_TINY_INDICES}),
    [](const testing::TestParamInfo<InfoCase>& info) {
        return wfs_test::fixture_test_name(info.param.fixture);
    });

class WfsInfoThroughAMount : public testing::TestWithParam<const char*> {};

TEST_P(WfsInfoThroughAMount, SaysWhatItSaysOfTheImage)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    FixtureImage image(GetParam());
    ASSERT_TRUE(image.unpacked());
    CommandResult offline = run_program({WFS_PROGRAM, "info", "-p", image.path()});
    ASSERT_EQ(offline.exit_status, 0) << offline.error_output;

    test_support::FuseMountHarness mount(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(mount.start()) << mount.error() << mount.program_stderr();
    CommandResult online = run_program({WFS_PROGRAM, "info", "-p", mount.mount_point()});
    CommandResult report = run_program({WFS_PROGRAM, "info", mount.mount_point()});
    // Both info runs finish and the mount is undone before any check, so a failing expectation
    // does not leave the image mounted.
    ASSERT_TRUE(mount.unmount()) << mount.error();

    EXPECT_EQ(online.exit_status, 0) << online.error_output;
    EXPECT_EQ(online.error_output, "");
    // Through the mount, the script form must equal the offline run byte for byte, including the
    // device line. So info reports the image path wfsmount was given, not the mount point.
    EXPECT_EQ(online.output, offline.output);
    EXPECT_EQ(report.exit_status, 0) << report.error_output;
    // The readable form is checked here only for its first label.
    EXPECT_NE(report.output.find("Volume name:       "), std::string::npos) << report.output;
    // wfsmount, unlike the companion commands, keeps the kernel's messages.
    EXPECT_NE(mount.program_stdout().find("wfs: mounted"), std::string::npos)
        << mount.program_stdout();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WfsInfoThroughAMount, testing::Values("tiny-1k", "dirs-4k"),
    [](const testing::TestParamInfo<const char*>& info) {
        return wfs_test::fixture_test_name(info.param);
    });

// A block device says what its image file says, but for its own path.
TEST(WfsInfoOnADevice, SaysWhatItsImageFileSays)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    CommandResult of_file = run_program({WFS_PROGRAM, "info", "-p", image.path()});
    ASSERT_EQ(of_file.exit_status, 0) << of_file.error_output;
    // Attaches the image file to a loop block device. If that cannot be done on this host, the
    // test is skipped with the reason.
    test_support::LoopDevice loop(image.path());
    REQUIRE_HOST_FACILITY(loop.attached(), "loop device: " + loop.error());
    CommandResult of_device = run_program({WFS_PROGRAM, "info", "-p", loop.path()});
    ASSERT_EQ(of_device.exit_status, 0) << of_device.error_output;
    ParsedInfo file_info = parse_info(of_file.output);
    ParsedInfo device_info = parse_info(of_device.output);
    EXPECT_EQ(device_info.facts["device"], loop.path());
    // The device path is the only fact allowed to differ, so it is dropped from both sides before
    // the remaining facts are compared.
    file_info.facts.erase("device");
    device_info.facts.erase("device");
    EXPECT_EQ(device_info.facts, file_info.facts);
    EXPECT_EQ(device_info.indices, file_info.indices);
}

// wfsmount goes into the background in the root folder: the device it was
// given by a relative path is still found.
TEST(WfsInfoThroughABackgroundMount, FindsTheDeviceGivenByARelativePath)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string mount_point = folder / "mount";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    // The image path is split at its last '/', so wfsmount can be started from the image's folder
    // with a bare file name.
    std::string folder_of_image = image.path().substr(0, image.path().rfind('/'));
    std::string name_of_image = image.path().substr(image.path().rfind('/') + 1);
    // The host shell runs the command so that cd takes effect. Without -f, wfsmount returns once
    // it is in the background, and its exit value is checked. Paths are wrapped in single quotes,
    // so they must not contain one.
    CommandResult mounted = test_support::run_host_command(
        "cd '" + folder_of_image + "' && " WFSMOUNT_PROGRAM " '" + name_of_image + "' '"
        + mount_point + "'");
    ASSERT_EQ(mounted.exit_status, 0) << mounted.error_output;
    CommandResult info = run_program({WFS_PROGRAM, "info", "-p", mount_point});
    // The unmount runs before the checks, so a failing expectation leaves no mount behind.
    CommandResult unmounted = run_program({"fusermount3", "-u", mount_point});
    EXPECT_EQ(unmounted.exit_status, 0) << unmounted.error_output;
    EXPECT_EQ(info.exit_status, 0) << info.error_output;
    EXPECT_NE(info.output.find("volume_name=tiny\n"), std::string::npos) << info.output;
    // The device line shows the relative name exactly as it was given on the mount command line.
    EXPECT_NE(info.output.find("device=" + name_of_image + "\n"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("state=clean\n"), std::string::npos) << info.output;
}

struct InfoRefusal {
    const char* label;
    std::vector<std::string> arguments;  // after "info"
    int exit_status;
    const char* expected_error;
};

void PrintTo(const InfoRefusal& test, std::ostream* stream)
{
    *stream << test.label;
}

class WfsInfoRefusal : public testing::TestWithParam<InfoRefusal> {};

TEST_P(WfsInfoRefusal, FailsWithItsExitValueAndMessage)
{
    std::vector<std::string> arguments{WFS_PROGRAM, "info"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    CommandResult result = run_program(arguments);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_NE(result.error_output.find(GetParam().expected_error), std::string::npos)
        << result.error_output;
    // A refusal prints nothing to standard output.
    EXPECT_EQ(result.output, "");
}

// Usage mistakes end with 2. A target that cannot be mounted, such as a missing path or /dev/null,
// ends with 1, as does a folder that no running wfsmount serves.
INSTANTIATE_TEST_SUITE_P(Refusals, WfsInfoRefusal,
    testing::Values(
        InfoRefusal{"no_target", {}, 2, "Usage: wfs info"},
        InfoRefusal{"two_targets", {"a", "b"}, 2, "Usage: wfs info"},
        InfoRefusal{"unknown_option", {"-x", "a"}, 2, "Usage: wfs info"},
        InfoRefusal{"missing_image", {"/nonexistent/image"}, 1, "cannot mount"},
        InfoRefusal{"not_a_volume", {"/dev/null"}, 1, "cannot mount"},
        InfoRefusal{"folder_no_mount_serves", {"/tmp"}, 1, "no running wfsmount serves"}),
    [](const testing::TestParamInfo<InfoRefusal>& info) { return info.param.label; });

}  // namespace
