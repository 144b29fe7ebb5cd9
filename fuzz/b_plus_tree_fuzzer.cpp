// B+tree nodes on hostile bytes, read directly: the input is the stream of a
// tree (its header node, then up to 15 more nodes of 1024 bytes) placed in
// free blocks of a mounted 1k volume and opened as the tree of a directory or
// index of the key type the first input byte chooses. The tree is iterated
// forward and backward, searched for every key the iteration gave, and
// validated. No walk may return more entries than the nodes can hold, and
// every key an iteration returns must be found again.

#include "block_cache/block_cache.h"
#include "fuzz/fuzz_support.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/format/inode_record.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/volume.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using wfs_fuzz::Bytes;

constexpr uint32_t BLOCK_SIZE = 1024;
constexpr size_t MAX_NODES = 16;
constexpr off_t VOLUME_SIZE = 4 * 1024 * 1024;
// Every slot of every node could hold a value, in a fragment or a duplicate
// node; no walk can give more entries than that.
constexpr size_t MAX_ENTRIES = MAX_NODES * wfs::BPLUSTREE_NODE_SIZE / sizeof(int64_t);

constexpr int32_t KEY_MODES[] = {wfs::MODE_KEY_STRING, wfs::MODE_KEY_INT32,
    wfs::MODE_KEY_UINT32, wfs::MODE_KEY_INT64, wfs::MODE_KEY_UINT64, wfs::MODE_KEY_FLOAT,
    wfs::MODE_KEY_DOUBLE};

// A mounted, freshly formatted volume; the trees live in its last blocks,
// which a new volume leaves free.
wfs::Volume& volume()
{
    static wfs_fuzz::ScratchImage image;
    static wfs::Volume* mounted = [] {
        wfs_fuzz::silence_standard_output();
        image.Write(Bytes(VOLUME_SIZE, 0));
        if (fssh::block_cache_init() != fssh::FSSH_OK)
            wfs_fuzz::fail("the block cache cannot be set up");
        int device = fssh::fssh_open(image.path(), fssh::FSSH_O_RDWR, 0);
        auto* volume = new wfs::Volume(nullptr, wfs::VOLUME_NODE_OPS);
        if (device < 0 || volume->Format(device, "fuzz", BLOCK_SIZE, wfs::FORMAT_NO_INDICES)
                != fssh::FSSH_OK) {
            wfs_fuzz::fail("the scratch volume cannot be formatted");
        }
        (void)fssh::fssh_close(device);  // Format flushed the device
        if (volume->Mount(image.path(), 0) != fssh::FSSH_OK)
            wfs_fuzz::fail("the scratch volume cannot be mounted");
        return volume;
    }();
    return *mounted;
}

// The tree's stream: `nodes` blocks from `first_block` on.
class BlockStream : public wfs::TreeStream {
public:
    BlockStream(wfs::Volume* volume, int32_t mode, int64_t first_block, size_t nodes)
        : volume_(volume), mode_(mode), first_block_(first_block), nodes_(nodes)
    {
    }

    wfs::Volume* GetVolume() const override { return volume_; }
    fssh::ino_t ID() const override { return first_block_ - 1; }
    int32_t Mode() const override { return mode_; }
    int64_t Size() const override { return static_cast<int64_t>(nodes_) * BLOCK_SIZE; }
    fssh::status_code BlockAt(int64_t offset, int64_t* block) const override
    {
        if (offset < 0 || offset >= Size())
            return fssh::FSSH_INVALID_ARGUMENT;
        *block = first_block_ + offset / BLOCK_SIZE;
        return fssh::FSSH_OK;
    }
    // The tree is only read.
    fssh::status_code SetSize(wfs::Transaction&, int64_t) override
    {
        return fssh::FSSH_NOT_PERMITTED;
    }

private:
    wfs::Volume* volume_;
    int32_t mode_;
    int64_t first_block_;
    size_t nodes_;
};

struct Entry {
    std::string key;
    int64_t value;
};

std::vector<Entry> walk(wfs::BPlusTree& tree, int direction)
{
    std::vector<Entry> entries;
    wfs::BPlusTreeIterator iterator(&tree);
    if (iterator.Goto(direction > 0 ? 0 : 1) != fssh::FSSH_OK)
        return entries;
    uint8_t key[wfs::BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length;
    int64_t value;
    uint16_t duplicate;
    while (iterator.Traverse(direction, key, &length, sizeof(key), &value, &duplicate)
           == fssh::FSSH_OK) {
        if (length > sizeof(key))
            wfs_fuzz::fail("an iteration reports a key longer than its buffer");
        entries.push_back({std::string(reinterpret_cast<char*>(key), length), value});
        if (entries.size() > MAX_ENTRIES)
            wfs_fuzz::fail("an iteration returns more entries than the nodes can hold");
    }
    return entries;
}

// In a tree the validation finds sound, every key the iteration returned is
// found again, with its value where keys are unique.
void expect_found(wfs::BPlusTree& tree, const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        uint16_t length = static_cast<uint16_t>(entry.key.size());
        wfs::BPlusTreeIterator iterator(&tree);
        if (iterator.Find(entry.key.data(), length) != fssh::FSSH_OK)
            wfs_fuzz::fail("a key the iteration returned is not found by an iterator");
        if (tree.AllowsDuplicates())
            continue;
        int64_t value;
        if (tree.Find(entry.key.data(), length, &value) != fssh::FSSH_OK || value != entry.value)
            wfs_fuzz::fail("a key the iteration returned is not found with its value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs::Volume& mounted = volume();
    wfs_fuzz::InputReader input(data, size);
    uint8_t kind = input.U8();
    int32_t mode = wfs::MODE_DIRECTORY | KEY_MODES[kind % 7]
        | ((kind & 0x80) != 0 ? wfs::MODE_INDEX_DIR : 0755);
    Bytes stream = input.Take(MAX_NODES * BLOCK_SIZE);
    size_t nodes = (stream.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    if (nodes == 0)
        return 0;
    stream.resize(nodes * BLOCK_SIZE, 0);

    int64_t first_block = mounted.NumBlocks() - static_cast<int64_t>(MAX_NODES);
    for (size_t node = 0; node < nodes; node++) {
        int64_t block = first_block + static_cast<int64_t>(node);
        void* contents = fssh::block_cache_get_writable(mounted.BlockCache(), block,
                                                        fssh::NO_TRANSACTION);
        if (contents == nullptr)
            wfs_fuzz::fail("a free block of the scratch volume cannot be written");
        memcpy(contents, stream.data() + node * BLOCK_SIZE, BLOCK_SIZE);
        fssh::block_cache_put(mounted.BlockCache(), block);
    }

    BlockStream tree_stream(&mounted, mode, first_block, nodes);
    wfs::BPlusTree tree(&tree_stream);
    if (tree.InitCheck() != fssh::FSSH_OK)
        return 0;
    std::vector<Entry> forward = walk(tree, 1);
    std::vector<Entry> backward = walk(tree, -1);
    bool faults = false;
    if (tree.Validate(false, &faults) != fssh::FSSH_OK || faults)
        return 0;
    if (forward.size() != backward.size())
        wfs_fuzz::fail("a sound tree iterates to different counts in each direction");
    expect_found(tree, forward);
    return 0;
}
