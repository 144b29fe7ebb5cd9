// The bash completion files loaded into a plain bash: they load without a
// word on standard error, register their commands, and offer the commands,
// options, index actions, index names and types and mount options a user
// types next.

#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Sources the completion file $1, looks up the function registered for the
// command named in the last word of COMP_WORDS[0], and calls it the way bash
// does, with the program $2 as the command, for the words from $4 on and
// the cursor in word $3.
constexpr const char* COMPLETE_SCRIPT = R"(
source "$1" || exit 3
program=$2 cword=$3
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$cword
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ -n $function ]] || exit 4
"$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// What the completion offers for `words`, the cursor in the last one.
test_support::CommandResult complete(const std::string& file, const std::string& program,
                                     const std::vector<std::string>& words)
{
    std::vector<std::string> command = {"bash", "--norc", "--noprofile", "-c", COMPLETE_SCRIPT,
                                        "bash", file, program, std::to_string(words.size() - 1)};
    command.insert(command.end(), words.begin(), words.end());
    return test_support::run_program(command);
}

std::set<std::string> lines_of(const std::string& output)
{
    std::set<std::string> lines;
    std::stringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty())
            lines.insert(line);
    }
    return lines;
}

struct CompletionCase {
    const char* label;
    const char* file;
    const char* program;
    std::vector<std::string> words;  // "IMAGE" stands for the tiny fixture
    std::set<std::string> offered;   // exactly what is offered
};

void PrintTo(const CompletionCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class Completion : public testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersWhatTheUserTypesNext)
{
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::vector<std::string> words;
    for (const std::string& word : GetParam().words)
        words.push_back(word == "IMAGE" ? image.path() : word);
    test_support::CommandResult result = complete(GetParam().file, GetParam().program, words);
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.error_output, "");
    EXPECT_EQ(lines_of(result.output), GetParam().offered);
}

const CompletionCase completion_cases[] = {
    {"Commands", WFS_COMPLETION, WFS_PROGRAM, {"wfs", ""},
     {"mkfs", "check", "info", "index", "query", "attr", "--help", "--version"}},
    {"CommandsByPrefix", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "in"}, {"info", "index"}},
    {"IndexActions", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "index", ""},
     {"list", "create", "remove", "-v"}},
    {"IndexNamesOfTheTarget", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "index", "remove", "IMAGE", ""},
     {"QUIL:APP_SIG", "last_modified", "name", "size", "user:number"}},
    {"IndexNamesAfterTheVerboseOption", WFS_COMPLETION, WFS_PROGRAM,
     {"wfs", "index", "-v", "remove", "IMAGE", "l"}, {"last_modified"}},
    {"NoMoreAfterTheLastOperand", WFS_COMPLETION, WFS_PROGRAM,
     {"wfs", "index", "remove", "IMAGE", "size", ""}, {}},
    {"IndexNamesByPrefix", WFS_COMPLETION, WFS_PROGRAM,
     {"wfs", "index", "remove", "IMAGE", "user"}, {"user:number"}},
    {"IndexTypes", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "index", "create", "IMAGE", "x", "U"},
     {"ULNG", "ULLG"}},
    {"ReadableIndexTypes", WFS_COMPLETION, WFS_PROGRAM,
     {"wfs", "index", "create", "IMAGE", "x", "u"}, {"uint32", "uint64"}},
    {"CheckOptions", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "check", "-"},
     {"-n", "-y", "-v", "--help"}},
    {"AttrActions", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "attr", ""},
     {"list", "get", "set", "remove", "-v", "-p", "--parsable"}},
    {"AttrTypesAfterSetFileName", WFS_COMPLETION, WFS_PROGRAM,
     {"wfs", "attr", "-p", "set", "IMAGE:x", "n", "in"}, {"int32", "int64"}},
    {"AttrFileIsAFileName", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "attr", "get", ""}, {}},
    {"QueryNulOption", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "query", "--n"}, {"--null"}},
    {"InfoOptions", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "info", "--p"}, {"--parsable"}},
    {"MkfsBlockSizes", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "mkfs", "-b", "4"}, {"4096"}},
    {"TargetsAreLeftToFileNames", WFS_COMPLETION, WFS_PROGRAM, {"wfs", "query", ""}, {}},
    {"FsckName", WFS_COMPLETION, FSCK_WFS_PROGRAM, {"fsck.wfs", "-"},
     {"-n", "-y", "-v", "--help"}},
    {"WfsmountOptions", WFSMOUNT_COMPLETION, WFSMOUNT_PROGRAM, {"wfsmount", "--"},
     {"--help", "--version"}},
    {"WfsmountMountOptions", WFSMOUNT_COMPLETION, WFSMOUNT_PROGRAM, {"wfsmount", "-o", "ro,c"},
     {"ro,cache_blocks="}},
};

INSTANTIATE_TEST_SUITE_P(Bash, Completion, testing::ValuesIn(completion_cases),
                         [](const testing::TestParamInfo<CompletionCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
