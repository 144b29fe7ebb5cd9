// Key order of every key type, as a table: numeric keys shorter than their
// type are zero-extended, NaN sorts after every number and equal to itself,
// strings ignore trailing zero bytes.

#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Returns the raw object bytes of value in host order, sizeof(T) long, the form in which the table
// hands numeric keys to compare_keys.
template <typename T>
std::string bytes_of(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One row of the order table: sign is the expected sign of comparing key1 with key2 under
// type_code.
struct OrderCase {
    const char* name;
    uint32_t type_code;
    std::string key1;
    std::string key2;
    int sign;
};

class CompareKeysTest : public testing::TestWithParam<OrderCase> {};

// Collapses a comparison result to -1, 0 or 1, so the tests hold only the sign of compare_keys,
// not its magnitude.
int sign_of(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

TEST_P(CompareKeysTest, OrdersBothWays)
{
    const OrderCase& test = GetParam();
    EXPECT_EQ(sign_of(wfs::compare_keys(test.type_code, test.key1.data(),
                  static_cast<int>(test.key1.size()), test.key2.data(),
                  static_cast<int>(test.key2.size()))),
        test.sign);
    // Swapping the keys must flip the sign, so each row checks both directions and an equal row
    // checks symmetry.
    EXPECT_EQ(sign_of(wfs::compare_keys(test.type_code, test.key2.data(),
                  static_cast<int>(test.key2.size()), test.key1.data(),
                  static_cast<int>(test.key1.size()))),
        -test.sign);
}

const float float_nan = std::numeric_limits<float>::quiet_NaN();
const double double_nan = std::numeric_limits<double>::quiet_NaN();

// Short keys are padded with zero bytes: the two-byte int64 key 01 01 must equal 0x101, and the
// empty float key must equal 0.0f; the unsigned rows show that all-ones sorts above 1 rather than
// as a negative number.
const OrderCase order_cases[] = {
    {"string_bytes", wfs::TYPE_STRING, "abc", "abd", -1},
    {"string_prefix_is_less", wfs::TYPE_STRING, "ab", "abc", -1},
    {"string_trailing_zero_is_equal", wfs::TYPE_STRING, "abc", std::string("abc\0", 4), 0},
    {"string_high_bytes_after_ascii", wfs::TYPE_STRING, "a", "\xe4", -1},
    {"int32_signed", wfs::TYPE_INT32, bytes_of<int32_t>(-5), bytes_of<int32_t>(3), -1},
    {"int32_short_key_zero_extended", wfs::TYPE_INT32, std::string("\x05", 1),
        bytes_of<int32_t>(5), 0},
    {"uint32_max_after_one", wfs::TYPE_UINT32, bytes_of<uint32_t>(0xffffffffu),
        bytes_of<uint32_t>(1), 1},
    {"int64_signed", wfs::TYPE_INT64, bytes_of<int64_t>(-1), bytes_of<int64_t>(1), -1},
    {"int64_short_key_zero_extended", wfs::TYPE_INT64, std::string("\x01\x01", 2),
        bytes_of<int64_t>(0x101), 0},
    {"uint64_max_after_one", wfs::TYPE_UINT64, bytes_of<uint64_t>(~0ull),
        bytes_of<uint64_t>(1), 1},
    {"float_negative_before_zero", wfs::TYPE_FLOAT, bytes_of<float>(-1.5f), bytes_of<float>(0),
        -1},
    {"float_zero_before_positive", wfs::TYPE_FLOAT, bytes_of<float>(0), bytes_of<float>(2.25f),
        -1},
    {"float_nan_after_infinity", wfs::TYPE_FLOAT, bytes_of<float>(float_nan),
        bytes_of<float>(std::numeric_limits<float>::infinity()), 1},
    {"float_nan_equal_to_nan", wfs::TYPE_FLOAT, bytes_of<float>(float_nan),
        bytes_of<float>(float_nan), 0},
    {"float_empty_key_is_zero", wfs::TYPE_FLOAT, std::string(), bytes_of<float>(0), 0},
    {"double_negative_before_positive", wfs::TYPE_DOUBLE, bytes_of<double>(-1.5),
        bytes_of<double>(2.25), -1},
    {"double_nan_after_numbers", wfs::TYPE_DOUBLE, bytes_of<double>(double_nan),
        bytes_of<double>(1e300), 1},
    {"double_nan_equal_to_nan", wfs::TYPE_DOUBLE, bytes_of<double>(double_nan),
        bytes_of<double>(double_nan), 0},
};

// Each row's name becomes the test name, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, CompareKeysTest, testing::ValuesIn(order_cases),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(CompareKeysTest, UnknownTypeCodeIsAlwaysLess)
{
    // Type code 0 is unknown, and compare_keys then returns -1 even for identical keys;
    // type_code_of_data_type maps data type 7 to that code.
    EXPECT_EQ(wfs::compare_keys(0, "a", 1, "a", 1), -1);
    EXPECT_EQ(wfs::type_code_of_data_type(7), 0u);
}

struct ModeCase {
    int32_t mode;
    uint32_t data_type;
    bool duplicates;
};

TEST(TreeKeyTypeTest, ModeGivesDataTypeAndDuplicates)
{
    // Directory plus index-directory bits; each row below ORs a key type or another flag onto it.
    constexpr int32_t index = wfs::MODE_DIRECTORY | wfs::MODE_INDEX_DIR;
    // Each numeric key type selects its own B+tree data type and, on an index, allows duplicate
    // keys; a mode without a key type falls back to the string type.
    const ModeCase cases[] = {
        {wfs::MODE_DIRECTORY | 0755, wfs::BPLUSTREE_STRING_TYPE, false},
        {wfs::MODE_DIRECTORY | wfs::MODE_KEY_STRING | 0755, wfs::BPLUSTREE_STRING_TYPE, false},
        {index | wfs::MODE_KEY_INT32, wfs::BPLUSTREE_INT32_TYPE, true},
        {index | wfs::MODE_KEY_UINT32, wfs::BPLUSTREE_UINT32_TYPE, true},
        {index | wfs::MODE_KEY_INT64, wfs::BPLUSTREE_INT64_TYPE, true},
        {index | wfs::MODE_KEY_UINT64, wfs::BPLUSTREE_UINT64_TYPE, true},
        {index | wfs::MODE_KEY_FLOAT, wfs::BPLUSTREE_FLOAT_TYPE, true},
        {index | wfs::MODE_KEY_DOUBLE, wfs::BPLUSTREE_DOUBLE_TYPE, true},
        // An index with permission bits, or an attribute directory, keeps
        // unique keys unless it asks for duplicates.
        {index | 0644, wfs::BPLUSTREE_STRING_TYPE, false},
        {index | wfs::MODE_ATTR_DIR, wfs::BPLUSTREE_STRING_TYPE, false},
        {wfs::MODE_DIRECTORY | wfs::MODE_ALLOW_DUPS, wfs::BPLUSTREE_STRING_TYPE, true},
    };
    for (const ModeCase& test : cases) {
        // SCOPED_TRACE adds the mode to any failure message, since the loop runs every case inside
        // one test.
        SCOPED_TRACE(test.mode);
        EXPECT_EQ(wfs::data_type_of_mode(test.mode), test.data_type);
        EXPECT_EQ(wfs::mode_allows_duplicates(test.mode), test.duplicates);
    }
}

}  // namespace
