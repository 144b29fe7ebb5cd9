/*
 * Runs a volume check as a state machine on top of NodeWalker: StartCheck prepares it, each
 * AdvanceCheck does one unit of work, and StopCheck releases it. The block pass walks the
 * directory trees and marks each node's inode and data blocks in bitmap_. It records visited nodes
 * in nodes_, tallies their index keys, and checks names, node kinds and directory trees. At its
 * end the rebuilt bitmap is compared with the disk and may be written back. Each index is then
 * compared with the tally, and an index pass clears the faulty indices and walks the root tree
 * again to enter every node's keys. Faults and counters go to control_, whose status is
 * FSSH_NOT_FOUND once the check has ended.
 */
#include "wfs/check/check_visitor.h"

#include "block_cache/cached_block_holder.h"
#include "kernel/debug.h"
#include "kernel/lock.h"
#include "vfs/announcements.h"
#include "wfs/format/super_block.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/inode.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace wfs {

namespace {

// A node with any of these bits set is not an ordinary directory entry; an ordinary node has none
// of them.
constexpr int32_t KIND_BITS = MODE_INDEX_DIR | MODE_ATTR | MODE_ATTR_DIR;
// The most bitmap blocks written in one transaction.
constexpr int64_t BITMAP_CHUNK_BLOCKS = 512;

bool is_empty_run(block_run run)
{
    return run.allocation_group == 0 && run.start == 0 && run.length == 0;
}

// The node types an entry of a directory may have.
bool has_known_type(int32_t mode)
{
    return is_directory_mode(mode) || is_plain_file_mode(mode) || is_symlink_mode(mode)
        || is_special_node_mode(mode);
}

// True for a stream with zero size and no first direct, indirect or double indirect run.
bool stream_is_empty(const data_stream& data)
{
    return data.size == 0 && is_empty_run(data.direct[0]) && is_empty_run(data.indirect)
        && is_empty_run(data.double_indirect);
}

// Statuses that say the entry names no sound node, so that removing the
// entry loses nothing; an I/O error or a lack of memory says nothing of the
// node.
bool names_broken_node(fssh::status_code status)
{
    return status == fssh::FSSH_CORRUPT_DATA || status == fssh::FSSH_ERROR
        || status == fssh::FSSH_NOT_PERMITTED || status == fssh::FSSH_INVALID_ARGUMENT;
}

}  // namespace

CheckVisitor::CheckVisitor(Volume* volume) : NodeWalker(volume), indices_(volume) {}

CheckVisitor::~CheckVisitor() = default;

fssh::status_code CheckVisitor::StartCheck()
{
    // control_ is filled in by the caller before the check starts; without the magic nothing is
    // allocated or reset.
    if (control_.magic != CHECK_MAGIC) {
        fssh::debug_printf("wfs: invalid check_control!\n");
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    Volume* volume = GetVolume();
    // Nothing is repaired on a volume that cannot be written.
    if (volume->IsReadOnly())
        control_.flags = 0;
    // Both bitmaps have one bit per volume block, rounded up to whole blocks so that WriteBitmap
    // can copy bitmap_ block by block; nodes_ is indexed by node ID.
    size_t bytes = static_cast<size_t>(
        bitmap_block_count(volume->NumBlocks(), volume->BlockSize()) * volume->BlockSize());
    fssh::status_code status = bitmap_.Allocate(bytes, volume->NumBlocks());
    if (status == fssh::FSSH_OK)
        status = nodes_.Allocate(bytes, volume->NumBlocks());
    if (status != fssh::FSSH_OK)
        return status;
    // The stats and the incomplete flags are reset so that a check started again on the same
    // visitor begins from zero.
    memset(&control_.stats, 0, sizeof(control_.stats));
    walk_incomplete_ = false;
    tally_incomplete_ = false;
    next_index_ = 0;
    phase_ = Phase::BLOCK_WALK;

    // Every block up to the end of the log area is in use without belonging to any node, so it is
    // marked before the walk; for example, a log run starting at block 9 with length 2048 marks
    // blocks 0 to 2056.
    block_run log = volume->LogArea();
    int64_t reserved_end = volume->RunToBlock(log) + log.length;
    for (int64_t block = 0; block < reserved_end; block++)
        bitmap_.Set(block);

    control_.pass = CHECK_BLOCK_PASS;
    control_.block_size = volume->BlockSize();
    control_.status = fssh::FSSH_OK;
    // The indices are opened before the walk so that Tally can count keys as nodes are visited,
    // and removed inodes are marked before the walk because no directory entry names them.
    status = indices_.Load();
    if (status == fssh::FSSH_OK)
        status = VerifyRemovedInodes();
    if (status == fssh::FSSH_OK)
        status = Start(WALK_ROOT | WALK_INDICES | WALK_ATTRIBUTE_DIRECTORIES);
    // A failed start leaves no walk and no open index behind.
    if (status != fssh::FSSH_OK) {
        Stop();
        indices_.Release();
    }
    return status;
}

fssh::status_code CheckVisitor::AdvanceCheck()
{
    // Each call does one unit of work (one walked node, one compared index or one reindexed node),
    // and the caller repeats it until FSSH_NOT_FOUND.
    switch (phase_) {
    case Phase::BLOCK_WALK: {
        fssh::status_code status = Step();
        // The end of the walk runs straight on into the next phase, so this call still returns the
        // result of a unit of work.
        return status == fssh::FSSH_NOT_FOUND ? EndBlockWalk() : status;
    }
    case Phase::INDEX_COMPARISON:
        if (next_index_ < indices_.Count())
            return CompareIndex(next_index_++);
        return BeginIndexPass();
    case Phase::INDEX_REBUILD:
        return AdvanceIndexPass();
    case Phase::DONE:
        break;
    }
    // Once the check is done, every further call reports FSSH_NOT_FOUND again.
    control_.status = fssh::FSSH_NOT_FOUND;
    return fssh::FSSH_NOT_FOUND;
}

fssh::status_code CheckVisitor::EndBlockWalk()
{
    // The bitmap is settled before any index work, and a failure to write it ends the whole check.
    fssh::status_code status = CommitBitmap();
    if (status != fssh::FSSH_OK) {
        phase_ = Phase::DONE;
        control_.status = status;
        return status;
    }
    // Without a whole tally every index would look as if it held entries
    // of nodes that are no longer there.
    phase_ = Phase::INDEX_COMPARISON;
    if (tally_incomplete_)
        next_index_ = indices_.Count();
    return AdvanceCheck();
}

fssh::status_code CheckVisitor::CompareIndex(size_t index)
{
    Inode* node = indices_.Node(index);
    SetNode(node->ID(), node->Mode(), indices_.Name(index));
    int64_t missing = 0;
    int64_t extra = 0;
    fssh::status_code status = indices_.Compare(index, nodes_, &missing, &extra);
    // A tree that cannot be read is reported but not marked for rebuilding, and the next call goes
    // on with the next index.
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: Could not read the entries of index \"%s\": %s\n",
                           indices_.Name(index), fssh::status_text(status));
        control_.errors |= CHECK_TREE_FAULTS;
        control_.status = status;
        return fssh::FSSH_OK;
    }
    if (missing == 0 && extra == 0)
        return fssh::FSSH_OK;
    control_.errors |= CHECK_INDEX_ENTRIES;
    // Only marked here; no tree is changed until every index has been compared.
    if ((control_.flags & CHECK_FIX_TREES) != 0)
        indices_.MarkForRebuild(index);
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::BeginIndexPass()
{
    // The index pass runs only when tree repair is asked for, the tally is whole, and some index
    // was marked, either by a comparison or by ValidateTree.
    if ((control_.flags & CHECK_FIX_TREES) == 0 || tally_incomplete_
        || !indices_.AnyToRebuild()) {
        return Finish();
    }
    phase_ = Phase::INDEX_REBUILD;
    control_.pass = CHECK_INDEX_PASS;
    // nodes_ is reused to record which nodes the index pass has entered already.
    nodes_.ClearAll();
    // Every index to rebuild is open already; only now are their trees
    // cleared. One that cannot be cleared is reported and left out.
    size_t failed_index = 0;
    fssh::status_code cleared = indices_.ClearForRebuild(&failed_index);
    // An index that could not be cleared is not rebuilt, so AnyToRebuild is asked again; the new
    // walk starts at the root only and leaves out the index and attribute directories.
    fssh::status_code status
        = indices_.AnyToRebuild() ? Start(WALK_ROOT) : fssh::FSSH_NOT_FOUND;
    if (status != fssh::FSSH_OK)
        phase_ = Phase::DONE;
    // A clearing failure is returned first; if the walk did start, the phase stays INDEX_REBUILD
    // and the next call goes on with it, and otherwise the next call finds the check done.
    if (cleared != fssh::FSSH_OK) {
        Inode* node = indices_.Node(failed_index);
        SetNode(node->ID(), node->Mode(), indices_.Name(failed_index));
        control_.errors |= CHECK_TREE_FAULTS;
        control_.status = cleared;
        return cleared;
    }
    if (status == fssh::FSSH_NOT_FOUND)
        return Finish();
    if (status != fssh::FSSH_OK) {
        control_.status = status;
        return status;
    }
    return AdvanceIndexPass();
}

fssh::status_code CheckVisitor::AdvanceIndexPass()
{
    fssh::status_code status = Step();
    return status == fssh::FSSH_NOT_FOUND ? Finish() : status;
}

fssh::status_code CheckVisitor::Finish()
{
    phase_ = Phase::DONE;
    control_.status = fssh::FSSH_NOT_FOUND;
    return fssh::FSSH_NOT_FOUND;
}

fssh::status_code CheckVisitor::StopCheck()
{
    // Always succeeds; it may follow a failure in any phase and releases the walk and the index
    // inodes either way.
    if (GetVolume()->IsReadOnly())
        control_.flags = 0;
    if (control_.status != fssh::FSSH_NOT_FOUND)
        fssh::debug_printf("wfs: CheckVisitor didn't run through\n");
    Stop();
    indices_.Release();
    return fssh::FSSH_OK;
}

void CheckVisitor::SetNode(fssh::ino_t id, int32_t mode, const char* name)
{
    control_.inode = id;
    control_.mode = mode;
    // A name longer than the field is cut to fit, leaving room for the terminating NUL.
    size_t length = strnlen(name, sizeof(control_.name) - 1);
    memcpy(control_.name, name, length);
    control_.name[length] = '\0';
}

fssh::status_code CheckVisitor::EntryVisited(Inode* inode, Inode* parent, const char* name)
{
    SetNode(inode->ID(), inode->Mode(), name);
    if (control_.pass == CHECK_INDEX_PASS)
        return fssh::FSSH_OK;
    // Only ordinary nodes carry a name to compare; when the stored name could not be read or
    // repaired, the kind check is skipped for this entry.
    if ((inode->Mode() & KIND_BITS) == 0) {
        bool read = false;
        CheckName(inode, name, &read);
        if (!read)
            return fssh::FSSH_OK;
    }
    if (HasRightKind(inode, parent))
        return fssh::FSSH_OK;
    fssh::debug_printf("wfs: inode at %" PRId64 " is of wrong type: %o (parent %o at %" PRId64
                       ")!\n",
                       inode->ID(), static_cast<unsigned>(inode->Mode()),
                       static_cast<unsigned>(parent->Mode()), parent->ID());
    control_.errors |= CHECK_WRONG_KIND;
    // The entry is removed only when both the bitmap and the kind repairs are asked for; otherwise
    // FSSH_ERROR reports the fault as it is. Either way the step goes on, and the node is still
    // visited or pushed.
    if ((control_.flags & (CHECK_FIX_BITMAP | CHECK_FIX_WRONG_KIND))
        == (CHECK_FIX_BITMAP | CHECK_FIX_WRONG_KIND)) {
        control_.status = DropEntry(parent, name, inode->ID());
    } else {
        control_.status = fssh::FSSH_ERROR;
    }
    return fssh::FSSH_OK;
}

void CheckVisitor::CheckName(Inode* inode, const char* name, bool* read)
{
    char stored[BPLUSTREE_MAX_KEY_LENGTH];
    fssh::status_code status = inode->GetName(stored, sizeof(stored));
    // FSSH_NOT_FOUND means the inode holds no name, which is then compared as empty; any other
    // failure leaves *read false.
    if (status != fssh::FSSH_OK && status != fssh::FSSH_NOT_FOUND) {
        control_.errors |= CHECK_COULD_NOT_OPEN;
        control_.status = status;
        return;
    }
    if (status == fssh::FSSH_OK && strcmp(stored, name) == 0) {
        *read = true;
        return;
    }
    if (status != fssh::FSSH_OK)
        stored[0] = '\0';
    control_.errors |= CHECK_NAMES_DIFFER;
    fssh::debug_printf("wfs: Names differ: tree \"%s\", inode \"%s\"\n", name, stored);
    // Without CHECK_FIX_NAMES the mismatch is only reported, and the kind check still runs.
    if ((control_.flags & CHECK_FIX_NAMES) == 0) {
        *read = true;
        return;
    }
    // The directory entry is taken as right, so the inode gets its name; *read then tells whether
    // that write went through.
    Transaction transaction(GetVolume(), inode->ID());
    status = transaction.StartStatus();
    if (status == fssh::FSSH_OK) {
        inode->LockInTransaction(transaction);
        status = inode->SetName(transaction, name);
    }
    if (status == fssh::FSSH_OK)
        status = inode->WriteNode(transaction);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    control_.status = status;
    *read = status == fssh::FSSH_OK;
}

bool CheckVisitor::HasRightKind(const Inode* inode, const Inode* parent) const
{
    int32_t parent_mode = parent->Mode();
    // The checks go from the most specific parent kind down: an attribute directory may hold only
    // attribute nodes, an index directory only indices, and an ordinary directory only ordinary
    // nodes of a known type; any other parent accepts no entry.
    if ((parent_mode & MODE_ATTR_DIR) != 0)
        return (inode->Mode() & KIND_BITS) == MODE_ATTR;
    if ((parent_mode & MODE_INDEX_DIR) != 0)
        return inode->IsIndex();
    if ((parent_mode & (KIND_BITS | MODE_DIRECTORY)) == MODE_DIRECTORY)
        return (inode->Mode() & KIND_BITS) == 0 && has_known_type(inode->Mode());
    return false;
}

fssh::status_code CheckVisitor::DropEntry(Inode* parent, const char* name, fssh::ino_t id)
{
    // Without a tree there is no key to remove, and FSSH_ERROR reports the fault as not repaired.
    if (parent->Tree() == nullptr)
        return fssh::FSSH_ERROR;
    Transaction transaction(GetVolume(), parent->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    parent->LockInTransaction(transaction);
    // Only the key goes: the node may be named by another entry as well.
    fssh::status_code status = directory_tree_remove(parent->Tree(), transaction, name, id);
    if (status != fssh::FSSH_OK)
        return status;
    status = transaction.Done();
    // Only informs the kernel's entry cache; the entry is gone either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::name_cache_remove(GetVolume()->ID(), parent->ID(), name);
    return status;
}

fssh::status_code CheckVisitor::InodeVisited(Inode* inode, const char* name)
{
    char stored[BPLUSTREE_MAX_KEY_LENGTH];
    // A popped directory comes without a name, so the one stored in the inode is reported, or a
    // placeholder when there is none.
    if (name == nullptr && inode->GetName(stored, sizeof(stored)) == fssh::FSSH_OK)
        name = stored;
    if (name == nullptr)
        name = inode->IsDirectory() ? "(dir has no name)" : "(node has no name)";
    SetNode(inode->ID(), inode->Mode(), name);
    if (control_.pass == CHECK_INDEX_PASS)
        return ReindexNode(inode);

    // A failure in tallying or in marking blocks makes the walk incomplete, so that the bitmap is
    // only ever added to, and ends the step with that status.
    fssh::status_code status = TallyNode(inode);
    if (status == fssh::FSSH_OK)
        status = VerifyInode(inode);
    if (status != fssh::FSSH_OK) {
        walk_incomplete_ = true;
        return status;
    }
    // A tree fault is reported through control_.status, but the walk goes on.
    if (inode->IsDirectory() && inode->Tree() != nullptr)
        control_.status = ValidateTree(inode);
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::TallyNode(Inode* inode)
{
    // A node reached by more than one entry is tallied once; it is marked before Tally, so a
    // failed tally is not tried again.
    if (nodes_.IsSet(inode->ID()))
        return fssh::FSSH_OK;
    nodes_.Set(inode->ID());
    fssh::status_code status = indices_.Tally(inode);
    if (status != fssh::FSSH_OK)
        tally_incomplete_ = true;
    return status;
}

// A node linked twice is entered once.
fssh::status_code CheckVisitor::ReindexNode(Inode* inode)
{
    if (nodes_.IsSet(inode->ID()))
        return fssh::FSSH_OK;
    nodes_.Set(inode->ID());
    return indices_.Reindex(inode);
}

fssh::status_code CheckVisitor::ValidateTree(Inode* inode)
{
    bool faults = false;
    fssh::status_code status
        = inode->Tree()->Validate((control_.flags & CHECK_FIX_TREES) != 0, &faults);
    if (faults)
        control_.errors |= CHECK_TREE_FAULTS;
    // A faulty index tree is cleared and filled again in the index pass.
    if (faults && inode->IsIndex() && (control_.flags & CHECK_FIX_TREES) != 0)
        indices_.MarkForRebuild(inode->ID());
    if (status != fssh::FSSH_OK) {
        control_.errors |= CHECK_TREE_FAULTS;
        walk_incomplete_ = true;
    }
    return status;
}

fssh::status_code CheckVisitor::InodeOpenFailed(fssh::status_code status, fssh::ino_t id,
                                                Inode* parent, const char* name,
                                                BPlusTreeIterator* iterator)
{
    fssh::debug_printf("wfs: Could not open inode at %" PRId64 ": %s\n", id,
                       fssh::status_text(status));
    // The node's mode is unknown, so 0 is reported.
    SetNode(id, 0, name != nullptr ? name : "(node has no name)");
    control_.errors |= CHECK_COULD_NOT_OPEN;
    // What the node held is unknown, so no block may be freed.
    walk_incomplete_ = true;
    // The block pass dealt with the entry already; the index pass only
    // reports the node it could not enter.
    if (!names_broken_node(status) || control_.pass == CHECK_INDEX_PASS) {
        // A node that is there but could not be read keeps its index
        // entries.
        tally_incomplete_ = true;
        control_.status = status;
        return fssh::FSSH_OK;
    }
    // Only a broken node named by an entry of the directory being walked can have that entry
    // dropped; a popped directory has no parent here, so its fault stays as FSSH_ERROR. Returning
    // FSSH_OK ends the step without failing it.
    if ((control_.flags & CHECK_FIX_ENTRIES) != 0 && parent != nullptr && iterator != nullptr)
        control_.status = DropEntry(parent, name, id);
    else
        control_.status = fssh::FSSH_ERROR;
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::TreeOpenFailed(Inode* inode)
{
    fssh::debug_printf("wfs: Could not open b+tree from inode at %" PRId64 "\n", inode->ID());
    // Neither the blocks nor the keys of what the directory holds can be counted, so both the
    // bitmap and the tally are incomplete; returning FSSH_OK still lets the directory itself be
    // visited.
    control_.errors |= CHECK_TREE_FAULTS;
    walk_incomplete_ = true;
    tally_incomplete_ = true;
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::IterationFailed(fssh::status_code status, Inode* parent)
{
    // Returning FSSH_OK instead of the read failure ends this step without an error; the walker
    // releases the directory and goes on with the next one.
    fssh::debug_printf("wfs: Could not read the entries of directory at %" PRId64 ": %s\n",
                       parent->ID(), fssh::status_text(status));
    SetNode(parent->ID(), parent->Mode(), "(dir has no name)");
    control_.errors |= CHECK_TREE_FAULTS;
    control_.status = status;
    walk_incomplete_ = true;
    tally_incomplete_ = true;
    return fssh::FSSH_OK;
}

bool CheckVisitor::WasVisited(fssh::ino_t id)
{
    // In the block pass a directory counts as seen once VerifyInode has marked its inode block in
    // bitmap_; the index pass, whose bitmap_ is already full, uses nodes_, which it cleared at its
    // start.
    return control_.pass == CHECK_INDEX_PASS ? nodes_.IsSet(id) : bitmap_.IsSet(id);
}

fssh::status_code CheckVisitor::DirectoryReachedAgain(Inode* inode, const char* name)
{
    SetNode(inode->ID(), inode->Mode(), name != nullptr ? name : "(dir has no name)");
    // The block pass has reported the directory already.
    if (control_.pass == CHECK_INDEX_PASS)
        return fssh::FSSH_OK;
    fssh::debug_printf("wfs: directory at %" PRId64 " is reached a second time; not walked "
                       "again!\n",
                       inode->ID());
    // The directory is counted once, like a block that is already set.
    control_.errors |= CHECK_BLOCKS_ALREADY_SET;
    control_.stats.already_set++;
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::VerifyRemovedInodes()
{
    // Inodes on the volume's removed list are named by no directory entry, so the walk never
    // reaches them; their blocks are marked here so that the bitmap keeps them.
    TransactionObserverList& removed = GetVolume()->RemovedInodes();
    for (TransactionObserver* item = removed.First(); item != nullptr;
         item = TransactionObserverList::Next(item)) {
        fssh::status_code status = VerifyInode(static_cast<Inode*>(item));
        if (status != fssh::FSSH_OK)
            return status;
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::VerifyInode(Inode* inode)
{
    const wfs_inode& node = inode->Node();
    // An invalid run is reported inside MarkRun and is not returned as a failure, so the data
    // stream is still checked.
    fssh::status_code status = MarkRun(node.inode_run, "inode");
    if (status != fssh::FSSH_OK)
        return status;
    if (is_special_node_mode(node.mode) && !stream_is_empty(node.data)) {
        // Its blocks are still marked below, so that the bitmap stays whole
        // until the node is removed.
        fssh::debug_printf("wfs: special node at %" PRId64 " owns blocks!\n", inode->ID());
        control_.errors |= CHECK_INVALID_BLOCK_RUN;
    }
    // A node without a data stream keeps a NUL-terminated string in its data field instead of
    // runs; that string must end within SHORT_SYMLINK_NAME_LENGTH bytes, and otherwise
    // FSSH_CORRUPT_DATA fails the step.
    if (!inode->HasDataStream()) {
        const char* target = reinterpret_cast<const char*>(&node.data);
        return strnlen(target, SHORT_SYMLINK_NAME_LENGTH) < SHORT_SYMLINK_NAME_LENGTH
            ? fssh::FSSH_OK
            : fssh::FSSH_CORRUPT_DATA;
    }
    const data_stream& data = node.data;
    if (data.direct_end != 0) {
        for (const block_run& run : data.direct) {
            // Direct runs fill the array from the front, so the first empty run ends them.
            if (is_empty_run(run))
                break;
            status = MarkRun(run, "direct");
            if (status != fssh::FSSH_OK)
                return status;
            control_.stats.direct_block_runs++;
            control_.stats.blocks_in_direct_runs += run.length;
        }
    }
    if (data.indirect_end != 0) {
        status = VerifyIndirect(data);
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (data.double_indirect_end != 0)
        return VerifyDoubleIndirect(data);
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::VerifyIndirect(const data_stream& data)
{
    bool valid;
    fssh::status_code status = MarkRun(data.indirect, "indirect", &valid);
    // An invalid indirect run cannot be read, so its runs are skipped; MarkRun has already made
    // the walk incomplete.
    if (status != fssh::FSSH_OK || !valid)
        return status;
    Volume* volume = GetVolume();
    // Each indirect block is an array of block_run; for example, 2048-byte blocks with an 8-byte
    // block_run hold 256 runs per block.
    uint32_t runs_per_block = volume->BlockSize() / sizeof(block_run);
    int64_t first = volume->RunToBlock(data.indirect);
    fssh::CachedBlockHolder block(volume->BlockCache());
    for (int64_t index = 0; index < data.indirect.length; index++) {
        status = block.SetTo(first + index);
        if (status != fssh::FSSH_OK)
            return status;
        const block_run* runs = reinterpret_cast<const block_run*>(block.Data());
        for (uint32_t entry = 0; entry < runs_per_block; entry++) {
            // The first empty run ends the list across all blocks of the indirect run, and the
            // partly used block is still counted.
            if (is_empty_run(runs[entry])) {
                control_.stats.indirect_array_blocks++;
                return fssh::FSSH_OK;
            }
            status = MarkRun(runs[entry], "indirect->run");
            if (status != fssh::FSSH_OK)
                return status;
            control_.stats.indirect_block_runs++;
            control_.stats.blocks_in_indirect_runs += runs[entry].length;
        }
        control_.stats.indirect_array_blocks++;
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::VerifyDoubleIndirect(const data_stream& data)
{
    bool valid;
    fssh::status_code status = MarkRun(data.double_indirect, "double indirect", &valid);
    if (status != fssh::FSSH_OK || !valid)
        return status;
    Volume* volume = GetVolume();
    uint32_t runs_per_block = volume->BlockSize() / sizeof(block_run);
    int64_t first = volume->RunToBlock(data.double_indirect);
    fssh::CachedBlockHolder outer(volume->BlockCache());
    fssh::CachedBlockHolder inner(volume->BlockCache());
    for (int64_t index = 0; index < data.double_indirect.length; index++) {
        status = outer.SetTo(first + index);
        if (status != fssh::FSSH_OK)
            return status;
        // Each outer block lists runs of array blocks, and each array block lists data runs; an
        // empty entry at either level ends the stream.
        const block_run* arrays = reinterpret_cast<const block_run*>(outer.Data());
        for (uint32_t slot = 0; slot < runs_per_block; slot++) {
            block_run array = arrays[slot];
            if (is_empty_run(array))
                return fssh::FSSH_OK;
            status = MarkRun(array, "double indirect->runs", &valid);
            if (status != fssh::FSSH_OK)
                return status;
            // An invalid array run is skipped, but the arrays after it are still followed.
            if (!valid)
                continue;
            int64_t array_first = volume->RunToBlock(array);
            for (int64_t array_index = 0; array_index < array.length; array_index++) {
                status = inner.SetTo(array_first + array_index);
                if (status != fssh::FSSH_OK)
                    return status;
                const block_run* runs = reinterpret_cast<const block_run*>(inner.Data());
                for (uint32_t entry = 0; entry < runs_per_block; entry++) {
                    if (is_empty_run(runs[entry]))
                        return fssh::FSSH_OK;
                    status = MarkRun(runs[entry], "double indirect->runs->run");
                    if (status != fssh::FSSH_OK)
                        return status;
                    control_.stats.double_indirect_block_runs++;
                    control_.stats.blocks_in_double_indirect_runs += runs[entry].length;
                }
            }
            // Counted once per array run whose blocks were read to the end, not once per block.
            control_.stats.double_indirect_array_blocks++;
        }
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::MarkRun(block_run run, const char* kind, bool* valid)
{
    if (valid != nullptr)
        *valid = false;
    // An invalid run counts as an error, not a failure: the step goes on, but none of the run's
    // blocks are marked.
    if (!GetVolume()->Allocator().IsValidRun(run)) {
        fssh::debug_printf("wfs: %s: block_run(%d, %u, %u) is invalid!\n", kind,
                           run.allocation_group, run.start, run.length);
        control_.errors |= CHECK_INVALID_BLOCK_RUN;
        // Whatever the run held cannot be followed.
        walk_incomplete_ = true;
        return fssh::FSSH_OK;
    }
    int64_t first = GetVolume()->RunToBlock(run);
    // Blocks of the run that the disk bitmap shows free are counted as missing before the run is
    // marked in bitmap_.
    fssh::status_code status = CountMissing(first, first + run.length);
    if (status != fssh::FSSH_OK)
        return status;
    MarkBlocks(run, kind);
    if (valid != nullptr)
        *valid = true;
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::CountMissing(int64_t first, int64_t end)
{
    BlockAllocator& allocator = GetVolume()->Allocator();
    int64_t position = first;
    // As the code uses VerifyBits, true yields the first block that is not set and false the first
    // block that is, and the loop alternates between the two. For example, for blocks 100 to 109
    // with 103 and 104 free on disk, the scan stops at 103, then at 105, adds 2 to missing, and
    // resumes at 105, where the rest is set.
    while (position < end) {
        int64_t free_block;
        fssh::status_code status
            = allocator.VerifyBits(position, end - position, true, &free_block);
        if (status == fssh::FSSH_OK)
            return fssh::FSSH_OK;
        if (status != fssh::FSSH_CORRUPT_DATA)
            return status;
        int64_t used_block;
        status = allocator.VerifyBits(free_block, end - free_block, false, &used_block);
        if (status == fssh::FSSH_OK) {
            control_.stats.missing += end - free_block;
            return fssh::FSSH_OK;
        }
        if (status != fssh::FSSH_CORRUPT_DATA)
            return status;
        control_.stats.missing += used_block - free_block;
        position = used_block;
    }
    return fssh::FSSH_OK;
}

void CheckVisitor::MarkBlocks(block_run run, const char* kind)
{
    int64_t first = GetVolume()->RunToBlock(run);
    int64_t end = first + run.length;
    int64_t range_start = -1;
    // The loop runs one past the end so that a stretch of set blocks reaching the run's last block
    // is still printed. For example, for blocks 50 to 53 with 51 and 52 already set, 50 is marked,
    // 51 and 52 are counted twice, and at 53 the range 51 - 52 is printed before 53 is marked.
    for (int64_t block = first; block <= end; block++) {
        bool twice = block < end && bitmap_.IsSet(block);
        if (twice) {
            control_.stats.already_set++;
            control_.errors |= CHECK_BLOCKS_ALREADY_SET;
            if (range_start < 0)
                range_start = block;
            continue;
        }
        if (range_start >= 0) {
            fssh::debug_printf("wfs: %s: block_run(%d, %u, %u): blocks %" PRId64 " - %" PRId64
                               " are already set!\n",
                               kind, run.allocation_group, run.start, run.length, range_start,
                               block - 1);
            range_start = -1;
        }
        if (block < end)
            bitmap_.Set(block);
    }
}

fssh::status_code CheckVisitor::CommitBitmap()
{
    Volume* volume = GetVolume();
    // The counters are reported on a read-only volume too; only the repair
    // is left out.
    int64_t counted = bitmap_.CountSet();
    // The blocks the superblock counts as used, plus the blocks found in use but free on disk,
    // minus the blocks the walk marked, are the blocks to be freed; for example, 1000 used, 5
    // missing and 990 marked give 15.
    control_.stats.freed = volume->UsedBlocks() + control_.stats.missing - counted;
    if (volume->IsReadOnly() || (control_.flags & CHECK_FIX_BITMAP) == 0
        || (control_.stats.missing == 0 && control_.stats.freed == 0)) {
        return fssh::FSSH_OK;
    }
    int64_t used_blocks = 0;
    fssh::status_code status = WriteBitmap(&used_blocks);
    // The group summaries follow the bitmap as it now is on disk, whatever
    // part of it was written.
    fssh::status_code scan = volume->Allocator().Initialize(true);
    // A write failure is returned ahead of a scan failure.
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: error writing bitmap: %s\n", fssh::status_text(status));
        return status;
    }
    if (scan != fssh::FSSH_OK)
        return scan;
    // Counted from the bytes as written, so after an incomplete walk the count includes the bits
    // kept from disk.
    volume->SuperBlock().used_block_count = used_blocks;
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::WriteBitmap(int64_t* used_blocks)
{
    Volume* volume = GetVolume();
    int64_t bitmap_blocks = static_cast<int64_t>(bitmap_.Bytes() / volume->BlockSize());
    // A chunk is one transaction of at most 512 blocks and one fewer than the journal's largest
    // transaction, but never fewer than one; for example, a limit of 300 with 1000 bitmap blocks
    // gives chunks of 299, 299, 299 and 103.
    int64_t chunk = std::min<int64_t>(BITMAP_CHUNK_BLOCKS,
                                      volume->GetJournal()->MaxTransactionSize() - 1);
    chunk = std::max<int64_t>(chunk, 1);
    // A failing chunk stops the write, and the chunks before it are already done.
    for (int64_t first = 0; first < bitmap_blocks; first += chunk) {
        fssh::status_code status
            = WriteBitmapChunk(first, std::min(chunk, bitmap_blocks - first), used_blocks);
        if (status != fssh::FSSH_OK)
            return status;
    }
    return fssh::FSSH_OK;
}

fssh::status_code CheckVisitor::WriteBitmapChunk(int64_t first, int64_t count,
                                                 int64_t* used_blocks)
{
    Volume* volume = GetVolume();
    uint32_t block_size = volume->BlockSize();
    Transaction transaction(volume, 0);
    // A transaction that did not start is reported as FSSH_NOT_INITIALIZED, whatever its own
    // status.
    if (!transaction.IsStarted())
        return fssh::FSSH_NOT_INITIALIZED;
    fssh::CachedBlockHolder block(volume->BlockCache());
    for (int64_t index = first; index < first + count; index++) {
        // The bitmap starts at block 1.
        fssh::status_code status = block.SetToWritable(1 + index, transaction.ID());
        if (status != fssh::FSSH_OK)
            return status;
        uint8_t* data = block.WritableData();
        const uint8_t* rebuilt = bitmap_.Data() + index * block_size;
        // used_blocks keeps adding up across chunks, so the caller must start it at 0; each byte
        // counts the set bits it has after the merge.
        for (uint32_t byte = 0; byte < block_size; byte++) {
            // After an incomplete walk blocks are only ever marked, never
            // freed.
            data[byte] = walk_incomplete_ ? data[byte] | rebuilt[byte] : rebuilt[byte];
            *used_blocks += __builtin_popcount(data[byte]);
        }
    }
    block.Unset();
    return transaction.Done();
}

}  // namespace wfs
