// Every file and long symbolic link of the fixture volumes, read through its
// data stream, has the size and SHA-256 its manifest lists: streams at the
// direct, indirect and double indirect levels, fragmented runs, the empty
// file. The crashed twins are replayed at mount and then read the same.

#include "block_cache/cached_block_holder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/sha256.h"
#include "tests/wfs/volume_image.h"
#include "tests/wfs/volume_manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wfs::block_run;
using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::ManifestEntry;
using wfs_test::read_manifest;
using wfs_test::sha256_hex;

// The blocks of the mounted (and replayed) volume that hold a live inode of
// their own block.
std::vector<int64_t> inode_blocks(const KernelVolume& volume)
{
    wfs::Volume& mounted = volume.volume();
    block_run log = mounted.LogArea();
    std::vector<int64_t> blocks;
    fssh::CachedBlockHolder block(mounted.BlockCache());
    for (int64_t number = mounted.RunToBlock(log) + log.length; number < mounted.NumBlocks();
         number++) {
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

// The path of an inode below the volume root, from the names its ancestors
// keep; "" when it does not hang below the root (indices, attributes).
std::string path_of(const KernelVolume& volume, wfs::Inode* inode)
{
    fssh::ino_t root = volume.volume().ToVnodeID(volume.volume().Root());
    std::string path;
    fssh::ino_t id = inode->ID();
    for (int depth = 0; id != root && depth < 64; depth++) {
        InodeReference node(volume, id);
        if (node.status() != fssh::FSSH_OK || node->IsAttribute() || node->IsAttributeDirectory()
            || node->IsIndex()) {
            return "";
        }
        char name[256];
        if (node->GetName(name, sizeof(name)) != fssh::FSSH_OK)
            return "";
        path = path.empty() ? name : std::string(name) + "/" + path;
        fssh::ino_t parent = volume.volume().ToVnodeID(node->Parent());
        if (parent == id)
            return "";
        id = parent;
    }
    return id == root ? path : "";
}

// The whole stream, read in pieces of an odd length so that reads cross run
// and level boundaries.
std::vector<uint8_t> read_stream(wfs::Inode* inode)
{
    std::vector<uint8_t> contents(static_cast<size_t>(inode->Size()));
    constexpr size_t PIECE = 100003;
    for (size_t position = 0; position < contents.size(); position += PIECE) {
        size_t length = std::min(PIECE, contents.size() - position);
        EXPECT_EQ(inode->ReadAt(static_cast<int64_t>(position), contents.data() + position,
                                &length),
                  fssh::FSSH_OK);
        EXPECT_EQ(length, std::min(PIECE, contents.size() - position));
    }
    return contents;
}

struct StreamFixture {
    const char* image;
    const char* manifest;
    // Streams the image must have at each level (direct only, indirect,
    // double indirect).
    int direct_only;
    int indirect;
    int double_indirect;
};

void PrintTo(const StreamFixture& fixture, std::ostream* stream)
{
    *stream << fixture.image;
}

class FixtureStreamTest : public testing::TestWithParam<StreamFixture> {};

TEST_P(FixtureStreamTest, EveryStreamReadsAsItsManifestSays)
{
    const StreamFixture& fixture = GetParam();
    FixtureImage image(fixture.image);
    ASSERT_TRUE(image.unpacked());
    std::map<std::string, ManifestEntry> manifest = read_manifest(fixture.manifest);
    ASSERT_FALSE(manifest.empty());

    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << testing::internal::GetCapturedStdout();
    std::vector<int64_t> blocks = inode_blocks(volume);
    std::set<std::string> checked;
    int levels[3] = {};
    for (int64_t block : blocks) {
        InodeReference inode(volume, block);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK) << "inode " << block;
        if (!inode->IsFile() && !inode->IsLongSymLink())
            continue;
        std::string path = path_of(volume, inode.get());
        if (path.empty())
            continue;
        auto entry = manifest.find(path);
        ASSERT_NE(entry, manifest.end()) << path;
        std::vector<uint8_t> contents = read_stream(inode.get());
        EXPECT_EQ(static_cast<int64_t>(contents.size()), entry->second.size) << path;
        if (inode->IsFile()) {
            EXPECT_EQ(sha256_hex(contents), entry->second.sha256) << path;
        } else {
            EXPECT_EQ(std::string(contents.begin(), contents.end()), entry->second.target) << path;
        }
        const wfs::data_stream& data = inode->Node().data;
        levels[!data.double_indirect.IsEmpty() ? 2 : !data.indirect.IsEmpty() ? 1 : 0]++;
        checked.insert(path);
    }
    testing::internal::GetCapturedStdout();

    for (const auto& [path, entry] : manifest) {
        bool long_link = entry.kind == "symlink" && entry.size >= int64_t{wfs::SHORT_SYMLINK_NAME_LENGTH};
        if (entry.kind == "file" || long_link) {
            EXPECT_EQ(checked.count(path), 1u) << path << " was not found on the volume";
        }
    }
    EXPECT_GE(levels[0], fixture.direct_only);
    EXPECT_GE(levels[1], fixture.indirect);
    EXPECT_GE(levels[2], fixture.double_indirect);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureStreamTest,
    testing::Values(StreamFixture{"tiny-1k", "tiny-1k", 3, 1, 1},
                    StreamFixture{"tiny-1k-dirty", "tiny-1k", 3, 1, 1},
                    StreamFixture{"dirs-4k", "dirs-4k", 400, 1, 0},
                    StreamFixture{"dirs-4k-dirty", "dirs-4k", 400, 1, 0},
                    StreamFixture{"noindex-8k", "noindex-8k", 2, 0, 0},
                    StreamFixture{"noindex-8k-dirty", "noindex-8k", 2, 0, 0}),
    [](const testing::TestParamInfo<StreamFixture>& info) {
        return wfs_test::fixture_test_name(info.param.image);
    });

}  // namespace
