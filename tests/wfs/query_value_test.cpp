// Conversion of query values to key types: every numeric type takes only a
// whole number in its range, strings are cut at their limit, and a value
// already converted for a type is kept.

#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"
#include "wfs/query/query_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row: the text and the target key type and size, the expected status, and on success the type
// the value ends up with and what read_as_signed reads from it.
struct ConversionCase {
    const char* text;
    uint32_t type;
    uint16_t key_size;
    fssh::status_code status;
    uint32_t converted_type;
    int64_t signed_value;
};

class QueryValueConversion : public testing::TestWithParam<ConversionCase> {};

// Reads the member matching value.type and widens it to int64. Floating values are truncated
// toward zero, so 2.5 reads as 2. Any type not listed gives -999.
int64_t read_as_signed(const wfs::QueryValue& value)
{
    switch (value.type) {
        case wfs::TYPE_INT32:
            return value.data.int32;
        case wfs::TYPE_UINT32:
            return value.data.uint32;
        case wfs::TYPE_INT64:
            return value.data.int64;
        case wfs::TYPE_UINT64:
            return static_cast<int64_t>(value.data.uint64);
        case wfs::TYPE_FLOAT:
            return static_cast<int64_t>(value.data.float32);
        case wfs::TYPE_DOUBLE:
            return static_cast<int64_t>(value.data.float64);
    }
    return -999;
}

TEST_P(QueryValueConversion, TakesOnlyWholeNumbersInRange)
{
    const ConversionCase& c = GetParam();
    wfs::QueryValue value;
    ASSERT_EQ(wfs::convert_query_value(c.text, c.type, c.key_size, &value), c.status);
    if (c.status != fssh::FSSH_OK) {
        // Checks that a failed conversion leaves type at 0, the same as a value that was never
        // converted.
        EXPECT_EQ(value.type, 0u) << "a failed conversion leaves the value unconverted";
        return;
    }
    EXPECT_EQ(value.type, c.converted_type);
    EXPECT_EQ(read_as_signed(value), c.signed_value);
}

// Short names so each table row fits on one line.
constexpr fssh::status_code OK = fssh::FSSH_OK;
constexpr fssh::status_code BAD = fssh::FSSH_INVALID_ARGUMENT;

// Hex and leading-zero octal are accepted ("0x10" is 16, "010" is 8), while "08" is refused.
// Suffixes, empty text and leading spaces are refused. INT32 takes -2147483648 but not 2147483648.
// Unsigned types refuse "-1". "1e300" does not fit a float. TYPE_TIME becomes INT32 or INT64
// depending on key_size 4 or 8. The last row expects FSSH_WRONG_TYPE for a type code outside those
// listed.
INSTANTIATE_TEST_SUITE_P(Numbers, QueryValueConversion,
    testing::Values(ConversionCase{"1000", wfs::TYPE_INT64, 8, OK, wfs::TYPE_INT64, 1000},
        ConversionCase{"-5", wfs::TYPE_INT64, 8, OK, wfs::TYPE_INT64, -5},
        ConversionCase{"0x10", wfs::TYPE_INT32, 4, OK, wfs::TYPE_INT32, 16},
        ConversionCase{"010", wfs::TYPE_INT32, 4, OK, wfs::TYPE_INT32, 8},
        ConversionCase{"1k", wfs::TYPE_INT64, 8, BAD, 0, 0},
        ConversionCase{"08", wfs::TYPE_INT64, 8, BAD, 0, 0},
        ConversionCase{"", wfs::TYPE_INT64, 8, BAD, 0, 0},
        ConversionCase{" 5", wfs::TYPE_INT64, 8, BAD, 0, 0},
        ConversionCase{"2147483648", wfs::TYPE_INT32, 4, BAD, 0, 0},
        ConversionCase{"-2147483648", wfs::TYPE_INT32, 4, OK, wfs::TYPE_INT32, INT32_MIN},
        ConversionCase{"4294967295", wfs::TYPE_UINT32, 4, OK, wfs::TYPE_UINT32, 4294967295},
        ConversionCase{"4294967296", wfs::TYPE_UINT32, 4, BAD, 0, 0},
        ConversionCase{"-1", wfs::TYPE_UINT32, 4, BAD, 0, 0},
        ConversionCase{"-1", wfs::TYPE_UINT64, 8, BAD, 0, 0},
        ConversionCase{"99999999999999999999", wfs::TYPE_INT64, 8, BAD, 0, 0},
        ConversionCase{"2.5", wfs::TYPE_DOUBLE, 8, OK, wfs::TYPE_DOUBLE, 2},
        ConversionCase{"2.5x", wfs::TYPE_DOUBLE, 8, BAD, 0, 0},
        ConversionCase{"1e300", wfs::TYPE_FLOAT, 4, BAD, 0, 0},
        ConversionCase{"1.5e3", wfs::TYPE_FLOAT, 4, OK, wfs::TYPE_FLOAT, 1500},
        ConversionCase{"7", wfs::TYPE_TIME, 4, OK, wfs::TYPE_INT32, 7},
        ConversionCase{"7", wfs::TYPE_TIME, 8, OK, wfs::TYPE_INT64, 7},
        ConversionCase{"7", 0x52415721, 8, fssh::FSSH_WRONG_TYPE, 0, 0}),
    [](const testing::TestParamInfo<ConversionCase>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(QueryValue, StringsAreCutAtTheirLimitAndMimeTypesCompareAsStrings)
{
    std::string long_text(300, 'x');
    wfs::QueryValue value;
    // MIME is converted with key size 0, and the test expects it to come back as a plain string.
    ASSERT_EQ(wfs::convert_query_value(long_text.c_str(), wfs::TYPE_MIME, 0, &value),
        fssh::FSSH_OK);
    EXPECT_EQ(value.type, wfs::TYPE_STRING);
    // 300 characters are cut to QUERY_VALUE_MAX_LENGTH, and the kept string is terminated at
    // exactly that length.
    EXPECT_EQ(value.size, wfs::QUERY_VALUE_MAX_LENGTH);
    EXPECT_EQ(strlen(value.data.string), size_t(wfs::QUERY_VALUE_MAX_LENGTH));
}

TEST(QueryValue, AValueConvertedForATypeIsKeptForThatType)
{
    wfs::QueryValue value;
    ASSERT_EQ(wfs::convert_query_value("12", wfs::TYPE_INT64, 8, &value), fssh::FSSH_OK);
    value.data.int64 = 99;  // marks the held value
    // The same text and type again leave the marked 99 in place, showing the value is not
    // converted a second time.
    ASSERT_EQ(wfs::convert_query_value("12", wfs::TYPE_INT64, 8, &value), fssh::FSSH_OK);
    EXPECT_EQ(value.data.int64, 99);
    // A different type forces a fresh conversion, which replaces the mark with 12.
    ASSERT_EQ(wfs::convert_query_value("12", wfs::TYPE_INT32, 4, &value), fssh::FSSH_OK);
    EXPECT_EQ(value.data.int32, 12);
}

}  // namespace
