// "wfs index" run as the built program on fixture images: listing the
// indices with their types, creating and removing one (each change seen by
// the next run, which mounts the image afresh), the first index of a volume
// made without any, and the refusals with their exit values.

#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::CommandResult;
using wfs_test::FixtureImage;

// Puts the program path and the "index" subcommand in front of the given arguments, so callers
// pass only the action and its operands. Returns the run's exit value and both streams.
CommandResult wfs_index(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{WFS_PROGRAM, "index"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::run_program(command);
}

// Runs "index list" on the image and returns its standard output as a set of lines such as "name
// string". A set ignores order and merges repeated lines, so comparisons check which indices
// exist, not their order. A nonzero exit is recorded as a failure, but the lines are still
// returned.
std::set<std::string> listed(const std::string& image)
{
    CommandResult result = wfs_index({"list", image});
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    std::set<std::string> lines;
    std::stringstream stream(result.output);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    return lines;
}

TEST(WfsIndex, ListsTheIndicesWithTheirTypes)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // A snapshot of the whole image file taken before listing, compared byte for byte at the end.
    std::vector<uint8_t> before = image.Contents();
    std::set<std::string> indices = listed(image.path());
    // Each listed line is an index name, a space, and the readable name of its type.
    for (const char* expected : {"name string", "size int64", "last_modified int64",
             "user:number int64"})
        EXPECT_EQ(indices.count(expected), 1u) << expected;
    // The folder entries "." and ".." must not show up among the indices.
    EXPECT_EQ(indices.count("."), 0u);
    EXPECT_EQ(indices.count(".."), 0u);
    EXPECT_TRUE(image.Contents() == before) << "listing changes nothing";
}

TEST(WfsIndex, CreatedIndicesStayAndRemovedOnesGo)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::set<std::string> original = listed(image.path());

    // "CSTR" is a four-letter type code. The listing shows it by its readable name "string".
    CommandResult created = wfs_index({"create", image.path(), "user:color", "CSTR"});
    EXPECT_EQ(created.exit_status, 0) << created.error_output;
    // The expected set is the original plus exactly one line, so the create must add nothing else.
    std::set<std::string> with_color = original;
    with_color.insert("user:color string");
    EXPECT_EQ(listed(image.path()), with_color);

    // Creating the same name again fails with exit value 1, even with a different type, and leaves
    // the existing index as it was.
    CommandResult again = wfs_index({"create", image.path(), "user:color", "LLNG"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.error_output.find("cannot create index \"user:color\""), std::string::npos)
        << again.error_output;
    EXPECT_EQ(listed(image.path()), with_color) << "a refused create changes nothing";

    CommandResult removed = wfs_index({"remove", image.path(), "user:color"});
    EXPECT_EQ(removed.exit_status, 0) << removed.error_output;
    EXPECT_EQ(listed(image.path()), original);

    // Removing an index that no longer exists is likewise a failure with exit value 1, not a
    // silent success.
    CommandResult missing = wfs_index({"remove", image.path(), "user:color"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.error_output.find("cannot remove index \"user:color\""),
        std::string::npos)
        << missing.error_output;
    EXPECT_EQ(listed(image.path()), original);

    // After the create and remove cycle, a query by name must still find the fixture's hello.txt,
    // and its name must start the output.
    CommandResult query
        = test_support::run_program({WFS_PROGRAM, "query", image.path(), "name==hello.txt"});
    EXPECT_EQ(query.exit_status, 0) << query.error_output;
    EXPECT_EQ(query.output.find("hello.txt"), 0u) << "the volume still answers queries";
}

TEST(WfsIndex, AVolumeWithoutIndicesGetsItsFirst)
{
    // noindex-8k holds a volume with no indices at all, so its listing starts empty and this
    // create makes the first index.
    FixtureImage image("noindex-8k");
    ASSERT_TRUE(image.unpacked());
    EXPECT_EQ(listed(image.path()), std::set<std::string>{});
    CommandResult created = wfs_index({"create", image.path(), "user:n", "DBLE"});
    EXPECT_EQ(created.exit_status, 0) << created.error_output;
    EXPECT_EQ(listed(image.path()), std::set<std::string>{"user:n double"});
}

// One pair of type names: the name "index create" is given, and the name "index list" must show
// for it.
struct TypeNaming {
    const char* given;  // as typed on the command line
    const char* listed;
};

void PrintTo(const TypeNaming& c, std::ostream* out)
{
    *out << c.given;
}

class WfsIndexTypeName : public testing::TestWithParam<TypeNaming> {};

// Each case unpacks a fresh noindex-8k, so after the create the listing holds exactly the one new
// index.
TEST_P(WfsIndexTypeName, IsAcceptedAndListedByItsReadableName)
{
    FixtureImage image("noindex-8k");
    ASSERT_TRUE(image.unpacked());
    CommandResult created = wfs_index({"create", image.path(), "user:t", GetParam().given});
    EXPECT_EQ(created.exit_status, 0) << created.error_output;
    EXPECT_EQ(listed(image.path()), std::set<std::string>{std::string("user:t ") + GetParam().listed});
}

// Each type is accepted under its readable name, which is listed unchanged, and under a
// four-letter code, which is listed by the readable name. For example, "ULLG" lists as "uint64".
// The given name also names the case.
INSTANTIATE_TEST_SUITE_P(Types, WfsIndexTypeName,
    testing::Values(TypeNaming{"string", "string"}, TypeNaming{"int32", "int32"},
        TypeNaming{"uint32", "uint32"}, TypeNaming{"int64", "int64"},
        TypeNaming{"uint64", "uint64"}, TypeNaming{"float", "float"},
        TypeNaming{"double", "double"}, TypeNaming{"CSTR", "string"},
        TypeNaming{"LONG", "int32"}, TypeNaming{"ULNG", "uint32"}, TypeNaming{"LLNG", "int64"},
        TypeNaming{"ULLG", "uint64"}, TypeNaming{"FLOT", "float"}, TypeNaming{"DBLE", "double"}),
    [](const testing::TestParamInfo<TypeNaming>& info) { return std::string(info.param.given); });

// A command that "index" must refuse, with its expected exit value and a fragment of standard
// error.
struct IndexRefusal {
    const char* label;
    std::vector<std::string> arguments;  // "IMAGE" stands for the image
    int exit_status;
    const char* expected_error;
};

void PrintTo(const IndexRefusal& c, std::ostream* out)
{
    *out << c.label;
}

class WfsIndexRefusal : public testing::TestWithParam<IndexRefusal> {};

// Every refusal runs on a fresh tiny-1k copy and must leave the image bytes unchanged.
TEST_P(WfsIndexRefusal, FailsWithItsExitValueAndChangesNothing)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    std::vector<std::string> arguments;
    // The placeholder is swapped for the real path here because the path is known only once the
    // fixture is unpacked.
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "IMAGE" ? image.path() : argument);
    CommandResult result = wfs_index(arguments);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_NE(result.error_output.find(GetParam().expected_error), std::string::npos)
        << result.error_output;
    EXPECT_TRUE(image.Contents() == before);
}

// Usage mistakes and unknown types end with 2. "raw" and "time" are refused like any unknown name,
// and type names are case sensitive, so "Int32" fails with a message listing the known types.
// Listing a directory fails when run and ends with 1.
INSTANTIATE_TEST_SUITE_P(Refusals, WfsIndexRefusal,
    testing::Values(IndexRefusal{"no_action", {}, 2, "Usage:"},
        IndexRefusal{"unknown_action", {"rename", "IMAGE", "a"}, 2, "Usage:"},
        IndexRefusal{"create_without_type", {"create", "IMAGE", "a"}, 2, "Usage:"},
        IndexRefusal{"unknown_type", {"create", "IMAGE", "a", "RAWT"}, 2, "unknown index type"},
        IndexRefusal{"raw_type", {"create", "IMAGE", "a", "raw"}, 2, "unknown index type"},
        IndexRefusal{"time_type", {"create", "IMAGE", "a", "time"}, 2, "unknown index type"},
        IndexRefusal{"misspelt_type", {"create", "IMAGE", "a", "Int32"}, 2, "known: string, int32"},
        IndexRefusal{"list_of_a_directory", {"list", "/tmp"}, 1, "is a directory"}),
    [](const testing::TestParamInfo<IndexRefusal>& info) { return info.param.label; });

}  // namespace
