#pragma once

// What a B+tree needs of the inode whose data stream holds it: the volume,
// the inode's number and mode, the stream's size, the device block behind a
// stream offset, and growing the stream inside a transaction. The inode
// implements it; tests can give a tree a stream of their own.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class Transaction;
class Volume;

class TreeStream {
public:
    virtual ~TreeStream() = default;

    virtual Volume* GetVolume() const = 0;
    // The inode's number (its block number), printed in messages.
    virtual fssh::ino_t ID() const = 0;
    virtual int32_t Mode() const = 0;
    // Bytes of the data stream.
    virtual int64_t Size() const = 0;
    // The device block that holds stream byte `offset`; FSSH_OK, or an error
    // status when the stream does not map the offset.
    virtual fssh::status_code BlockAt(int64_t offset, int64_t* block) const = 0;
    // Grows the stream to `size` bytes as part of `transaction`; on failure
    // the stream is as it was.
    virtual fssh::status_code SetSize(Transaction& transaction, int64_t size) = 0;
};

}  // namespace wfs
