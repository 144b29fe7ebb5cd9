#pragma once

// One check of a mounted volume, driven one node per step: it verifies each
// node's block runs against a bitmap it builds itself, compares directory
// entries with the inodes they name, validates directory trees, and repairs
// what its options allow (the block bitmap, names, broken or mistyped
// entries). After the block walk it compares every index with the keys of
// the nodes it met, and an index pass rebuilds the indices found at fault
// when the options ask for tree repairs. The record it shares with the
// caller is its check_control.

#include "wfs/check/check_bitmap.h"
#include "wfs/check/check_control.h"
#include "wfs/check/check_index_list.h"
#include "wfs/check/check_node_walker.h"
#include "wfs/format/block_run.h"

namespace wfs {

struct data_stream;

class CheckVisitor : public NodeWalker {
public:
    explicit CheckVisitor(Volume* volume);
    ~CheckVisitor() override;

    check_control& Control() { return control_; }

    // The open file (its cookie) that started the check; only it may step
    // or stop it.
    void* Owner() const { return owner_; }
    void SetOwner(void* owner) { owner_ = owner; }

    // Starts the block pass with the options of Control(). A wrong magic is
    // FSSH_INVALID_ARGUMENT; on any failure nothing of the check is left.
    fssh::status_code StartCheck();

    // One node (or one index compared with the nodes); FSSH_NOT_FOUND when
    // the check is over. The end of the block walk writes the rebuilt bitmap
    // when asked to; a failure to write it is returned.
    fssh::status_code AdvanceCheck();

    // Ends the check and releases the indices; always FSSH_OK.
    fssh::status_code StopCheck();

protected:
    fssh::status_code EntryVisited(Inode* inode, Inode* parent, const char* name) override;
    fssh::status_code InodeVisited(Inode* inode, const char* name) override;
    fssh::status_code InodeOpenFailed(fssh::status_code status, fssh::ino_t id, Inode* parent,
                                      const char* name, BPlusTreeIterator* iterator) override;
    fssh::status_code TreeOpenFailed(Inode* inode) override;
    fssh::status_code IterationFailed(fssh::status_code status, Inode* parent) override;
    bool WasVisited(fssh::ino_t id) override;
    fssh::status_code DirectoryReachedAgain(Inode* inode, const char* name) override;

private:
    enum class Phase { BLOCK_WALK, INDEX_COMPARISON, INDEX_REBUILD, DONE };

    fssh::status_code EndBlockWalk();
    fssh::status_code CompareIndex(size_t index);
    fssh::status_code BeginIndexPass();
    fssh::status_code AdvanceIndexPass();
    fssh::status_code Finish();
    // Counts the index keys of a node met for the first time.
    fssh::status_code TallyNode(Inode* inode);
    fssh::status_code ReindexNode(Inode* inode);
    void SetNode(fssh::ino_t id, int32_t mode, const char* name);
    // Compares the stored name with the entry's and fixes it when asked to;
    // *read is false when the name could not be read or fixed.
    void CheckName(Inode* inode, const char* name, bool* read);
    bool HasRightKind(const Inode* inode, const Inode* parent) const;
    fssh::status_code DropEntry(Inode* parent, const char* name, fssh::ino_t id);
    fssh::status_code VerifyRemovedInodes();
    fssh::status_code VerifyInode(Inode* inode);
    fssh::status_code VerifyIndirect(const data_stream& data);
    fssh::status_code VerifyDoubleIndirect(const data_stream& data);
    // Marks the blocks of `run` in the check bitmap; *valid tells whether the
    // run lies on the volume (an invalid one is reported and skipped).
    fssh::status_code MarkRun(block_run run, const char* kind, bool* valid = nullptr);
    fssh::status_code CountMissing(int64_t first, int64_t end);
    void MarkBlocks(block_run run, const char* kind);
    fssh::status_code ValidateTree(Inode* inode);
    fssh::status_code CommitBitmap();
    fssh::status_code WriteBitmap(int64_t* used_blocks);
    fssh::status_code WriteBitmapChunk(int64_t first, int64_t count, int64_t* used_blocks);

    check_control control_{};
    CheckBitmap bitmap_;
    // The nodes whose index keys were counted (block pass) or entered
    // (index pass).
    CheckBitmap nodes_;
    CheckIndexList indices_;
    size_t next_index_ = 0;
    Phase phase_ = Phase::BLOCK_WALK;
    // Set when some node could not be walked completely: its blocks may be in
    // use without being marked, so the repair must not free any block.
    bool walk_incomplete_ = false;
    // Set when some node may have been missed, or its keys could not be
    // read: the indices are then neither compared nor rebuilt, so that no
    // entry is dropped for a node that is still there.
    bool tally_incomplete_ = false;
    void* owner_ = nullptr;
};

}  // namespace wfs
