// Index consistency: after a seeded random workload of creating, writing,
// truncating, renaming and removing files, creating long symbolic links and
// changing attributes, done through the entry points the file system hooks
// use, every index of the volume equals what a full scan of its inodes says.
// A volume made without indices takes the same workload.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "vfs/vnode_services.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// Whether an update of a built-in index worked: a volume made without
// indices has none to update.
testing::AssertionResult index_updated(fssh::status_code status)
{
    // FSSH_NO_SUCH_INDEX counts as success so the same workload runs unchanged on the volume made
    // without indices.
    if (status == fssh::FSSH_OK || status == fssh::FSSH_NO_SUCH_INDEX)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << fssh::status_text(status);
}

// One step of the workload on the files of the root directory.
class Workload {
public:
    // The root's vnode id is computed once; every step's transaction is started against it.
    Workload(KernelVolume& volume, uint32_t seed) : volume_(volume), random_(seed)
    {
        root_id_ = volume.volume().ToVnodeID(volume.volume().Root());
    }

    // Each step runs in one transaction that must finish with FSSH_OK; an ASSERT that fails inside
    // a helper returns only from that helper, so the test checks HasFatalFailure after each step.
    void Step(wfs::Inode* root)
    {
        wfs::Volume* mounted = &volume_.volume();
        wfs::Transaction transaction(mounted, root_id_);
        // With no regular file in the model only creation is possible, since the other actions
        // pick from files_; values 6 and 7 both change an attribute, e.g. random_() % 8 == 7 goes
        // to ChangeAttribute.
        unsigned choice = files_.empty() ? 0 : random_() % 8;
        switch (choice) {
        case 0:
            Create(transaction, root, wfs_test::FILE_MODE);
            break;
        case 1:
            Create(transaction, root, wfs::MODE_SYMLINK | 0777);
            break;
        case 2:
            Write(transaction);
            break;
        case 3:
            Truncate(transaction);
            break;
        case 4:
            Rename(transaction, root);
            break;
        case 5:
            Remove(transaction, root);
            break;
        default:
            ChangeAttribute(transaction);
            break;
        }
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }

private:
    // Names w-0, w-1, … are never reused, so a rename or creation cannot meet an existing name.
    std::string NewName() { return "w-" + std::to_string(next_name_++); }

    // Needs a non-empty files_; Step calls the actions that pick only when the model has files.
    size_t Pick() { return random_() % files_.size(); }

    void Create(wfs::Transaction& transaction, wfs::Inode* root, int32_t mode)
    {
        std::string name = NewName();
        wfs::Inode* inode;
        fssh::ino_t id;
        ASSERT_EQ(wfs::Inode::Create(transaction,
                                     {.parent = root, .name = name.c_str(), .mode = mode},
                                     nullptr, &id, &inode),
                  fssh::FSSH_OK);
        if (wfs::is_symlink_mode(mode)) {
            // A long link gets its target written as contents; its index
            // entry follows the stamp that write leaves.
            inode->Node().flags |= wfs::FLAG_LONG_LINK;
            ASSERT_EQ(inode->CreateFileCache(), fssh::FSSH_OK);
            // Targets are 200 to 499 bytes of 't'.
            std::string target(200 + random_() % 300, 't');
            size_t length = target.size();
            ASSERT_EQ(inode->WriteAt(transaction, 0, reinterpret_cast<const uint8_t*>(
                                         target.data()), &length),
                      fssh::FSSH_OK);
            wfs::Index index(&volume_.volume());
            ASSERT_TRUE(index_updated(
                index.UpdateLastModified(transaction, inode, inode->Node().modified_time)));
            // The inode is written after its index entry, so the record and the index carry the
            // same stamp.
            ASSERT_EQ(inode->WriteNode(transaction), fssh::FSSH_OK);
            // A link becomes a vnode only once its target is in place.
            ASSERT_EQ(fssh::publish_vnode(volume_.fs_volume(), id, inode,
                                          volume_.volume().VnodeOps(),
                                          static_cast<uint32_t>(mode), 0),
                      fssh::FSSH_OK);
        } else {
            // Only regular files enter the model; links are created but never picked by later
            // steps.
            files_.push_back(name);
        }
        volume_.Put(id);
    }

    // The file a step works on, by the name kept in the model.
    fssh::ino_t Lookup(const std::string& name)
    {
        return wfs_test::lookup_path(volume_, name);
    }

    // What the write and close hooks do after the stream changed: the size
    // and the modification time enter their indices.
    void Reindex(wfs::Transaction& transaction, wfs::Inode* inode)
    {
        wfs::Index index(&volume_.volume());
        ASSERT_TRUE(index_updated(index.UpdateSize(transaction, inode)));
        ASSERT_TRUE(index_updated(
            index.UpdateLastModified(transaction, inode, inode->Node().modified_time)));
        ASSERT_EQ(inode->WriteNode(transaction), fssh::FSSH_OK);
    }

    void Write(wfs::Transaction& transaction)
    {
        InodeReference inode(volume_, Lookup(files_[Pick()]));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        // 1 to 5000 bytes at an offset of 0 to 2999, so a write may fall inside the file or extend
        // it, e.g. 5000 bytes at 2999 gives a size of at least 7999.
        std::vector<uint8_t> bytes(1 + random_() % 5000, 0x5a);
        size_t length = bytes.size();
        ASSERT_EQ(inode->WriteAt(transaction, random_() % 3000, bytes.data(), &length),
                  fssh::FSSH_OK);
        Reindex(transaction, inode.get());
    }

    void Truncate(wfs::Transaction& transaction)
    {
        InodeReference inode(volume_, Lookup(files_[Pick()]));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        // The inode is locked into the transaction before its size changes.
        inode->LockInTransaction(transaction);
        // The new size lies in [0, Size()]; the + 1 keeps the modulus non-zero for an empty file,
        // whose size then stays 0.
        ASSERT_EQ(inode->SetSize(transaction, random_() % (inode->Size() + 1)), fssh::FSSH_OK);
        Reindex(transaction, inode.get());
    }

    void Rename(wfs::Transaction& transaction, wfs::Inode* root)
    {
        size_t which = Pick();
        std::string old_name = files_[which];
        std::string new_name = NewName();
        fssh::ino_t id = Lookup(old_name);
        InodeReference inode(volume_, id);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        // Root and file are both locked before the directory tree and the file's name change.
        root->LockInTransaction(transaction);
        inode->LockInTransaction(transaction);
        // Renaming is done by hand: the entry is removed and re-inserted under the new name, the
        // inode's own name item is rewritten, and the "name" index moves from the old key to the
        // new one.
        ASSERT_EQ(wfs::directory_tree_remove(root->Tree(), transaction, old_name.c_str(), id),
                  fssh::FSSH_OK);
        ASSERT_EQ(wfs::directory_tree_insert(root->Tree(), transaction, new_name.c_str(), id),
                  fssh::FSSH_OK);
        ASSERT_EQ(inode->SetName(transaction, new_name.c_str()), fssh::FSSH_OK);
        wfs::Index index(&volume_.volume());
        ASSERT_TRUE(index_updated(
            index.UpdateName(transaction, old_name.c_str(), new_name.c_str(), inode.get())));
        // The model takes the new name only after every step succeeded.
        files_[which] = new_name;
    }

    void Remove(wfs::Transaction& transaction, wfs::Inode* root)
    {
        size_t which = Pick();
        ASSERT_EQ(root->Remove(transaction, files_[which].c_str(), nullptr, false),
                  fssh::FSSH_OK);
        // Erasing shifts the later names; Pick only needs the model to hold each live name once.
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(which));
    }

    void ChangeAttribute(wfs::Transaction& transaction)
    {
        InodeReference inode(volume_, Lookup(files_[Pick()]));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        if (random_() % 4 == 0) {
            fssh::status_code status = inode->DeleteAttribute(transaction, "user:number");
            // The attribute may never have been written, so FSSH_NOT_FOUND is allowed.
            ASSERT_TRUE(status == fssh::FSSH_OK || status == fssh::FSSH_NOT_FOUND);
            return;
        }
        // Mostly proper 8-byte numbers, sometimes a value of another size,
        // which has no place in an index of 8-byte keys.
        int64_t number = static_cast<int64_t>(random_() % 50);
        // One write in five stores 4 bytes, which scan_indices leaves out of an 8-byte index, so
        // the index must leave it out too.
        size_t length = random_() % 5 == 0 ? 4 : sizeof(number);
        ASSERT_EQ(inode->WriteAttributeValue(transaction, "user:number", wfs::TYPE_INT64, 0,
                                             reinterpret_cast<const uint8_t*>(&number), &length,
                                             nullptr),
                  fssh::FSSH_OK);
    }

    KernelVolume& volume_;
    // Seeded per volume, so a failing workload can be replayed exactly.
    std::mt19937 random_;
    fssh::ino_t root_id_;
    std::vector<std::string> files_;
    int next_name_ = 0;
};

struct WorkloadVolume {
    const char* image;
    uint32_t seed;
};

class IndexConsistencyTest : public testing::TestWithParam<WorkloadVolume> {};

TEST_P(IndexConsistencyTest, EveryIndexEqualsAScanOfTheInodesAfterARandomWorkload)
{
    FixtureImage image(GetParam().image);
    ASSERT_TRUE(image.unpacked());
    // Mount diagnostics are kept to be shown if the mount fails.
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    std::string mount_output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << mount_output;
    // Taken before the workload, so only the fixture's links lose their "last_modified"
    // comparison; links created here are compared in full.
    std::set<int64_t> fixture_links = wfs_test::long_links(volume);
    fssh::ino_t root_id = volume.volume().ToVnodeID(volume.volume().Root());
    {
        InodeReference root(volume, root_id);
        ASSERT_EQ(root.status(), fssh::FSSH_OK);
        Workload workload(volume, GetParam().seed);
        // 300 steps with a full comparison after steps 50, 100, …, 300 (step % 50 == 49), so a
        // mismatch is caught near the step that caused it.
        for (int step = 0; step < 300; step++) {
            workload.Step(root.get());
            if (HasFatalFailure())
                return;
            if (step % 50 == 49)
                wfs_test::expect_indices_match_scan(volume, fixture_links);
        }
    }
    // A last comparison after the root reference is released.
    wfs_test::expect_indices_match_scan(volume, fixture_links);
}

// Each volume has its own seed; noindex-8k has no indices, which index_updated accepts.
INSTANTIATE_TEST_SUITE_P(Volumes, IndexConsistencyTest,
                         testing::Values(WorkloadVolume{"tiny-1k", 13},
                                         WorkloadVolume{"dirs-4k", 1313},
                                         WorkloadVolume{"noindex-8k", 131313}),
                         [](const testing::TestParamInfo<WorkloadVolume>& info) {
                             return wfs_test::fixture_test_name(info.param.image);
                         });

}  // namespace
