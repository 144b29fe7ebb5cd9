// "wfs query" run as the built program on fixture images: the paths it
// prints for queries over the built-in and attribute indices equal what the
// image's manifest says, malformed queries and wrong targets fail with their
// exit values, and the image is left exactly as it was.

#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/volume_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;

// One manifest record reduced to what the query cases compare: the path printed by the program,
// the kind tested against "file" and "symlink", and the size tested against query thresholds.
struct ManifestEntry {
    std::string path;
    std::string kind;
    int64_t size;
};

// Path, kind and size of every entry of a fixture's manifest.
std::vector<ManifestEntry> manifest_entries(const std::string& name)
{
    // Copies from the map that read_manifest returns, in its iteration order; callers only test
    // membership, so the order does not matter.
    std::vector<ManifestEntry> entries;
    for (const auto& [path, entry] : wfs_test::read_manifest(name))
        entries.push_back({path, entry.kind, entry.size});
    return entries;
}

// Collects the output into a set, so the order and any repeats of printed paths are ignored. A
// final newline adds no empty line, because getline stops at the end of the stream.
std::set<std::string> lines_of(const std::string& output)
{
    std::set<std::string> lines;
    std::stringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    return lines;
}

// One parameterised case: the query text passed to the program, and a predicate over manifest
// entries that must pick exactly the paths the program prints.
struct ManifestQuery {
    const char* label;
    const char* query;
    std::function<bool(const ManifestEntry&)> selects;
};

// Gives gtest a readable name for the case instead of a byte dump of a struct holding a
// std::function.
void PrintTo(const ManifestQuery& c, std::ostream* out)
{
    *out << c.label;
}

class WfsQuery : public testing::TestWithParam<ManifestQuery> {};

TEST_P(WfsQuery, PrintsThePathOfEveryMatchingEntry)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Snapshot of the whole image, taken before the run so the last check can prove the query
    // wrote nothing.
    std::vector<uint8_t> before = image.Contents();
    test_support::CommandResult result
        = test_support::run_program({WFS_PROGRAM, "query", image.path(), GetParam().query});
    // stderr is streamed on failure so a nonzero exit explains itself.
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    std::set<std::string> expected;
    for (const ManifestEntry& entry : manifest_entries("tiny-1k")) {
        // The root entry "." is never expected, so output that lists it fails the set comparison.
        if (entry.path != "." && GetParam().selects(entry))
            expected.insert(entry.path);
    }
    // Without this, a predicate matching nothing would pass against a program that prints nothing.
    EXPECT_FALSE(expected.empty()) << "the case selects something";
    EXPECT_EQ(lines_of(result.output), expected);
    // Byte-for-byte comparison of the image after the run with the snapshot.
    EXPECT_TRUE(image.Contents() == before) << "a query changes nothing";
}

// The cases assert that size comparisons match only files, since "size>=0" and "!(size<0)" both
// expect files only and no directories or links.
INSTANTIATE_TEST_SUITE_P(Queries, WfsQuery,
    testing::Values(
        ManifestQuery{"every_file", "size>=0",
            [](const ManifestEntry& e) { return e.kind == "file"; }},
        ManifestQuery{"every_entry", "name==*", [](const ManifestEntry&) { return true; }},
        ManifestQuery{"name_in_two_directories", "name==hello.txt",
            [](const ManifestEntry& e) {
                // The same name in the top directory and in sub must both be printed.
                return e.path == "hello.txt" || e.path == "sub/hello.txt";
            }},
        ManifestQuery{"large_files", "size>=20000",
            [](const ManifestEntry& e) { return e.kind == "file" && e.size >= 20000; }},
        ManifestQuery{"small_text_files", "name==*.txt && size<1000",
            [](const ManifestEntry& e) {
                // The size check keeps substr in range and needs at least one character before
                // ".txt": "a.txt" has size 5, so substr(1) is compared.
                return e.kind == "file" && e.size < 1000
                    && e.path.size() > 4 && e.path.substr(e.path.size() - 4) == ".txt";
            }},
        ManifestQuery{"no_directories_by_size", "!(size<0)",
            [](const ManifestEntry& e) { return e.kind == "file"; }},
        ManifestQuery{"links_by_name", "name==*link* || name==up",
            [](const ManifestEntry& e) { return e.kind == "symlink"; }}),
    [](const testing::TestParamInfo<ManifestQuery>& info) { return info.param.label; });

// A command that must fail; exit_status and a substring of stderr are checked. The cases use 2 for
// usage and parse errors and 1 for failures after parsing.
struct FailingQuery {
    const char* label;
    std::vector<std::string> arguments;  // after "query"; "IMAGE" stands for the image
    int exit_status;
    const char* expected_error;
};

void PrintTo(const FailingQuery& c, std::ostream* out)
{
    *out << c.label;
}

class WfsQueryRefusal : public testing::TestWithParam<FailingQuery> {};

TEST_P(WfsQueryRefusal, FailsWithItsExitValueAndMessage)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // The program path and "query" come first, then the case's arguments, with "IMAGE" replaced by
    // the unpacked fixture's path.
    std::vector<std::string> arguments{WFS_PROGRAM, "query"};
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "IMAGE" ? image.path() : argument);
    test_support::CommandResult result = test_support::run_program(arguments);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    // Only a substring is required, so the rest of the message may change.
    EXPECT_NE(result.error_output.find(GetParam().expected_error), std::string::npos) << result.error_output;
    // A failing query prints no paths at all.
    EXPECT_EQ(result.output, "");
}

// Positions are 0-based offsets into the query: "size>1 &&" has length 9, so 9 is its end; "a==1 &
// b==2" has the lone "&" at 5; in "name==[]", 7 is the "]".
INSTANTIATE_TEST_SUITE_P(Refusals, WfsQueryRefusal,
    testing::Values(
        FailingQuery{"dangling_and", {"IMAGE", "size>1 &&"}, 2, "at position 9"},
        FailingQuery{"unmatched_parenthesis", {"IMAGE", "(name==a"}, 2, "at position 8"},
        FailingQuery{"single_ampersand", {"IMAGE", "a==1 & b==2"}, 2, "at position 5"},
        FailingQuery{"invalid_pattern", {"IMAGE", "name==[]"}, 2, "at position 7"},
        FailingQuery{"missing_query", {"IMAGE"}, 2, "Usage:"},
        FailingQuery{"directory_target", {"/tmp", "name==a"}, 1, "is a directory"},
        FailingQuery{"missing_image", {"/nonexistent/image", "name==a"}, 1, "cannot mount"},
        FailingQuery{"value_not_a_number", {"IMAGE", "size>1k"}, 1, "Invalid argument"}),
    [](const testing::TestParamInfo<FailingQuery>& info) { return info.param.label; });

}  // namespace
