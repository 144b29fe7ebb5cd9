#pragma once

// The data stream of an inode as a B+tree sees it: sizes, the device block
// behind a stream offset, and growth inside a transaction, all through the
// inode's own stream calls.

#include "wfs/tree/tree_stream.h"

namespace wfs {

class Inode;

class InodeTreeStream : public TreeStream {
public:
    explicit InodeTreeStream(Inode* inode) : inode_(inode) {}

    Volume* GetVolume() const override;
    fssh::ino_t ID() const override;
    int32_t Mode() const override;
    int64_t Size() const override;
    fssh::status_code BlockAt(int64_t offset, int64_t* block) const override;
    fssh::status_code SetSize(Transaction& transaction, int64_t size) override;

private:
    Inode* inode_;
};

}  // namespace wfs
