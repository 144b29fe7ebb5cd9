// What each program prints when asked for its help or its version: the answer
// on standard output, nothing on standard error, exit status 0.

#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct AnswerCase {
    const char* label;
    std::vector<std::string> command;          // the program and its arguments
    std::vector<std::string> output_parts;     // each found in standard output
};

void PrintTo(const AnswerCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class ProgramAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ProgramAnswer, PrintsOnlyTheAnswerAndSucceeds)
{
    test_support::CommandResult result = test_support::run_program(GetParam().command);
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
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

const std::string version_line = " " WFS_VERSION "\n";
const std::string fuse_version_line = "FUSE library version " WFS_FUSE_VERSION "\n";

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

INSTANTIATE_TEST_SUITE_P(HelpAndVersion, ProgramAnswer, testing::ValuesIn(answer_cases),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
