// What each program prints when asked for its help or its version, and what
// the companion commands print on a volume image: the answer on standard
// output and nothing on standard error, unless -v asks for the kernel's
// messages about the volume.

#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One help-or-version case: a label that names the generated test, the command to run, and
// fragments that must each occur somewhere in standard output, in any order.
struct AnswerCase {
    const char* label;
    std::vector<std::string> command;          // the program and its arguments
    std::vector<std::string> output_parts;     // each found in standard output
};

// Lets gtest print a failing parameter by its label instead of dumping the struct's bytes.
void PrintTo(const AnswerCase& test, std::ostream* stream)
{
    *stream << test.label;
}

// Holds no state; its cases come from the HelpAndVersion instantiation below.
class ProgramAnswer : public testing::TestWithParam<AnswerCase> {};

// Extra output around the expected parts is allowed, but standard error must be exactly empty and
// the exit status 0.
TEST_P(ProgramAnswer, PrintsOnlyTheAnswerAndSucceeds)
{
    test_support::CommandResult result = test_support::run_program(GetParam().command);
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    // Each part is searched on its own, so parts may overlap or come in any order; a miss prints
    // the part and the whole output.
    for (const std::string& part : GetParam().output_parts)
        EXPECT_NE(result.output.find(part), std::string::npos) << part << " in\n" << result.output;
    EXPECT_EQ(result.error_output, "");
}

// Every option wfsmount takes appears in its help, each at the start of an
// indented line.
const std::vector<std::string> wfsmount_help_parts = {
    "Usage: " WFSMOUNT_PROGRAM " [options] <device> <mount point>",
    "  -h, --help ", "  -V, --version ", "  -f ", "  -d ", "  -o OPTION",
    "     ro ", "     volume_root ", "     cache_blocks=N ", "     busy_poll_us=N ",
    "     allow_other ", "     default_permissions ",
};

// The version follows the program name and one space and ends its line, so "wfs" + version_line
// must match "wfs " WFS_VERSION "\n" exactly; both macros are string literals pasted at compile
// time.
const std::string version_line = " " WFS_VERSION "\n";
const std::string fuse_version_line = "FUSE library version " WFS_FUSE_VERSION "\n";

// The three wfsmount help cases share wfsmount_help_parts, so a new wfsmount option belongs in
// that list; the HelpAfterTheOperands case requires the help answer and exit status 0 even when
// --help comes after a device and a mount point.
const AnswerCase answer_cases[] = {
    {"WfsmountLongHelp", {WFSMOUNT_PROGRAM, "--help"}, wfsmount_help_parts},
    {"WfsmountShortHelp", {WFSMOUNT_PROGRAM, "-h"}, wfsmount_help_parts},
    {"WfsmountHelpAfterTheOperands", {WFSMOUNT_PROGRAM, "image", "/mnt", "--help"},
     wfsmount_help_parts},
    {"WfsmountShortVersion", {WFSMOUNT_PROGRAM, "-V"}, {"wfsmount" + version_line,
                                                        fuse_version_line}},
    {"WfsmountLongVersion", {WFSMOUNT_PROGRAM, "--version"}, {"wfsmount" + version_line,
                                                              fuse_version_line}},
    {"WfsLongVersion", {WFS_PROGRAM, "--version"}, {"wfs" + version_line, fuse_version_line}},
    {"WfsShortVersion", {WFS_PROGRAM, "-V"}, {"wfs" + version_line, fuse_version_line}},
    {"WfsHelpNamesTheVersionOption", {WFS_PROGRAM, "--help"}, {"wfs --version"}},
    {"MkfsHelp", {MKFS_WFS_PROGRAM, "--help"}, {"mkfs.wfs [-b BLOCK_SIZE]"}},
    {"FsckHelp", {FSCK_WFS_PROGRAM, "--help"}, {"fsck.wfs [-n | -y] [-v] DEVICE"}},
};

// The generator returns the label, so each label must be unique and made only of letters, digits
// and underscores, as gtest requires of test names.
INSTANTIATE_TEST_SUITE_P(HelpAndVersion, ProgramAnswer, testing::ValuesIn(answer_cases),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.label);
                         });

// One command run on a fresh copy of tiny-1k, with its exact exit status and the whole of its
// expected standard output.
struct QuietCase {
    const char* label;
    std::vector<std::string> command;  // "IMAGE" stands for the unpacked fixture
    int exit_status;
    const char* output;                // all of standard output
    bool verbose;                      // whether the kernel's messages are asked for
};

void PrintTo(const QuietCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class QuietOutput : public testing::TestWithParam<QuietCase> {};

// Each case unpacks its own image, so the writing commands (index create, index remove, mkfs)
// cannot affect the reading ones.
TEST_P(QuietOutput, PrintsTheAnswerAndTheKernelMessagesOnlyWhenAsked)
{
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::vector<std::string> command;
    // Only an argument that is exactly "IMAGE" is replaced; an argument merely containing it is
    // passed unchanged.
    for (const std::string& argument : GetParam().command)
        command.push_back(argument == "IMAGE" ? image.path() : argument);
    test_support::CommandResult result = test_support::run_program(command);
    EXPECT_EQ(result.exit_status, GetParam().exit_status) << result.error_output;
    std::string expected_output = GetParam().output;
    // Only the first "IMAGE" in the expected text is replaced, which suffices for CLEAN_CHECK,
    // where the path appears once before the colon.
    size_t image_mark = expected_output.find("IMAGE");
    if (image_mark != std::string::npos)
        expected_output.replace(image_mark, 5, image.path());
    EXPECT_EQ(result.output, expected_output);
    // With -v the mount message must reach standard error while standard output still matches
    // exactly, so the kernel's messages may never mix into the answer.
    if (GetParam().verbose)
        EXPECT_NE(result.error_output.find("wfs: mounted \"tiny\""), std::string::npos)
            << result.error_output;
    else
        EXPECT_EQ(result.error_output, "");
}

// Compared as one exact string, so the query must print these paths in this order.
constexpr const char* TXT_FILES = "hello.txt\nsub/hello.txt\nlast.txt\n";
constexpr const char* INDICES =
    "QUIL:APP_SIG string\nlast_modified int64\nname string\nsize int64\nuser:number int64\n";
constexpr const char* CLEAN_CHECK = "IMAGE: 26 nodes checked, 0 faults left, 0 repaired\n";

// The writing commands must print nothing on success; check with and without -n, and fsck.wfs by
// its own name, must give the same one-line summary on the clean fixture.
const QuietCase quiet_cases[] = {
    {"Query", {WFS_PROGRAM, "query", "IMAGE", "name==*.txt"}, 0, TXT_FILES, false},
    {"VerboseQuery", {WFS_PROGRAM, "query", "-v", "IMAGE", "name==*.txt"}, 0, TXT_FILES, true},
    {"IndexList", {WFS_PROGRAM, "index", "list", "IMAGE"}, 0, INDICES, false},
    {"VerboseIndexList", {WFS_PROGRAM, "index", "-v", "list", "IMAGE"}, 0, INDICES, true},
    {"IndexCreate", {WFS_PROGRAM, "index", "create", "IMAGE", "user:rank", "LONG"}, 0, "", false},
    {"IndexRemove", {WFS_PROGRAM, "index", "remove", "IMAGE", "user:number"}, 0, "", false},
    {"Check", {WFS_PROGRAM, "check", "IMAGE"}, 0, CLEAN_CHECK, false},
    {"ReadOnlyCheck", {WFS_PROGRAM, "check", "-n", "IMAGE"}, 0, CLEAN_CHECK, false},
    {"FsckName", {FSCK_WFS_PROGRAM, "IMAGE"}, 0, CLEAN_CHECK, false},
    {"Mkfs", {WFS_PROGRAM, "mkfs", "-f", "IMAGE", "fresh"}, 0, "", false},
    {"MkfsName", {MKFS_WFS_PROGRAM, "-f", "IMAGE"}, 0, "", false},
};

INSTANTIATE_TEST_SUITE_P(OnAnImage, QuietOutput, testing::ValuesIn(quiet_cases),
                         [](const testing::TestParamInfo<QuietCase>& info) {
                             return std::string(info.param.label);
                         });

// What the volume says about its faults while it is checked belongs to the
// findings: it stays on standard output, while the mount's messages do not
// appear.
TEST(QuietCheck, KeepsWhatTheVolumeSaysOfItsFaults)
{
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Block 520 of the tiny volume holds the B+tree of the node at 519.
    std::string zero_block = "dd if=/dev/zero of='" + image.path()
        + "' bs=1024 seek=520 count=1 conv=notrunc 2>/dev/null";
    // conv=notrunc overwrites the single 1024-byte block at seek 520 in place without shortening
    // the image; dd's own report goes to /dev/null.
    ASSERT_EQ(test_support::run_host_command(zero_block).exit_status, 0);
    test_support::CommandResult result =
        test_support::run_program({WFS_PROGRAM, "check", "-n", image.path()});
    // The read-only check of the damaged volume is expected to end with exit status 4.
    EXPECT_EQ(result.exit_status, 4) << result.error_output;
    // The volume's own message, with its "wfs:" prefix, must be among the findings on standard
    // output.
    EXPECT_NE(result.output.find("wfs: Could not open inode at 519"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("inode 519 \"(node has no name)\": could not be opened"),
              std::string::npos)
        << result.output;
    // The check still mounts the volume internally, but its "mounted" message must appear on
    // neither stream.
    EXPECT_EQ(result.output.find("wfs: mounted"), std::string::npos) << result.output;
    EXPECT_EQ(result.error_output, "");
}

}  // namespace
