// The vnode table: reference counting, the cache of unused vnodes, busy and
// removed vnodes, and the vnode services file systems call.

#include "kernel/debug.h"
#include "kernel/open_mode.h"
#include "tests/vfs/vfs_fixture.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/stat_calls.h"
#include "vfs/vnode.h"
#include "vfs/vnode_services.h"

#include <gmock/gmock.h>

namespace vfs_test {
namespace {

using namespace fssh;

class VnodeCacheTest : public VfsTest {
protected:
    // Stats the file, which loads its vnode and releases it again.
    void Touch(const std::string& relative)
    {
        kernel_stat stat;
        ASSERT_EQ(kern_read_stat(-1, Path(relative).c_str(), false, &stat, sizeof(stat)), FSSH_OK);
    }

    // Reads the id from the test volume's own tree, so it neither loads nor releases a vnode; the
    // path must exist, since the result is dereferenced.
    ino_t IdOf(const std::string& relative) { return volume_->FindPath(relative)->id; }

    // Creates the files and then pushes them out of the unused-vnode cache by
    // loading and releasing 16 other files.
    void MakeUncachedFiles(const std::string& prefix, int count)
    {
        // Each filler is created and then touched. After MAX_UNUSED_VNODES filler releases, the
        // files made first are no longer among the unused vnodes and must be loaded through
        // get_vnode again.
        for (int i = 0; i < count; i++)
            MakeFile(prefix + std::to_string(i));
        for (int i = 0; i < MAX_UNUSED_VNODES; i++) {
            MakeFile("filler" + std::to_string(i));
            Touch("filler" + std::to_string(i));
        }
    }
};

TEST_F(VnodeCacheTest, SeventeenReleasesEvictTheFirstAndKeepSixteen)
{
    MakeUncachedFiles("f", 17);
    // Cleared so that only the releases caused by the loop below are counted.
    volume_->put_vnode_calls.clear();

    // The cache starts out holding the 16 fillers. Touching f0..f15 evicts those fillers one at a
    // time, leaving f0..f15 cached; touching f16 then evicts the oldest entry, f0.
    for (int i = 0; i < 17; i++)
        Touch("f" + std::to_string(i));

    EXPECT_EQ(volume_->put_vnode_calls[IdOf("f0")], 1);
    for (int i = 1; i < 17; i++) {
        EXPECT_EQ(volume_->put_vnode_calls[IdOf("f" + std::to_string(i))], 0) << i;
        EXPECT_NE(lookup_vnode(mount_id_, IdOf("f" + std::to_string(i))), nullptr) << i;
    }
    EXPECT_EQ(lookup_vnode(mount_id_, IdOf("f0")), nullptr);
}

TEST_F(VnodeCacheTest, CachedVnodeIsRevivedWithoutAnotherGetVnodeHook)
{
    MakeFile("file");
    ino_t id = IdOf("file");
    // MakeFile's close already left the vnode cached, so this count is the baseline after
    // creation.
    int loads = volume_->get_vnode_calls[id];
    Touch("file");
    Touch("file");
    // Both stats find the cached vnode, so the hook count stays put and nothing is freed.
    EXPECT_EQ(volume_->get_vnode_calls[id], loads);
    EXPECT_EQ(volume_->put_vnode_calls[id], 0);

    // Revived, the vnode is off the unused list: 16 other releases do not
    // evict it while it is held.
    int fd = kern_open(-1, Path("file").c_str(), FSSH_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // MakeFile opens and closes every file, so creating these alone is enough to churn the cache
    // past its 16 slots; the touches add 17 more releases.
    for (int i = 0; i < 17; i++)
        MakeFile("other" + std::to_string(i));
    for (int i = 0; i < 17; i++)
        Touch("other" + std::to_string(i));
    EXPECT_EQ(volume_->put_vnode_calls[id], 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(VnodeCacheTest, EvictedVnodeIsLoadedAgainThroughTheHook)
{
    MakeUncachedFiles("f", 17);
    for (int i = 0; i < 17; i++)
        Touch("f" + std::to_string(i));
    // After the loop, as in the first test, f1..f16 are cached and f0 has been evicted.
    ino_t first = IdOf("f0");
    int loads = volume_->get_vnode_calls[first];
    Touch("f0");
    // Exactly one more hook call: the evicted vnode is rebuilt from scratch.
    EXPECT_EQ(volume_->get_vnode_calls[first], loads + 1);
}

TEST_F(VnodeCacheTest, FreeingSyncsAndPutsTheNodeFromTheKernel)
{
    MakeUncachedFiles("f", 17);
    // Both records are cleared after the helper, so only the 17 evictions below are counted.
    volume_->fsync_calls.clear();
    volume_->put_vnode_reenter.clear();
    for (int i = 0; i < 17; i++)
        Touch("f" + std::to_string(i));
    // Each touch evicted one vnode (16 fillers, then f0), all for kernel calls.
    EXPECT_EQ(volume_->fsync_calls[IdOf("f0")], 1);
    // f1 is still cached, so it has not been synced: the fsync hook runs only when a vnode is
    // freed.
    EXPECT_EQ(volume_->fsync_calls[IdOf("f1")], 0);
    EXPECT_EQ(volume_->put_vnode_reenter.size(), 17u);
    EXPECT_THAT(volume_->put_vnode_reenter, testing::Each(false));
}

TEST_F(VnodeCacheTest, RemovalWhileReferencedWaitsForTheLastReference)
{
    MakeFile("file", "data");
    ino_t id = IdOf("file");
    int fd = kern_open(-1, Path("file").c_str(), FSSH_O_RDONLY, 0);
    ASSERT_GE(fd, 0);

    // Unlinking while the descriptor holds a reference only marks the vnode as removed; the
    // remove_vnode hook is deferred.
    ASSERT_EQ(kern_unlink(-1, Path("file").c_str()), FSSH_OK);
    bool removed = false;
    ASSERT_EQ(is_vnode_removed(volume_->volume, id, &removed), FSSH_OK);
    EXPECT_TRUE(removed);
    EXPECT_EQ(volume_->remove_vnode_calls[id], 0);

    // The open descriptor still reads the removed node.
    char buffer[8] = {};
    // 4 is the length of "data".
    EXPECT_EQ(kern_read(fd, 0, buffer, sizeof(buffer)), 4);

    volume_->put_vnode_reenter.clear();
    ASSERT_EQ(kern_close(fd), FSSH_OK);
    // On the last release a removed vnode goes to the remove_vnode hook instead of put_vnode, and
    // it is not synced first.
    EXPECT_EQ(volume_->remove_vnode_calls[id], 1);
    EXPECT_EQ(volume_->put_vnode_calls[id], 0);
    EXPECT_EQ(volume_->fsync_calls[id], 0);
    ASSERT_EQ(volume_->put_vnode_reenter.size(), 1u);
    // reenter is false because the release comes from kern_close, not from inside a file system
    // hook.
    EXPECT_FALSE(volume_->put_vnode_reenter[0]);
    EXPECT_EQ(lookup_vnode(mount_id_, id), nullptr);
}

TEST_F(VnodeCacheTest, RemovalOfAnUnreferencedNodeHappensAtOnceWithReenter)
{
    MakeFile("file");
    ino_t id = IdOf("file");
    volume_->put_vnode_reenter.clear();
    ASSERT_EQ(kern_unlink(-1, Path("file").c_str()), FSSH_OK);
    // With no reference held, the vnode is freed during the unlink itself.
    EXPECT_EQ(volume_->remove_vnode_calls[id], 1);
    ASSERT_EQ(volume_->put_vnode_reenter.size(), 1u);
    // reenter is true here, unlike the deferred case, because the freeing happens within the
    // unlink call.
    EXPECT_TRUE(volume_->put_vnode_reenter[0]);
}

TEST_F(VnodeCacheTest, CancelledRemovalKeepsTheNode)
{
    MakeFile("file");
    ino_t id = IdOf("file");
    void* node;
    // The reference taken here keeps remove_vnode from freeing the node; it only sets the removed
    // mark, which the cancel then clears.
    ASSERT_EQ(get_vnode(volume_->volume, id, &node), FSSH_OK);
    ASSERT_EQ(remove_vnode(volume_->volume, id), FSSH_OK);
    ASSERT_EQ(cancel_vnode_removal(volume_->volume, id), FSSH_OK);
    bool removed = true;
    ASSERT_EQ(is_vnode_removed(volume_->volume, id, &removed), FSSH_OK);
    EXPECT_FALSE(removed);
    // Dropping the last reference now caches the vnode instead of removing it.
    ASSERT_EQ(put_vnode(volume_->volume, id), FSSH_OK);
    EXPECT_EQ(volume_->remove_vnode_calls[id], 0);
    EXPECT_NE(lookup_vnode(mount_id_, id), nullptr);
}

TEST_F(VnodeCacheTest, ServicesRefuseUnknownNodes)
{
    fs_volume* volume = volume_->volume;
    bool removed;
    // For an unknown id, put, ref and is_removed report INVALID_ARGUMENT, remove reports
    // NOT_FOUND, and cancel quietly succeeds.
    EXPECT_EQ(put_vnode(volume, 9999), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(ref_vnode(volume, 9999), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(remove_vnode(volume, 9999), FSSH_NOT_FOUND);
    EXPECT_EQ(cancel_vnode_removal(volume, 9999), FSSH_OK);
    EXPECT_EQ(is_vnode_removed(volume, 9999, &removed), FSSH_INVALID_ARGUMENT);
    // A null volume is refused before the id is looked at.
    EXPECT_EQ(get_vnode(nullptr, 1, nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(get_vnode(volume, 9999, nullptr), FSSH_NOT_FOUND);
    EXPECT_EQ(lookup_vnode(mount_id_, 9999), nullptr);
}

TEST_F(VnodeCacheTest, RefVnodeAddsAReferenceThatPutVnodeDrops)
{
    MakeFile("file");
    ino_t id = IdOf("file");
    void* node;
    ASSERT_EQ(get_vnode(volume_->volume, id, &node), FSSH_OK);
    EXPECT_EQ(node, volume_->Find(id));
    ASSERT_EQ(ref_vnode(volume_->volume, id), FSSH_OK);
    // get_vnode and ref_vnode each added one reference.
    EXPECT_EQ(lookup_vnode(mount_id_, id)->ref_count, 2);
    ASSERT_EQ(put_vnode(volume_->volume, id), FSSH_OK);
    ASSERT_EQ(put_vnode(volume_->volume, id), FSSH_OK);
    // After both releases the vnode stays in the table with no references, that is, cached.
    EXPECT_EQ(lookup_vnode(mount_id_, id)->ref_count, 0);
}

TEST_F(VnodeCacheTest, ReservedVnodeIsBusyUntilPublished)
{
    // AddNode creates the node only in the test volume's tree. The ops are borrowed from the root
    // vnode, so the published vnode uses the volume's own hook table.
    TestNode* node = volume_->AddNode(volume_->root, "reserved", FSSH_S_IFREG | 0644);
    vnode_ops* ops = lookup_vnode(mount_id_, volume_->root->id)->fs.ops;
    // Reserving creates the vnode record busy and unpublished under this id.
    ASSERT_EQ(reserve_vnode(volume_->volume, node->id, node, ops), FSSH_OK);
    vnode* record = lookup_vnode(mount_id_, node->id);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->type_and_flags & VNODE_BUSY, 0u);
    EXPECT_NE(record->type_and_flags & VNODE_UNPUBLISHED, 0u);

    // While reserved, the mount cannot go.
    EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_BUSY);

    // The same id with a different private node (here the TestVolume itself) is refused.
    EXPECT_EQ(publish_vnode(volume_->volume, node->id, volume_, ops, FSSH_S_IFREG, 0),
              FSSH_INVALID_ARGUMENT);  // another private node
    ASSERT_EQ(publish_vnode(volume_->volume, node->id, node, ops, FSSH_S_IFREG | 0644, 0),
              FSSH_OK);
    // Publishing replaces the flags with the given type and mode, which clears both BUSY and
    // UNPUBLISHED.
    EXPECT_EQ(record->type_and_flags, FSSH_S_IFREG | 0644u);
    EXPECT_EQ(publish_vnode(volume_->volume, node->id, node, ops, FSSH_S_IFREG, 0),
              FSSH_INVALID_ARGUMENT);  // already published
    // The published vnode keeps a reference that must be dropped here; otherwise TearDown's
    // unmount would find the mount busy.
    ASSERT_EQ(put_vnode(volume_->volume, node->id), FSSH_OK);
}

TEST_F(VnodeCacheTest, RemovingAnUnpublishedVnodeDropsItAtOnceWithoutHooks)
{
    TestNode* node = volume_->AddNode(volume_->root, "reserved", FSSH_S_IFREG | 0644);
    // Null ops are enough here, because an unpublished vnode is dropped without calling any hook.
    ASSERT_EQ(reserve_vnode(volume_->volume, node->id, node, nullptr), FSSH_OK);
    ASSERT_EQ(remove_vnode(volume_->volume, node->id), FSSH_OK);
    EXPECT_EQ(lookup_vnode(mount_id_, node->id), nullptr);
    EXPECT_EQ(volume_->remove_vnode_calls[node->id], 0);
}

TEST_F(VnodeCacheTest, ReserveAndPublishRefuseANullNode)
{
    // A null private node is refused by both calls, and neither leaves a record behind.
    EXPECT_EQ(reserve_vnode(volume_->volume, 500, nullptr, nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(publish_vnode(volume_->volume, 500, nullptr, nullptr, FSSH_S_IFREG, 0),
              FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(lookup_vnode(mount_id_, 500), nullptr);
}

TEST_F(VnodeCacheTest, GetVnodeHookWithoutPrivateNodeFailsAndLeavesNoVnode)
{
    // file0 is pushed out of the cache, so the stat below has to go through the get_vnode hook.
    MakeUncachedFiles("file", 1);
    ino_t id = IdOf("file0");
    ASSERT_EQ(lookup_vnode(mount_id_, id), nullptr);

    // The hook now reports success without supplying a node. The layer turns that into
    // INVALID_ARGUMENT and keeps no vnode.
    volume_->get_vnode_leaves_node_null = true;
    kernel_stat stat;
    EXPECT_EQ(kern_read_stat(-1, Path("file0").c_str(), false, &stat, sizeof(stat)),
              FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(lookup_vnode(mount_id_, id), nullptr);

    volume_->get_vnode_leaves_node_null = false;
    // With the breach off, the same path loads normally, so nothing stale was left behind.
    EXPECT_EQ(kern_read_stat(-1, Path("file0").c_str(), false, &stat, sizeof(stat)), FSSH_OK);
}

TEST_F(VnodeCacheTest, FailingGetVnodeHookLeavesNoVnode)
{
    MakeUncachedFiles("file", 1);
    ino_t id = IdOf("file0");
    volume_->failures["get_vnode"] = FSSH_IO_ERROR;
    void* node;
    EXPECT_EQ(get_vnode(volume_->volume, id, &node), FSSH_IO_ERROR);
    EXPECT_EQ(lookup_vnode(mount_id_, id), nullptr);
    // Cleared so the remaining hooks of the test, including those of the unmount, run normally
    // again.
    volume_->failures.clear();
}

TEST_F(VnodeCacheTest, RemovingAMountPointIsBusy)
{
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    // The directory is covered by the inner mount, so removing it is refused until that mount is
    // gone.
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_BUSY);
    ASSERT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_OK);
}

using VnodeCacheDeathTest = VnodeCacheTest;

TEST_F(VnodeCacheDeathTest, VnodeThatStaysBusyEndsTheProcess)
{
    TestNode* node = volume_->AddNode(volume_->root, "reserved", FSSH_S_IFREG | 0644);
    ASSERT_EQ(reserve_vnode(volume_->volume, node->id, node, nullptr), FSSH_OK);
    std::string message =
        "vnode " + std::to_string(mount_id_) + ":" + std::to_string(node->id) +
        " is not becoming unbusy!";
    // The death test runs in a child process, which waits on the busy vnode and panics. The parent
    // keeps its reservation and removes it afterwards so TearDown can unmount.
    EXPECT_EXIT((void)get_vnode(volume_->volume, node->id, nullptr),
                testing::ExitedWithCode(PANIC_EXIT_STATUS), message);
    ASSERT_EQ(remove_vnode(volume_->volume, node->id), FSSH_OK);
}

TEST_F(VnodeCacheDeathTest, ReleasingTheLastReferenceOfABusyVnodeEndsTheProcess)
{
    TestNode* node = volume_->AddNode(volume_->root, "reserved", FSSH_S_IFREG | 0644);
    ASSERT_EQ(reserve_vnode(volume_->volume, node->id, node, nullptr), FSSH_OK);
    // Dropping the only reference of a reserved, still busy vnode panics the child.
    EXPECT_EXIT((void)put_vnode(volume_->volume, node->id),
                testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "dec_vnode_ref_count: called on busy vnode 0x");
    ASSERT_EQ(remove_vnode(volume_->volume, node->id), FSSH_OK);
}

TEST_F(VnodeCacheDeathTest, ReleasingACachedVnodeAgainEndsTheProcess)
{
    MakeFile("file");
    TestNode* node = volume_->FindPath("file");
    ASSERT_EQ(get_vnode(volume_->volume, node->id, nullptr), FSSH_OK);
    ASSERT_EQ(put_vnode(volume_->volume, node->id), FSSH_OK);
    // Now unreferenced in the cache: one release too many.
    EXPECT_EXIT((void)put_vnode(volume_->volume, node->id),
                testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "dec_vnode_ref_count: called on unreferenced vnode 0x");
    // The panic happened only in the child; in this process the vnode is still cached with no
    // references.
    EXPECT_EQ(lookup_vnode(mount_id_, node->id)->ref_count, 0);
}

TEST_F(VnodeCacheDeathTest, ReservingAKnownNodeEndsTheProcess)
{
    // The root already has a vnode with id 1, so reserving its id again panics.
    EXPECT_EXIT((void)reserve_vnode(volume_->volume, volume_->root->id, volume_->root, nullptr),
                testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "vnode " + std::to_string(mount_id_) + ":1 already exists");
}

}  // namespace
}  // namespace vfs_test
