// "wfs attr" run as the built program on a fixture image (IMAGE:PATH) and
// through a real mount: every type written, read back and listed in human
// and script form, values that are no value of their type refused without a
// trace, a typed attribute under an index of its name and type found by
// "wfs query" with every comparison, for negative and floating-point values
// too, values kept from the mount to the image and through the replay of a
// crashed volume's log, and a caller without permission on the file refused.

#include "tests/support/crash_recorder.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/program_for_others.h"
#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"
#include "tools/wfs/attr_command.h"
#include "wfs/format/super_block.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::CommandResult;
using test_support::CrashRecorder;
using test_support::FuseMountHarness;
using test_support::run_program;
using wfs_test::FixtureImage;

// Puts the built wfs program's path before the given arguments; the result carries exit status,
// standard output and standard error as run_program reports them.
CommandResult wfs(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{WFS_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command);
}

// Returns the lines as a set, so comparisons ignore order and collapse duplicates; a final newline
// adds no empty line, because getline stops at the end, but an empty line inside the output is
// kept as "".
std::set<std::string> lines_of(const std::string& output)
{
    std::set<std::string> lines;
    std::stringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    return lines;
}

// One type case: the type and value passed to "attr set", and how get, the human list and the
// tab-separated script list must show it back.
struct TypedValue {
    const char* label;
    const char* type;       // as given
    const char* value;      // as given
    const char* shown;      // by get
    const char* type_name;  // by list
    const char* script;     // the value in the script form
};

void PrintTo(const TypedValue& c, std::ostream* out)
{
    *out << c.label;
}

// Several values come back in another spelling: "0x10" given as LONG is shown 16 and listed int32,
// "1e300" is shown "1e+300", "-4.9e-324" is shown "-5e-324"; in string_with_controls, get shows
// tab, newline and backslash as they are, while the script form writes them as \t, \n and \\.
const TypedValue typed_values[] = {
    {"string", "string", "blue sky", "blue sky", "string", "blue sky"},
    {"string_with_controls", "string", "a\tb\nc\\", "a\tb\nc\\", "string", "a\\tb\\nc\\\\"},
    {"string_by_code", "CSTR", "x", "x", "string", "x"},
    {"int32_lowest", "int32", "-2147483648", "-2147483648", "int32", "-2147483648"},
    {"int32_hex", "LONG", "0x10", "16", "int32", "16"},
    {"uint32_highest", "uint32", "4294967295", "4294967295", "uint32", "4294967295"},
    {"int64_negative", "int64", "-9000000000", "-9000000000", "int64", "-9000000000"},
    {"uint64_highest", "uint64", "18446744073709551615", "18446744073709551615", "uint64",
        "18446744073709551615"},
    {"float", "float", "-2.5", "-2.5", "float", "-2.5"},
    {"double", "double", "1e300", "1e+300", "double", "1e+300"},
    {"double_fraction", "double", "19.95", "19.95", "double", "19.95"},
    {"double_tiny_negative", "DBLE", "-4.9e-324", "-5e-324", "double", "-5e-324"},
    {"float_third", "FLOT", "0.1", "0.1", "float", "0.1"},
    {"double_nan", "double", "nan", "nan", "double", "nan"},
    {"float_negative_infinity", "float", "-inf", "-inf", "float", "-inf"},
    {"raw", "raw", "00ff7f", "00ff7f", "raw", "00ff7f"},
    {"time", "time", "1700000000", "1700000000", "time", "1700000000"},
};

class WfsAttrValue : public testing::TestWithParam<TypedValue> {};

// Each case starts from a fresh copy of tiny-1k, so no earlier probe value can show up in the
// list.
TEST_P(WfsAttrValue, IsWrittenReadBackAndListedWithItsType)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    const TypedValue& test = GetParam();
    std::string file = image.path() + ":hello.txt";
    // set must succeed and print nothing before get and both list forms are checked.
    CommandResult set = wfs({"attr", "set", file, "probe", test.type, test.value});
    ASSERT_EQ(set.exit_status, 0) << set.error_output;
    EXPECT_EQ(set.output, "");

    CommandResult get = wfs({"attr", "get", file, "probe"});
    EXPECT_EQ(get.exit_status, 0) << get.error_output;
    EXPECT_EQ(get.output, std::string(test.shown) + "\n");

    // The path has a leading slash after the colon, while set used ":hello.txt", so both spellings
    // must name the same file; the script line is name, type name and escaped value joined by
    // tabs.
    CommandResult script = wfs({"attr", "-p", "list", image.path() + ":/hello.txt"});
    EXPECT_EQ(script.exit_status, 0) << script.error_output;
    EXPECT_EQ(script.output, std::string("probe\t") + test.type_name + "\t" + test.script + "\n");

    CommandResult human = wfs({"attr", "list", file});
    // The human line joins name, type name and the shown value with single spaces, so a string's
    // controls appear here unescaped.
    EXPECT_EQ(human.output, std::string("probe ") + test.type_name + " " + test.shown + "\n");

    // A read-only check afterwards requires the write to have left the volume consistent.
    CommandResult check = wfs({"check", "-n", image.path()});
    EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
}

INSTANTIATE_TEST_SUITE_P(Types, WfsAttrValue, testing::ValuesIn(typed_values),
    [](const testing::TestParamInfo<TypedValue>& info) { return info.param.label; });

TEST(WfsAttr, ValuesChangeTypeAndGoAway)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::string file = image.path() + ":hello.txt";
    ASSERT_EQ(wfs({"attr", "set", file, "note", "string", "a long first value"}).exit_status, 0);
    ASSERT_EQ(wfs({"attr", "set", file, "rank", "int64", "3"}).exit_status, 0);
    // The 18-character string in "note" is replaced by a 32-bit integer; lines_of makes the order
    // of note and rank in the list irrelevant.
    ASSERT_EQ(wfs({"attr", "set", file, "note", "int32", "-1"}).exit_status, 0);
    EXPECT_EQ(lines_of(wfs({"attr", "list", file}).output),
        (std::set<std::string>{"note int32 -1", "rank int64 3"}))
        << "a shorter value of another type replaces the old one whole";
    CommandResult removed = wfs({"attr", "remove", file, "note"});
    EXPECT_EQ(removed.exit_status, 0) << removed.error_output;
    EXPECT_EQ(wfs({"attr", "list", file}).output, "rank int64 3\n");
    // Removing a name that is already gone fails with exit status 1 and names the attribute on
    // standard error.
    CommandResult again = wfs({"attr", "remove", file, "note"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.error_output.find("no attribute \"note\""), std::string::npos)
        << again.error_output;
}

TEST(WfsAttr, ValueOfAnotherTypeThanItsIndexIsKeptWithANote)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // The int32 index on "rating" exists before any value is set, so every set below is compared
    // with the index's type.
    ASSERT_EQ(wfs({"index", "create", image.path(), "rating", "int32"}).exit_status, 0);
    std::string file = image.path() + ":hello.txt";
    // An int64 value under an int32 index is still stored and the command succeeds; only the note
    // on standard error tells that the index leaves it out.
    CommandResult other = wfs({"attr", "set", file, "rating", "int64", "5"});
    EXPECT_EQ(other.exit_status, 0) << other.error_output;
    EXPECT_NE(other.error_output.find(
                  "the index \"rating\" is of type int32, so this int64 value is not in it"),
        std::string::npos)
        << other.error_output;
    EXPECT_EQ(wfs({"attr", "get", file, "rating"}).output, "5\n");

    // Setting the value again with the index's own type replaces the int64 one, gives no note, and
    // puts hello.txt into the index, as the query then shows.
    CommandResult same = wfs({"attr", "set", file, "rating", "int32", "5"});
    EXPECT_EQ(same.exit_status, 0);
    EXPECT_EQ(same.error_output, "") << "no note when the types agree";
    EXPECT_EQ(wfs({"query", image.path(), "rating==5"}).output, "hello.txt\n");
}

// One refused "wfs attr" call, with the exit status it must end with and a substring its standard
// error must hold.
struct AttrRefusal {
    const char* label;
    std::vector<std::string> arguments;  // after "attr"; "FILE" stands for IMAGE:hello.txt
    int exit_status;
    const char* expected_error;
};

void PrintTo(const AttrRefusal& c, std::ostream* out)
{
    *out << c.label;
}

class WfsAttrRefusal : public testing::TestWithParam<AttrRefusal> {};

// The file's attributes are left as they were.
TEST_P(WfsAttrRefusal, FailsWithItsExitValueAndChangesNothing)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // A known attribute is set first, so the final list can show that the refused call left it as
    // it was.
    ASSERT_EQ(wfs({"attr", "set", image.path() + ":hello.txt", "kept", "int32", "4"}).exit_status,
        0);
    // Besides FILE, the exact word "IMAGE:none" becomes the image path followed by ":none", a file
    // missing inside the image; any other word, such as "IMAGE_MISSING:x", is passed literally.
    std::vector<std::string> arguments{"attr"};
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "FILE"   ? image.path() + ":hello.txt"
                : argument == "IMAGE:none" ? image.path() + ":none"
                                           : argument);
    CommandResult result = wfs(arguments);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_NE(result.error_output.find(GetParam().expected_error), std::string::npos)
        << result.error_output;
    // A refused call prints nothing on standard output.
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(wfs({"attr", "list", image.path() + ":hello.txt"}).output, "kept int32 4\n");
}

// Usage and value errors end with 2, missing attributes or files with 1; 2147483648 is one past
// the largest int32, 1e39 is above the largest float, and "abc" has an odd number of hex digits,
// so it is no whole number of bytes.
INSTANTIATE_TEST_SUITE_P(Refusals, WfsAttrRefusal,
    testing::Values(AttrRefusal{"no_action", {}, 2, "Usage:"},
        AttrRefusal{"set_without_value", {"set", "FILE", "a", "int32"}, 2, "Usage:"},
        AttrRefusal{"unknown_type", {"set", "FILE", "a", "integer", "1"}, 2, "unknown type"},
        AttrRefusal{"int32_too_high", {"set", "FILE", "a", "int32", "2147483648"}, 2,
            "out of range"},
        AttrRefusal{"uint32_negative", {"set", "FILE", "a", "uint32", "-1"}, 2,
            "not an unsigned integer"},
        AttrRefusal{"int64_not_a_number", {"set", "FILE", "a", "int64", "12abc"}, 2,
            "not an integer"},
        AttrRefusal{"float_too_large", {"set", "FILE", "a", "float", "1e39"}, 2, "out of range"},
        AttrRefusal{"double_not_a_number", {"set", "FILE", "a", "double", "x"}, 2,
            "not a number"},
        AttrRefusal{"raw_odd_digits", {"set", "FILE", "a", "raw", "abc"}, 2, "hexadecimal"},
        AttrRefusal{"missing_attribute", {"get", "FILE", "none"}, 1, "no attribute \"none\""},
        AttrRefusal{"remove_missing", {"remove", "FILE", "none"}, 1, "no attribute \"none\""},
        AttrRefusal{"set_on_a_missing_file", {"set", "IMAGE:none", "kept", "int32", "5"}, 1,
            "cannot reach the attributes"},
        AttrRefusal{"missing_file", {"list", "IMAGE_MISSING:x"}, 1, "cannot resolve"}),
    [](const testing::TestParamInfo<AttrRefusal>& info) { return info.param.label; });

TEST(WfsAttr, MissingFileInsideTheImageIsNamed)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // The image exists but holds no no/such, so the message names the path after the image's
    // colon.
    CommandResult result = wfs({"attr", "list", image.path() + ":no/such"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error_output.find(":no/such: cannot read the attributes"), std::string::npos)
        << result.error_output;
}

// Three files tagged with one typed attribute, queried under an index of its
// name and type.
struct TypedQuery {
    const char* label;
    const char* type;
    // values[i] is set on the file at the same position in the loop of the test below.
    const char* values[3];  // of hello.txt, sub/hello.txt and last.txt
    const char* query;
    std::set<std::string> found;
};

void PrintTo(const TypedQuery& c, std::ostream* out)
{
    *out << c.label;
}

const TypedQuery typed_queries[] = {
    {"int32_equal", "int32", {"-5", "0", "7"}, "v==-5", {"hello.txt"}},
    {"int32_unequal", "int32", {"-5", "0", "7"}, "v!=0", {"hello.txt", "last.txt"}},
    {"int32_less", "int32", {"-5", "0", "7"}, "v<0", {"hello.txt"}},
    {"int32_at_most", "int32", {"-5", "0", "7"}, "v<=0", {"hello.txt", "sub/hello.txt"}},
    {"int32_greater", "int32", {"-5", "0", "7"}, "v>-5", {"sub/hello.txt", "last.txt"}},
    {"int32_at_least", "int32", {"-5", "0", "7"}, "v>=-5",
        {"hello.txt", "sub/hello.txt", "last.txt"}},
    {"int32_none_beyond", "int32", {"-5", "0", "7"}, "v>7", {}},
    {"uint32_high", "uint32", {"1", "2147483648", "4294967295"}, "v>2147483647",
        {"sub/hello.txt", "last.txt"}},
    {"int64_negative", "int64", {"-9000000000", "-1", "9000000000"}, "v<-1",
        {"hello.txt"}},
    {"uint64_high", "uint64", {"0", "9223372036854775808", "18446744073709551615"},
        "v>=9223372036854775808", {"sub/hello.txt", "last.txt"}},
    {"float_fraction", "float", {"-0.5", "0.25", "3.75"}, "v<0.3",
        {"hello.txt", "sub/hello.txt"}},
    {"float_equal", "float", {"-0.5", "0.25", "3.75"}, "v==0.25", {"sub/hello.txt"}},
    {"double_negative", "double", {"-1e300", "-2.5", "1e-300"}, "v>-3", {"sub/hello.txt", "last.txt"}},
    {"double_at_most", "double", {"-1e300", "-2.5", "1e-300"}, "v<=-2.5", {"hello.txt", "sub/hello.txt"}},
    // NaN sorts after every number and equals only itself.
    {"nan_after_every_number", "double", {"-1", "nan", "2"}, "v>=5", {"sub/hello.txt"}},
    {"nan_not_less", "double", {"-1", "nan", "2"}, "v<3", {"hello.txt", "last.txt"}},
    {"nan_not_equal_to_a_number", "double", {"-1", "nan", "2"}, "v==2", {"last.txt"}},
    {"nan_unequal_to_a_number", "double", {"-1", "nan", "2"}, "v!=2",
        {"hello.txt", "sub/hello.txt"}},
    {"string_less", "string", {"apple", "banana", "cherry"}, "v<banana", {"hello.txt"}},
    {"string_pattern", "string", {"apple", "banana", "cherry"}, "v==*an*", {"sub/hello.txt"}},
    {"combined", "int32", {"-5", "0", "7"}, "v>-10 && name==hello.txt",
        {"hello.txt", "sub/hello.txt"}},
};

class WfsAttrQuery : public testing::TestWithParam<TypedQuery> {};

// Each case gets a fresh image, and the index is created before any value is set, so every set
// enters the index.
TEST_P(WfsAttrQuery, FindsTheTaggedFilesThroughTheIndex)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    const TypedQuery& test = GetParam();
    CommandResult index = wfs({"index", "create", image.path(), "v", test.type});
    ASSERT_EQ(index.exit_status, 0) << index.error_output;
    const char* files[] = {"hello.txt", "sub/hello.txt", "last.txt"};
    for (int i = 0; i < 3; i++) {
        CommandResult set
            = wfs({"attr", "set", image.path() + ":" + files[i], "v", test.type, test.values[i]});
        ASSERT_EQ(set.exit_status, 0) << set.error_output;
    }
    CommandResult query = wfs({"query", image.path(), test.query});
    EXPECT_EQ(query.exit_status, 0) << query.error_output;
    // Compared as sets, so order is free; an empty expected set requires empty output, as in
    // int32_none_beyond.
    EXPECT_EQ(lines_of(query.output), test.found);
}

INSTANTIATE_TEST_SUITE_P(Operators, WfsAttrQuery, testing::ValuesIn(typed_queries),
    [](const testing::TestParamInfo<TypedQuery>& info) { return info.param.label; });

// One mount of the tiny fixture; files are named by their path in the
// volume.
class WfsAttrThroughMount : public testing::Test {
protected:
    // The host check runs before the image is unpacked or anything mounted; start() must succeed,
    // or the test stops with the harness's error and the program's standard error.
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
        ASSERT_TRUE(image_.unpacked());
        // wfsmount is given -f and the image path, as in every mount in this file without
        // volume_root.
        harness_ = std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM, std::vector<std::string>{"-f", image_.path()});
        ASSERT_TRUE(harness_->start()) << harness_->error() << harness_->program_stderr();
    }

    std::string File(const std::string& path) const
    {
        // Without volume_root the volume's files sit under a folder named after the volume, "myfs"
        // here, below the mount point.
        return harness_->mount_point() + "/myfs/" + path;
    }

    // Declared before harness_, so the image is constructed first and destroyed after the harness,
    // in reverse order of the members.
    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<FuseMountHarness> harness_;
};

// All typed values go on one file under the distinct names probe_<label>, so they coexist; each is
// read back at once, and its expected script line is collected in `listed`.
TEST_F(WfsAttrThroughMount, EveryTypeIsWrittenReadBackAndKeptOnTheVolume)
{
    std::set<std::string> listed;
    for (const TypedValue& test : typed_values) {
        SCOPED_TRACE(test.label);
        std::string name = std::string("probe_") + test.label;
        CommandResult set = wfs({"attr", "set", File("hello.txt"), name, test.type, test.value});
        ASSERT_EQ(set.exit_status, 0) << set.error_output;
        CommandResult get = wfs({"attr", "get", File("hello.txt"), name});
        EXPECT_EQ(get.exit_status, 0) << get.error_output;
        EXPECT_EQ(get.output, std::string(test.shown) + "\n");
        listed.insert(name + "\t" + test.type_name + "\t" + test.script);
    }
    CommandResult mounted = wfs({"attr", "-p", "list", File("hello.txt")});
    EXPECT_EQ(mounted.exit_status, 0) << mounted.error_output;
    EXPECT_EQ(lines_of(mounted.output), listed);

    // The image is read directly only after the unmount, so the values must have reached the image
    // file, not only the mount.
    ASSERT_TRUE(harness_->unmount()) << harness_->error();
    CommandResult offline = wfs({"attr", "-p", "list", image_.path() + ":hello.txt"});
    EXPECT_EQ(offline.exit_status, 0) << offline.error_output;
    EXPECT_EQ(lines_of(offline.output), listed) << "the values are on the volume";
}

TEST_F(WfsAttrThroughMount, TypedQueriesFindTheTaggedFiles)
{
    const char* files[] = {"hello.txt", "sub/hello.txt", "last.txt"};
    int case_number = 0;
    for (const TypedQuery& test : typed_queries) {
        SCOPED_TRACE(test.label);
        // One mount serves every case, and earlier indices and values stay, so each case gets its
        // own attribute name, v0, v1 and so on.
        std::string name = "v" + std::to_string(case_number++);
        CommandResult index
            = wfs({"index", "create", harness_->mount_point(), name, test.type});
        ASSERT_EQ(index.exit_status, 0) << index.error_output;
        for (int i = 0; i < 3; i++) {
            CommandResult set = wfs({"attr", "set", File(files[i]), name, test.type, test.values[i]});
            ASSERT_EQ(set.exit_status, 0) << set.error_output;
        }
        std::string query = test.query;
        // For the last case, combined, at position 20, "v>-10 && name==hello.txt" becomes "v20>-10
        // && name==hello.txt".
        query.replace(0, 1, name);  // every query starts with its attribute "v"
        CommandResult found = wfs({"query", harness_->mount_point(), query});
        EXPECT_EQ(found.exit_status, 0) << found.error_output;
        EXPECT_EQ(lines_of(found.output), test.found) << query;
    }
}

TEST_F(WfsAttrThroughMount, CallerIsCheckedWithItsOwnPermissions)
{
    // Let the other user reach the mount point.
    std::filesystem::path folder = harness_->mount_point();
    // The parent and grandparent of the mount point get mode 0755, because the other user needs
    // search permission on every folder above it.
    for (int up = 0; up < 2; up++) {
        folder = folder.parent_path();
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    ASSERT_EQ(wfs({"attr", "set", File("hello.txt"), "owner_note", "string", "mine"}).exit_status,
        0);
    ASSERT_EQ(wfs({"attr", "set", File("last.txt"), "secret", "int64", "42"}).exit_status, 0);
    // Mode 0644 lets others read hello.txt but not write to it, and 0600 shuts them out of
    // last.txt; the checks below depend on these two modes.
    ASSERT_EQ(chmod(File("hello.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(File("last.txt").c_str(), 0600), 0);
    // A copy of the program the other user can run wherever the build is.
    test_support::ProgramForOthers program(WFS_PROGRAM);
    ASSERT_TRUE(program.copied()) << program.error();

    // Run as the other user: reading an attribute of the 0644 file succeeds.
    CommandResult readable = test_support::run_program_as_nobody(
        {program.path(), "attr", "get", File("hello.txt"), "owner_note"});
    EXPECT_EQ(readable.exit_status, 0) << readable.error_output;
    EXPECT_EQ(readable.output, "mine\n") << "others may read a file of mode 0644";

    // Each call would change hello.txt's attributes: overwrite one, remove one, add a new one.
    struct Refused {
        std::vector<std::string> arguments;
    } refused[] = {
        {{program.path(), "attr", "set", File("hello.txt"), "owner_note", "string", "theirs"}},
        {{program.path(), "attr", "remove", File("hello.txt"), "owner_note"}},
        {{program.path(), "attr", "set", File("hello.txt"), "new_one", "int32", "1"}},
    };
    for (const Refused& call : refused) {
        // arguments[2] is the action word, set or remove, which labels a failing call.
        SCOPED_TRACE(call.arguments[2]);
        CommandResult result = test_support::run_program_as_nobody(call.arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.error_output.find("Operation not permitted"), std::string::npos)
            << result.error_output;
    }
    // Listed again as the owner, so the value must still be "mine" and no new_one may exist.
    EXPECT_EQ(wfs({"attr", "list", File("hello.txt")}).output, "owner_note string mine\n")
        << "the refused calls changed nothing";
    // The 0600 file: the other user's list fails, and the value 42 must not appear in whatever it
    // printed.
    CommandResult hidden
        = test_support::run_program_as_nobody({program.path(), "attr", "list", File("last.txt")});
    EXPECT_EQ(hidden.exit_status, 1) << hidden.output;
    EXPECT_EQ(hidden.output.find("42"), std::string::npos) << "no value of a file of mode 0600";
}

TEST_F(WfsAttrThroughMount, ExtendedAttributesKeepTheirBytesAndTypes)
{
    // The int32 index and value come first, so "rating" already exists with type int32 when
    // setfattr writes it.
    ASSERT_EQ(wfs({"index", "create", harness_->mount_point(), "rating", "int32"}).exit_status, 0);
    ASSERT_EQ(wfs({"attr", "set", File("hello.txt"), "rating", "int32", "5"}).exit_status, 0);
    std::string hello = "\"$MNT/myfs/hello.txt\"";
    // The command runs in a shell in which $MNT is the mount point; it writes rating and a new
    // name through the extended attribute calls, reads rating back in hex, and copies the file
    // with its extended attributes.
    CommandResult shell = harness_->run("setfattr -n user.rating -v 0x07000000 " + hello
        + " && setfattr -n user.fresh -v 0x0102 " + hello + " && getfattr -e hex -n user.rating "
        + hello + " && cp --preserve=xattr " + hello + " \"$MNT/myfs/copy.txt\"");
    ASSERT_EQ(shell.exit_status, 0) << shell.error_output;
    EXPECT_NE(shell.output.find("user.rating=0x07000000"), std::string::npos) << shell.output;

    // The bytes 07 00 00 00 read as a little-endian int32 give 7, which the list expects; the new
    // name, written with no type, is listed as raw.
    EXPECT_EQ(lines_of(wfs({"attr", "list", File("hello.txt")}).output),
        (std::set<std::string>{"rating int32 7", "fresh raw 0102"}))
        << "an existing attribute keeps its type, a new one is raw data";
    // The query finds hello.txt by 7, so the bytes written through setfattr also reached the
    // rating index.
    CommandResult found = wfs({"query", harness_->mount_point(), "rating==7"});
    EXPECT_EQ(found.output, "hello.txt\n") << found.error_output;
    // In the copy both names arrive new, so both are raw, and rating keeps its four bytes
    // 07000000.
    EXPECT_EQ(lines_of(wfs({"attr", "list", File("copy.txt")}).output),
        (std::set<std::string>{"rating raw 07000000", "fresh raw 0102"}))
        << "a copy gets the same bytes";
}

TEST(WfsAttrVolumeView, PathsBelowAVolumeRootMountNameTheVolumesFiles)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // volume_root makes the mount point the volume's root, so paths carry no "/myfs" folder.
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", "-o", "volume_root", image.path()});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    std::string file = harness.mount_point() + "/sub/hello.txt";
    CommandResult set = wfs({"attr", "set", file, "depth", "uint32", "2"});
    ASSERT_EQ(set.exit_status, 0) << set.error_output;
    EXPECT_EQ(wfs({"attr", "get", file, "depth"}).output, "2\n");
    ASSERT_TRUE(harness.unmount()) << harness.error();
    // After the unmount the same value is read by the image path.
    EXPECT_EQ(wfs({"attr", "get", image.path() + ":sub/hello.txt", "depth"}).output, "2\n");
}

// The answers of the rank queries of the test below, on the image or
// through a mount.
void expect_ranks(const std::string& target, const std::set<std::string>& negative,
    const std::set<std::string>& below_fifty)
{
    // Both queries go through the rank index; target may be an image path or a mount point, since
    // wfs query takes either.
    CommandResult below_zero = wfs({"query", target, "rank<0"});
    EXPECT_EQ(below_zero.exit_status, 0) << below_zero.error_output;
    EXPECT_EQ(lines_of(below_zero.output), negative) << target;
    CommandResult far_below = wfs({"query", target, "rank<=-50"});
    EXPECT_EQ(lines_of(far_below.output), below_fifty) << target;
}

TEST(WfsAttrAcrossMounts, IndexedValuesAreFoundAfterRemountAndAfterAKill)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Each call makes a new harness on the same image, not yet started.
    auto mount = [&image]() {
        return std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM, std::vector<std::string>{"-f", image.path()});
    };
    auto file = [](const FuseMountHarness& harness, const char* path) {
        return harness.mount_point() + "/myfs/" + path;
    };

    std::unique_ptr<FuseMountHarness> first = mount();
    ASSERT_TRUE(first->start()) << first->error() << first->program_stderr();
    ASSERT_EQ(wfs({"index", "create", first->mount_point(), "rank", "int64"}).exit_status, 0);
    ASSERT_EQ(wfs({"attr", "set", file(*first, "hello.txt"), "rank", "int64", "-7"}).exit_status, 0);
    ASSERT_EQ(wfs({"attr", "set", file(*first, "last.txt"), "rank", "int64", "12"}).exit_status, 0);
    ASSERT_TRUE(first->unmount()) << first->error();
    // After the clean unmount only hello.txt (-7) is below 0; last.txt holds 12, and nothing is at
    // or below -50.
    expect_ranks(image.path(), {"hello.txt"}, {});

    std::unique_ptr<FuseMountHarness> second = mount();
    ASSERT_TRUE(second->start()) << second->error() << second->program_stderr();
    // The second mount must give the same answers the image gave.
    expect_ranks(second->mount_point(), {"hello.txt"}, {});
    ASSERT_EQ(wfs({"attr", "set", file(*second, "sub/hello.txt"), "rank", "int64", "-100"})
                  .exit_status,
        0);
    ASSERT_EQ(wfs({"attr", "set", file(*second, "last.txt"), "rank", "int64", "-1"}).exit_status, 0);
    // What a synced file's volume holds survives the kill.
    ASSERT_EQ(second->run("sync \"$MNT/myfs/last.txt\"").exit_status, 0);
    // kill_program ends wfsmount without an unmount.
    ASSERT_TRUE(second->kill_program()) << second->error();

    // The next mount takes the volume as the killed one left it.
    std::unique_ptr<FuseMountHarness> third = mount();
    ASSERT_TRUE(third->start()) << third->error() << third->program_stderr();
    // Now hello.txt (-7), sub/hello.txt (-100) and last.txt (-1) are all below 0, and only -100 is
    // at or below -50, so both writes of the killed mount were kept, including sub/hello.txt,
    // which was not named to sync.
    expect_ranks(third->mount_point(), {"hello.txt", "sub/hello.txt", "last.txt"},
        {"sub/hello.txt"});
    EXPECT_EQ(wfs({"attr", "get", file(*third, "last.txt"), "rank"}).output, "-1\n");
    ASSERT_TRUE(third->unmount()) << third->error();
    expect_ranks(image.path(), {"hello.txt", "sub/hello.txt", "last.txt"}, {"sub/hello.txt"});
    CommandResult check = wfs({"check", "-n", image.path()});
    EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
}

// The number of writes a crash keeps when it comes just after the
// superblock names a new log entry, made stable by the flush after it:
// the entry is in the log, none of its blocks at home. 0 when no recorded
// superblock write names a pending entry.
size_t writes_until_the_log_is_named(const CrashRecorder& recorder)
{
    // Each flush is taken as the count of writes recorded before it; flushes are examined in the
    // order Flushes() returns them, and the first one that qualifies wins.
    for (size_t flushed : recorder.Flushes()) {
        // A flush before any write has no last write to look at, and flushed - 1 would wrap around
        // as a size_t.
        if (flushed == 0)
            continue;
        const test_support::RecordedWrite& last = recorder.Writes()[flushed - 1];
        // Only a write at the superblock's offset and at least a whole disk_super_block long can
        // be read as a superblock.
        if (last.offset != wfs::SUPER_BLOCK_OFFSET
            || last.data.size() < sizeof(wfs::disk_super_block))
            continue;
        wfs::disk_super_block super_block;
        // The bytes are copied into a local struct, so the fields are read in the layout the
        // format declares.
        memcpy(&super_block, last.data.data(), sizeof(super_block));
        // Unequal log_start and log_end mean the log holds an entry; the returned count keeps that
        // superblock write and every write before it.
        if (super_block.log_start != super_block.log_end)
            return flushed;
    }
    return 0;
}

// The image as a crash leaves it while an in-process "wfs attr set" of
// hello.txt's `rating` to 5 has its change only in the log.
std::vector<uint8_t> crashed_after_setting_the_rating(const std::string& image)
{
    // The recorder captures every write and flush the in-process run makes to the image.
    CrashRecorder recorder(image);
    std::string file = image + ":hello.txt";
    const char* arguments[] = {"attr", "set", file.c_str(), "rating", "int32", "5", nullptr};
    // The argument count 6 covers the six words, and the trailing nullptr ends the array as argv
    // ends; the words start at "attr", without the program name.
    int result = wfs_tool::run_attr(6, const_cast<char**>(arguments));
    EXPECT_EQ(result, 0);
    size_t kept = writes_until_the_log_is_named(recorder);
    // 0 would mean no superblock write named a pending entry, leaving no crash point to cut at.
    EXPECT_GT(kept, 0u) << "a log entry was named";
    // Fewer than all writes means more came after the cut, so the state kept has the change in the
    // log only.
    EXPECT_LT(kept, recorder.WriteCount()) << "the home blocks were written after it";
    // The image's bytes as they were after the first `kept` writes.
    return recorder.StateAfter(kept);
}

// The ways a crashed volume's log gets replayed: the next mount, or a check
// that may repair; each leaves the volume clean.
struct LogReplay {
    const char* label;
    // Replays the log of the image and checks what the mount that did it
    // answers, if any.
    void (*replay)(const std::string& image);
};

// Mounting replays the log; the mount must then answer the query and the get before it is
// unmounted.
void replay_by_mounting(const std::string& image)
{
    FuseMountHarness mount(WFSMOUNT_PROGRAM, {"-f", image});
    ASSERT_TRUE(mount.start()) << mount.error() << mount.program_stderr();
    CommandResult found = wfs({"query", mount.mount_point(), "rating==5"});
    EXPECT_EQ(found.exit_status, 0) << found.error_output;
    EXPECT_EQ(found.output, "hello.txt\n");
    EXPECT_EQ(wfs({"attr", "get", mount.mount_point() + "/myfs/hello.txt", "rating"}).output,
        "5\n");
    ASSERT_TRUE(mount.unmount()) << mount.error();
}

// A check with -y may repair, so it replays the log; success must end with exit status 0.
void replay_by_repairing_check(const std::string& image)
{
    CommandResult check = wfs({"check", "-y", image});
    EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
}

const LogReplay log_replays[] = {
    {"mount", &replay_by_mounting},
    {"repairing_check", &replay_by_repairing_check},
};

TEST(WfsAttrAcrossMounts, IndexedValueIsFoundAfterTheLogIsReplayed)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // The index is created on the image before recording, so the recorded run only has to set the
    // attribute.
    ASSERT_EQ(wfs({"index", "create", image.path(), "rating", "int32"}).exit_status, 0);
    // Recorded once: the in-process kernel is brought up once per process.
    std::vector<uint8_t> crashed = crashed_after_setting_the_rating(image.path());
    // If the recording missed its expectations, the loop would replay a state without a pending
    // entry.
    ASSERT_FALSE(testing::Test::HasFailure());

    for (const LogReplay& log_replay : log_replays) {
        SCOPED_TRACE(log_replay.label);
        // Every replay starts from the same crashed bytes, since the replay before it left the
        // image clean.
        CrashRecorder::WriteFile(image.path(), crashed);
        // Before the replay, a read-only check must report the pending log and end with exit
        // status 4.
        CommandResult pending = wfs({"check", "-n", image.path()});
        EXPECT_EQ(pending.exit_status, 4) << pending.output << pending.error_output;
        EXPECT_NE(pending.output.find("the log is pending"), std::string::npos) << pending.output;

        log_replay.replay(image.path());
        // After the replay the image itself answers the query and the get, with no mount.
        CommandResult found = wfs({"query", image.path(), "rating==5"});
        EXPECT_EQ(found.exit_status, 0) << found.error_output;
        EXPECT_EQ(found.output, "hello.txt\n");
        EXPECT_EQ(wfs({"attr", "get", image.path() + ":hello.txt", "rating"}).output, "5\n");
        // A final read-only check must find the replayed volume consistent.
        CommandResult check = wfs({"check", "-n", image.path()});
        EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
    }
}

}  // namespace
