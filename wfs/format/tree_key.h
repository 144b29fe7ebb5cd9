#pragma once

// Key types of B+trees and their order. Numeric keys shorter than their type
// are read zero-extended, never past their end; NaN sorts after every number
// and equal to itself, so that every key has one place in the tree.

#include "wfs/format/inode_record.h"

#include <cstdint>

namespace wfs {

// Four-character type codes (a u32 read as big-endian characters) besides
// those of the inode record (string, int64, uint64).
constexpr uint32_t TYPE_MIME = 0x4d494d53;    // "MIMS"
constexpr uint32_t TYPE_INT32 = 0x4c4f4e47;   // "LONG"
constexpr uint32_t TYPE_UINT32 = 0x554c4e47;  // "ULNG"
constexpr uint32_t TYPE_FLOAT = 0x464c4f54;   // "FLOT"
constexpr uint32_t TYPE_DOUBLE = 0x44424c45;  // "DBLE"

// The header's data_type values.
enum tree_key_type : uint32_t {
    BPLUSTREE_STRING_TYPE = 0,
    BPLUSTREE_INT32_TYPE = 1,
    BPLUSTREE_UINT32_TYPE = 2,
    BPLUSTREE_INT64_TYPE = 3,
    BPLUSTREE_UINT64_TYPE = 4,
    BPLUSTREE_FLOAT_TYPE = 5,
    BPLUSTREE_DOUBLE_TYPE = 6,
};

constexpr uint32_t BPLUSTREE_LAST_TYPE = BPLUSTREE_DOUBLE_TYPE;

// Negative, 0 or positive as key1 sorts before, with or after key2. Strings
// compare bytewise, with trailing zero bytes ignored; an unknown type code
// gives -1.
int compare_keys(uint32_t type_code, const void* key1, int length1, const void* key2,
    int length2);

// The type code of a header data_type; 0 for one above the last type.
uint32_t type_code_of_data_type(uint32_t data_type);

// The data_type a tree created for an inode of `mode` gets.
uint32_t data_type_of_mode(int32_t mode);

// The mode bit an index directory of `data_type` carries.
int32_t mode_of_data_type(uint32_t data_type);

// Whether the key-type bits of `mode` are those of `data_type`.
bool mode_matches_data_type(int32_t mode, uint32_t data_type);

// Whether a tree in an inode of `mode` keeps several values per key.
bool mode_allows_duplicates(int32_t mode);

}  // namespace wfs
