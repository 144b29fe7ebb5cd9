/*
 * Keeps an in-memory summary per allocation group and changes the on-disk block bitmap to hand out
 * and take back runs of blocks. Initialize or FormatBitmap must run first: CreateGroups sizes the
 * arrays and the groups from the superblock, and a full scan or a format fills in the summaries.
 * Allocations go through AllocateBlocks, which visits the groups in a ring through SearchGroup,
 * and frees go through FreeRun. Both call NoteGroupChange before touching a group's bits, so that
 * OnTransactionDone can rescan those groups from the block cache when the transaction fails. The
 * superblock's used block count moves with each allocation, free and rebuild.
 */
#include "wfs/volume/block_allocator.h"

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/debug.h"
#include "kernel/host_file.h"
#include "kernel/thread.h"
#include "wfs/format/inode_record.h"
#include "wfs/volume/allocation_block.h"
#include "wfs/volume/allocation_group.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace wfs {

namespace {

// Priority handed to thread_spawn for the thread that runs ScanBitmap.
constexpr int32_t BITMAP_SCANNER_PRIORITY = 5;
// Added to the parent's group for a plain directory. AllocateBlocks wraps it modulo the group
// count: with 10 groups and the parent in group 5, the search starts in group 3.
constexpr int32_t PLAIN_DIRECTORY_GROUP_DISTANCE = 8;
// Once this many ranges are gathered, Trim sends the request and starts a new batch.
constexpr int32_t MAX_TRIM_RANGES = 128;

// The request record of a device trim.
struct trim_request {
    // Number of entries of `ranges` in use; send() sizes the ioctl by it.
    uint32_t range_count;
    uint32_t reserved;
    // send() zeroes this before each ioctl and adds it to the caller's total afterwards.
    uint64_t trimmed_size;  // filled in by the device
    struct {
        uint64_t offset;
        uint64_t size;
    } ranges[MAX_TRIM_RANGES];
};

// The layout is fixed at a 16-byte header plus 16 bytes per range (16 + 128 * 16 = 2064), which is
// what send() relies on when it passes only 16 + 16 * range_count bytes.
static_assert(sizeof(trim_request) == 2064);
static_assert(offsetof(trim_request, trimmed_size) == 8);
static_assert(offsetof(trim_request, ranges) == 16);

// A modulo that never goes negative: group -1 with 10 groups gives 9, and group 10 gives 0, so
// Allocate's group++ past the last group wraps to the first.
int32_t group_modulo(int64_t group, int32_t group_count)
{
    int64_t index = group % group_count;
    return static_cast<int32_t>(index < 0 ? index + group_count : index);
}

}  // namespace

// The best free range a search has found so far.
struct BlockAllocator::SearchResult {
    // length -1 marks "nothing found", so any real range, even of length 0, can replace it.
    int32_t group = -1;
    int32_t start = -1;
    int32_t length = -1;

    // Only a strictly longer range replaces the current one, so on a tie the range found first is
    // kept.
    void Offer(int32_t group_index, int32_t range_start, int32_t range_length)
    {
        if (range_length > length) {
            group = group_index;
            start = range_start;
            length = range_length;
        }
    }
};

BlockAllocator::BlockAllocator(Volume* volume) : volume_(volume)
{
    fssh::recursive_lock_init(&lock_, "wfs allocator");
}

BlockAllocator::~BlockAllocator()
{
    fssh::recursive_lock_destroy(&lock_);
    // Arrays still null, as before CreateGroups, are deleted as no-ops.
    delete[] groups_;
    delete[] changed_groups_;
    delete[] group_changed_;
}

const AllocationGroup& BlockAllocator::Group(int32_t index) const
{
    // No bounds check: `index` must lie in [0, GroupCount()).
    return groups_[index];
}

fssh::status_code BlockAllocator::CreateGroups()
{
    const disk_super_block& super_block = volume_->SuperBlock();
    group_count_ = super_block.group_count;
    bitmap_blocks_per_group_ = static_cast<uint32_t>(super_block.group_bitmap_blocks);
    bitmap_block_count_
        = static_cast<uint32_t>(bitmap_block_count(super_block.block_count, volume_->BlockSize()));

    // Called again by FormatBitmap, so any arrays from an earlier call are dropped first.
    // group_changed_ is value-initialized to all false.
    delete[] groups_;
    delete[] changed_groups_;
    delete[] group_changed_;
    groups_ = new (std::nothrow) AllocationGroup[group_count_];
    changed_groups_ = new (std::nothrow) int32_t[group_count_];
    group_changed_ = new (std::nothrow) bool[group_count_]();
    changed_group_count_ = 0;
    if (groups_ == nullptr || changed_groups_ == nullptr || group_changed_ == nullptr)
        return fssh::FSSH_NO_MEMORY;

    // Group sizes come from the bitmap; the last group holds the rest.
    int64_t bits_per_group = int64_t{bitmap_blocks_per_group_} * volume_->BlockSize() * 8;
    for (int32_t index = 0; index < group_count_; index++) {
        // The bitmap begins at block 1, and each group owns the next bitmap_blocks_per_group_
        // blocks of it.
        int32_t start = static_cast<int32_t>(1 + int64_t{index} * bitmap_blocks_per_group_);
        if (index < group_count_ - 1) {
            groups_[index].SetGeometry(static_cast<int32_t>(bits_per_group),
                bitmap_blocks_per_group_, start);
            continue;
        }
        // The last group gets whatever blocks remain: with 100000 blocks and 32768 bits per group,
        // group 3 gets 100000 - 98304 = 1696 bits.
        int32_t size = static_cast<int32_t>(super_block.block_count - index * bits_per_group);
        // Bitmap blocks needed for `size` bits, rounded up: with 2048-byte blocks (shift 11),
        // (1695 >> 14) + 1 = 1.
        uint32_t bitmap_blocks = static_cast<uint32_t>(((size - 1) >> (volume_->BlockShift() + 3)) + 1);
        groups_[index].SetGeometry(size, bitmap_blocks, start);
    }
    return fssh::FSSH_OK;
}

fssh::status_code BlockAllocator::Initialize(bool full_scan)
{
    fssh::status_code status = CreateGroups();
    if (status != fssh::FSSH_OK || !full_scan)
        return status;

    // No thread can be made here, so the scan runs at once.
    fssh::thread_id scanner = fssh::thread_spawn(&BlockAllocator::ScanInBackground,
        "wfs block allocator", BITMAP_SCANNER_PRIORITY, this);
    // Once the thread is started, Initialize returns the resume status and never sees the scan's
    // own result. Only when spawning fails does the scan run here, and its status is returned.
    if (scanner >= 0)
        return fssh::thread_resume(scanner);
    return ScanInBackground(this);
}

fssh::status_code BlockAllocator::ScanInBackground(void* data)
{
    BlockAllocator* allocator = static_cast<BlockAllocator*>(data);
    // The lock is held for the whole scan, so allocations and frees wait until every summary is
    // filled in.
    fssh::RecursiveLocker locker(&allocator->lock_);
    return allocator->ScanBitmap();
}

void BlockAllocator::ScanGroupBits(AllocationGroup& group, const uint8_t* bitmap)
{
    int32_t run_start = -1;
    for (int32_t bit = 0; bit < group.Size(); bit++) {
        // Bits are read least significant first within each byte, and a set bit means used. Byte
        // 0xF3 makes bits 2 and 3 free, giving NoteFreeRange(2, 2).
        bool used = (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
        if (!used && run_start < 0) {
            run_start = bit;
        } else if (used && run_start >= 0) {
            group.NoteFreeRange(run_start, bit - run_start);
            run_start = -1;
        }
    }
    // Closes a free run that reaches the end of the group.
    if (run_start >= 0)
        group.NoteFreeRange(run_start, group.Size() - run_start);
}

fssh::status_code BlockAllocator::ScanBitmap()
{
    // The buffer holds a full group's bitmap, even though the last group may need fewer blocks.
    // ScanGroupBits looks at only Size() bits.
    size_t group_bytes = size_t{bitmap_blocks_per_group_} * volume_->BlockSize();
    uint8_t* bitmap = static_cast<uint8_t*>(malloc(group_bytes));
    if (bitmap == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // Straight from the device: the bitmap is read once, not kept in the cache.
    for (int32_t index = 0; index < group_count_; index++) {
        AllocationGroup& group = groups_[index];
        off_t offset = int64_t{group.Start()} << volume_->BlockShift();
        ssize_t bytes = fssh::fssh_pread(volume_->Device(), offset, bitmap, group_bytes);
        // On a short read the scan stops, and this and all later groups keep their summary from
        // before the scan. The function still returns FSSH_OK.
        if (bytes != static_cast<ssize_t>(group_bytes))
            break;
        ScanGroupBits(group, bitmap);
    }
    free(bitmap);

    // Runs before the free bits are summed, so blocks it marks used are already left out of the
    // free total.
    CheckReservedArea();

    int64_t free_blocks = 0;
    for (int32_t index = 0; index < group_count_; index++)
        free_blocks += groups_[index].FreeBits();
    disk_super_block& super_block = volume_->SuperBlock();
    // Used blocks are all blocks minus the free bits the scan found: 100000 blocks with 60000 free
    // gives 40000. Only the in-memory superblock is corrected here.
    int64_t correct = super_block.block_count - free_blocks;
    if (super_block.used_block_count != correct) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("volume reports %ld used blocks, correct is %ld\n",
            static_cast<long>(super_block.used_block_count), static_cast<long>(correct));
        super_block.used_block_count = correct;
    }
    return fssh::FSSH_OK;
}

int64_t BlockAllocator::ReservedBlocks() const
{
    block_run log = volume_->LogArea();
    // Everything from block 0 up to the end of the log is reserved, so the count is the log's
    // first block number plus its length.
    return volume_->RunToBlock(log) + log.length;
}

// Marks every block of the reserved area that is still free as used, group by
// group from block 0.
fssh::status_code BlockAllocator::AllocateReservedArea(Transaction& transaction)
{
    uint32_t bits_per_block = volume_->BlockSize() * 8;
    int64_t remaining = ReservedBlocks();
    for (int32_t index = 0; index < group_count_ && remaining > 0; index++) {
        AllocationGroup& group = groups_[index];
        // The reserved area can cross into later groups. Each group takes up to its own size from
        // `remaining`.
        int32_t length = static_cast<int32_t>(std::min<int64_t>(remaining, group.Size()));
        remaining -= length;
        AllocationBlock block(volume_);
        int32_t run_start = -1;
        // The extra pass at bit == length counts as used, which closes a free run that reaches the
        // end of the reserved part of this group.
        for (int32_t bit = 0; bit <= length; bit++) {
            bool used = true;
            if (bit < length) {
                // A new bitmap block is loaded at each block boundary: with 2048-byte blocks, bit
                // 16384 loads block 1.
                if (bit % bits_per_block == 0) {
                    fssh::status_code status = block.SetTo(group, bit / bits_per_block);
                    if (status != fssh::FSSH_OK)
                        return status;
                }
                used = block.IsUsed(bit % bits_per_block);
            }
            if (!used && run_start < 0) {
                run_start = bit;
            } else if (used && run_start >= 0) {
                // Registered before the bits change, so a failed transaction rebuilds this group's
                // summary.
                NoteGroupChange(transaction, index);
                fssh::status_code status
                    = group.Allocate(volume_, transaction, run_start, bit - run_start);
                if (status != fssh::FSSH_OK)
                    return status;
                run_start = -1;
            }
        }
    }
    // FSSH_ERROR when the reserved area is larger than all groups together. The used block count
    // is not changed here.
    return remaining > 0 ? fssh::FSSH_ERROR : fssh::FSSH_OK;
}

void BlockAllocator::CheckReservedArea()
{
    // FSSH_OK means every block from 0 through the end of the log is already marked used.
    if (VerifyBits(0, ReservedBlocks(), true, nullptr) == fssh::FSSH_OK)
        return;
    fssh::debug_printf("wfs: ");
    if (volume_->IsReadOnly()) {
        fssh::debug_printf(
            "Space for block bitmap or log area is not reserved (volume is mounted read-only)!\n");
        return;
    }
    // A transaction of its own. If it cannot start, cannot mark the area, or cannot finish, the
    // volume is marked corrupt.
    Transaction transaction(volume_, 0);
    if (!transaction.IsStarted() || AllocateReservedArea(transaction) != fssh::FSSH_OK
        || transaction.Done() != fssh::FSSH_OK) {
        fssh::debug_printf("Could not allocate reserved space for block bitmap/log!\n");
        volume_->MarkCorrupt();
        return;
    }
    fssh::debug_printf("Space for block bitmap or log area was not reserved!\n");
}

fssh::status_code BlockAllocator::FormatBitmap(Transaction& transaction)
{
    fssh::status_code status = CreateGroups();
    if (status != fssh::FSSH_OK)
        return status;
    // The summaries are set free before the bitmap is zeroed on the device, so that
    // AllocateReservedArea works against an all-free group.
    for (int32_t index = 0; index < group_count_; index++)
        groups_[index].MarkAllFree();

    size_t group_bytes = size_t{bitmap_blocks_per_group_} * volume_->BlockSize();
    uint8_t* zeros = static_cast<uint8_t*>(calloc(1, group_bytes));
    if (zeros == nullptr)
        return fssh::FSSH_NO_MEMORY;
    for (int32_t index = 0; index < group_count_ && status == fssh::FSSH_OK; index++) {
        // Zeros go straight to the device, one full group's bitmap size per group, bypassing the
        // transaction.
        off_t offset = int64_t{groups_[index].Start()} << volume_->BlockShift();
        if (fssh::fssh_pwrite(volume_->Device(), offset, zeros, group_bytes)
            != static_cast<ssize_t>(group_bytes)) {
            status = fssh::FSSH_ERROR;
        }
    }
    free(zeros);
    if (status != fssh::FSSH_OK)
        return status;

    if (AllocateReservedArea(transaction) != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not allocate reserved space for block bitmap/log!\n");
        return fssh::FSSH_ERROR;
    }
    // Set outright rather than adjusted, because AllocateReservedArea leaves the count alone.
    volume_->SuperBlock().used_block_count = ReservedBlocks();
    return fssh::FSSH_OK;
}

void BlockAllocator::Shutdown()
{
    // Kept until the volume goes: nothing allocates after the unmount began.
    // A lock never waits in the single-threaded kernel.
    (void)fssh::recursive_lock_lock(&lock_);
}

fssh::status_code BlockAllocator::AllocateInodeBlock(Transaction& transaction,
    const block_run& parent, int32_t mode, block_run& run)
{
    int32_t group = parent.allocation_group;
    if (is_plain_directory_mode(mode))
        group += PLAIN_DIRECTORY_GROUP_DISTANCE;
    // One block searched from bit 0 of the group. The cast to uint16_t keeps group numbers up to
    // 65535; AllocateBlocks wraps larger ones by the group count.
    return AllocateBlocks(transaction, static_cast<uint16_t>(group), 0, 1, 1, run);
}

fssh::status_code BlockAllocator::Allocate(Transaction& transaction, const wfs_inode& node,
    int64_t wanted, block_run& run, uint16_t minimum)
{
    if (wanted <= 0)
        return fssh::FSSH_ERROR;
    // A run's length must fit in 16 bits and in one group: wanted 100000 with 32768-bit groups
    // becomes 32768.
    wanted = std::min<int64_t>({wanted, groups_[0].Size(), 0xffff});

    // Where the stream would best continue.
    const data_stream& data = node.data;
    int64_t group = node.inode_run.allocation_group;
    int32_t start = 0;
    const block_run* last_direct = nullptr;
    for (const block_run& direct : data.direct) {
        if (direct.IsEmpty())
            break;
        last_direct = &direct;
    }
    // A stream with no runs yet: symlinks and directories search from their inode's block in the
    // inode's group, and other files search the next group from bit 0.
    if (data.size <= 0 || (last_direct == nullptr && data.indirect.IsEmpty()
            && data.double_indirect.IsEmpty())) {
        if (is_symlink_mode(node.mode) || is_directory_mode(node.mode))
            start = node.inode_run.start;
        else
            group++;
    } else if (data.indirect.IsEmpty() && data.double_indirect.IsEmpty()) {
        group = last_direct->allocation_group;
        start = int32_t{last_direct->start} + last_direct->length;
    }
    return AllocateBlocks(transaction, group_modulo(group, group_count_), start,
        static_cast<uint16_t>(wanted), minimum, run);
}

fssh::status_code BlockAllocator::SearchGroup(int32_t group_index, int32_t start,
    uint16_t maximum, SearchResult* best, bool* done)
{
    AllocationGroup& group = groups_[group_index];
    *done = false;
    // A `start` past the group's end, for example from Allocate's end-of-run position, skips this
    // group with `done` false.
    if (start >= group.Size() || group.IsFull())
        return fssh::FSSH_OK;
    // FirstFree() of -1 leaves `from` at `start`.
    int32_t from = std::max(start, group.FirstFree());

    // The summary may answer without reading the bitmap.
    if (group.IsLargestValid()) {
        // Even the group's largest free range cannot beat what was already found, so the bitmap is
        // not read.
        if (group.LargestLength() < best->length)
            return fssh::FSSH_OK;
        // LargestLength() is at least best->length here, so the largest range replaces the best
        // without a scan. It may exceed `maximum`, and AllocateBlocks trims it.
        if (group.LargestStart() >= from) {
            best->group = group_index;
            best->start = group.LargestStart();
            best->length = group.LargestLength();
            *done = best->length >= maximum;
            return fssh::FSSH_OK;
        }
    }

    uint32_t bits_per_block = volume_->BlockSize() * 8;
    AllocationBlock block(volume_);
    SearchResult group_largest;
    int32_t run_start = -1;
    int32_t run_length = 0;
    bool rest_too_short = false;
    int32_t position = from;
    while (position < group.Size()) {
        uint32_t bit = static_cast<uint32_t>(position) % bits_per_block;
        // The block is loaded at each bitmap block boundary and at the first position, which may
        // lie inside a block.
        if ((bit == 0 || position == from)
            && block.SetTo(group, static_cast<uint32_t>(position) / bits_per_block) != fssh::FSSH_OK) {
            return fssh::FSSH_ERROR;
        }
        if (!block.IsUsed(bit)) {
            if (run_length == 0)
                run_start = position;
            run_length++;
            position++;
            // First fit: the first run of `maximum` free bits is taken at once, and the rest of
            // the group is not scanned.
            if (run_length >= maximum) {
                best->group = group_index;
                best->start = run_start;
                best->length = run_length;
                *done = true;
                return fssh::FSSH_OK;
            }
            continue;
        }
        if (run_length > 0) {
            best->Offer(group_index, run_start, run_length);
            group_largest.Offer(group_index, run_start, run_length);
            run_length = 0;
        }
        // No later run can be longer than the group's longest so far, and Offer ignores ties, so
        // group_largest is already final.
        if (group.Size() - position <= group_largest.length) {
            rest_too_short = true;
            break;
        }
        // Whole words of used bits are stepped over at once.
        position++;
        bit++;
        // Skips whole 32-bit words that are all used: a used bit at position 63 moves to 64, and
        // if word 2 is 0xffffffff, on to 96. A block boundary is handled by the reload at the top
        // of the loop.
        while (bit % 32 == 0 && bit + 32 <= block.NumBlockBits()
            && block.Word(bit / 32) == 0xffffffff) {
            position += 32;
            bit += 32;
        }
    }
    if (!rest_too_short && run_length > 0) {
        best->Offer(group_index, run_start, run_length);
        group_largest.Offer(group_index, run_start, run_length);
    }
    // Only a scan from bit 0 that reached its end has seen every free range. An early first-fit
    // return never gets here.
    if (from == 0 && !group.IsLargestValid() && group_largest.length > 0)
        group.SetLargest(group_largest.start, group_largest.length);
    *done = best->length >= maximum;
    return fssh::FSSH_OK;
}

fssh::status_code BlockAllocator::AllocateBlocks(Transaction& transaction, int32_t group_index,
    int32_t start, uint16_t maximum, uint16_t minimum, block_run& run)
{
    if (maximum == 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::RecursiveLocker locker(&lock_);

    // Every group once from the preferred one on, then the preferred group
    // again from its start.
    SearchResult best;
    // group_count_ + 1 visits: with 4 groups, preferred group 2 and start 500, the order is 2
    // (from 500), 3, 0, 1, then 2 again from bit 0 to cover the bits before 500.
    for (int32_t visit = 0; visit <= group_count_; visit++) {
        int32_t index = (group_index + visit) % group_count_;
        bool done;
        if (SearchGroup(index, visit == 0 ? start : 0, maximum, &best, &done) != fssh::FSSH_OK)
            return fssh::FSSH_ERROR;
        if (done)
            break;
    }
    // FSSH_NO_SPACE also when nothing free was found at all.
    if (best.length < minimum || best.length <= 0)
        return fssh::FSSH_NO_SPACE;

    int32_t count = best.length;
    if (count > maximum)
        count = maximum;
    else if (minimum >= 2)
        count -= count % minimum;
    NoteGroupChange(transaction, best.group);
    if (groups_[best.group].Allocate(volume_, transaction, best.start, count) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;

    run = block_run::Run(best.group, static_cast<uint16_t>(best.start), static_cast<uint16_t>(count));
    volume_->SuperBlock().used_block_count += count;
    // Drops any cached copies of the newly allocated blocks, so their earlier contents are not
    // kept for the new owner.
    fssh::block_cache_discard(volume_->BlockCache(), volume_->RunToBlock(run), count);
    return fssh::FSSH_OK;
}

fssh::status_code BlockAllocator::Free(Transaction& transaction, block_run run)
{
    fssh::status_code status = FreeRun(transaction, run);
    // Only a successful free is reported to the journal.
    if (status == fssh::FSSH_OK && volume_->GetJournal() != nullptr)
        volume_->GetJournal()->NoteFreedBlocks();
    return status;
}

fssh::status_code BlockAllocator::FreePreallocated(Transaction& transaction, block_run run)
{
    return FreeRun(transaction, run);
}

fssh::status_code BlockAllocator::FreeRun(Transaction& transaction, block_run run)
{
    fssh::RecursiveLocker locker(&lock_);
    int32_t group = run.allocation_group;
    // The run must lie inside an existing group and must not be empty.
    if (group < 0 || group >= group_count_ || run.start > groups_[group].Size() || run.length == 0
        || int32_t{run.start} + run.length > groups_[group].Size()) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("tried to free an invalid block_run (%d, %u, %u)\n", static_cast<int>(group),
            static_cast<unsigned>(run.start), static_cast<unsigned>(run.length));
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    block_run log = volume_->LogArea();
    // Refuses anything in a group before the log's group, or in the log's group starting before
    // the log ends. With the log at group 0, start 1, length 2048, (0, 1000, 5) is refused and (0,
    // 2049, 5) is accepted.
    if (group < log.allocation_group
        || (group == log.allocation_group && run.start < int32_t{log.start} + log.length)) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("tried to free a reserved block_run (%d, %u, %u)\n",
            static_cast<int>(group), static_cast<unsigned>(run.start),
            static_cast<unsigned>(run.length));
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    NoteGroupChange(transaction, group);
    if (groups_[group].Free(volume_, transaction, run.start, run.length) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    volume_->SuperBlock().used_block_count -= run.length;
    return fssh::FSSH_OK;
}

void BlockAllocator::NoteGroupChange(Transaction& transaction, int32_t group_index)
{
    // Joins the transaction only once. OnRemovedFromTransaction clears the flag so that the next
    // transaction is joined again.
    if (!in_transaction_) {
        transaction.AddObserver(this);
        in_transaction_ = true;
    }
    if (group_changed_[group_index])
        return;
    // The flag lets each group into changed_groups_ at most once per transaction, so the list
    // never holds more than group_count_ entries.
    group_changed_[group_index] = true;
    changed_groups_[changed_group_count_++] = group_index;
}

// Called once the block cache has committed or undone the transaction's
// changes to the bitmap.
void BlockAllocator::OnTransactionDone(bool success)
{
    fssh::RecursiveLocker locker(&lock_);
    if (!success)
        RebuildChangedGroups();
    // Only the listed groups had their flag set, so clearing them resets all flags without
    // touching the whole array.
    for (int32_t index = 0; index < changed_group_count_; index++)
        group_changed_[changed_groups_[index]] = false;
    changed_group_count_ = 0;
}

void BlockAllocator::OnRemovedFromTransaction()
{
    in_transaction_ = false;
}

// The summaries of the changed groups are read again from the bitmap as the
// block cache now holds it, which is exact whatever part of the changes was
// undone. The used block count moves by the difference in free blocks.
void BlockAllocator::RebuildChangedGroups()
{
    size_t group_bytes = size_t{bitmap_blocks_per_group_} * volume_->BlockSize();
    uint8_t* bitmap = static_cast<uint8_t*>(malloc(group_bytes));
    disk_super_block& super_block = volume_->SuperBlock();
    for (int32_t index = 0; index < changed_group_count_; index++) {
        AllocationGroup& group = groups_[changed_groups_[index]];
        // Without a buffer or a readable bitmap, the group keeps its free count, but its first
        // free bit and largest range are no longer relied on.
        if (bitmap == nullptr || ReadGroupBitmap(group, bitmap) != fssh::FSSH_OK) {
            group.DistrustFreeRanges();
            continue;
        }
        int32_t free_before = group.FreeBits();
        group.ForgetFreeRanges();
        ScanGroupBits(group, bitmap);
        // A rollback of a 20-block allocation turns 500 free into 520, so the used count moves by
        // 500 - 520 = -20.
        super_block.used_block_count += free_before - group.FreeBits();
    }
    free(bitmap);
}

fssh::status_code BlockAllocator::ReadGroupBitmap(const AllocationGroup& group, uint8_t* bitmap)
{
    uint32_t block_size = volume_->BlockSize();
    fssh::CachedBlockHolder block(volume_->BlockCache());
    // Reads through the block cache, so it sees the bitmap as restored after the failed
    // transaction. It covers only the group's own bitmap blocks and stops at the first block that
    // cannot be had.
    for (uint32_t index = 0; index < group.BitmapBlocks(); index++) {
        fssh::status_code status = block.SetTo(int64_t{group.Start()} + index);
        if (status != fssh::FSSH_OK)
            return status;
        memcpy(bitmap + size_t{index} * block_size, block.Data(), block_size);
    }
    return fssh::FSSH_OK;
}

fssh::status_code BlockAllocator::VerifyBits(int64_t first, int64_t count, bool allocated,
    int64_t* first_wrong)
{
    // Written as first > NumBlocks - count so that first + count cannot overflow.
    if (first < 0 || count > volume_->NumBlocks() || first > volume_->NumBlocks() - count)
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::RecursiveLocker locker(&lock_);
    uint32_t bits_per_block = volume_->BlockSize() * 8;
    int32_t group = static_cast<int32_t>(first >> volume_->AllocationGroupShift());
    // With 16384 bits per bitmap block, 2 blocks per group and a group shift of 15, first 50000
    // gives group 1, block (50000 / 16384) % 2 = 1, bit 848.
    uint32_t index = static_cast<uint32_t>((first / bits_per_block) % bitmap_blocks_per_group_);
    uint32_t bit = static_cast<uint32_t>(first % bits_per_block);
    if (count <= 0 || index >= groups_[group].BitmapBlocks())
        return fssh::FSSH_OK;

    AllocationBlock block(volume_);
    while (count > 0 && group < group_count_) {
        if (block.SetTo(groups_[group], index) != fssh::FSSH_OK)
            return fssh::FSSH_IO_ERROR;
        for (; bit < bits_per_block && count > 0; bit++, count--) {
            // Bits past the end of the block's valid bits count as used.
            bool used = bit >= block.NumBlockBits() || block.IsUsed(bit);
            if (used == allocated)
                continue;
            if (first_wrong != nullptr) {
                *first_wrong = (int64_t{group} << volume_->AllocationGroupShift())
                    + int64_t{index} * bits_per_block + bit;
            }
            return fssh::FSSH_CORRUPT_DATA;
        }
        bit = 0;
        // The check continues into the next group's first bitmap block.
        if (++index >= groups_[group].BitmapBlocks()) {
            group++;
            index = 0;
        }
    }
    return fssh::FSSH_OK;
}

bool BlockAllocator::IsValidRun(block_run run) const
{
    // The run must be non-empty and end within its own group's size.
    return run.allocation_group >= 0 && run.allocation_group < group_count_ && run.length > 0
        && int32_t{run.start} + run.length <= groups_[run.allocation_group].Size();
}

fssh::status_code BlockAllocator::VerifyRun(block_run run, bool allocated)
{
    if (!IsValidRun(run))
        return fssh::FSSH_CORRUPT_DATA;
    return VerifyBits(volume_->RunToBlock(run), run.length, allocated, nullptr);
}

fssh::status_code BlockAllocator::Trim(uint64_t offset, uint64_t size, uint64_t* trimmed_size)
{
    uint64_t volume_size = static_cast<uint64_t>(volume_->NumBlocks()) * volume_->BlockSize();
    if (offset != 0 || size < volume_size) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf(
            "WFS Trim: Ranges smaller than the file system size are not supported yet.\n");
        return fssh::FSSH_UNSUPPORTED;
    }
    trim_request* request = static_cast<trim_request*>(calloc(1, sizeof(trim_request)));
    if (request == nullptr)
        return fssh::FSSH_NO_MEMORY;

    fssh::RecursiveLocker locker(&lock_);
    *trimmed_size = 0;
    uint32_t shift = volume_->BlockShift();
    // Sends the gathered ranges and adds what the device reports as trimmed. On failure it returns
    // the kernel's errno and keeps the ranges.
    auto send = [&]() -> fssh::status_code {
        request->trimmed_size = 0;
        size_t length = 16 + 16 * size_t{request->range_count};
        if (fssh::fssh_ioctl(volume_->Device(), fssh::IOCTL_TRIM_RANGES, request, length) != 0)
            return fssh::get_kernel_errno();
        *trimmed_size += request->trimmed_size;
        request->range_count = 0;
        return fssh::FSSH_OK;
    };
    auto add_range = [&](int64_t first, int64_t blocks) -> fssh::status_code {
        uint64_t range_offset = static_cast<uint64_t>(first) << shift;
        uint64_t range_size = static_cast<uint64_t>(blocks) << shift;
        // Shifting back detects bits lost when blocks are turned into bytes.
        if (range_offset >> shift != static_cast<uint64_t>(first)
            || range_size >> shift != static_cast<uint64_t>(blocks)) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("BlockAllocator::Trim: Overflow detected!\n");
            return fssh::FSSH_ERROR;
        }
        request->ranges[request->range_count].offset = range_offset;
        request->ranges[request->range_count].size = range_size;
        // A full batch is sent at once, and range_count starts again from zero.
        if (++request->range_count == MAX_TRIM_RANGES)
            return send();
        return fssh::FSSH_OK;
    };

    fssh::status_code status = fssh::FSSH_OK;
    uint32_t bits_per_block = volume_->BlockSize() * 8;
    // Counts volume blocks across all groups, so one free range can run over a group boundary into
    // the next group.
    int64_t block_number = 0;
    int64_t free_start = -1;
    for (int32_t index = 0; index < group_count_ && status == fssh::FSSH_OK; index++) {
        AllocationGroup& group = groups_[index];
        AllocationBlock block(volume_);
        for (int32_t bit = 0; bit < group.Size() && status == fssh::FSSH_OK; bit++, block_number++) {
            uint32_t block_bit = static_cast<uint32_t>(bit) % bits_per_block;
            if (block_bit == 0) {
                status = block.SetTo(group, static_cast<uint32_t>(bit) / bits_per_block);
                if (status != fssh::FSSH_OK)
                    break;
            }
            bool used = block.IsUsed(block_bit);
            if (!used && free_start < 0) {
                free_start = block_number;
            } else if (used && free_start >= 0) {
                status = add_range(free_start, block_number - free_start);
                free_start = -1;
            }
        }
    }
    // Closes a free range that runs to the end of the last group, then sends the final partial
    // batch.
    if (status == fssh::FSSH_OK && free_start >= 0)
        status = add_range(free_start, block_number - free_start);
    if (status == fssh::FSSH_OK && request->range_count > 0)
        status = send();
    // Unlocked before the buffer is freed. The locker only releases the lock once.
    locker.Unlock();
    free(request);
    return status;
}

}  // namespace wfs
