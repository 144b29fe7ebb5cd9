// The wfs program's command line: subcommand dispatch, usage pages and exit
// values, run as the built program.

#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::run_program;

// One row of the table: the arguments after the program path, the exit value the run must end
// with, and a fragment that must appear in each stream. A null fragment skips the check of that
// stream.
struct CommandLineCase {
    const char* label;
    std::vector<std::string> arguments;  // after the program name
    int exit_status;
    const char* expected_output;         // in standard output, or null
    const char* expected_error;          // in standard error, or null
};

// gtest calls this to print a parameter. Printing only the label keeps failure messages to the
// case's name instead of a dump of the struct's bytes.
void PrintTo(const CommandLineCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class WfsCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(WfsCommandLine, ExitsWithItsStatusAndMessage)
{
    const CommandLineCase& test = GetParam();
    // WFS_PROGRAM, the path of the built program, becomes the first argument, so each table row
    // lists only what follows it.
    std::vector<std::string> arguments{WFS_PROGRAM};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    test_support::CommandResult result = run_program(arguments);
    EXPECT_EQ(result.exit_status, test.exit_status);
    if (test.expected_output != nullptr) {
        // This is a substring search, not an equality test, because a usage page may hold more
        // than the expected fragment. On failure the whole stream is printed.
        EXPECT_NE(result.output.find(test.expected_output), std::string::npos) << result.output;
    }
    if (test.expected_error != nullptr) {
        EXPECT_NE(result.error_output.find(test.expected_error), std::string::npos)
            << result.error_output;
    }
}

// Usage mistakes end with 2 and help pages with 0. For -s, a value with trailing text ("64MB"),
// zero, and a value too large to hold are all refused with 2.
const CommandLineCase command_line_cases[] = {
    {"NoCommandIsAUsageError", {}, 2, nullptr, "Usage: wfs <command>"},
    {"HelpListsTheCommands", {"--help"}, 0, "  mkfs ", nullptr},
    {"ShortHelpListsTheCommands", {"-h"}, 0, "Usage: wfs <command>", nullptr},
    {"UnknownCommandIsAUsageError", {"format"}, 2, nullptr, "unknown command \"format\""},
    {"MkfsHelpNamesTheSubcommand", {"mkfs", "--help"}, 0,
     "Usage: wfs mkfs [-b BLOCK_SIZE] [-n] [-v] [-f] [-s SIZE] DEVICE [NAME]", nullptr},
    {"MkfsWithoutDeviceIsAUsageError", {"mkfs"}, 2, nullptr, "wfs mkfs: no device given"},
    {"MkfsUnknownOptionIsAUsageError", {"mkfs", "-x", "image"}, 2, nullptr,
     "wfs mkfs: unknown option \"-x\""},
    {"MkfsOptionWithoutValueIsAUsageError", {"mkfs", "image", "-b"}, 2, nullptr,
     "wfs mkfs: option -b needs a value"},
    {"MkfsExtraArgumentIsAUsageError", {"mkfs", "image", "name", "more"}, 2, nullptr,
     "wfs mkfs: too many arguments"},
    {"MkfsSizeWithTrailingTextIsAUsageError", {"mkfs", "-s", "64MB", "image"}, 2, nullptr,
     "wfs mkfs: invalid size \"64MB\""},
    {"MkfsZeroSizeIsAUsageError", {"mkfs", "-s", "0", "image"}, 2, nullptr,
     "wfs mkfs: invalid size \"0\""},
    {"MkfsHugeSizeIsAUsageError", {"mkfs", "-s", "9999999999T", "image"}, 2, nullptr,
     "wfs mkfs: invalid size"},
};

// The label names each instantiated case, so labels must be unique and use only the characters
// gtest allows in test names.
INSTANTIATE_TEST_SUITE_P(Cases, WfsCommandLine, testing::ValuesIn(command_line_cases),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.label);
                         });

// The program built as MKFS_WFS_PROGRAM takes mkfs options directly, with no "mkfs" word before
// them, and its help names it mkfs.wfs.
TEST(MkfsProgramName, RunsMkfsWithoutTheSubcommandWord)
{
    test_support::CommandResult result = run_program({MKFS_WFS_PROGRAM, "--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.output.find("mkfs.wfs [-b BLOCK_SIZE]"), std::string::npos) << result.output;
}

}  // namespace
