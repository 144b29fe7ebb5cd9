#pragma once

// Walks the nodes of a volume one at a time: directories waiting to be walked
// are kept on a stack, and the directory being walked is read through a tree
// iterator. Each entry and each node is handed to the virtual operations,
// which a check fills in; the base versions do nothing.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class BPlusTreeIterator;
class Inode;
class Volume;

// Start options.
constexpr uint32_t WALK_ROOT = 0x1;
constexpr uint32_t WALK_INDICES = 0x2;
constexpr uint32_t WALK_ATTRIBUTE_DIRECTORIES = 0x8;

class NodeWalker {
public:
    explicit NodeWalker(Volume* volume);
    virtual ~NodeWalker();
    NodeWalker(const NodeWalker&) = delete;
    NodeWalker& operator=(const NodeWalker&) = delete;

    // Forgets any walk in progress and pushes the root directory and the
    // index root as `options` ask. FSSH_NO_MEMORY when the stack cannot grow.
    fssh::status_code Start(uint32_t options);

    // Goes on until one node has been handed to InodeVisited (its result is
    // returned), a callback fails, or the walk is over (FSSH_NOT_FOUND).
    fssh::status_code Step();

    // Releases the directory being walked and empties the stack.
    void Stop();

    Volume* GetVolume() const { return volume_; }

protected:
    // An entry `name` of directory `parent` names `inode`; a failure ends the
    // step. Called before the entry is visited or pushed.
    virtual fssh::status_code EntryVisited(Inode* inode, Inode* parent, const char* name);
    // A node: a non-directory entry (with its name) or a popped directory
    // (without). The result ends the step.
    virtual fssh::status_code InodeVisited(Inode* inode, const char* name);
    // Node `id` could not be loaded; `parent` and `iterator` are null for a
    // popped directory. The step ends here with the result, so that the
    // caller sees the node that failed.
    virtual fssh::status_code InodeOpenFailed(fssh::status_code status, fssh::ino_t id,
                                              Inode* parent, const char* name,
                                              BPlusTreeIterator* iterator);
    // A popped directory has no tree to walk; the node is still visited.
    virtual fssh::status_code TreeOpenFailed(Inode* inode);
    // Reading the entries of `parent` failed; the step ends with the result.
    virtual fssh::status_code IterationFailed(fssh::status_code status, Inode* parent);
    // Whether node `id` was visited already; such a directory is not walked
    // again, so that an entry naming an ancestor cannot make the walk endless.
    virtual bool WasVisited(fssh::ino_t id);
    // A directory that was visited already is named again (by entry `name`,
    // or popped a second time without one). The result ends the step.
    virtual fssh::status_code DirectoryReachedAgain(Inode* inode, const char* name);

private:
    // FSSH_OK with *visited set when a node was handed on, FSSH_OK without
    // to go on, or the status that ends the step.
    fssh::status_code NextEntry(bool* visited);
    fssh::status_code PopDirectory(bool* visited);
    fssh::status_code VisitNode(Inode* inode, const char* name);
    fssh::status_code Push(fssh::ino_t id);
    void ReleaseDirectory();

    Volume* volume_;
    fssh::ino_t* stack_ = nullptr;
    size_t stack_size_ = 0;
    size_t stack_capacity_ = 0;
    Inode* directory_ = nullptr;
    BPlusTreeIterator* iterator_ = nullptr;
    uint32_t options_ = 0;
};

}  // namespace wfs
