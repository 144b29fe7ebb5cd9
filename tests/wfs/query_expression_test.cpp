// Query strings parsed into expression trees: malformed text is refused with
// the position of the fault, bounds hold, and the parsed trees select the
// right candidates for every operator, pattern, key type and nesting.

#include "tests/wfs/query_candidate_fake.h"
#include "wfs/format/time_stamp.h"
#include "wfs/format/tree_key.h"
#include "wfs/query/query_comparison.h"
#include "wfs/query/query_expression.h"
#include "wfs/query/query_operator.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using wfs_test::FakeCandidate;

// A query the parser must refuse, the status it returns, and stop, the offset at which parsing
// gave up: for "a==1 &" that is 5, the lone ampersand.
struct RefusedCase {
    const char* query;
    fssh::status_code status;
    size_t stop;
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << '"' << c.query << '"';
}

class QueryRefused : public testing::TestWithParam<RefusedCase> {};

// A refused parse must also leave no tree behind, so Root is null after every failure.
TEST_P(QueryRefused, NamesThePositionWhereParsingStopped)
{
    const RefusedCase& c = GetParam();
    wfs::Expression expression;
    EXPECT_EQ(expression.Parse(c.query), c.status);
    EXPECT_EQ(expression.StopPosition(), c.stop);
    EXPECT_EQ(expression.Root(), nullptr);
}

constexpr fssh::status_code BAD = fssh::FSSH_INVALID_ARGUMENT;

// Stop points at the offending character, or at the end of the text when input ran out: "(a==1"
// stops at 5, past its last character, while "a==1)" stops at 4 on the stray parenthesis. A single
// & or | is not an operator.
INSTANTIATE_TEST_SUITE_P(Malformed, QueryRefused,
    testing::Values(RefusedCase{"", BAD, 0},
        RefusedCase{"   ", BAD, 3},
        RefusedCase{"a==1 &", BAD, 5},
        RefusedCase{"a==1 & b==2", BAD, 5},
        RefusedCase{"a==1 | b==2", BAD, 5},
        RefusedCase{"a==1 &&", BAD, 7},
        RefusedCase{"&& a==1", BAD, 0},
        RefusedCase{"(a==1", BAD, 5},
        RefusedCase{"a==1)", BAD, 4},
        RefusedCase{"()", BAD, 1},
        RefusedCase{"!a==1", BAD, 1},
        RefusedCase{"! x", BAD, 2},
        RefusedCase{"a=='1' b==2", BAD, 7},
        RefusedCase{"a", BAD, 1},
        RefusedCase{"==1", BAD, 0},
        RefusedCase{"a!1", BAD, 1},
        RefusedCase{"a==", BAD, 3},
        RefusedCase{"a==x\\", BAD, 4},
        RefusedCase{"\"a==1", BAD, 0},
        RefusedCase{"a=='x", BAD, 3},
        RefusedCase{"name==[]", BAD, 7},
        RefusedCase{"name==ab[cd", BAD, 8},
        RefusedCase{"name==[a--c]", BAD, 8},
        RefusedCase{"name==*\\", BAD, 7}),
    [](const testing::TestParamInfo<RefusedCase>& info) {
        return "case" + std::to_string(info.index);
    });

// Builds "a==0||a==1||..." with QUERY_MAX_EQUATIONS equations, which must parse, then appends one
// more. If the fitting query is L bytes long, the extra "a==x" begins at L + 2, just past its
// "||", and that is where parsing must stop.
TEST(QueryBounds, TheThirtyThirdEquationIsTooMany)
{
    std::string query = "a==0";
    for (int i = 1; i < wfs::QUERY_MAX_EQUATIONS; i++)
        query += "||a==" + std::to_string(i);
    wfs::Expression fits;
    EXPECT_EQ(fits.Parse(query.c_str()), fssh::FSSH_OK);
    size_t last = query.size() + 2;
    query += "||a==x";
    wfs::Expression too_many;
    EXPECT_EQ(too_many.Parse(query.c_str()), fssh::FSSH_E2BIG);
    EXPECT_EQ(too_many.StopPosition(), last);
}

// Exactly QUERY_MAX_DEPTH nested groups still parse. A run of 3000 unclosed parentheses stops at
// index QUERY_MAX_DEPTH, the first parenthesis past the limit, so parsing gives up at the depth
// bound rather than at the end of the text.
TEST(QueryBounds, DeepNestingAndLongTextAreRefusedWithoutCrashing)
{
    std::string nested(wfs::QUERY_MAX_DEPTH, '(');
    nested += "a==1" + std::string(wfs::QUERY_MAX_DEPTH, ')');
    wfs::Expression fits;
    EXPECT_EQ(fits.Parse(nested.c_str()), fssh::FSSH_OK);

    std::string deep(100000, '(');
    wfs::Expression too_deep;
    EXPECT_EQ(too_deep.Parse(deep.c_str()), fssh::FSSH_E2BIG);

    std::string hostile(3000, '(');
    wfs::Expression deep_but_short;
    EXPECT_EQ(deep_but_short.Parse(hostile.c_str()), fssh::FSSH_E2BIG);
    EXPECT_EQ(deep_but_short.StopPosition(), size_t(wfs::QUERY_MAX_DEPTH));

    // The six bytes of "name==" plus QUERY_MAX_LENGTH value bytes put the text over the length
    // bound.
    std::string long_query = "name==" + std::string(wfs::QUERY_MAX_LENGTH, 'x');
    wfs::Expression too_long;
    EXPECT_EQ(too_long.Parse(long_query.c_str()), fssh::FSSH_E2BIG);
}

TEST(QueryBounds, TokensAreLimitedTo255BytesCountingEscapes)
{
    std::string fits = "a==" + std::string(255, 'x');
    wfs::Expression ok;
    EXPECT_EQ(ok.Parse(fits.c_str()), fssh::FSSH_OK);
    // 128 plain bytes and 64 two-byte escapes make 256 bytes of token text, one over the bound,
    // though they stand for only 192 characters; the limit counts the backslashes.
    std::string escaped = "a==" + std::string(128, 'x');
    for (int i = 0; i < 64; i++)
        escaped += "\\y";
    wfs::Expression refused;
    EXPECT_EQ(refused.Parse(escaped.c_str()), BAD);
    wfs::Expression name;
    // Attribute names are held to the same 255 bytes.
    EXPECT_EQ(name.Parse((std::string(256, 'n') + "==1").c_str()), BAD);
}

TEST(QueryParse, ASecondParseIsRefused)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("a==1"), fssh::FSSH_OK);
    // An Expression is parsed once; a second Parse on it returns FSSH_EALREADY.
    EXPECT_EQ(expression.Parse("a==2"), fssh::FSSH_EALREADY);
}

// Negation is not kept as a node: a negated comparison becomes its opposite operator, and a
// negated AND becomes an OR of the negated sides, so a==1 && b>2 turns into a!=1 || b<=2.
TEST(QueryParse, NegatedGroupsBecomeTheirComplement)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("!(size<10)"), fssh::FSSH_OK);
    EXPECT_EQ(expression.Root()->Operation(), wfs::OP_GREATER_THAN_OR_EQUAL);

    wfs::Expression both;
    ASSERT_EQ(both.Parse("!(a==1 && b>2)"), fssh::FSSH_OK);
    auto* root = static_cast<wfs::Operator*>(both.Root());
    ASSERT_EQ(root->Operation(), wfs::OP_OR);
    EXPECT_EQ(root->Left()->Operation(), wfs::OP_UNEQUAL);
    EXPECT_EQ(root->Right()->Operation(), wfs::OP_LESS_THAN_OR_EQUAL);
}

// The expected tree is ((a==1 || (b==2 && c==3)) || d==4): the AND groups first, the two ORs nest
// leftward, and each node's Parent points back at the operator above it.
TEST(QueryParse, AndBindsTighterThanOrAndChainsFromTheLeft)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("a==1 || b==2 && c==3 || d==4"), fssh::FSSH_OK);
    auto* root = static_cast<wfs::Operator*>(expression.Root());
    ASSERT_EQ(root->Operation(), wfs::OP_OR);
    EXPECT_EQ(static_cast<wfs::Comparison*>(root->Right())->Attribute(), std::string("d"));
    auto* left = static_cast<wfs::Operator*>(root->Left());
    ASSERT_EQ(left->Operation(), wfs::OP_OR);
    EXPECT_EQ(left->Right()->Operation(), wfs::OP_AND);
    EXPECT_EQ(left->Right()->Parent(), left);
}

TEST(QueryParse, QuotesKeepSpacesAndEscapesKeepQuotes)
{
    wfs::Expression expression;
    // Spaces around the query are skipped, double quotes let an attribute name hold a space, and
    // \' inside a single-quoted value yields a literal quote, so the value compared is a b'c.
    ASSERT_EQ(expression.Parse("  \"my attr\" == 'a b\\'c'  "), fssh::FSSH_OK);
    auto* comparison = static_cast<wfs::Comparison*>(expression.Root());
    EXPECT_STREQ(comparison->Attribute(), "my attr");
    FakeCandidate candidate;
    candidate.String("my attr", "a b'c");
    EXPECT_EQ(comparison->Match(&candidate, nullptr, 0, nullptr, 0), wfs::MATCH_OK);
}

// Candidates for the selection table: files with names, sizes, times and
// typed attributes.
std::map<std::string, FakeCandidate> make_candidates()
{
    // all[name] default-constructs each candidate before the setters fill it. Every candidate gets
    // name, size and last_modified, and add returns it so one extra typed attribute can be chained
    // on.
    std::map<std::string, FakeCandidate> all;
    auto add = [&](const char* name, int64_t size, int64_t seconds) -> FakeCandidate& {
        FakeCandidate& c = all[name];
        c.String("name", name).Number<int64_t>("size", wfs::TYPE_INT64, size);
        c.Number<int64_t>("last_modified", wfs::TYPE_INT64, seconds);
        return c;
    };
    add("notes.txt", 1000, 100).Number<int32_t>("rating", wfs::TYPE_INT32, 5);
    add("apple", 2000, 200).Number<int32_t>("rating", wfs::TYPE_INT32, -3);
    add("Banana.txt", 10, 300).String("kind", "fruit yellow");
    add("cherry", 0, 400).Number<double>("weight", wfs::TYPE_DOUBLE, 2.5);
    // 18000000000000000000 is above the int64_t maximum of about 9.22e18, so the
    // big>17000000000000000000 case holds only if TYPE_UINT64 values compare unsigned.
    add("a*b", 5, 500).Number<uint64_t>("big", wfs::TYPE_UINT64, 18000000000000000000ull);
    // The name is six bytes, d and j each followed by a two-byte sequence; d?j? selecting it shows
    // that ? consumes a whole multibyte character.
    add("d\xc3\xa9j\xc3\xa0", 7, 600).Number<float>("ratio", wfs::TYPE_FLOAT, 0.5f);
    return all;
}

struct SelectionCase {
    const char* query;
    std::set<std::string> expected;
};

void PrintTo(const SelectionCase& c, std::ostream* out)
{
    *out << '"' << c.query << '"';
}

class QuerySelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(QuerySelection, SelectsExactlyTheMatchingCandidates)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse(GetParam().query), fssh::FSSH_OK);
    std::set<std::string> selected;
    for (auto& [name, candidate] : make_candidates()) {
        fssh::status_code status = expression.Root()->Match(&candidate, nullptr, 0, nullptr, 0);
        // A negative status is an error, so every candidate must match or not match cleanly; in
        // the missing==1 case, a missing attribute therefore reads as a non-match.
        ASSERT_GE(status, 0) << name;
        if (status == wfs::MATCH_OK)
            selected.insert(name);
    }
    EXPECT_EQ(selected, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Operators, QuerySelection,
    testing::Values(SelectionCase{"name==*.txt", {"notes.txt", "Banana.txt"}},
        SelectionCase{"name=*.txt", {"notes.txt", "Banana.txt"}},
        SelectionCase{"name==a*", {"apple", "a*b"}},
        SelectionCase{"name==*e*", {"notes.txt", "apple", "cherry"}},
        SelectionCase{"name==b*", {}},
        SelectionCase{"name==B*", {"Banana.txt"}},
        SelectionCase{"name==[a-c]*", {"apple", "cherry", "a*b"}},
        SelectionCase{"name==a\\*b", {"a*b"}},
        SelectionCase{"name==a\\*?", {"a*b"}},
        SelectionCase{"name==d?j?", {"d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"name!=*.txt", {"apple", "cherry", "a*b", "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"name==apple", {"apple"}},
        SelectionCase{"name>b", {"notes.txt", "cherry", "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"size==1000", {"notes.txt"}},
        SelectionCase{"size!=1000", {"apple", "Banana.txt", "cherry", "a*b",
            "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"size>1000", {"apple"}},
        SelectionCase{"size>=1000", {"notes.txt", "apple"}},
        SelectionCase{"size<7", {"cherry", "a*b"}},
        SelectionCase{"size<=7", {"cherry", "a*b", "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"size==0x3e8", {"notes.txt"}},
        SelectionCase{"last_modified>=400", {"cherry", "a*b", "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"rating<0", {"apple"}},
        SelectionCase{"rating>=5", {"notes.txt"}},
        SelectionCase{"weight>2.25", {"cherry"}},
        SelectionCase{"ratio==0.5", {"d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"big>17000000000000000000", {"a*b"}},
        SelectionCase{"kind=='fruit yellow'", {"Banana.txt"}},
        SelectionCase{"kind==*yellow", {"Banana.txt"}},
        SelectionCase{"size>5 && size<2000", {"notes.txt", "Banana.txt", "d\xc3\xa9j\xc3\xa0"}},
        SelectionCase{"size==0 || name==apple", {"cherry", "apple"}},
        SelectionCase{"!(size>5 && size<2000)", {"apple", "cherry", "a*b"}},
        SelectionCase{"(name==*.txt || rating<0) && size>=1000", {"notes.txt", "apple"}},
        SelectionCase{"name==*.txt || (rating<0 && size>=1000)", {"notes.txt", "Banana.txt",
            "apple"}},
        SelectionCase{"!(!(name==apple))", {"apple"}},
        SelectionCase{"missing==1 || size==10", {"Banana.txt"}}),
    [](const testing::TestParamInfo<SelectionCase>& info) {
        return "case" + std::to_string(info.index);
    });

// An OR whose left side fails with FSSH_IO_ERROR still matches through its right side, while an
// AND passes the failure out.
TEST(QueryMatch, OrTriesTheOtherSideWhenOneFails)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("broken==1 || name==apple"), fssh::FSSH_OK);
    FakeCandidate candidate;
    candidate.String("name", "apple").Failing("broken", fssh::FSSH_IO_ERROR);
    EXPECT_EQ(expression.Root()->Match(&candidate, nullptr, 0, nullptr, 0), wfs::MATCH_OK);

    wfs::Expression both_sides;
    ASSERT_EQ(both_sides.Parse("broken==1 && name==apple"), fssh::FSSH_OK);
    EXPECT_EQ(both_sides.Root()->Match(&candidate, nullptr, 0, nullptr, 0), fssh::FSSH_IO_ERROR);
}

TEST(QueryMatch, ANumberThatDoesNotParseNeverMatches)
{
    wfs::Expression expression;
    // size==1k parses, since the value is read as a number only when matched; against an integer
    // attribute the match then fails with FSSH_INVALID_ARGUMENT.
    ASSERT_EQ(expression.Parse("size==1k"), fssh::FSSH_OK);
    FakeCandidate candidate;
    candidate.Number<int64_t>("size", wfs::TYPE_INT64, 1);
    EXPECT_EQ(expression.Root()->Match(&candidate, nullptr, 0, nullptr, 0),
        fssh::FSSH_INVALID_ARGUMENT);
}

// The key passed to Match replaces the candidate's own rating of 1: key 1 fails rating>3 and key 4
// passes. A null key gives NO_MATCH, and a null candidate gives FSSH_ERROR even when a key is
// given.
TEST(QueryMatch, AGivenKeyStandsInForTheCandidatesOwnValue)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("rating>3 && name==a*"), fssh::FSSH_OK);
    FakeCandidate candidate;
    candidate.String("name", "apple").Number<int32_t>("rating", wfs::TYPE_INT32, 1);
    int32_t old_key = 1;
    int32_t new_key = 4;
    wfs::Term* root = expression.Root();
    EXPECT_EQ(root->Match(&candidate, "rating", wfs::TYPE_INT32, &old_key, 4), wfs::NO_MATCH);
    EXPECT_EQ(root->Match(&candidate, "rating", wfs::TYPE_INT32, &new_key, 4), wfs::MATCH_OK);
    EXPECT_EQ(root->Match(&candidate, "rating", wfs::TYPE_INT32, nullptr, 0), wfs::NO_MATCH);
    EXPECT_EQ(root->Match(nullptr, "rating", wfs::TYPE_INT32, &new_key, 4), fssh::FSSH_ERROR);
}

TEST(QueryMatch, AnUnsupportedValueTypeIsAWrongTypeFailure)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse("raw==1"), fssh::FSSH_OK);
    FakeCandidate candidate;
    // A type code the comparison has no rule for makes Match fail with FSSH_WRONG_TYPE rather than
    // return NO_MATCH.
    candidate.Number<int32_t>("raw", 0x52415721, 1);
    EXPECT_EQ(expression.Root()->Match(&candidate, nullptr, 0, nullptr, 0), fssh::FSSH_WRONG_TYPE);
}

// Index sizes for scoring: every attribute named in the map has an index.
class FakeCatalog : public wfs::QueryIndexCatalog {
public:
    explicit FakeCatalog(std::map<std::string, int64_t> blocks) : blocks_(std::move(blocks)) {}
    // Gives the index size in blocks for a named attribute; false means the attribute has no
    // index.
    bool IndexBlocks(const char* name, int64_t* blocks) override
    {
        auto found = blocks_.find(name);
        if (found == blocks_.end())
            return false;
        *blocks = found->second;
        return true;
    }

private:
    std::map<std::string, int64_t> blocks_;
};

struct ScoreCase {
    const char* query;
    int32_t score;
};

class QueryScore : public testing::TestWithParam<ScoreCase> {};

TEST_P(QueryScore, PrefersTheCheaperIndexWalk)
{
    wfs::Expression expression;
    ASSERT_EQ(expression.Parse(GetParam().query), fssh::FSSH_OK);
    FakeCatalog catalog({{"name", 1000}, {"size", 400}, {"huge", int64_t(1) << 40}});
    // Score is read only after CalculateScore has been given the catalog.
    expression.Root()->CalculateScore(catalog);
    EXPECT_EQ(expression.Root()->Score(), GetParam().score);
}

// Against name's 1000 blocks: ab gives 1000/2 = 500, a twelve-character value 125 (as if divided
// by 8), ab* 333 and abcdef* 250, while a leading wildcard or != costs the full 1000. size>5
// halves 400 to 200. An AND takes its cheaper side, an OR its unindexed one, and the 2^40-block
// index scores half of QUERY_SCORE_UNINDEXED.
INSTANTIATE_TEST_SUITE_P(Scores, QueryScore,
    testing::Values(ScoreCase{"name==\"\"", 1000},  // an empty value never divides by zero
        ScoreCase{"name==ab", 500},
        ScoreCase{"name==abcdefghijkl", 125},
        ScoreCase{"name==ab*", 333},
        ScoreCase{"name==abcdef*", 250},
        ScoreCase{"name==*x", 1000},
        ScoreCase{"name!=abc", 1000},
        ScoreCase{"size>5", 200},
        ScoreCase{"other==1", wfs::QUERY_SCORE_UNINDEXED},
        ScoreCase{"huge<3", wfs::QUERY_SCORE_UNINDEXED / 2},
        ScoreCase{"size>5 && other==1", 200},
        ScoreCase{"size>5 || other==1", wfs::QUERY_SCORE_UNINDEXED}),
    [](const testing::TestParamInfo<ScoreCase>& info) {
        return "case" + std::to_string(info.index);
    });

}  // namespace
