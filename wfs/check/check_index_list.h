#pragma once

// The indices of a volume as a check sees them. During the block pass it
// tallies the entries the walked nodes call for and then compares each index
// tree with that tally; the index pass clears the indices found at fault and
// enters every node's keys again.

#include "kernel/status.h"
#include "wfs/inode/index.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class CheckBitmap;
class Inode;
class Volume;

class CheckIndexList {
public:
    explicit CheckIndexList(Volume* volume);
    // Releases the index inodes.
    ~CheckIndexList();
    CheckIndexList(const CheckIndexList&) = delete;
    CheckIndexList& operator=(const CheckIndexList&) = delete;

    // Opens every index of the volume that has a tree and forgets any
    // earlier tally; one that cannot be opened is left out (the walk reports
    // it). FSSH_NO_MEMORY when the list cannot grow.
    fssh::status_code Load();
    // Releases the index inodes and empties the list.
    void Release();

    size_t Count() const { return count_; }
    const char* Name(size_t index) const { return entries_[index].name; }
    Inode* Node(size_t index) const { return entries_[index].node; }

    // Counts the keys `inode` has in each index; call once per node.
    fssh::status_code Tally(Inode* inode);

    // Compares the entries of index `index` with the tally of the nodes in
    // `nodes` and writes one line per entry that names no such node or key.
    // *missing and *extra count the entries the tree lacks and holds in
    // excess; a failure to read the tree is returned.
    fssh::status_code Compare(size_t index, const CheckBitmap& nodes, int64_t* missing,
                              int64_t* extra);

    // Marks the index at `index` (or with inode `id`) to be rebuilt.
    void MarkForRebuild(size_t index) { entries_[index].rebuild = true; }
    void MarkForRebuild(int64_t id);
    bool AnyToRebuild() const;

    // Clears the tree of every index marked for rebuilding. One that cannot
    // be cleared is left as it is and not rebuilt: the first such failure is
    // returned, with that index's position in *failed_index.
    fssh::status_code ClearForRebuild(size_t* failed_index);

    // Enters the keys of `inode` into every index being rebuilt, in one
    // transaction.
    fssh::status_code Reindex(Inode* inode);

private:
    struct Entry {
        char name[MAX_ATTRIBUTE_NAME_LENGTH + 1];
        Inode* node;
        int64_t expected;
        bool rebuild;
    };

    fssh::status_code Add(const char* name, int64_t id);
    // Whether entry `key` of `id` is one the node calls for.
    fssh::status_code IsSound(const Entry& entry, int64_t id, const uint8_t* key,
                              size_t length, const CheckBitmap& nodes, bool* sound);

    Volume* volume_;
    Entry* entries_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

}  // namespace wfs
