#pragma once

// The indices of a mounted volume two ways: as their trees hold them, and as
// a full scan of the live inodes says they must be (the built-in "name",
// "size" and "last_modified" indices and every attribute index). The
// checker's tests use the same scan.

#include "block_cache/cached_block_holder.h"
#include "tests/wfs/attribute_support.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/index.h"
#include "wfs/tree/b_plus_tree_iterator.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wfs_test {

// Key bytes and inode id of each entry, by index name.
using IndexEntries = std::multiset<std::pair<std::string, int64_t>>;
using IndexContents = std::map<std::string, IndexEntries>;

// The index names of the volume with their types.
inline std::map<std::string, uint32_t> index_types(const KernelVolume& volume)
{
    std::map<std::string, uint32_t> types;
    wfs::Inode* root = volume.volume().IndicesNode();
    if (root == nullptr || root->Tree() == nullptr)
        return types;
    wfs::BPlusTreeIterator iterator(root->Tree());
    uint8_t key[wfs::BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length;
    int64_t id;
    uint16_t duplicate;
    while (iterator.GetNextEntry(key, &length, sizeof(key), &id, &duplicate) == fssh::FSSH_OK) {
        std::string name(reinterpret_cast<char*>(key), length);
        if (name == "." || name == "..")
            continue;
        wfs::Index index(&volume.volume());
        EXPECT_EQ(index.SetTo(name.c_str()), fssh::FSSH_OK) << name;
        types[name] = index.Type();
    }
    return types;
}

// What the index trees hold.
inline IndexContents read_indices(const KernelVolume& volume)
{
    IndexContents contents;
    for (const auto& entry : index_types(volume)) {
        const std::string& name = entry.first;
        wfs::Index index(&volume.volume());
        EXPECT_EQ(index.SetTo(name.c_str()), fssh::FSSH_OK);
        IndexEntries& entries = contents[name];
        wfs::BPlusTreeIterator iterator(index.Node()->Tree());
        uint8_t key[wfs::BPLUSTREE_MAX_KEY_LENGTH + 1];
        uint16_t length = 0;
        int64_t id;
        uint16_t duplicate;
        std::string last;
        fssh::status_code status;
        while ((status = iterator.GetNextEntry(key, &length, sizeof(key), &id, &duplicate))
               == fssh::FSSH_OK) {
            // Later values of one key leave the key buffer as it was.
            if (duplicate != 2)
                last.assign(reinterpret_cast<char*>(key), length);
            entries.emplace(last, id);
        }
        EXPECT_EQ(status, fssh::FSSH_NOT_FOUND) << name;
    }
    return contents;
}

// The blocks that hold data or run arrays of the inodes the name space
// reaches from the root (their own inode blocks not included). Such a block
// may still carry the record of an inode removed before a crash, until the
// stream's data is written over it.
inline std::set<int64_t> reachable_stream_blocks(const KernelVolume& volume)
{
    wfs::Volume& mounted = volume.volume();
    std::set<int64_t> owned;
    std::set<int64_t> inode_blocks;
    StreamBlocks streams(mounted, &owned);
    std::vector<int64_t> pending{mounted.RunToBlock(mounted.Root())};
    while (!pending.empty()) {
        int64_t block = pending.back();
        pending.pop_back();
        if (!inode_blocks.insert(block).second)
            continue;
        InodeReference inode(volume, block);
        if (inode.status() != fssh::FSSH_OK)
            continue;
        streams.AddInode(inode.get());
        if (!inode->IsDirectory() || inode->Tree() == nullptr)
            continue;
        wfs::BPlusTreeIterator iterator(inode->Tree());
        fssh::status_code end = fssh::FSSH_OK;
        for (const TreeEntry& entry : walk(iterator, 1, &end)) {
            if (entry.first != "." && entry.first != "..")
                pending.push_back(entry.second);
        }
    }
    for (int64_t block : inode_blocks)
        owned.erase(block);
    return owned;
}

// The used blocks of the mounted volume that hold a live inode of their own
// block. Only the blocks in use in the bitmap are read: a free block may still
// hold the record of an inode removed before a crash, an inode in a block the
// bitmap leaves free is a fault of its own (VolumeChecker reports it for every
// inode it reaches), and reading every block of a large sparse volume would
// take minutes. A used block that belongs to a reachable inode's stream is
// that stream's, whatever record it still holds.
inline std::vector<int64_t> live_inode_blocks(const KernelVolume& volume)
{
    wfs::Volume& mounted = volume.volume();
    std::set<int64_t> stream_blocks = reachable_stream_blocks(volume);
    std::vector<int64_t> blocks;
    fssh::CachedBlockHolder block(mounted.BlockCache());
    int64_t first = mounted.RunToBlock(mounted.LogArea()) + mounted.LogArea().length;
    for (int64_t number : used_blocks(mounted)) {
        if (number < first || stream_blocks.count(number) != 0)
            continue;
        EXPECT_EQ(block.SetTo(number), fssh::FSSH_OK);
        wfs::wfs_inode node;
        memcpy(&node, block.Data(), sizeof(node));
        if (node.magic == wfs::INODE_MAGIC && (node.flags & wfs::FLAG_IN_USE) != 0
            && mounted.ToVnodeID(node.inode_run) == number) {
            blocks.push_back(number);
        }
    }
    return blocks;
}

inline std::string int64_key(int64_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The key size of an index type (0 for strings).
inline size_t key_size_of(uint32_t type)
{
    switch (type) {
    case wfs::TYPE_INT32:
    case wfs::TYPE_UINT32:
    case wfs::TYPE_FLOAT:
        return 4;
    case wfs::TYPE_INT64:
    case wfs::TYPE_UINT64:
    case wfs::TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// What the indices must hold, from every live inode: its name, size and
// modification time by its kind, and the first 255 bytes of each attribute
// whose type (a "MIMS" value counts as a string) and size fit an index of
// its name.
inline IndexContents scan_indices(const KernelVolume& volume)
{
    std::map<std::string, uint32_t> types = index_types(volume);
    IndexContents contents;
    for (const auto& entry : types)
        contents[entry.first];
    for (int64_t block : live_inode_blocks(volume)) {
        InodeReference inode(volume, block);
        EXPECT_EQ(inode.status(), fssh::FSSH_OK) << block;
        if (inode.status() != fssh::FSSH_OK || inode->IsIndex() || inode->IsAttribute()
            || inode->IsAttributeDirectory() || block == volume.volume().RunToBlock(
                   volume.volume().Indices())) {
            continue;
        }
        int32_t mode = inode->Mode();
        char name[256];
        bool is_root = block == volume.volume().RunToBlock(volume.volume().Root());
        if (types.count("name") != 0 && wfs::indexed_by_name(mode) && !is_root
            && inode->GetName(name, sizeof(name)) == fssh::FSSH_OK) {
            contents["name"].emplace(name, block);
        }
        if (types.count("size") != 0 && wfs::indexed_in_size(mode))
            contents["size"].emplace(int64_key(inode->Size()), block);
        if (types.count("last_modified") != 0 && wfs::indexed_in_last_modified(mode))
            contents["last_modified"].emplace(int64_key(inode->Node().modified_time), block);

        wfs::AttributeIterator iterator(inode.get());
        size_t length;
        uint32_t type;
        fssh::ino_t id;
        while (iterator.GetNext(name, &length, &type, &id) == fssh::FSSH_OK) {
            auto index = types.find(name);
            if (type == wfs::TYPE_MIME)
                type = wfs::TYPE_STRING;
            if (index == types.end() || index->second != type)
                continue;
            std::vector<uint8_t> value = read_attribute(inode.get(), name);
            size_t key_length = wfs::attribute_key_length(value.size());
            size_t key_size = key_size_of(type);
            if (key_length == 0 || (key_size != 0 && key_length != key_size))
                continue;
            contents[name].emplace(
                std::string(reinterpret_cast<char*>(value.data()), key_length), block);
        }
    }
    return contents;
}

}  // namespace wfs_test

namespace wfs_test {

// The long symbolic links of a volume. The fixture volumes were written with
// a fault: a long link's "last_modified" entry kept its creation stamp while
// its inode holds the later stamp of the target's write. Comparisons leave
// out the entries of the links listed here (taken right after mounting).
inline std::set<int64_t> long_links(const KernelVolume& volume)
{
    std::set<int64_t> links;
    for (int64_t block : live_inode_blocks(volume)) {
        InodeReference inode(volume, block);
        if (inode.status() == fssh::FSSH_OK && inode->IsLongSymLink())
            links.insert(block);
    }
    return links;
}

// Every index equals what the scan of the inodes says, except for the
// "last_modified" entries of `ignored`.
inline void expect_indices_match_scan(const KernelVolume& volume,
                                      const std::set<int64_t>& ignored = {})
{
    IndexContents stored = read_indices(volume);
    IndexContents scanned = scan_indices(volume);
    for (IndexContents* contents : {&stored, &scanned}) {
        IndexEntries& entries = (*contents)["last_modified"];
        for (auto entry = entries.begin(); entry != entries.end();)
            entry = ignored.count(entry->second) != 0 ? entries.erase(entry) : std::next(entry);
    }
    EXPECT_EQ(stored, scanned);
}

}  // namespace wfs_test
