#pragma once

// One index of a volume: a directory inode below the index root whose tree
// maps a value (a name, a size, a modification time or an attribute value)
// to the inodes that have it. An Index object lives for one operation; it
// finds an index by name, creates one, and keeps the built-in "name", "size"
// and "last_modified" indices and the attribute indices in step with the
// inodes.

#include "kernel/status.h"
#include "wfs/format/small_data.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;
class Transaction;
class Volume;

// The longest key taken from an attribute value.
constexpr size_t MAX_INDEX_KEY_LENGTH = 255;

// The built-in indices.
constexpr char NAME_INDEX[] = "name";
constexpr char SIZE_INDEX[] = "size";
constexpr char LAST_MODIFIED_INDEX[] = "last_modified";

class Index {
public:
    explicit Index(Volume* volume);
    // Releases the vnode reference on the index inode.
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Finds the index called `name`: FSSH_NOT_FOUND when the volume has no
    // index root or no such index. The object holds a reference on the index
    // inode until the next SetTo or Create or its end.
    fssh::status_code SetTo(const char* name);
    void Unset();

    // The type code of the index (0 when none is set or its type is unknown)
    // and the size of its keys (0 for strings or when unknown).
    uint32_t Type() const;
    size_t KeySize() const;

    // Creates the index `name` of type `type` in the transaction, the index
    // root first when the volume has none. FSSH_WRONG_TYPE for a type no
    // index can have.
    fssh::status_code Create(Transaction& transaction, const char* name, uint32_t type);

    // Replaces `old_key` (length 0: none) of `inode` by `new_key` (length 0:
    // none) in the index called `name`. A key whose type or size does not
    // fit the index was never entered and is left out. FSSH_NO_SUCH_INDEX
    // when the volume has no index of that name or type: the normal answer
    // for an attribute nobody indexes.
    fssh::status_code Update(Transaction& transaction, const char* name, uint32_t type,
                             const uint8_t* old_key, size_t old_length, const uint8_t* new_key,
                             size_t new_length, Inode* inode);

    // The built-in indices. The size index holds plain files, the
    // last-modified index plain files and symbolic links; callers decide
    // which inodes they pass (see indexed_in_size and indexed_in_last_modified).
    fssh::status_code InsertName(Transaction& transaction, const char* name, Inode* inode);
    fssh::status_code RemoveName(Transaction& transaction, const char* name, Inode* inode);
    fssh::status_code UpdateName(Transaction& transaction, const char* old_name,
                                 const char* new_name, Inode* inode);

    fssh::status_code InsertSize(Transaction& transaction, Inode* inode);
    fssh::status_code RemoveSize(Transaction& transaction, Inode* inode);
    // Moves the inode from its old size to its size; the old size follows on
    // success.
    fssh::status_code UpdateSize(Transaction& transaction, Inode* inode);

    fssh::status_code InsertLastModified(Transaction& transaction, Inode* inode);
    fssh::status_code RemoveLastModified(Transaction& transaction, Inode* inode);
    // Stores `time` (or now for -1) as the inode's modification time and
    // moves its index entry there.
    fssh::status_code UpdateLastModified(Transaction& transaction, Inode* inode,
                                         int64_t time = -1);

    Inode* Node() const { return node_; }

private:
    bool IsSetTo(const char* name) const;
    bool KeyFits(uint32_t type, size_t length) const;

    Volume* volume_;
    Inode* node_ = nullptr;
    char name_[MAX_ATTRIBUTE_NAME_LENGTH + 1] = {};
};

// Which inodes the built-in indices hold: every named inode is in "name";
// plain files are in "size"; plain files and symbolic links are in
// "last_modified".
bool indexed_by_name(int32_t mode);
bool indexed_in_size(int32_t mode);
bool indexed_in_last_modified(int32_t mode);

// Whether a key of `length` bytes taken from a value of type `type` enters an
// index of type `index_type`: only with the index's type ("MIMS" values count
// as strings) and, for a number, exactly its size; anything else would break
// the tree's order.
bool index_key_fits(uint32_t index_type, uint32_t type, size_t length);

// The index key of an attribute value of `length` bytes: its first
// min(length, 255) bytes.
inline size_t attribute_key_length(size_t length)
{
    return length < MAX_INDEX_KEY_LENGTH ? length : MAX_INDEX_KEY_LENGTH;
}

}  // namespace wfs
