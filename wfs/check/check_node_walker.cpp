/*
 * Walks a volume's directory trees depth first, using a stack of vnode IDs, and hands the check
 * one node per Step. Start pushes the root and the index directory. PopDirectory takes the next
 * directory off the stack, opens an iterator on its tree and holds its vnode in directory_ until
 * ReleaseDirectory. NextEntry then reads that directory's entries one at a time, pushing
 * subdirectories and visiting every other node. A directory is visited when it is popped, not when
 * its entry is read, and the virtual hooks decide what is reported and when a directory counts as
 * seen.
 */
#include "wfs/check/check_node_walker.h"

#include "vfs/vnode_services.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/volume.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace wfs {

namespace {

bool is_dot_entry(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool has_run(block_run run)
{
    return run.allocation_group != 0 || run.start != 0 || run.length != 0;
}

}  // namespace

NodeWalker::NodeWalker(Volume* volume) : volume_(volume) {}

NodeWalker::~NodeWalker()
{
    Stop();
    free(stack_);
}

fssh::status_code NodeWalker::Start(uint32_t options)
{
    Stop();
    options_ = options;
    fssh::status_code status = fssh::FSSH_OK;
    // The stack is last in, first out, so the index directory, pushed second, is walked before the
    // root tree.
    if ((options & WALK_ROOT) != 0)
        status = Push(volume_->ToVnodeID(volume_->Root()));
    if (status == fssh::FSSH_OK && (options & WALK_INDICES) != 0 && has_run(volume_->Indices()))
        status = Push(volume_->ToVnodeID(volume_->Indices()));
    return status;
}

void NodeWalker::Stop()
{
    ReleaseDirectory();
    stack_size_ = 0;
}

fssh::status_code NodeWalker::Step()
{
    // Each pass either reads one entry of the open directory or, once that directory is released,
    // pops the next one; FSSH_OK without visited means nothing was handed on yet, so the loop goes
    // on.
    for (;;) {
        bool visited = false;
        fssh::status_code status
            = iterator_ != nullptr ? NextEntry(&visited) : PopDirectory(&visited);
        if (status != fssh::FSSH_OK || visited)
            return status;
    }
}

fssh::status_code NodeWalker::NextEntry(bool* visited)
{
    char name[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length;
    int64_t id;
    uint16_t duplicate;
    fssh::status_code status
        = iterator_->GetNextEntry(name, &length, sizeof(name), &id, &duplicate);
    if (status != fssh::FSSH_OK) {
        fssh::status_code result = fssh::FSSH_OK;
        // FSSH_NOT_FOUND is the normal end of the directory: it is released and the loop pops the
        // next one without ending the step.
        if (status != fssh::FSSH_NOT_FOUND) {
            result = IterationFailed(status, directory_);
            *visited = true;
        }
        ReleaseDirectory();
        return result;
    }
    // The dot entries lead back into this directory or its parent and are never followed.
    if (is_dot_entry(name))
        return fssh::FSSH_OK;

    Inode* inode;
    status = fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&inode));
    if (status != fssh::FSSH_OK) {
        *visited = true;
        return InodeOpenFailed(status, id, directory_, name, iterator_);
    }
    // Taken only after get_vnode succeeded, so the vnode is put once this entry has been handled.
    VnodeReference reference(volume_->FSVolume(), id);

    status = EntryVisited(inode, directory_, name);
    if (status != fssh::FSSH_OK)
        return status;
    *visited = true;
    // Index nodes are directories too, but they are visited as plain nodes and never walked.
    if (inode->IsDirectory() && !inode->IsIndex()) {
        if (WasVisited(id))
            return DirectoryReachedAgain(inode, name);
        *visited = false;
        return Push(id);
    }
    return VisitNode(inode, name);
}

fssh::status_code NodeWalker::PopDirectory(bool* visited)
{
    if (stack_size_ == 0)
        return fssh::FSSH_NOT_FOUND;
    fssh::ino_t id = stack_[--stack_size_];
    Inode* inode;
    fssh::status_code status
        = fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&inode));
    *visited = true;
    if (status != fssh::FSSH_OK)
        return InodeOpenFailed(status, id, nullptr, nullptr, nullptr);
    VnodeReference reference(volume_->FSVolume(), id);
    // A directory pushed by two entries before it was first popped is caught here when it is
    // popped again.
    if (WasVisited(id))
        return DirectoryReachedAgain(inode, nullptr);

    if (inode->Tree() == nullptr) {
        status = TreeOpenFailed(inode);
        if (status != fssh::FSSH_OK)
            return status;
    } else {
        iterator_ = new (std::nothrow) BPlusTreeIterator(inode->Tree());
        if (iterator_ == nullptr)
            return fssh::FSSH_NO_MEMORY;
        // The reference stays with the directory being walked.
        directory_ = inode;
        // Detached so that the vnode stays held until ReleaseDirectory puts it after the
        // directory's last entry.
        reference.Detach();
    }
    return VisitNode(inode, nullptr);
}

fssh::status_code NodeWalker::VisitNode(Inode* inode, const char* name)
{
    // The attribute directory is pushed before the node is handed on, and a failed push ends the
    // step before InodeVisited.
    if ((options_ & WALK_ATTRIBUTE_DIRECTORIES) != 0 && has_run(inode->Attributes())) {
        fssh::status_code status = Push(volume_->ToVnodeID(inode->Attributes()));
        if (status != fssh::FSSH_OK)
            return status;
    }
    return InodeVisited(inode, name);
}

fssh::status_code NodeWalker::Push(fssh::ino_t id)
{
    if (stack_size_ == stack_capacity_) {
        // The stack grows from 64 IDs by doubling (64, 128, 256, …); if realloc fails, the old
        // stack and its IDs stay as they were.
        size_t capacity = stack_capacity_ == 0 ? 64 : stack_capacity_ * 2;
        void* grown = realloc(stack_, capacity * sizeof(fssh::ino_t));
        if (grown == nullptr)
            return fssh::FSSH_NO_MEMORY;
        stack_ = static_cast<fssh::ino_t*>(grown);
        stack_capacity_ = capacity;
    }
    stack_[stack_size_++] = id;
    return fssh::FSSH_OK;
}

void NodeWalker::ReleaseDirectory()
{
    delete iterator_;
    iterator_ = nullptr;
    if (directory_ != nullptr)
        put_held_vnode(volume_->FSVolume(), directory_->ID());
    directory_ = nullptr;
}

fssh::status_code NodeWalker::EntryVisited(Inode*, Inode*, const char*)
{
    return fssh::FSSH_OK;
}

fssh::status_code NodeWalker::InodeVisited(Inode*, const char*)
{
    return fssh::FSSH_OK;
}

fssh::status_code NodeWalker::InodeOpenFailed(fssh::status_code, fssh::ino_t, Inode*,
                                              const char*, BPlusTreeIterator*)
{
    return fssh::FSSH_OK;
}

fssh::status_code NodeWalker::TreeOpenFailed(Inode*)
{
    return fssh::FSSH_OK;
}

// The base walker ends the step with the read failure; a check may return FSSH_OK to go on with
// the next directory.
fssh::status_code NodeWalker::IterationFailed(fssh::status_code status, Inode*)
{
    return status;
}

bool NodeWalker::WasVisited(fssh::ino_t)
{
    // With this base version every directory counts as new, so only an override stops a walk from
    // entering a directory twice.
    return false;
}

fssh::status_code NodeWalker::DirectoryReachedAgain(Inode*, const char*)
{
    return fssh::FSSH_OK;
}

}  // namespace wfs
