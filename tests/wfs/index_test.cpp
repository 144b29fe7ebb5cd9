// Indices: the modes of every index type, the index root made with the first
// index and named by the superblock only once that transaction commits, keys
// that do not fit an index left out of it, empty keys, and the built-in
// updates on a volume made without indices.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/super_block.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/index.h"
#include "wfs/volume/transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// Mounts a fixture image and captures what the mount prints, so that the output appears only in
// the failure message when the status is not FSSH_OK. The volume is returned even if these checks
// fail, so the caller's own assertions still run against it.
std::unique_ptr<KernelVolume> mount(const FixtureImage& image)
{
    EXPECT_TRUE(image.unpacked());
    testing::internal::CaptureStdout();
    auto volume = std::make_unique<KernelVolume>(image.path());
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(volume->status(), fssh::FSSH_OK) << output;
    return volume;
}

// The index root as the superblock on the device names it.
wfs::block_run stored_index_root(const FixtureImage& image)
{
    // Reads the superblock straight from the image file at SUPER_BLOCK_OFFSET rather than asking
    // the mounted volume. The result therefore shows what the file holds at that moment, which is
    // what the commit test compares before and after Done.
    wfs::disk_super_block super_block;
    int fd = open(image.path().c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &super_block, sizeof(super_block), wfs::SUPER_BLOCK_OFFSET),
              static_cast<ssize_t>(sizeof(super_block)));
    close(fd);
    return super_block.index_root;
}

// The type passed to Create, the mode expected on the index node, the type the index then reports,
// and its key size (0 for the string types).
struct TypeCase {
    uint32_t type;
    int32_t mode;
    uint32_t reported_type;
    size_t key_size;
};

TEST(IndexCreateTest, EveryTypeGetsItsModeAndOthersAreRefused)
{
    FixtureImage image("tiny-1k");
    auto volume = mount(image);
    // TYPE_MIME expects the same mode and reported type as TYPE_STRING, so a MIME index behaves as
    // a string index once created.
    const TypeCase cases[] = {
        {wfs::TYPE_STRING, 0x21004000, wfs::TYPE_STRING, 0},
        {wfs::TYPE_MIME, 0x21004000, wfs::TYPE_STRING, 0},
        {wfs::TYPE_INT32, 0x22004000, wfs::TYPE_INT32, 4},
        {wfs::TYPE_UINT32, 0x24004000, wfs::TYPE_UINT32, 4},
        {wfs::TYPE_INT64, 0x20204000, wfs::TYPE_INT64, 8},
        {wfs::TYPE_UINT64, 0x20404000, wfs::TYPE_UINT64, 8},
        {wfs::TYPE_FLOAT, 0x20804000, wfs::TYPE_FLOAT, 4},
        {wfs::TYPE_DOUBLE, 0x20044000, wfs::TYPE_DOUBLE, 8},
    };
    for (const TypeCase& entry : cases) {
        // Each case gets a name built from its type number, so that all eight indices can coexist
        // on one volume.
        std::string name = "index:" + std::to_string(entry.type);
        wfs::Transaction transaction(&volume->volume(), 0);
        wfs::Index index(&volume->volume());
        // Each index is created and committed in its own transaction, then found again by name
        // through SetTo before its node is checked.
        ASSERT_EQ(index.Create(transaction, name.c_str(), entry.type), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        ASSERT_EQ(index.SetTo(name.c_str()), fssh::FSSH_OK);
        EXPECT_EQ(index.Node()->Mode(), entry.mode) << name;
        EXPECT_EQ(index.Type(), entry.reported_type) << name;
        EXPECT_EQ(index.KeySize(), entry.key_size) << name;
    }
    // A type outside the table is refused with FSSH_WRONG_TYPE, and no index of that name is left
    // behind.
    wfs::Transaction transaction(&volume->volume(), 0);
    wfs::Index index(&volume->volume());
    EXPECT_EQ(index.Create(transaction, "index:offt", 0x4f464654), fssh::FSSH_WRONG_TYPE);
    EXPECT_EQ(index.SetTo("index:offt"), fssh::FSSH_NOT_FOUND);
}

TEST(IndexRootTest, FirstIndexCreatesTheRootWhichTheSuperblockNamesAfterTheCommit)
{
    FixtureImage image("noindex-8k");
    {
        auto volume = mount(image);
        // The noindex-8k image has no index root, so this Create must make the root as well as the
        // index.
        ASSERT_EQ(volume->volume().IndicesNode(), nullptr);
        wfs::Transaction transaction(&volume->volume(), 0);
        wfs::Index index(&volume->volume());
        ASSERT_EQ(index.Create(transaction, "user:rating", wfs::TYPE_INT32), fssh::FSSH_OK);
        // The root exists in memory right after Create, but the superblock in the file still names
        // an empty run until Done commits.
        EXPECT_NE(volume->volume().IndicesNode(), nullptr);
        EXPECT_TRUE(stored_index_root(image).IsEmpty());
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        EXPECT_FALSE(stored_index_root(image).IsEmpty());
    }
    // The first volume was unmounted when its block ended; mounting again proves the index and its
    // type were stored.
    auto volume = mount(image);
    wfs::Index index(&volume->volume());
    ASSERT_EQ(index.SetTo("user:rating"), fssh::FSSH_OK);
    EXPECT_EQ(index.Type(), wfs::TYPE_INT32);
}

TEST(IndexRootTest, AbortedFirstIndexLeavesNoRootAndNoBlock)
{
    FixtureImage image("noindex-8k");
    auto volume = mount(image);
    // The set of used blocks is recorded so the abort can be shown to free every block Create
    // allocated.
    std::set<int64_t> used = wfs_test::used_blocks(volume->volume());
    {
        wfs::Transaction transaction(&volume->volume(), 0);
        wfs::Index index(&volume->volume());
        ASSERT_EQ(index.Create(transaction, "user:rating", wfs::TYPE_INT32), fssh::FSSH_OK);
        // No commit: the transaction aborts when it goes.
    }
    // After the abort there is no index node in memory, an empty Indices run, an untouched
    // superblock and the same set of used blocks.
    EXPECT_EQ(volume->volume().IndicesNode(), nullptr);
    EXPECT_TRUE(volume->volume().Indices().IsEmpty());
    EXPECT_TRUE(stored_index_root(image).IsEmpty());
    EXPECT_EQ(wfs_test::used_blocks(volume->volume()), used);
    wfs::Index index(&volume->volume());
    EXPECT_EQ(index.SetTo("user:rating"), fssh::FSSH_NOT_FOUND);
}

struct KeyCase {
    const char* name;
    uint32_t type;
    size_t old_length;
    size_t new_length;
    fssh::status_code result;
    // Whether the file's entry is in the index afterwards (its old key is
    // the stored 8-byte number).
    bool old_entry_stays;
    bool new_entry_added;
};

class IndexUpdateTest : public testing::TestWithParam<KeyCase> {};

TEST_P(IndexUpdateTest, KeysThatDoNotFitTheIndexAreLeftOut)
{
    const KeyCase& key = GetParam();
    FixtureImage image("tiny-1k");
    auto volume = mount(image);
    fssh::ino_t id = wfs_test::lookup_path(*volume, "sub/hello.txt");
    InodeReference inode(*volume, id);
    ASSERT_EQ(inode.status(), fssh::FSSH_OK);
    // The fixture file carries an 8-byte user:number value, which is the key already present in
    // that index.
    std::vector<uint8_t> old_value = wfs_test::read_attribute(inode.get(), "user:number");
    ASSERT_EQ(old_value.size(), 8u);
    const uint8_t new_value[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    {
        wfs::Transaction transaction(&volume->volume(), id);
        wfs::Index index(&volume->volume());
        // Each case passes its own type and lengths with the same buffers, and checks only the
        // status before committing.
        EXPECT_EQ(index.Update(transaction, "user:number", key.type, old_value.data(),
                               key.old_length, new_value, key.new_length, inode.get()),
                  key.result);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    // Index entries are counted by key bytes and inode id, so both the old entry and the new one
    // can be checked.
    wfs_test::IndexEntries entries = wfs_test::read_indices(*volume)["user:number"];
    std::string old_key(old_value.begin(), old_value.end());
    std::string new_key(reinterpret_cast<const char*>(new_value), 8);
    EXPECT_EQ(entries.count({old_key, id}), key.old_entry_stays ? 1u : 0u);
    EXPECT_EQ(entries.count({new_key, id}), key.new_entry_added ? 1u : 0u);
}

// Example: OldKeyOfOtherWidth passes old length 4 to the 8-byte INT64 index, so the stored entry
// is not removed while the new 8-byte key is added. OtherType gets FSSH_NO_SUCH_INDEX and changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, IndexUpdateTest,
    testing::Values(KeyCase{"BothFit", wfs::TYPE_INT64, 8, 8, fssh::FSSH_OK, false, true},
                    KeyCase{"OtherType", wfs::TYPE_STRING, 8, 8, fssh::FSSH_NO_SUCH_INDEX,
                            true, false},
                    KeyCase{"NewKeyOfOtherWidth", wfs::TYPE_INT64, 8, 4, fssh::FSSH_OK, false,
                            false},
                    KeyCase{"OldKeyOfOtherWidth", wfs::TYPE_INT64, 4, 8, fssh::FSSH_OK, true,
                            true},
                    KeyCase{"EmptyNewKeyRemoves", wfs::TYPE_INT64, 8, 0, fssh::FSSH_OK, false,
                            false},
                    KeyCase{"NoKeysChangeNothing", wfs::TYPE_INT64, 0, 0, fssh::FSSH_OK, true,
                            false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(IndexUpdateTest, AttributeWithoutAnIndexIsNoError)
{
    FixtureImage image("tiny-1k");
    auto volume = mount(image);
    InodeReference inode(*volume, wfs_test::lookup_path(*volume, "attrs"));
    ASSERT_EQ(inode.status(), fssh::FSSH_OK);
    wfs::Transaction transaction(&volume->volume(), inode->ID());
    const uint8_t key[] = {1, 2, 3};
    wfs::Index index(&volume->volume());
    // An attribute with no index makes Update return FSSH_NO_SUCH_INDEX. The attribute write in
    // the same transaction still succeeds and commits, so that status does not fail the writer.
    EXPECT_EQ(index.Update(transaction, "user:unindexed", wfs::TYPE_STRING, nullptr, 0, key,
                           sizeof(key), inode.get()),
              fssh::FSSH_NO_SUCH_INDEX);
    size_t length = sizeof(key);
    EXPECT_EQ(inode->WriteAttributeValue(transaction, "user:unindexed", wfs::TYPE_STRING, 0, key,
                                         &length, nullptr),
              fssh::FSSH_OK);
    EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
}

TEST(IndexUpdateTest, VolumeWithoutIndicesKeepsOldSizeAndStillStoresTheTime)
{
    FixtureImage image("noindex-8k");
    auto volume = mount(image);
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(*volume, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    {
        InodeReference inode(*volume, id);
        wfs::Transaction transaction(&volume->volume(), id);
        // The inode is locked into the transaction before its size is changed.
        inode->LockInTransaction(transaction);
        ASSERT_EQ(inode->SetSize(transaction, 5000), fssh::FSSH_OK);
        wfs::Index index(&volume->volume());
        // Without indices, UpdateSize reports FSSH_NO_SUCH_INDEX and leaves OldSize at 0 even
        // though the size is now 5000.
        EXPECT_EQ(index.UpdateSize(transaction, inode.get()), fssh::FSSH_NO_SUCH_INDEX);
        EXPECT_EQ(inode->OldSize(), 0);
        // UpdateLastModified still writes the time into both modified_time and OldLastModified,
        // although there is no index to update.
        EXPECT_EQ(index.UpdateLastModified(transaction, inode.get(), 0x123450000),
                  fssh::FSSH_NO_SUCH_INDEX);
        EXPECT_EQ(inode->Node().modified_time, 0x123450000);
        EXPECT_EQ(inode->OldLastModified(), 0x123450000);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    // The inode is removed after its reference and transaction are gone.
    wfs_test::remove_inode(*volume, id);
}

}  // namespace
