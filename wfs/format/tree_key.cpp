/*
 * Orders B+tree keys by their type code and maps between a tree header's data_type, the type codes
 * and the key-type bits of an inode mode. compare_keys picks a string or numeric comparison from
 * the type code, and numeric keys go through read_number, so a short key is padded with zero bytes
 * rather than read past its length. The mode helpers first mask the mode with KEY_TYPE_MODE_BITS,
 * so its other bits never change their answer.
 */
#include "wfs/format/tree_key.h"

#include "wfs/format/inode_record.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace wfs {

namespace {

// The mode bits that name the key type of an index directory.
constexpr int32_t KEY_TYPE_MODE_BITS = 0x7e40000;

// The first sizeof(T) bytes of the key, zero-extended when it is shorter.
template <typename T>
T read_number(const void* key, int length)
{
    // Zero-filled first, so the bytes a short key lacks read as zero, and a negative length copies
    // nothing and gives 0. Example: a 4-byte key read as int64_t keeps those 4 bytes, with the
    // other 4 zero, in host byte order.
    uint8_t bytes[sizeof(T)] = {};
    size_t copied = length < 0 ? 0 : static_cast<size_t>(length);
    memcpy(bytes, key, copied < sizeof(T) ? copied : sizeof(T));
    T value;
    memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
int compare_numbers(const void* key1, int length1, const void* key2, int length2)
{
    T a = read_number<T>(key1, length1);
    T b = read_number<T>(key2, length2);
    // Only float and double get this step. Without it, NaN against any number makes both < and >
    // false, which would give 0.
    if constexpr (std::is_floating_point_v<T>) {
        bool a_nan = std::isnan(a);
        bool b_nan = std::isnan(b);
        if (a_nan || b_nan)
            return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_strings(const void* key1, int length1, const void* key2, int length2)
{
    // strnlen stops at the first zero byte within the length, so bytes after it never count.
    // Example: "ab\0" of length 3 and "ab" of length 2 both measure 2 and compare equal, while
    // "ab" against "abc" matches on 2 bytes and the shorter one gives -1.
    size_t size1 = strnlen(static_cast<const char*>(key1), static_cast<size_t>(length1));
    size_t size2 = strnlen(static_cast<const char*>(key2), static_cast<size_t>(length2));
    int result = memcmp(key1, key2, size1 < size2 ? size1 : size2);
    if (result != 0)
        return result;
    return size1 == size2 ? 0 : (size1 < size2 ? -1 : 1);
}

}  // namespace

int compare_keys(uint32_t type_code, const void* key1, int length1, const void* key2,
    int length2)
{
    switch (type_code) {
    case TYPE_STRING:
    case TYPE_MIME:
        return compare_strings(key1, length1, key2, length2);
    case TYPE_INT32:
        return compare_numbers<int32_t>(key1, length1, key2, length2);
    case TYPE_UINT32:
        return compare_numbers<uint32_t>(key1, length1, key2, length2);
    case TYPE_INT64:
        return compare_numbers<int64_t>(key1, length1, key2, length2);
    case TYPE_UINT64:
        return compare_numbers<uint64_t>(key1, length1, key2, length2);
    case TYPE_FLOAT:
        return compare_numbers<float>(key1, length1, key2, length2);
    case TYPE_DOUBLE:
        return compare_numbers<double>(key1, length1, key2, length2);
    default:
        return -1;
    }
}

uint32_t type_code_of_data_type(uint32_t data_type)
{
    static const uint32_t codes[] = {TYPE_STRING, TYPE_INT32, TYPE_UINT32, TYPE_INT64,
        TYPE_UINT64, TYPE_FLOAT, TYPE_DOUBLE};
    return data_type <= BPLUSTREE_LAST_TYPE ? codes[data_type] : 0;
}

int32_t mode_of_data_type(uint32_t data_type)
{
    static const int32_t modes[] = {MODE_KEY_STRING, MODE_KEY_INT32, MODE_KEY_UINT32,
        MODE_KEY_INT64, MODE_KEY_UINT64, MODE_KEY_FLOAT, MODE_KEY_DOUBLE};
    return data_type <= BPLUSTREE_LAST_TYPE ? modes[data_type] : 0;
}

uint32_t data_type_of_mode(int32_t mode)
{
    switch (mode & KEY_TYPE_MODE_BITS) {
    case MODE_KEY_DOUBLE:
        return BPLUSTREE_DOUBLE_TYPE;
    case MODE_KEY_INT64:
        return BPLUSTREE_INT64_TYPE;
    case MODE_KEY_UINT64:
        return BPLUSTREE_UINT64_TYPE;
    case MODE_KEY_FLOAT:
        return BPLUSTREE_FLOAT_TYPE;
    case MODE_KEY_INT32:
        return BPLUSTREE_INT32_TYPE;
    case MODE_KEY_UINT32:
        return BPLUSTREE_UINT32_TYPE;
    default:
        return BPLUSTREE_STRING_TYPE;
    }
}

bool mode_matches_data_type(int32_t mode, uint32_t data_type)
{
    // A data_type above the last one gives mode 0 here, so it matches only a mode with none of the
    // key-type bits set.
    return (mode & KEY_TYPE_MODE_BITS) == mode_of_data_type(data_type);
}

bool mode_allows_duplicates(int32_t mode)
{
    constexpr int32_t index_dir_mask = MODE_INDEX_DIR | MODE_ATTR | MODE_ATTR_DIR
        | MODE_PERMISSIONS;
    // True when, of the masked bits, only MODE_INDEX_DIR is set, or when MODE_ALLOW_DUPS is set,
    // whatever the other bits are.
    return (mode & index_dir_mask) == MODE_INDEX_DIR || (mode & MODE_ALLOW_DUPS) != 0;
}

}  // namespace wfs
