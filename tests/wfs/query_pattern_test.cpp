// Wildcard patterns: what they match, which are refused, escapes, UTF-8
// characters, and a pattern that would take exponential time when every star
// backtracks on its own.

#include "wfs/query/query_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One parameter: a pattern, a value, and whether the whole value must match the pattern.
struct PatternCase {
    const char* pattern;
    const char* value;
    bool matches;
};

// gtest uses this overload to print the case in failure messages instead of raw bytes.
void PrintTo(const PatternCase& c, std::ostream* out)
{
    *out << '"' << c.pattern << "\" ~ \"" << c.value << '"';
}

class QueryPatternMatch : public testing::TestWithParam<PatternCase> {};

TEST_P(QueryPatternMatch, MatchesTheWholeValue)
{
    const PatternCase& c = GetParam();
    // Each pattern is checked for validity first, so a refused pattern cannot pass as a non-match.
    ASSERT_EQ(wfs::check_query_pattern(c.pattern, strlen(c.pattern)), fssh::FSSH_OK);
    EXPECT_EQ(wfs::match_query_pattern(c.pattern, strlen(c.pattern), c.value, strlen(c.value)),
        c.matches);
}

// Matching covers the whole value, so "*.txt" does not match "notes.txt.bak". "***" matches the
// empty string. "?" needs exactly one character, where a UTF-8 sequence counts as one and a broken
// or cut-short sequence counts byte by byte. A range like [à-ÿ] compares code points. Negation
// works with both "^" and "!", and "-" at the end of a class is literal.
INSTANTIATE_TEST_SUITE_P(Patterns, QueryPatternMatch,
    testing::Values(PatternCase{"*.txt", "notes.txt", true},
        PatternCase{"*.txt", "notes.txt.bak", false},
        PatternCase{"ab*", "ab", true},
        PatternCase{"ab*", "xab", false},
        PatternCase{"a*c", "abbbc", true},
        PatternCase{"a*c", "abbbcd", false},
        PatternCase{"a*b*c", "aXbYbZc", true},
        PatternCase{"***", "", true},
        PatternCase{"?", "", false},
        PatternCase{"?", "\xc3\xa9", true},          // one two-byte character
        PatternCase{"??", "\xc3\xa9", false},
        PatternCase{"?", "\xc3", true},              // a lone lead byte is one character
        PatternCase{"??", "\xc3" "a", true},         // a lead byte without its continuation
        PatternCase{"???", "\xf0\x9f\x98", true},    // a four-byte lead cut short: three characters
        PatternCase{"[a-c]*", "banana", true},
        PatternCase{"[a-c]*", "date", false},
        PatternCase{"[^a-c]*", "date", true},
        PatternCase{"[!a-c]x", "ax", false},
        PatternCase{"[a-]", "-", true},
        PatternCase{"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},  // a range of code points
        PatternCase{"[\xc3\xa0-\xc3\xbf]", "z", false},
        PatternCase{"A*", "apple", false},          // case counts
        PatternCase{"\\*", "*", true},              // escaped wildcards are literal
        PatternCase{"\\*", "x", false},
        PatternCase{"a\\?*", "a?b", true},
        PatternCase{"a\\?*", "ab", false},
        PatternCase{"\\[x]*", "[x]yz", true},
        PatternCase{"[\\]]", "]", true}),
    [](const testing::TestParamInfo<PatternCase>& info) {
        // Test names come from the position in the list, so inserting a case renames every case
        // after it.
        return "case" + std::to_string(info.index);
    });

struct BadPattern {
    const char* pattern;
    // The offset into the pattern where check_query_pattern reports the fault.
    size_t fault;
};

class QueryPatternRefused : public testing::TestWithParam<BadPattern> {};

TEST_P(QueryPatternRefused, NamesTheFault)
{
    const BadPattern& c = GetParam();
    // 9999 is not an expected offset in any case, so the check also proves that fault was written.
    size_t fault = 9999;
    EXPECT_EQ(wfs::check_query_pattern(c.pattern, strlen(c.pattern), &fault),
        fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fault, c.fault);
}

// The expected offsets differ by fault. "ab[" is reported at its end (3) but "a[bc" at its bracket
// (1). A trailing backslash is reported at itself ("x\\" at 1, "[a\\" at 2). A doubled dash in
// "[a--z]" is reported at its first "-" (2), and the "]" right after "^" in "[^]" at 2.
INSTANTIATE_TEST_SUITE_P(Patterns, QueryPatternRefused,
    testing::Values(BadPattern{"[]", 1}, BadPattern{"ab[", 3}, BadPattern{"a[bc", 1},
        BadPattern{"[a--z]", 2}, BadPattern{"x\\", 1}, BadPattern{"[^]", 2},
        BadPattern{"[a\\", 2}),
    [](const testing::TestParamInfo<BadPattern>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(QueryPattern, ManyStarsAgainstALongMismatchFinishInPolynomialSteps)
{
    // Each star backtracking on its own would take about 100^20 steps; a
    // single resumable star point takes pattern length times value length.
    std::string pattern;
    // The pattern is twenty "*a" pairs and then "*b", 42 characters in all. Against 4000
    // characters that bounds the work near 42 × 4000 = 168000 steps.
    for (int i = 0; i < 20; i++)
        pattern += "*a";
    pattern += "*b";
    std::string value(4000, 'a');
    EXPECT_FALSE(wfs::match_query_pattern(pattern.data(), pattern.size(), value.data(),
        value.size()));
    // With the final "b" appended, the same pattern must now match, so the fast path is not simply
    // failing early.
    value += 'b';
    EXPECT_TRUE(wfs::match_query_pattern(pattern.data(), pattern.size(), value.data(),
        value.size()));
}

TEST(QueryPattern, WildcardsAreFoundOnTheRawTextOnly)
{
    EXPECT_TRUE(wfs::query_text_has_wildcard("a*", 2));
    // An unclosed "[" still counts as a wildcard here.
    EXPECT_TRUE(wfs::query_text_has_wildcard("x[", 2));
    EXPECT_FALSE(wfs::query_text_has_wildcard("a\\*", 3));
    EXPECT_FALSE(wfs::query_text_has_wildcard("\\?\\[", 4));
    // "\\\\*" is three characters. The first backslash escapes the second, which leaves the star
    // unescaped.
    EXPECT_TRUE(wfs::query_text_has_wildcard("\\\\*", 3));
}

TEST(QueryPattern, PrefixStopsAtTheFirstWildcardWithEscapesRemoved)
{
    char prefix[8];
    // The escaped star is copied as a plain "*", and copying stops at the unescaped star. That
    // gives "ab*c", length 4.
    EXPECT_EQ(wfs::query_pattern_prefix("ab\\*c*d", 7, prefix, sizeof(prefix)), 4u);
    EXPECT_STREQ(prefix, "ab*c");
    EXPECT_EQ(wfs::query_pattern_prefix("*x", 2, prefix, sizeof(prefix)), 0u);
    EXPECT_STREQ(prefix, "");
    // With an 8-byte buffer, at most 7 characters fit before the terminator. So a 10-character
    // prefix returns 7.
    EXPECT_EQ(wfs::query_pattern_prefix("abcdefghij*", 11, prefix, sizeof(prefix)), 7u);
}

}  // namespace
