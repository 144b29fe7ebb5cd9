// The data stream of an inode: mapping positions to runs, reading and writing
// through the file cache, growing (with preallocation) through the direct,
// indirect and double indirect levels, and shrinking.

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/clock.h"
#include "kernel/lock.h"
#include "vfs/file_cache.h"
#include "vfs/file_map.h"
#include "wfs/format/stream_geometry.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wfs {

namespace {

// Largest byte count that ZeroFill passes to one file_cache_write call. It keeps each piece well
// inside size_t and lets a large gap be filled in several calls.
constexpr int64_t ZERO_FILL_PIECE = 0x40000000;
// Largest length a run can hold. store_run never merges past it, and MaxStreamSize assumes each
// direct and indirect slot holds a run of this many blocks.
constexpr int64_t MAX_RUN_LENGTH = 0xffff;
// Block count asked for when the indirect array is created. AllocateArray is called with exact
// false, so the allocator may return a shorter array, down to one block.
constexpr int32_t INDIRECT_ARRAY_BLOCKS = 4;
// With this many free blocks or fewer nothing is preallocated.
constexpr int64_t PREALLOCATION_FREE_LIMIT = 128;

// Rounds up to the next multiple of a positive `multiple`. For example, round_up(5000, 4096) is
// 8192, round_up(4096, 4096) stays 4096, and 0 stays 0.
int64_t round_up(int64_t value, int64_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// Gives back blocks that a failing growth got but cannot keep. The growth's
// failure is returned and aborts the transaction, which takes the blocks back
// should this fail.
void give_back(Volume* volume, Transaction& transaction, block_run run)
{
    (void)volume->Allocator().Free(transaction, run);
}

// Tests whether the half-open block ranges [first, first + length) share a block. For example,
// (10, 5) and (14, 2) overlap because 14 < 15, while (10, 5) and (15, 1) do not.
bool runs_overlap(int64_t first_a, int64_t length_a, int64_t first_b, int64_t length_b)
{
    return first_a < first_b + length_b && first_b < first_a + length_a;
}

// Appends `run` to the list slot at `index`, or lengthens the run before it
// when `run` continues it in the same group and the sum fits a run.
void store_run(block_run* runs, int32_t index, block_run run)
{
    // A merge needs the same group, the new run starting exactly where the previous one ends, and
    // a summed length within MAX_RUN_LENGTH. For example, a previous run at start 100 with length
    // 8 plus a run at 108 with length 4 gives length 12. The slot at `index` then stays empty, and
    // the next store tries it again.
    if (index > 0) {
        block_run& previous = runs[index - 1];
        if (previous.allocation_group == run.allocation_group
            && int32_t{previous.start} + previous.length == run.start
            && int64_t{previous.length} + run.length <= MAX_RUN_LENGTH) {
            previous.length = static_cast<uint16_t>(previous.length + run.length);
            return;
        }
    }
    runs[index] = run;
}

// Lists are filled front to back, so the first empty slot ends the list. A full list returns
// `count`, which callers use to tell that there is no room.
int32_t first_empty_run(const block_run* runs, int32_t count)
{
    for (int32_t index = 0; index < count; index++) {
        if (runs[index].IsEmpty())
            return index;
    }
    return count;
}

}  // namespace

// A run named by the stream must lie inside one group and on the volume,
// behind the reserved area, and must not be the inode's own block.
fssh::status_code Inode::CheckStreamRun(block_run run) const
{
    // A group spans 1 << shift blocks, so a run whose start plus length passes that would run into
    // the next group.
    int64_t group_size = int64_t{1} << volume_->AllocationGroupShift();
    int64_t first = volume_->RunToBlock(run);
    block_run log = volume_->LogArea();
    // Blocks up to the end of the log area are reserved, so no stream run may begin there.
    int64_t reserved_end = volume_->RunToBlock(log) + log.length;
    // The last test treats id_ as a block number and rejects any run that covers the inode's own
    // block.
    if (run.allocation_group < 0 || run.allocation_group >= volume_->AllocationGroups()
        || run.length == 0 || int64_t{run.start} + run.length > group_size
        || first < reserved_end || first + run.length > volume_->NumBlocks()
        || runs_overlap(first, run.length, id_, 1)) {
        // The volume is marked before the error is returned, so every caller that sees
        // FSSH_CORRUPT_DATA here leaves the volume flagged.
        volume_->MarkCorrupt();
        return fssh::FSSH_CORRUPT_DATA;
    }
    return fssh::FSSH_OK;
}

// Finds the run holding `position` and sets `offset` to the stream byte where that run begins.
// With no indirect level, or a position before direct_end, the direct list is searched. Before
// indirect_end, or with no double level, the indirect list is searched, and otherwise the double
// level. With no indirect level, a position past direct_end reaches FindDirectRun and is reported
// as corrupt.
fssh::status_code Inode::FindRun(int64_t position, block_run& run, int64_t& offset)
{
    if (position < 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    const data_stream& data = node_.data;
    if (data.indirect_end <= 0 || position < data.direct_end)
        return FindDirectRun(position, run, offset);
    if (position < data.indirect_end || data.double_indirect_end <= 0)
        return FindIndirectRun(position, run, offset);
    return FindDoubleIndirectRun(position, run, offset);
}

// Adds up the byte lengths of the direct runs until the sum passes `position`. For example, with
// 4096-byte blocks and runs of 2 and 3 blocks, the ends are 8192 and 20480. Position 10000 then
// lands in the second run, with offset 8192.
fssh::status_code Inode::FindDirectRun(int64_t position, block_run& run, int64_t& offset) const
{
    if (position >= node_.data.direct_end)
        return fssh::FSSH_CORRUPT_DATA;
    int64_t end = 0;
    for (const block_run& direct : node_.data.direct) {
        // An empty slot before the position is reached means direct_end claims more bytes than the
        // runs hold.
        if (direct.IsEmpty() || CheckStreamRun(direct) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        int64_t bytes = int64_t{direct.length} << volume_->BlockShift();
        end += bytes;
        if (end > position) {
            run = direct;
            offset = end - bytes;
            return fssh::FSSH_OK;
        }
    }
    return fssh::FSSH_CORRUPT_DATA;
}

fssh::status_code Inode::FindIndirectRun(int64_t position, block_run& run, int64_t& offset)
{
    const data_stream& data = node_.data;
    if (position >= data.indirect_end || CheckStreamRun(data.indirect) != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    // Each run entry takes 8 bytes of an array block, so a block holds BlockSize / 8 entries.
    int64_t array_first = volume_->RunToBlock(data.indirect);
    int32_t runs_per_block = static_cast<int32_t>(volume_->BlockSize() / 8);
    uint32_t block_shift = volume_->BlockShift();
    // Byte counting continues from direct_end, because the indirect runs cover the bytes that
    // follow the direct ones.
    int64_t end = data.direct_end;
    fssh::CachedBlockHolder block(volume_->BlockCache());
    // Walks the array blocks in order. Within a block, an empty entry ends that block's list, and
    // the walk goes on with the next block.
    for (int32_t index = 0; index < data.indirect.length; index++) {
        fssh::status_code status = block.SetTo(array_first + index);
        if (status != fssh::FSSH_OK)
            return status;
        const block_run* runs = reinterpret_cast<const block_run*>(block.Data());
        // Only the run that holds the position is checked: the runs before it
        // only add their lengths, and a hostile length only moves the position
        // to another run, which is then checked in turn.
        for (int32_t entry = 0; entry < runs_per_block && !runs[entry].IsEmpty(); entry++) {
            int64_t bytes = int64_t{runs[entry].length} << block_shift;
            end += bytes;
            if (end <= position)
                continue;
            block_run candidate = runs[entry];
            // Besides the general run checks, the chosen data run must not lie on the indirect
            // array's own blocks.
            if (CheckStreamRun(candidate) != fssh::FSSH_OK
                || runs_overlap(volume_->RunToBlock(candidate), candidate.length, array_first,
                                data.indirect.length)) {
                return fssh::FSSH_CORRUPT_DATA;
            }
            run = candidate;
            offset = end - bytes;
            return fssh::FSSH_OK;
        }
    }
    // The runs ran out before reaching a position that indirect_end claims to cover.
    return fssh::FSSH_CORRUPT_DATA;
}

// Entry `index` of the run array `array` (checked against the array's length).
fssh::status_code Inode::ReadArrayEntry(block_run array, int64_t index, block_run& entry)
{
    // The index is split into a block of the array and an entry within it. For example, with
    // 4096-byte blocks there are 512 entries per block, so index 700 is block 1, entry 188. The
    // block must lie inside the array.
    int64_t runs_per_block = volume_->BlockSize() / 8;
    if (index < 0 || index / runs_per_block >= array.length)
        return fssh::FSSH_CORRUPT_DATA;
    fssh::CachedBlockHolder block(volume_->BlockCache());
    fssh::status_code status = block.SetTo(volume_->RunToBlock(array) + index / runs_per_block);
    if (status != fssh::FSSH_OK)
        return status;
    // The entry is copied out before the block holder gives the block back on return.
    entry = reinterpret_cast<const block_run*>(block.Data())[index % runs_per_block];
    return fssh::FSSH_OK;
}

fssh::status_code Inode::FindDoubleIndirectRun(int64_t position, block_run& run, int64_t& offset)
{
    const data_stream& data = node_.data;
    if (position >= data.double_indirect_end
        || CheckStreamRun(data.double_indirect) != fssh::FSSH_OK) {
        return fssh::FSSH_CORRUPT_DATA;
    }
    // The geometry depends on the block size and on the length of the top array. As used here,
    // array_bytes is the span one indirect array covers and run_bytes is the span of one data run.
    StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                            data.double_indirect.length);
    // Offsets in this level count from indirect_end, where the level starts.
    int64_t relative = position - data.indirect_end;
    int64_t array_index = relative / geometry.array_bytes;
    block_run array;
    fssh::status_code status = ReadArrayEntry(data.double_indirect, array_index, array);
    if (status != fssh::FSSH_OK)
        return status;
    // Every indirect array and every data run in this level must have exactly run_blocks blocks.
    // This fixed length is what lets the position be turned into indices by division.
    if (array.IsEmpty() || array.length != geometry.run_blocks
        || CheckStreamRun(array) != fssh::FSSH_OK) {
        return fssh::FSSH_CORRUPT_DATA;
    }
    // For example, relative = 2*array_bytes + 3*run_bytes + 5 selects array 2, run 3. The run's
    // start offset is then indirect_end + 2*array_bytes + 3*run_bytes.
    int64_t run_index = relative % geometry.array_bytes / geometry.run_bytes;
    block_run data_run;
    status = ReadArrayEntry(array, run_index, data_run);
    if (status != fssh::FSSH_OK)
        return status;
    int64_t data_first = volume_->RunToBlock(data_run);
    // The data run must not overlap its own array or the top array.
    if (data_run.length != geometry.run_blocks || CheckStreamRun(data_run) != fssh::FSSH_OK
        || runs_overlap(data_first, data_run.length, volume_->RunToBlock(array), array.length)
        || runs_overlap(data_first, data_run.length,
                        volume_->RunToBlock(data.double_indirect),
                        data.double_indirect.length)) {
        return fssh::FSSH_CORRUPT_DATA;
    }
    run = data_run;
    offset = data.indirect_end + geometry.array_bytes * array_index
        + geometry.run_bytes * run_index;
    return fssh::FSSH_OK;
}

// Reads only through the file cache. `length` carries the request in and the byte count out.
fssh::status_code Inode::ReadAt(int64_t position, uint8_t* buffer, size_t* length)
{
    if (position < 0 || file_cache_ == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    return fssh::file_cache_read(file_cache_, nullptr, position, buffer, length);
}

// With a double level present, the limit is that level's start plus the bytes it can cover.
// Otherwise the limit is an upper bound that counts every direct and indirect slot as a maximal
// run, plus a whole double level.
int64_t Inode::MaxStreamSize() const
{
    const data_stream& data = node_.data;
    StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                            data.double_indirect.length);
    if (!data.double_indirect.IsEmpty())
        return data.indirect_end + geometry.LevelBytes();
    // Counts the run slots: the direct list plus INDIRECT_ARRAY_BLOCKS blocks of runs_per_block
    // entries each.
    int64_t runs = NUM_DIRECT_BLOCKS + INDIRECT_ARRAY_BLOCKS * geometry.runs_per_block;
    return runs * (MAX_RUN_LENGTH << volume_->BlockShift()) + geometry.LevelBytes();
}

fssh::status_code Inode::WriteAt(Transaction& transaction, int64_t position,
                                 const uint8_t* buffer, size_t* length)
{
    // The reported length is cleared first, so every early return reports that nothing was
    // written.
    size_t requested = *length;
    *length = 0;
    if (position < 0 || file_cache_ == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // The first test keeps position + requested from overflowing int64_t. The second rejects an
    // end beyond what the stream can map.
    if (requested > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - position)
        || position + static_cast<int64_t>(requested) > MaxStreamSize()) {
        return fssh::FSSH_EFBIG;
    }
    int64_t end = position + static_cast<int64_t>(requested);
    // A write refused here (during a check) leaves the times as they were.
    if (end > Size() && !transaction.IsStarted()) {
        fssh::status_code status = transaction.Start(volume_, id_);
        if (status != fssh::FSSH_OK)
            return status;
    }
    {
        fssh::ReadLocker locker(&lock_);
        // Both times take the same stamp.
        int64_t now = time_stamp_from_usecs(fssh::wall_clock_usecs());
        node_.modified_time = now;
        node_.change_time = now;
    }

    fssh::WriteLocker locker(&lock_);
    // The old size is read under the write lock, so the growth decision and the gap below use the
    // same value.
    int64_t old_size = Size();
    if (end > old_size) {
        // The inode joins first, so that an abort also restores it in memory.
        LockInTransaction(transaction);
        fssh::status_code status = SetSize(transaction, end);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // The lock is released before the file cache I/O, which reads the stream's runs on its own.
    locker.Unlock();

    // The gap holds whatever the reused blocks held before: it must read as
    // zeros, or the write fails (the caller's abort then undoes the growth).
    if (old_size < position) {
        fssh::status_code status = ZeroFill(old_size, position);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // A zero-length write past the end still grows the file and zero-fills the gap before
    // returning.
    if (requested == 0)
        return fssh::FSSH_OK;
    size_t written = requested;
    // `written` is in and out: it carries the request in and what the file cache wrote out.
    fssh::status_code status = fssh::file_cache_write(file_cache_, nullptr, position, buffer,
                                                      &written);
    if (transaction.IsStarted())
        LockInTransaction(transaction);
    // The byte count is reported only on success, so a failed write leaves *length at 0.
    if (status == fssh::FSSH_OK)
        *length = written;
    return status;
}

// Writes [from, to) with a null buffer, in pieces of at most ZERO_FILL_PIECE bytes. For example,
// from 0 to 0x50000000 takes a piece of 0x40000000 bytes, then one of 0x10000000.
fssh::status_code Inode::ZeroFill(int64_t from, int64_t to)
{
    while (from < to) {
        size_t length = static_cast<size_t>(std::min(to - from, ZERO_FILL_PIECE));
        fssh::status_code status = fssh::file_cache_write(file_cache_, nullptr, from, nullptr,
                                                          &length);
        if (status != fssh::FSSH_OK)
            return status;
        from += static_cast<int64_t>(length);
        // A piece that wrote nothing ends the loop with FSSH_OK, so the loop cannot spin forever.
        if (length == 0)
            break;
    }
    return fssh::FSSH_OK;
}

fssh::status_code Inode::SetSize(Transaction& transaction, int64_t size)
{
    if (size < 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    if (size > MaxStreamSize())
        return fssh::FSSH_EFBIG;
    // An equal size returns at once, without touching the runs or rewriting the inode.
    if (size == Size())
        return fssh::FSSH_OK;
    const data_stream& data = node_.data;
    int64_t old_size = Size();
    if (size > old_size) {
        // old_end is the furthest allocated end over all levels, which includes blocks
        // preallocated behind the old size.
        int64_t old_end = std::max({data.direct_end, data.indirect_end,
                                    data.double_indirect_end});
        fssh::status_code status = GrowStream(transaction, size);
        if (status != fssh::FSSH_OK) {
            // Back to the blocks the stream had, preallocated ones included;
            // the returned failure aborts the transaction, which takes back
            // whatever cannot be given back here.
            (void)ShrinkStream(transaction, std::max(old_end, old_size), false);
            // ShrinkStream sets the size to its argument, which may be old_end, so the old size is
            // put back here.
            node_.data.size = old_size;
            return status;
        }
    } else {
        fssh::status_code status = ShrinkStream(transaction, size, false);
        if (status != fssh::FSSH_OK)
            return status;
    }
    (void)fssh::file_cache_set_size(file_cache_, size);  // only stores the size
    // Not every inode has a file map, so the map only follows the new size when it exists.
    if (file_map_ != nullptr)
        fssh::file_map_set_size(file_map_, size);
    // The changed inode is written as part of the same transaction as its block changes.
    return WriteNode(transaction);
}

fssh::status_code Inode::Extend(Transaction& transaction, int64_t bytes)
{
    // A negative `bytes` shrinks the stream. A result below zero is rejected by SetSize.
    return SetSize(transaction, Size() + bytes);
}

// The blocks to ask for when `needed` blocks are missing to reach `size`
// from `start`: a little more for files and indices, so that they stay in
// few runs.
int64_t Inode::PreallocationFor(int64_t size, int64_t start, int64_t needed) const
{
    // Attributes, attribute directories and symlinks get exactly what they need, and so does every
    // inode when the volume is almost full.
    if (IsAttribute() || IsAttributeDirectory() || IsSymLink()
        || volume_->FreeBlocks() <= PREALLOCATION_FREE_LIMIT) {
        return needed;
    }
    // `unit` is counted in blocks, so the byte amounts are shifted down by the block shift.
    uint32_t shift = volume_->BlockShift();
    int64_t growth = size - start;
    int64_t unit;
    if (IsFile()) {
        // For example, with 4096-byte blocks, a file growing to 0x80000 bytes by at most 0x7ffff
        // bytes gets a unit of 16 blocks.
        if (size <= 0xfffff && growth <= 0x7ffff)
            unit = int64_t{64 * 1024} >> shift;
        else if (size <= 0x1ffffff && growth <= 0x100000)
            unit = int64_t{512 * 1024} >> shift;
        else
            unit = size >> (shift + 4);
    } else if (IsIndex()) {
        unit = int64_t{64 * 1024} >> shift;
    } else {
        unit = int64_t{4096} >> shift;
    }
    // A unit below 2 adds nothing. For example, 4096 >> 12 is 1 for other inodes on a volume with
    // 4096-byte blocks.
    if (unit < 2)
        return needed;
    // Rounds needed + 1 up to a multiple of the unit, so the result always exceeds `needed`. For
    // example, with a unit of 16, needed 3 gives 16 and needed 16 gives 32.
    return (needed + unit) / unit * unit;
}

fssh::status_code Inode::GrowStream(Transaction& transaction, int64_t size)
{
    data_stream& data = node_.data;
    // A new size that fits inside blocks already allocated to any level, such as preallocated
    // ones, only needs its size set.
    if (size <= data.direct_end || size <= data.indirect_end || size <= data.double_indirect_end) {
        data.size = size;
        return fssh::FSSH_OK;
    }
    // Runs in the double level must all have the level's fixed length: that of the existing top
    // array, or of one that would be created now.
    int64_t level_run_blocks = !data.double_indirect.IsEmpty()
        ? data.double_indirect.length
        : StreamGeometry::NewLevelRunBlocks(volume_->BlockSize());
    int64_t start;
    int64_t minimum = 1;
    // The current size lies inside the double level's allocation, so new blocks go after its end,
    // and only full level-length runs are accepted.
    if (data.size < data.double_indirect_end) {
        start = data.double_indirect_end;
        minimum = level_run_blocks;
    } else {
        // Otherwise new blocks start at the end of the level that holds the current size, or at
        // the size itself when it lies past every level.
        start = data.size < data.indirect_end ? data.indirect_end
            : data.size < data.direct_end     ? data.direct_end
                                              : data.size;
        if (data.double_indirect_end > 0)
            minimum = level_run_blocks;
    }

    uint32_t shift = volume_->BlockShift();
    int64_t block_size = volume_->BlockSize();
    // Blocks missing to cover [start, size), rounded up. For example, start 8192 and size 10000
    // with 4096-byte blocks need 1 block.
    int64_t needed = (size - start + block_size - 1) >> shift;
    // Checked before any allocation, against the need without preallocation.
    if (needed > volume_->FreeBlocks())
        return fssh::FSSH_NO_SPACE;
    int64_t requested = PreallocationFor(size, start, needed);

    while (needed > 0) {
        // Requests in the double level are rounded to a multiple of the level run length, so the
        // allocator can return whole data runs.
        if (minimum >= 2)
            requested = round_up(requested, minimum);
        block_run run;
        fssh::status_code status = volume_->Allocator().Allocate(
            transaction, node_, requested, run, static_cast<uint16_t>(minimum));
        if (status != fssh::FSSH_OK)
            return status;
        needed -= run.length;
        bool placed = false;
        // AddRun may trim the run, add the trimmed blocks back to `needed` and change `requested`.
        status = AddRun(transaction, run, size, needed, requested, placed);
        if (status != fssh::FSSH_OK)
            return status;
        if (!placed) {
            // Too short for the double indirect level: from now on only runs
            // of the level's length will do.
            minimum = level_run_blocks;
        }
    }
    // The final size is set only after every missing block has been placed.
    data.size = size;
    return fssh::FSSH_OK;
}

// Stores a newly allocated run at the first level that has room. A run that
// cannot be stored (in whole or in part) is given back to the allocator; `placed`
// is false when nothing of it was kept.
fssh::status_code Inode::AddRun(Transaction& transaction, block_run run, int64_t size,
                                int64_t& needed, int64_t& requested, bool& placed)
{
    // Direct slots are used only while the size is inside the direct area and no indirect array
    // exists.
    data_stream& data = node_.data;
    if (data.size <= data.direct_end && data.indirect.IsEmpty()) {
        fssh::status_code status = AddDirectRun(run, size, needed, placed);
        if (status != fssh::FSSH_OK || placed)
            return status;
    }
    // The indirect level is tried when it does not exist yet or still holds the current size. On
    // failure the run is given back before returning.
    if (data.indirect_end == 0 || data.size <= data.indirect_end) {
        fssh::status_code status = AddIndirectRun(transaction, run, size, needed, placed);
        if (status != fssh::FSSH_OK || placed) {
            if (status != fssh::FSSH_OK)
                give_back(volume_, transaction, run);
            return status;
        }
    }

    int64_t level_run_blocks = !data.double_indirect.IsEmpty()
        ? data.double_indirect.length
        : StreamGeometry::NewLevelRunBlocks(volume_->BlockSize());
    // Only whole level-length runs can be stored. For example, with a level length of 4 and a run
    // of 10, the last 2 blocks are freed, the run keeps 8, `needed` rises by 2, and `requested`
    // becomes `needed` rounded up to a multiple of 4.
    int64_t excess = run.length % level_run_blocks;
    if (excess != 0) {
        block_run tail = run;
        tail.start = static_cast<uint16_t>(run.start + run.length - excess);
        tail.length = static_cast<uint16_t>(excess);
        fssh::status_code status = volume_->Allocator().Free(transaction, tail);
        // When the tail cannot be freed, the rest of the run is given back as well and the failure
        // is returned.
        if (status != fssh::FSSH_OK) {
            run.length = static_cast<uint16_t>(run.length - excess);
            if (run.length > 0)
                give_back(volume_, transaction, run);
            return status;
        }
        needed += excess;
        run.length = static_cast<uint16_t>(run.length - excess);
        requested = round_up(needed, level_run_blocks);
        // A run shorter than one level run leaves nothing to store. The caller then demands
        // level-length runs.
        if (run.length == 0) {
            placed = false;
            return fssh::FSSH_OK;
        }
    }
    placed = true;
    return AddDoubleIndirectRun(transaction, run, size, needed);
}

fssh::status_code Inode::AddDirectRun(block_run run, int64_t size, int64_t needed, bool& placed)
{
    data_stream& data = node_.data;
    int32_t slot = first_empty_run(data.direct, NUM_DIRECT_BLOCKS);
    // `placed` is false only when all direct slots are taken.
    placed = slot < NUM_DIRECT_BLOCKS;
    if (!placed)
        return fssh::FSSH_OK;
    store_run(data.direct, slot, run);
    data.direct_end += int64_t{run.length} << volume_->BlockShift();
    // The size reaches the target only once nothing is missing. Until then it stops at the new
    // direct end, so it never passes the blocks that back it.
    data.size = needed <= 0 ? size : data.direct_end;
    return fssh::FSSH_OK;
}

fssh::status_code Inode::AddIndirectRun(Transaction& transaction, block_run run, int64_t size,
                                        int64_t needed, bool& placed)
{
    data_stream& data = node_.data;
    placed = false;
    if (data.indirect.IsEmpty()) {
        fssh::status_code status = AllocateArray(transaction, data.indirect,
                                                 INDIRECT_ARRAY_BLOCKS, false);
        if (status != fssh::FSSH_OK)
            return status;
        // A new indirect level starts empty: its end equals direct_end.
        data.indirect_end = data.direct_end;
    }
    if (CheckStreamRun(data.indirect) != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    int32_t runs_per_block = static_cast<int32_t>(volume_->BlockSize() / 8);
    fssh::CachedBlockHolder block(volume_->BlockCache());
    // Array blocks are taken in order until one has a free slot. A run stored in the first slot of
    // a block is never merged into the last run of the block before.
    for (int32_t index = 0; index < data.indirect.length; index++) {
        fssh::status_code status = block.SetToWritable(
            volume_->RunToBlock(data.indirect) + index, transaction.ID());
        if (status != fssh::FSSH_OK)
            return status;
        block_run* runs = reinterpret_cast<block_run*>(block.WritableData());
        int32_t slot = first_empty_run(runs, runs_per_block);
        if (slot == runs_per_block)
            continue;
        store_run(runs, slot, run);
        data.indirect_end += int64_t{run.length} << volume_->BlockShift();
        data.size = needed <= 0 ? size : data.indirect_end;
        placed = true;
        return fssh::FSSH_OK;
    }
    // Every array block is full. The run stays unplaced and AddRun goes on to the double level.
    return fssh::FSSH_OK;
}

// Cuts `run` (a multiple of the level's run length) into data runs stored in
// the next free slots of the double indirect level, creating the arrays they
// need. What cannot be stored is given back to the allocator.
fssh::status_code Inode::AddDoubleIndirectRun(Transaction& transaction, block_run run,
                                              int64_t size, int64_t needed)
{
    data_stream& data = node_.data;
    // With a double level whose end lies behind the current size, the run is given back and
    // FSSH_EFBIG is returned.
    if (data.double_indirect_end != 0 && data.size > data.double_indirect_end) {
        give_back(volume_, transaction, run);
        return fssh::FSSH_EFBIG;
    }
    fssh::status_code status = fssh::FSSH_OK;
    // A new top array gets exactly the level length. If it cannot be allocated, the loop below is
    // skipped and the whole run is given back.
    if (data.double_indirect.IsEmpty()) {
        status = AllocateArray(transaction, data.double_indirect,
            static_cast<uint16_t>(StreamGeometry::NewLevelRunBlocks(volume_->BlockSize())), true);
        if (status == fssh::FSSH_OK)
            data.double_indirect_end = data.indirect_end;
    }
    StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                            data.double_indirect.length);
    // One indirect array is run_blocks blocks long, so it holds run_blocks * runs_per_block data
    // runs.
    int64_t runs_per_array = geometry.run_blocks * geometry.runs_per_block;
    uint16_t stored = 0;
    fssh::CachedBlockHolder top(volume_->BlockCache());
    fssh::CachedBlockHolder array_block(volume_->BlockCache());
    while (status == fssh::FSSH_OK && stored < run.length) {
        // The next free slot follows from the bytes already stored. For example, 5 * run_bytes
        // past indirect_end gives slot 5.
        int64_t slot = (data.double_indirect_end - data.indirect_end) / geometry.run_bytes;
        int64_t array_index = slot / runs_per_array;
        int64_t run_index = slot % runs_per_array;
        // The top array has no entry left, so the stream cannot grow in this level.
        if (array_index >= geometry.ArrayCount()) {
            status = fssh::FSSH_EFBIG;
            break;
        }
        status = top.SetToWritable(volume_->RunToBlock(data.double_indirect)
                                       + array_index / geometry.runs_per_block,
                                   transaction.ID());
        if (status != fssh::FSSH_OK)
            break;
        // A reference into the writable top block, so allocating a new array fills in the entry in
        // place.
        block_run& array = reinterpret_cast<block_run*>(
            top.WritableData())[array_index % geometry.runs_per_block];
        if (array.IsEmpty()) {
            // The new indirect array must be exactly run_blocks long, as FindDoubleIndirectRun
            // requires.
            status = AllocateArray(transaction, array,
                                   static_cast<uint16_t>(geometry.run_blocks), true);
            if (status != fssh::FSSH_OK)
                break;
        } else if (CheckStreamRun(array) != fssh::FSSH_OK) {
            status = fssh::FSSH_CORRUPT_DATA;
            break;
        }
        status = array_block.SetToWritable(volume_->RunToBlock(array)
                                               + run_index / geometry.runs_per_block,
                                           transaction.ID());
        if (status != fssh::FSSH_OK)
            break;
        // The run is cut into consecutive pieces of run_blocks blocks each, from run.start +
        // stored onward.
        block_run piece = run;
        piece.start = static_cast<uint16_t>(run.start + stored);
        piece.length = static_cast<uint16_t>(geometry.run_blocks);
        reinterpret_cast<block_run*>(array_block.WritableData())[run_index
                                                                 % geometry.runs_per_block]
            = piece;
        stored = static_cast<uint16_t>(stored + geometry.run_blocks);
        data.double_indirect_end += geometry.run_bytes;
    }
    // Pieces already stored stay counted in double_indirect_end. Only the remainder is given back.
    if (status != fssh::FSSH_OK) {
        block_run rest = run;
        rest.start = static_cast<uint16_t>(run.start + stored);
        rest.length = static_cast<uint16_t>(run.length - stored);
        if (rest.length > 0)
            give_back(volume_, transaction, rest);
        return status;
    }
    // As in the other levels, the size stops at the level's end until nothing is missing.
    data.size = needed <= 0 ? size : data.double_indirect_end;
    return fssh::FSSH_OK;
}

fssh::status_code Inode::AllocateArray(Transaction& transaction, block_run& field,
                                       uint16_t length, bool exact)
{
    // The field must be empty, so an existing array is never replaced.
    if (!field.IsEmpty())
        return fssh::FSSH_INVALID_ARGUMENT;
    block_run run;
    // Exact arrays need their full length. Otherwise any run of at least 1 block is accepted.
    fssh::status_code status = volume_->Allocator().Allocate(transaction, node_, length, run,
                                                             exact ? length : 1);
    if (status != fssh::FSSH_OK)
        return status;
    int64_t first = volume_->RunToBlock(run);
    // Each block of the new array is obtained zeroed in the cache under the transaction, then
    // released. If any block fails, the whole run is given back and the field stays empty.
    for (int64_t block = first; block < first + run.length; block++) {
        if (fssh::block_cache_get_zeroed(volume_->BlockCache(), block, transaction.ID())
            == nullptr) {
            give_back(volume_, transaction, run);
            return fssh::FSSH_NO_MEMORY;
        }
        fssh::block_cache_put(volume_->BlockCache(), block);
    }
    field = run;
    return fssh::FSSH_OK;
}

fssh::status_code Inode::ShrinkStream(Transaction& transaction, int64_t size,
                                      bool preallocation_only)
{
    data_stream& data = node_.data;
    int64_t block_size = volume_->BlockSize();
    // Blocks up to the size rounded to a block stay. For example, size 5000 with 4096-byte blocks
    // keeps 8192 bytes.
    int64_t kept_end = round_up(size, block_size);

    // A level whose end equals its start holds no run (a growth failed right
    // after creating its array): it goes as well.
    if (!data.double_indirect.IsEmpty()
        && (size < data.double_indirect_end || data.double_indirect_end == data.indirect_end)) {
        if (CheckStreamRun(data.double_indirect) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        // The top array's first entry covers the bytes starting at indirect_end.
        int64_t offset = data.indirect_end;
        fssh::status_code status = FreeArrayLevel(transaction, true, data.double_indirect,
                                                  size, offset, preallocation_only);
        if (status != fssh::FSSH_OK)
            return status;
        // When the size lies at or before the level's start, the top array itself is freed too.
        if (size <= data.indirect_end) {
            status = volume_->Allocator().Free(transaction, data.double_indirect);
            if (status != fssh::FSSH_OK)
                return status;
            data.double_indirect = block_run::Empty();
            data.double_indirect_end = 0;
        } else {
            StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                                    data.double_indirect.length);
            // Otherwise the level end is rounded up to whole data runs, because a run that
            // straddles the size is kept whole.
            data.double_indirect_end = data.indirect_end
                + round_up(size - data.indirect_end, geometry.run_bytes);
        }
    }

    // `offset` carries across the array blocks, so each block's runs continue where the previous
    // block's ended.
    if (!data.indirect.IsEmpty() && kept_end < data.indirect_end) {
        if (CheckStreamRun(data.indirect) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        int64_t offset = data.direct_end;
        int32_t runs_per_block = static_cast<int32_t>(block_size / 8);
        fssh::CachedBlockHolder block(volume_->BlockCache());
        for (int32_t index = 0; index < data.indirect.length; index++) {
            fssh::status_code status = block.SetToWritable(
                volume_->RunToBlock(data.indirect) + index, transaction.ID());
            if (status != fssh::FSSH_OK)
                return status;
            status = FreeRunList(transaction, reinterpret_cast<block_run*>(block.WritableData()),
                                 runs_per_block, size, offset, preallocation_only);
            if (status != fssh::FSSH_OK)
                return status;
        }
        // The indirect end never drops below direct_end.
        data.indirect_end = std::max(kept_end, data.direct_end);
    }
    // An indirect array left holding nothing is freed, but only while no double level depends on
    // its end.
    if (!data.indirect.IsEmpty() && data.indirect_end == data.direct_end
        && data.double_indirect.IsEmpty()) {
        fssh::status_code status = volume_->Allocator().Free(transaction, data.indirect);
        if (status != fssh::FSSH_OK)
            return status;
        data.indirect = block_run::Empty();
        data.indirect_end = 0;
    }

    // The direct list is cut last, starting from offset 0.
    if (kept_end < data.direct_end) {
        int64_t offset = 0;
        fssh::status_code status = FreeRunList(transaction, data.direct, NUM_DIRECT_BLOCKS,
                                               size, offset, preallocation_only);
        if (status != fssh::FSSH_OK)
            return status;
        data.direct_end = kept_end;
    }
    data.size = size;
    return fssh::FSSH_OK;
}

// Cuts a run list at `size`: a run that straddles it keeps the blocks up to
// it, runs behind it are freed and cleared. `offset` is the stream offset of
// the first run and moves past the runs walked.
fssh::status_code Inode::FreeRunList(Transaction& transaction, block_run* runs, int32_t count,
                                     int64_t size, int64_t& offset, bool preallocation_only)
{
    uint32_t shift = volume_->BlockShift();
    for (int32_t index = 0; index < count && !runs[index].IsEmpty(); index++) {
        block_run& run = runs[index];
        if (CheckStreamRun(run) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        // `next` is the stream byte right after this run.
        int64_t next = offset + (int64_t{run.length} << shift);
        if (next > size) {
            block_run freed = run;
            if (offset < size) {
                // `kept` is the number of blocks needed for the bytes before `size`. For example,
                // offset 8192, size 10000 and 4096-byte blocks give kept 1. A 4-block run then
                // frees its last 3 blocks.
                int64_t kept = (size - offset + volume_->BlockSize() - 1) >> shift;
                freed.start = static_cast<uint16_t>(run.start + kept);
                freed.length = static_cast<uint16_t>(run.length - kept);
                run.length = static_cast<uint16_t>(kept);
            } else {
                // A run that begins at or after the size is cleared, so the list now ends here.
                run = block_run::Empty();
            }
            if (freed.length > 0
                && FreeDataRun(transaction, freed, preallocation_only) != fssh::FSSH_OK) {
                return fssh::FSSH_IO_ERROR;
            }
        }
        // The offset moves on even for runs left untouched, so later runs are measured correctly.
        offset = next;
    }
    return fssh::FSSH_OK;
}

// Frees what lies at or behind `size` in one array of the double indirect
// level: on the top level every indirect array that no longer holds a live
// data run (the array itself included), on the data level every data run.
// `offset` is the stream offset the array's first entry covers.
fssh::status_code Inode::FreeArrayLevel(Transaction& transaction, bool top_level,
                                        block_run& array, int64_t size, int64_t& offset,
                                        bool preallocation_only)
{
    StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                            node_.data.double_indirect.length);
    // An entry covers a whole indirect array on the top level and one data run on the data level.
    int64_t covered = top_level ? geometry.array_bytes : geometry.run_bytes;
    // Entries before the one holding `size` are skipped. For example, size - offset = 2.5 *
    // covered gives first = 2. Entry 2 is still live and is trimmed on the data level.
    int64_t first = std::max<int64_t>(size - offset, 0) / covered;
    int64_t entries = int64_t{array.length} * geometry.runs_per_block;
    if (first >= entries)
        return fssh::FSSH_OK;
    offset += covered * first;
    fssh::CachedBlockHolder block(volume_->BlockCache());
    for (int64_t index = first; index < entries; index++) {
        // The array block is loaded at the first entry and again at each block boundary.
        if (index == first || index % geometry.runs_per_block == 0) {
            fssh::status_code status = block.SetToWritable(
                volume_->RunToBlock(array) + index / geometry.runs_per_block, transaction.ID());
            if (status != fssh::FSSH_OK)
                return status;
        }
        block_run& entry
            = reinterpret_cast<block_run*>(block.WritableData())[index % geometry.runs_per_block];
        // An empty entry ends the level, since entries are filled in order.
        if (entry.IsEmpty())
            return fssh::FSSH_OK;
        if (CheckStreamRun(entry) != fssh::FSSH_OK || entry.length != geometry.run_blocks)
            return fssh::FSSH_CORRUPT_DATA;
        // An entry that begins before the size is live and stays.
        bool live = offset < size;
        if (top_level) {
            // Each top-level entry is walked with its own copy of the offset, so the data runs
            // behind the size inside it are freed. The outer offset then moves by a whole array.
            int64_t entry_offset = offset;
            fssh::status_code status = FreeArrayLevel(transaction, false, entry, size,
                                                      entry_offset, preallocation_only);
            if (status != fssh::FSSH_OK)
                return status;
        }
        if (!live) {
            // Dead indirect arrays go through Free. Dead data runs go through FreeDataRun, which
            // honours `preallocation_only`.
            fssh::status_code status = top_level ? volume_->Allocator().Free(transaction, entry)
                                                 : FreeDataRun(transaction, entry,
                                                               preallocation_only);
            if (status != fssh::FSSH_OK)
                return status;
            entry = block_run::Empty();
        }
        offset += covered;
    }
    return fssh::FSSH_OK;
}

// Data blocks preallocated behind the end of the file hold nothing a crash
// state shows, so they are freed without being settled first; data blocks
// inside the file (or behind a size a crash may bring back) are settled.
fssh::status_code Inode::FreeDataRun(Transaction& transaction, block_run run,
                                     bool preallocation_only)
{
    if (preallocation_only)
        return volume_->Allocator().FreePreallocated(transaction, run);
    return volume_->Allocator().Free(transaction, run);
}

bool Inode::HasPreallocation() const
{
    // Index inodes, deleted inodes and inodes without a data stream never report preallocation.
    if (IsIndex() || IsDeleted() || !HasDataStream())
        return false;
    const data_stream& data = node_.data;
    int64_t end = round_up(data.size, volume_->BlockSize());
    // Any level whose allocated end passes the size rounded to a block holds preallocated blocks.
    return end < data.direct_end || end < data.indirect_end || end < data.double_indirect_end;
}

fssh::status_code Inode::DropPreallocation(Transaction& transaction)
{
    // Shrinking to the current size frees only the blocks behind it, through the preallocation
    // path.
    fssh::status_code status = ShrinkStream(transaction, Size(), true);
    if (status != fssh::FSSH_OK)
        return status;
    return WriteNode(transaction);
}

int64_t Inode::OccupiedSize() const
{
    // Counts one block for the inode, and two more when it has an attribute directory.
    int64_t block_size = volume_->BlockSize();
    int64_t bytes = block_size;
    if (!node_.attributes.IsEmpty())
        bytes += 2 * block_size;
    if (!HasDataStream())
        return bytes;
    const data_stream& data = node_.data;
    // Adds the largest allocated end, preallocation included. For example, with 4096-byte blocks,
    // no attributes and direct_end 16384, the total is 20480.
    bytes += std::max({data.direct_end, data.indirect_end, data.double_indirect_end});
    if (!data.indirect.IsEmpty())
        bytes += int64_t{data.indirect.length} * block_size;
    if (!data.double_indirect.IsEmpty()) {
        StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                                data.double_indirect.length);
        // Counts the indirect arrays in use, rounding up a partly used array.
        int64_t arrays = (data.double_indirect_end - data.indirect_end + geometry.array_bytes - 1)
            / geometry.array_bytes;
        // The top array and each array in use are counted as run_blocks blocks.
        bytes += (1 + arrays) * geometry.run_blocks * block_size;
    }
    return bytes;
}

fssh::status_code Inode::SyncRuns(const block_run* runs, int32_t count)
{
    // Each listed run is checked, then its blocks are flushed from the block cache.
    for (int32_t index = 0; index < count && !runs[index].IsEmpty(); index++) {
        if (CheckStreamRun(runs[index]) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        fssh::status_code status = fssh::block_cache_sync_etc(
            volume_->BlockCache(), volume_->RunToBlock(runs[index]), runs[index].length);
        if (status != fssh::FSSH_OK)
            return status;
    }
    return fssh::FSSH_OK;
}

fssh::status_code Inode::SyncStream()
{
    // With a file cache present, syncing it is all that is done. The runs are walked only when
    // there is none.
    if (file_cache_ != nullptr)
        return fssh::file_cache_sync(file_cache_);
    if (!HasDataStream())
        return fssh::FSSH_OK;
    // The read lock holds the run lists steady during the walk.
    fssh::ReadLocker locker(&lock_);
    const data_stream& data = node_.data;
    fssh::status_code status = SyncRuns(data.direct, NUM_DIRECT_BLOCKS);
    if (status != fssh::FSSH_OK || data.indirect.IsEmpty())
        return status;
    int32_t runs_per_block = static_cast<int32_t>(volume_->BlockSize() / 8);
    fssh::CachedBlockHolder block(volume_->BlockCache());
    // Syncs the data runs each indirect block lists, not the array blocks themselves.
    for (int32_t index = 0; index < data.indirect.length; index++) {
        status = block.SetTo(volume_->RunToBlock(data.indirect) + index);
        if (status == fssh::FSSH_OK) {
            status = SyncRuns(reinterpret_cast<const block_run*>(block.Data()), runs_per_block);
        }
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (data.double_indirect.IsEmpty())
        return fssh::FSSH_OK;
    StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                            data.double_indirect.length);
    // Only the arrays that hold data, up to double_indirect_end, are walked.
    int64_t arrays = (data.double_indirect_end - data.indirect_end + geometry.array_bytes - 1)
        / geometry.array_bytes;
    fssh::CachedBlockHolder array_block(volume_->BlockCache());
    for (int64_t array_index = 0; array_index < arrays; array_index++) {
        block_run array;
        status = ReadArrayEntry(data.double_indirect, array_index, array);
        if (status != fssh::FSSH_OK)
            return status;
        if (array.IsEmpty() || CheckStreamRun(array) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        // Every block of each array is synced in turn. SyncRuns stops at the first empty entry of
        // each block.
        for (int32_t index = 0; index < array.length; index++) {
            status = array_block.SetTo(volume_->RunToBlock(array) + index);
            if (status == fssh::FSSH_OK) {
                status = SyncRuns(reinterpret_cast<const block_run*>(array_block.Data()),
                                  runs_per_block);
            }
            if (status != fssh::FSSH_OK)
                return status;
        }
    }
    return fssh::FSSH_OK;
}

}  // namespace wfs
