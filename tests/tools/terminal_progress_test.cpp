// Progress of long work run on a terminal (a pseudo-terminal made by
// script(1)): the check, mkfs and index creation show a progress line with the
// elapsed time and clear it when they end; with standard error elsewhere
// than a terminal nothing of it is written.

#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// What clears the progress line before the answer or the end.
constexpr const char* CLEARED = "\r\033[K";

struct ProgressCase {
    const char* label;
    std::string arguments;  // after the program; IMAGE stands for the fixture
    const char* progress;   // in the progress line
    const char* answer;     // the answer after it, or ""
};

void PrintTo(const ProgressCase& test, std::ostream* stream)
{
    *stream << test.label;
}

std::string with_image(std::string text, const std::string& image)
{
    for (size_t mark; (mark = text.find("IMAGE")) != std::string::npos;)
        text.replace(mark, 5, image);
    return text;
}

// Runs the wfs program with `arguments` on a pseudo-terminal; what the
// terminal received.
test_support::CommandResult run_on_terminal(const std::string& arguments)
{
    return test_support::run_program(
        {"script", "-qec", std::string(WFS_PROGRAM) + " " + arguments, "/dev/null"});
}

class TerminalProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(TerminalProgress, ShowsTheWorkAndItsTimeThenClearsTheLine)
{
    wfs_test::FixtureImage image("dirs-4k");
    ASSERT_TRUE(image.unpacked());
    test_support::CommandResult result =
        run_on_terminal(with_image(GetParam().arguments, image.path()));
    EXPECT_EQ(result.exit_status, 0) << result.output;
    std::string line = std::string(CLEARED) + with_image(GetParam().progress, image.path());
    size_t shown = result.output.find(line);
    ASSERT_NE(shown, std::string::npos) << result.output;
    size_t elapsed = result.output.find(", elapsed 0:", shown);
    ASSERT_NE(elapsed, std::string::npos) << result.output;
    std::string after = std::string(CLEARED) + with_image(GetParam().answer, image.path());
    EXPECT_NE(result.output.find(after, elapsed), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    LongWork, TerminalProgress,
    testing::Values(
        ProgressCase{"Check", "check IMAGE", "pass 0, 1 nodes checked, ",
                     "IMAGE: 422 nodes checked, 0 faults left, 0 repaired"},
        ProgressCase{"IndexCreate", "index create IMAGE user:rank LONG",
                     "wfs index: indexing every file for user:rank", ""},
        ProgressCase{"Mkfs", "mkfs -f IMAGE", "wfs mkfs: writing a new volume on IMAGE", ""}),
    [](const testing::TestParamInfo<ProgressCase>& info) {
        return std::string(info.param.label);
    });

TEST(TerminalProgress, StaysOffWhenStandardErrorIsNoTerminal)
{
    wfs_test::FixtureImage image("dirs-4k");
    ASSERT_TRUE(image.unpacked());
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string errors = folder / "errors";
    test_support::CommandResult result =
        run_on_terminal("check " + image.path() + " 2> " + errors);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output.find("elapsed"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("422 nodes checked"), std::string::npos) << result.output;
    EXPECT_EQ(test_support::read_file(errors), "");
}

}  // namespace
