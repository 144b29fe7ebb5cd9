// Moving attributes between the small data area and the attribute
// directory: a new name that needs the room of several items moves as many
// out as it takes, a value rewritten short comes back and takes its empty
// attribute directory with it, and an iterator keeps its place while items
// before it come and go.

#include "block_cache/cached_block_holder.h"
#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// Each test gets a freshly unpacked tiny-1k volume, mounted, with a reference to its root. It also
// gets a new empty file "store", known by id_ and held by file_.
class AttributeStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(image_.unpacked());
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path());
        std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK) << output;
        root_id_ = volume().ToVnodeID(volume().Root());
        root_ = std::make_unique<InodeReference>(*volume_, root_id_);
        ASSERT_EQ(root_->status(), fssh::FSSH_OK);
        // Taken before "store" exists and used by every index check in these tests.
        links_ = wfs_test::long_links(*volume_);
        wfs::Transaction transaction(&volume(), root_id_);
        ASSERT_EQ(wfs::Inode::Create(transaction,
                                     {.parent = root_->get(),
                                      .name = "store",
                                      .mode = wfs_test::FILE_MODE},
                                     nullptr, &id_, nullptr),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        file_ = std::make_unique<InodeReference>(*volume_, id_);
        // Gives back one reference on the new inode, leaving file_ as its holder.
        volume_->Put(id_);
    }
    // Drops the file and root references before Unmount. volume_ is null when SetUp stopped before
    // mounting.
    void TearDown() override
    {
        file_.reset();
        root_.reset();
        if (volume_ != nullptr) {
            EXPECT_EQ(volume_->Unmount(), fssh::FSSH_OK);
        }
    }

    wfs::Volume& volume() { return volume_->volume(); }
    wfs::Inode* file() { return file_->get(); }

    // Writes one TYPE_STRING value in its own committed transaction, without asking whether the
    // attribute was created. An ASSERT failure returns only from this helper.
    void Write(const char* name, const std::string& value, int64_t position = 0)
    {
        wfs::Transaction transaction(&volume(), id_);
        size_t length = value.size();
        ASSERT_EQ(file()->WriteAttributeValue(transaction, name, wfs::TYPE_STRING, position,
                                              reinterpret_cast<const uint8_t*>(value.data()),
                                              &length, nullptr),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    // Reads the whole value through read_attribute. If a read fails, only the bytes read before
    // the failure are returned.
    std::string Value(const char* name)
    {
        std::vector<uint8_t> value = wfs_test::read_attribute(file(), name);
        return std::string(value.begin(), value.end());
    }
    // True only when GetAttribute hands out an attribute inode, i.e. the value lives in the
    // attribute directory. That inode is given back at once.
    bool InAttributeDirectory(const char* name)
    {
        wfs::Inode* attribute;
        if (file()->GetAttribute(name, &attribute) != fssh::FSSH_OK)
            return false;
        file()->PutAttributeInode(attribute);
        return true;
    }

    // Declared before volume_, so the image is destroyed after the volume mounted from its path.
    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    fssh::ino_t root_id_ = 0;
    std::unique_ptr<InodeReference> root_;
    fssh::ino_t id_ = 0;
    std::unique_ptr<InodeReference> file_;
    std::set<int64_t> links_;
};

TEST_F(AttributeStoreTest, LongNameMovesOutAsManyItemsAsItNeeds)
{
    // Six items of 118 bytes fill most of the area; a 250-byte name needs
    // the room of two of them.
    std::vector<std::string> names;
    // Six 100-byte values, "user:0" through "user:5", each filled with its own letter 'a' through
    // 'f'. The assertion below checks that all six are still in the small data area.
    for (int index = 0; index < 6; index++) {
        names.push_back("user:" + std::to_string(index));
        Write(names.back().c_str(), std::string(100, static_cast<char>('a' + index)));
    }
    for (const std::string& name : names)
        ASSERT_FALSE(InAttributeDirectory(name.c_str())) << name;

    // 250 characters plus the NUL still fit the 256-byte buffer used by GetName below.
    std::string long_name(250, 'L');
    {
        wfs::Transaction transaction(&volume(), root_id_);
        wfs::Inode* root = root_->get();
        // Root and file are locked in this transaction before their trees and names change.
        root->LockInTransaction(transaction);
        file()->LockInTransaction(transaction);
        // The rename is done step by step: the directory entry is moved to the new name, the
        // inode's own name is set, and the name index is updated. SetName is the step the
        // moved-item count depends on.
        ASSERT_EQ(wfs::directory_tree_remove(root->Tree(), transaction, "store", id_),
                  fssh::FSSH_OK);
        ASSERT_EQ(wfs::directory_tree_insert(root->Tree(), transaction, long_name.c_str(), id_),
                  fssh::FSSH_OK);
        ASSERT_EQ(file()->SetName(transaction, long_name.c_str()), fssh::FSSH_OK);
        wfs::Index index(&volume());
        EXPECT_EQ(index.UpdateName(transaction, "store", long_name.c_str(), file()),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    char name[256];
    ASSERT_EQ(file()->GetName(name, sizeof(name)), fssh::FSSH_OK);
    EXPECT_EQ(std::string(name), long_name);
    int moved = 0;
    // Every value must read back unchanged wherever it now lives, and at least two of them must
    // have left the area.
    for (size_t index = 0; index < names.size(); index++) {
        EXPECT_EQ(Value(names[index].c_str()), std::string(100, static_cast<char>('a' + index)));
        moved += InAttributeDirectory(names[index].c_str());
    }
    EXPECT_GE(moved, 2);
    wfs_test::expect_indices_match_scan(*volume_, links_);
}

TEST_F(AttributeStoreTest, ShortRewriteComesBackAndTheEmptyAttributeDirectoryGoes)
{
    // Baseline taken with the file existing but holding no attributes.
    std::set<int64_t> used_with_file = wfs_test::used_blocks(volume());
    Write("user:big", std::string(3000, 'b'));
    ASSERT_TRUE(InAttributeDirectory("user:big"));
    // The directory's run is kept so that its inode can be read from disk after it has been given
    // back.
    wfs::block_run directory = file()->Attributes();
    ASSERT_FALSE(directory.IsEmpty());

    // A write at 0 replaces the whole 3000-byte value with 5 bytes, which fits the small data area
    // again.
    Write("user:big", "short");
    EXPECT_EQ(Value("user:big"), "short");
    EXPECT_FALSE(InAttributeDirectory("user:big"));
    EXPECT_TRUE(file()->Attributes().IsEmpty());
    // The same used blocks as before the big write. Both the value's blocks and the attribute
    // directory's inode are free again.
    EXPECT_EQ(wfs_test::used_blocks(volume()), used_with_file);
    // The directory's inode on disk is deleted and no longer in use.
    fssh::CachedBlockHolder block(volume().BlockCache());
    ASSERT_EQ(block.SetTo(volume().RunToBlock(directory)), fssh::FSSH_OK);
    wfs::wfs_inode node;
    // The raw inode is copied out of the cached block before its flags are read.
    memcpy(&node, block.Data(), sizeof(node));
    EXPECT_EQ(node.flags & wfs::FLAG_IN_USE, 0);
    EXPECT_NE(node.flags & wfs::FLAG_DELETED, 0);
}

TEST_F(AttributeStoreTest, GrowingPastTheAreaCarriesTheWholeOldValueAcross)
{
    Write("user:grow", std::string(300, 'o'));
    ASSERT_FALSE(InAttributeDirectory("user:grow"));
    // A write at 250 that makes the value too large for the area: bytes
    // 0..249 are the old ones.
    Write("user:grow", std::string(700, 'n'), 250);
    ASSERT_TRUE(InAttributeDirectory("user:grow"));
    EXPECT_EQ(Value("user:grow"), std::string(250, 'o') + std::string(700, 'n'));
    // And back: a write at 100 ends the value at 110, in the area again.
    Write("user:grow", std::string(10, 's'), 100);
    EXPECT_FALSE(InAttributeDirectory("user:grow"));
    EXPECT_EQ(Value("user:grow"), std::string(100, 'o') + std::string(10, 's'));
}

TEST_F(AttributeStoreTest, IteratorKeepsItsPlaceWhileItemsBeforeItComeAndGo)
{
    // Each attribute's value is its own name.
    for (const char* name : {"user:a", "user:b", "user:c", "user:d"})
        Write(name, name);
    wfs::AttributeIterator iterator(file());
    char name[256];
    size_t length;
    uint32_t type;
    fssh::ino_t id;
    ASSERT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_OK);
    EXPECT_STREQ(name, "user:a");
    ASSERT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_OK);
    EXPECT_STREQ(name, "user:b");
    {
        wfs::Transaction transaction(&volume(), id_);
        // Deletes an item the iterator has already passed. The next call must still give "user:c",
        // with nothing skipped or repeated.
        ASSERT_EQ(file()->DeleteAttribute(transaction, "user:a"), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    ASSERT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_OK);
    EXPECT_STREQ(name, "user:c");
    // An item added behind the iterator's place must appear after "user:d", followed by
    // FSSH_NOT_FOUND at the end.
    Write("user:e", "e");
    ASSERT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_OK);
    EXPECT_STREQ(name, "user:d");
    ASSERT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_OK);
    EXPECT_STREQ(name, "user:e");
    EXPECT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_NOT_FOUND);
}

}  // namespace

namespace {

// The index key of a value is its first min(length, 255) bytes: a value of
// 65536 bytes keeps a 255-byte key, and a write inside the first 255 bytes
// moves the key along.
TEST_F(AttributeStoreTest, IndexKeyIsTheFirst255BytesOfAnyValue)
{
    {
        wfs::Transaction transaction(&volume(), 0);
        wfs::Index index(&volume());
        // The index exists before the first write, so every write below has to keep its entry
        // current.
        ASSERT_EQ(index.Create(transaction, "user:text", wfs::TYPE_STRING), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    Write("user:text", std::string(65536, 'k'));
    // Writing at 100 ends the value at 102 bytes, which puts "XY" inside the key.
    Write("user:text", "XY", 100);
    EXPECT_EQ(Value("user:text").size(), 102u);
    Write("user:text", std::string(65536 - 102, 'z'), 102);
    wfs_test::IndexEntries entries = wfs_test::read_indices(*volume_)["user:text"];
    // The key is 100 + 2 + 153 = 255 bytes: the first 255 of the 65536-byte value.
    std::string key = std::string(100, 'k') + "XY" + std::string(153, 'z');
    // Exactly one entry must remain. The keys of the earlier versions of the value must have been
    // removed.
    EXPECT_EQ(entries, wfs_test::IndexEntries({{key, id_}}));
    wfs_test::expect_indices_match_scan(*volume_, links_);
}

}  // namespace

namespace {

// On a full volume a value that must move out of the small data area cannot:
// the write fails with FSSH_NO_SPACE and its transaction, aborted, leaves the
// old value, the bitmap, the owner and the indices as they were.
TEST_F(AttributeStoreTest, MoveOutOnAFullVolumeLeavesEverythingAsItWas)
{
    {
        wfs::Transaction transaction(&volume(), 0);
        wfs::Index index(&volume());
        ASSERT_EQ(index.Create(transaction, "user:kept", wfs::TYPE_STRING), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    Write("user:kept", std::string(200, 'k'));
    {
        wfs::Transaction transaction(&volume(), 0);
        wfs::wfs_inode node{};
        wfs::block_run run;
        // Allocates runs until the allocator fails, then commits so that every block stays taken.
        while (volume().Allocator().Allocate(transaction, node, 0xffff, run, 1)
               == fssh::FSSH_OK) {
        }
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    ASSERT_EQ(volume().FreeBlocks(), 0);
    // Baseline of the full volume, before the failing write.
    std::set<int64_t> used = wfs_test::used_blocks(volume());
    {
        // The write would make the value 3100 bytes, too large for the area, and there is no block
        // left for the move. Done is never called, so the transaction ends aborted when it goes
        // out of scope.
        wfs::Transaction transaction(&volume(), id_);
        std::string value(3000, 'n');
        size_t length = value.size();
        EXPECT_EQ(file()->WriteAttributeValue(transaction, "user:kept", wfs::TYPE_STRING, 100,
                                              reinterpret_cast<const uint8_t*>(value.data()),
                                              &length, nullptr),
                  fssh::FSSH_NO_SPACE);
    }
    // The 200-byte value, still in the area, is the proof that nothing of the failed move was
    // kept.
    EXPECT_EQ(Value("user:kept"), std::string(200, 'k'));
    EXPECT_FALSE(InAttributeDirectory("user:kept"));
    EXPECT_TRUE(file()->Attributes().IsEmpty());
    EXPECT_EQ(wfs_test::used_blocks(volume()), used);
    wfs_test::expect_indices_match_scan(*volume_, links_);
}

}  // namespace
