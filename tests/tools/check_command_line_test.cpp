// The command line of "wfs check" and fsck.wfs: usage errors end with 16,
// what cannot be checked at all with 8, each with its message. The checks
// themselves are tested on real volumes with the checker (tests/wfs).

#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::run_program;

// A scratch file of zeros, holding no volume.
class ZeroFile {
public:
    // mkstemp creates the file under a unique name. Failures are recorded with EXPECT rather than
    // ASSERT, so the case still runs and reports its own result.
    ZeroFile()
    {
        char pattern[] = "/tmp/wfs-check-zeros-XXXXXX";
        int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        // 1 << 20 makes the file 1 MiB of zero bytes, which the checker can open and read but in
        // which it finds no volume.
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        path_ = pattern;
    }
    ~ZeroFile() { unlink(path_.c_str()); }
    ZeroFile(const ZeroFile&) = delete;
    ZeroFile& operator=(const ZeroFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A marker that no real argument uses. Each case replaces it with the path of its own ZeroFile.
const char* const ZERO_FILE = "<zeros>";

struct CheckLineCase {
    const char* label;
    // The arguments follow FSCK_WFS_PROGRAM, which the test puts first as the program itself.
    std::vector<std::string> arguments;  // after "fsck.wfs"; ZERO_FILE stands for a file of zeros
    int exit_status;
    const char* expected_output;
    const char* expected_error;
};

void PrintTo(const CheckLineCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class CheckCommandLine : public testing::TestWithParam<CheckLineCase> {};

TEST_P(CheckCommandLine, ExitsWithItsStatusAndMessage)
{
    const CheckLineCase& test = GetParam();
    ZeroFile zeros;
    // Every case creates a ZeroFile whether it uses one or not, so any case can name ZERO_FILE at
    // any position.
    std::vector<std::string> arguments{FSCK_WFS_PROGRAM};
    for (const std::string& argument : test.arguments)
        arguments.push_back(argument == ZERO_FILE ? zeros.path() : argument);
    test_support::CommandResult result = run_program(arguments);
    EXPECT_EQ(result.exit_status, test.exit_status) << result.output << result.error_output;
    // A null expectation skips the check for that stream. The match is by substring, so the
    // program's message may carry more text around it.
    if (test.expected_output != nullptr) {
        EXPECT_NE(result.output.find(test.expected_output), std::string::npos) << result.output;
    }
    if (test.expected_error != nullptr) {
        EXPECT_NE(result.error_output.find(test.expected_error), std::string::npos)
            << result.error_output;
    }
}

// Status 16 marks usage errors and 8 marks input that cannot be checked at all. --help ends with 0
// and writes its usage to standard output instead of standard error.
const CheckLineCase check_line_cases[] = {
    {"HelpShowsTheUsage", {"--help"}, 0, "[-n | -y] [-v] DEVICE", nullptr},
    {"NoDeviceIsAUsageError", {}, 16, nullptr, "no device given"},
    {"ReadOnlyAndRepairExcludeEachOther", {"-n", "-y", "image"}, 16, nullptr,
     "-n and -y exclude each other"},
    {"UnknownOptionIsAUsageError", {"-x", "image"}, 16, nullptr, "unknown option \"-x\""},
    {"SecondDeviceIsAUsageError", {"one", "two"}, 16, nullptr, "too many arguments"},
    {"MissingDeviceIsAnOperationalError", {"/nonexistent/image"}, 8, nullptr,
     "cannot open /nonexistent/image"},
    {"DirectoryIsAnOperationalError", {"/tmp"}, 8, nullptr, "is a directory"},
    {"FileWithoutVolumeIsAnOperationalError", {"-n", ZERO_FILE}, 8, nullptr,
     "holds no wfs volume"},
};

// Each test is named after its case's label, so every label must be a valid googletest name and
// unique in this table.
INSTANTIATE_TEST_SUITE_P(Cases, CheckCommandLine, testing::ValuesIn(check_line_cases),
                         [](const testing::TestParamInfo<CheckLineCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(CheckSubcommand, IsListedAndNamedOnItsUsagePage)
{
    test_support::CommandResult result = run_program({WFS_PROGRAM, "--help"});
    // The two leading spaces pick out the subcommand's entry in the listing, not the word check
    // appearing elsewhere in the text.
    EXPECT_NE(result.output.find("  check "), std::string::npos) << result.output;
    // A second run through WFS_PROGRAM shows that the subcommand answers --help with its own usage
    // line and status 0.
    result = run_program({WFS_PROGRAM, "check", "--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.output.find("Usage: wfs check [-n | -y] [-v] DEVICE"), std::string::npos)
        << result.output;
}

}  // namespace
