// A transaction that aborts after an inode operation changed something
// leaves no trace: the vnode table, the block bitmap, the inode on disk and
// in memory (its in-memory flags kept), its file cache size and its file map
// are as before, and the volume keeps working. An inode that the abort cannot
// read back turns the volume read-only.

#include "block_cache/block_cache.h"
#include "tests/wfs/failing_device_io.h"
#include "tests/wfs/inode_volume.h"
#include "vfs/file_cache.h"
#include "vfs/vnode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

using wfs_test::Bytes;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::MIB;

constexpr int32_t MEMORY_FLAG = 0x00100000;
constexpr int64_t FILE_SIZE = 70000;

struct AbortCase {
    const char* name;
    // Changes the file (or the volume) inside the transaction and succeeds.
    // An inode it creates is reported through the last argument.
    std::function<void(KernelVolume&, wfs::Transaction&, wfs::Inode*, fssh::ino_t*)> change;
};

void PrintTo(const AbortCase& abort_case, std::ostream* stream)
{
    *stream << abort_case.name;
}

// What the file and the volume look like, as far as an aborted change may
// not alter it.
struct Snapshot {
    Bytes node_on_disk;
    wfs::data_stream data;
    int32_t flags;
    int64_t cache_size;
    Bytes contents;
    std::set<int64_t> used;

    static Snapshot Of(KernelVolume& volume, wfs::Inode* inode)
    {
        Snapshot snapshot;
        fssh::CachedBlockHolder block(volume.volume().BlockCache());
        EXPECT_EQ(block.SetTo(inode->ID()), fssh::FSSH_OK);
        snapshot.node_on_disk.assign(block.Data(), block.Data() + sizeof(wfs::wfs_inode));
        block.Unset();
        snapshot.data = inode->Node().data;
        snapshot.flags = inode->Flags() & ~wfs::FLAG_IN_TRANSACTION;
        snapshot.cache_size = inode->FileCache()->size;
        snapshot.contents.resize(static_cast<size_t>(inode->Size()));
        size_t length = snapshot.contents.size();
        EXPECT_EQ(inode->ReadAt(0, snapshot.contents.data(), &length), fssh::FSSH_OK);
        snapshot.used = wfs_test::used_blocks(volume.volume());
        return snapshot;
    }
    void ExpectSame(const Snapshot& other) const
    {
        EXPECT_EQ(node_on_disk, other.node_on_disk) << "the inode on disk changed";
        EXPECT_EQ(memcmp(&data, &other.data, sizeof(data)), 0) << "the inode in memory changed";
        EXPECT_EQ(flags, other.flags);
        EXPECT_EQ(cache_size, other.cache_size);
        EXPECT_EQ(contents, other.contents);
        EXPECT_EQ(used, other.used);
    }
};

class InodeAbortTest : public testing::TestWithParam<AbortCase> {
protected:
    void SetUp() override
    {
        image_ = std::make_unique<wfs_test::InodeVolumeImage>(1024, 16 * MIB);
        ASSERT_EQ(image_->format_status(), fssh::FSSH_OK);
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_->path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
        ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id_), fssh::FSSH_OK);
        inode_ = std::make_unique<InodeReference>(*volume_, id_);
        volume_->Put(id_);
        Bytes bytes = wfs_test::pattern(id_, 1, FILE_SIZE);
        Write(0, bytes);
        Inode()->Node().flags |= MEMORY_FLAG;
    }
    void TearDown() override
    {
        inode_.reset();
        volume_.reset();
    }

    wfs::Inode* Inode() const { return inode_->get(); }

    void Write(int64_t position, const Bytes& bytes)
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        size_t length = bytes.size();
        ASSERT_EQ(Inode()->WriteAt(transaction, position, bytes.data(), &length), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }

    std::unique_ptr<wfs_test::InodeVolumeImage> image_;
    std::unique_ptr<KernelVolume> volume_;
    fssh::ino_t id_ = -1;
    std::unique_ptr<InodeReference> inode_;
};

TEST_P(InodeAbortTest, AbortedChangeLeavesNoTrace)
{
    Snapshot before = Snapshot::Of(*volume_, Inode());
    fssh::ino_t created = -1;
    {
        wfs::Transaction transaction(&volume_->volume(), id_);
        GetParam().change(*volume_, transaction, Inode(), &created);
        if (HasFatalFailure())
            return;
    }
    Snapshot::Of(*volume_, Inode()).ExpectSame(before);
    if (created >= 0) {
        // The created vnode goes with the last reference, freeing nothing
        // (its block is free again already), so that a new inode on the same
        // block could be made a vnode again.
        volume_->Put(created);
        EXPECT_EQ(fssh::lookup_vnode(volume_->fs_volume()->id, created), nullptr);
        EXPECT_EQ(wfs_test::used_blocks(volume_->volume()), before.used);
        fssh::ino_t again;
        ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &again), fssh::FSSH_OK);
        wfs_test::remove_inode(*volume_, again);
    }

    // The volume keeps working: the file grows, is written and reads back.
    Bytes bytes = wfs_test::pattern(id_, 2, 300000);
    Write(100000, bytes);
    Bytes contents(400000);
    size_t length = contents.size();
    ASSERT_EQ(Inode()->ReadAt(0, contents.data(), &length), fssh::FSSH_OK);
    EXPECT_TRUE(std::equal(before.contents.begin(), before.contents.end(), contents.begin()));
    EXPECT_TRUE(std::all_of(contents.begin() + FILE_SIZE, contents.begin() + 100000,
                            [](uint8_t byte) { return byte == 0; }));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents.begin() + 100000));
}

void grow(KernelVolume&, wfs::Transaction& transaction, wfs::Inode* inode, fssh::ino_t*)
{
    inode->LockInTransaction(transaction);
    ASSERT_EQ(inode->SetSize(transaction, 2 * MIB), fssh::FSSH_OK);
}

void shrink(KernelVolume&, wfs::Transaction& transaction, wfs::Inode* inode, fssh::ino_t*)
{
    inode->LockInTransaction(transaction);
    ASSERT_EQ(inode->SetSize(transaction, 1000), fssh::FSSH_OK);
}

void write_beyond_end(KernelVolume&, wfs::Transaction& transaction, wfs::Inode* inode, fssh::ino_t*)
{
    Bytes bytes(5000, 0x33);
    size_t length = bytes.size();
    ASSERT_EQ(inode->WriteAt(transaction, 900000, bytes.data(), &length), fssh::FSSH_OK);
}

void drop_preallocation(KernelVolume&, wfs::Transaction& transaction, wfs::Inode* inode, fssh::ino_t*)
{
    inode->LockInTransaction(transaction);
    ASSERT_EQ(inode->DropPreallocation(transaction), fssh::FSSH_OK);
}

// Another file is created in the aborted transaction; the test holds its
// reference until after the abort.
void create_another(KernelVolume& volume, wfs::Transaction& transaction, wfs::Inode*,
                    fssh::ino_t* created)
{
    wfs::Inode* inode = nullptr;
    ASSERT_EQ(wfs::Inode::Create(transaction, {.mode = wfs_test::FILE_MODE}, nullptr, created,
                                 &inode),
              fssh::FSSH_OK);
    ASSERT_NE(fssh::lookup_vnode(volume.fs_volume()->id, *created), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Changes, InodeAbortTest,
    testing::Values(AbortCase{"grow", grow}, AbortCase{"shrink", shrink},
                    AbortCase{"write_beyond_end", write_beyond_end},
                    AbortCase{"drop_preallocation", drop_preallocation},
                    AbortCase{"create", create_another}),
    [](const testing::TestParamInfo<AbortCase>& info) { return info.param.name; });

// An abort that cannot read the inode's block back leaves the aborted change
// in the node in memory, where any later write of the node would carry it to
// the disk: the volume takes no more changes.
TEST(InodeAbortReloadTest, NodeThatCannotBeReadBackTurnsTheVolumeReadOnly)
{
    wfs_test::InodeVolumeImage image(1024, 16 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(volume, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    InodeReference inode(volume, id);
    volume.Put(id);
    ASSERT_EQ(volume.volume().Sync(), fssh::FSSH_OK);
    {
        wfs_test::FailingDeviceIo failing(wfs_test::FailingTransfer::reads, EIO);
        wfs::Transaction transaction(&volume.volume(), id);
        inode->LockInTransaction(transaction);
        inode->Node().mode |= 0111;
        // The block leaves the cache, so the abort must read it again.
        fssh::block_cache_discard(volume.volume().BlockCache(), id, 1);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Failed to read block " + std::to_string(id)), std::string::npos)
        << output;
    EXPECT_TRUE(volume.volume().IsReadOnly());
}

}  // namespace
