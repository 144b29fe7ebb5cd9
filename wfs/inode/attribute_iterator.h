#pragma once

// Lists the attributes of one inode: first the items of its small data area
// in area order (the name item is skipped but counted, and the position of
// an item is its id), then the attribute inodes of its attribute directory in
// key order. The iterator is registered with the inode, which moves its
// position when items before it come or go.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class BPlusTreeIterator;
class Inode;

class AttributeIterator {
public:
    explicit AttributeIterator(Inode* inode);
    // Releases the attribute directory and unregisters.
    ~AttributeIterator();
    AttributeIterator(const AttributeIterator&) = delete;
    AttributeIterator& operator=(const AttributeIterator&) = delete;

    // The next attribute: its name (into a buffer of at least 256 bytes,
    // always terminated), name length, type and id. FSSH_NOT_FOUND at the
    // end; FSSH_CORRUPT_DATA for a small data area that is not sound.
    fssh::status_code GetNext(char* name, size_t* length, uint32_t* type, fssh::ino_t* id);
    // Starts over with the first item; the attribute directory is opened
    // again when the walk reaches it, and a failure to walk it is reported
    // by GetNext then.
    void Rewind();

    // Called by the inode when the small data item at `index` was added
    // (delta 1) or removed (delta -1).
    void ItemsMoved(int32_t index, int32_t delta);

    AttributeIterator* Next() const { return next_; }
    void SetNext(AttributeIterator* next) { next_ = next; }

private:
    fssh::status_code NextSmallData(char* name, size_t* length, uint32_t* type, fssh::ino_t* id,
                                    bool* found);
    fssh::status_code NextAttributeInode(char* name, size_t* length, uint32_t* type,
                                         fssh::ino_t* id);
    fssh::status_code OpenDirectory();
    void CloseDirectory();

    AttributeIterator* next_ = nullptr;
    int32_t position_ = 0;
    Inode* inode_;
    Inode* directory_ = nullptr;
    BPlusTreeIterator* tree_iterator_ = nullptr;
};

}  // namespace wfs
