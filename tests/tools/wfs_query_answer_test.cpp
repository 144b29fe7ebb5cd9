// How "wfs query" hands over its answer and says why it has none: -0 ends
// every path with a NUL byte so that a name holding a newline stays one
// path, on the image and through a mount, and a query comparing an attribute
// without an index is refused with the name of the index it needs, on the
// image, through the mount and as a live query.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;
using test_support::run_program;
using wfs_test::FixtureImage;

// The NUL-ended paths of a -0 answer; a path left without its NUL is kept
// with a marker so that the comparison fails.
std::multiset<std::string> nul_ended_paths(const std::string& output)
{
    std::multiset<std::string> paths;
    size_t start = 0;
    for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
        paths.insert(output.substr(start, end - start));
    if (start != output.size())
        paths.insert("unended:" + output.substr(start));
    return paths;
}

const std::multiset<std::string> LINE_NAMES{"two\nlines.txt", "sub/three\nline\ns.txt"};

TEST(WfsQueryAnswer, NulSeparatedPathsKeepNamesWithNewlinesWhole)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    ASSERT_EQ(harness.run("printf x > \"$MNT/myfs/$(printf 'two\\nlines.txt')\" && "
                          "printf y > \"$MNT/myfs/sub/$(printf 'three\\nline\\ns.txt')\"")
                  .exit_status,
        0);

    CommandResult mounted
        = run_program({WFS_PROGRAM, "query", "-0", harness.mount_point(), "name==*line*"});
    EXPECT_EQ(mounted.exit_status, 0) << mounted.error_output;
    EXPECT_EQ(nul_ended_paths(mounted.output), LINE_NAMES);
    ASSERT_TRUE(harness.unmount()) << harness.error();

    CommandResult offline = run_program({WFS_PROGRAM, "query", image.path(), "name==*line*", "-0"});
    EXPECT_EQ(offline.exit_status, 0) << offline.error_output;
    EXPECT_EQ(nul_ended_paths(offline.output), LINE_NAMES);

    CommandResult by_lines = run_program({WFS_PROGRAM, "query", image.path(), "name==*line*"});
    EXPECT_EQ(by_lines.exit_status, 0) << by_lines.error_output;
    EXPECT_EQ(by_lines.output.find('\0'), std::string::npos) << "without -0 lines end paths";
    EXPECT_EQ(std::count(by_lines.output.begin(), by_lines.output.end(), '\n'), 5);
}

struct UnindexedQuery {
    const char* label;
    const char* query;
    const char* missing;  // the index the message names
};

void PrintTo(const UnindexedQuery& c, std::ostream* out)
{
    *out << c.label;
}

const UnindexedQuery unindexed_queries[] = {
    {"alone", "foo>3", "\"foo\""},
    {"beside_an_indexed_one", "name==*.txt && user:rating>=4", "\"user:rating\""},
    {"in_an_alternative", "size>0 || (user:color==red)", "\"user:color\""},
    {"negated", "!(user:none==1)", "\"user:none\""},
};

class WfsQueryWithoutIndex : public testing::TestWithParam<UnindexedQuery> {};

void expect_refused(const CommandResult& result, const UnindexedQuery& test)
{
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.error_output.find(std::string("needs an index named ") + test.missing),
        std::string::npos)
        << result.error_output;
}

TEST_P(WfsQueryWithoutIndex, IsRefusedNamingTheMissingIndexOnTheImage)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    expect_refused(run_program({WFS_PROGRAM, "query", image.path(), GetParam().query}),
        GetParam());
    EXPECT_TRUE(image.Contents() == before);
}

TEST_P(WfsQueryWithoutIndex, IsRefusedNamingTheMissingIndexThroughTheMount)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    expect_refused(run_program({WFS_PROGRAM, "query", harness.mount_point(), GetParam().query}),
        GetParam());
    expect_refused(
        run_program({WFS_PROGRAM, "query", "--live", harness.mount_point(), GetParam().query}),
        GetParam());
    CommandResult still = run_program({WFS_PROGRAM, "query", harness.mount_point(), "name==last.txt"});
    EXPECT_EQ(still.exit_status, 0) << still.error_output;
    EXPECT_EQ(still.output, "last.txt\n") << "the mount serves on";
}

INSTANTIATE_TEST_SUITE_P(Queries, WfsQueryWithoutIndex, testing::ValuesIn(unindexed_queries),
    [](const testing::TestParamInfo<UnindexedQuery>& info) { return info.param.label; });

}  // namespace
