// The commands that answer from an image without writing to it mount it
// read-only, so a log a crash left pending is not replayed: each says so on
// standard error, still gives its answer, and leaves the image as it was. A
// clean image gets no such word, nor does a command that writes (its mount
// replays the log).

#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test_support::CommandResult;
using test_support::run_program;
using wfs_test::FixtureImage;

constexpr char PENDING_WORD[] = "the log holds changes that were never written home";

std::string contents_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct ReadingCommand {
    const char* label;
    // After the program; "IMAGE" at the start of one stands for the image.
    std::vector<std::string> arguments;
};

void PrintTo(const ReadingCommand& c, std::ostream* out)
{
    *out << c.label;
}

class PendingLogAnswer : public testing::TestWithParam<ReadingCommand> {
protected:
    CommandResult Run(const std::string& image)
    {
        std::vector<std::string> command{WFS_PROGRAM};
        for (const std::string& argument : GetParam().arguments)
            command.push_back(argument.rfind("IMAGE", 0) == 0 ? image + argument.substr(5)
                                                               : argument);
        return run_program(command);
    }
};

TEST_P(PendingLogAnswer, IsNamedOnAnImageWithAPendingLogOnly)
{
    FixtureImage dirty("tiny-1k-dirty");
    FixtureImage clean("tiny-1k");
    ASSERT_TRUE(dirty.unpacked() && clean.unpacked());
    std::string before = contents_of(dirty.path());

    CommandResult on_dirty = Run(dirty.path());
    EXPECT_EQ(on_dirty.exit_status, 0) << on_dirty.error_output;
    EXPECT_NE(on_dirty.error_output.find(PENDING_WORD), std::string::npos)
        << on_dirty.error_output;
    EXPECT_FALSE(on_dirty.output.empty()) << "the answer is still given";
    EXPECT_EQ(contents_of(dirty.path()), before) << "a read-only look writes nothing";

    CommandResult on_clean = Run(clean.path());
    EXPECT_EQ(on_clean.exit_status, 0) << on_clean.error_output;
    EXPECT_EQ(on_clean.error_output, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, PendingLogAnswer,
    testing::Values(ReadingCommand{"Query", {"query", "IMAGE", "name==*"}},
        ReadingCommand{"IndexList", {"index", "list", "IMAGE"}},
        ReadingCommand{"AttributeList", {"attr", "list", "IMAGE:sub/hello.txt"}}),
    [](const testing::TestParamInfo<ReadingCommand>& info) { return info.param.label; });

TEST(PendingLogAnswer, WritingCommandReplaysTheLogAndSaysNothingOfIt)
{
    FixtureImage dirty("tiny-1k-dirty");
    ASSERT_TRUE(dirty.unpacked());
    CommandResult set = run_program(
        {WFS_PROGRAM, "attr", "set", dirty.path() + ":hello.txt", "note", "string", "x"});
    EXPECT_EQ(set.exit_status, 0) << set.error_output;
    EXPECT_EQ(set.error_output.find(PENDING_WORD), std::string::npos) << set.error_output;
    CommandResult check = run_program({WFS_PROGRAM, "check", "-n", dirty.path()});
    EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
}

}  // namespace
