// Mounting and unmounting, crossing between volumes, volume information and
// the whole-system sync.

#include "kernel/debug.h"
#include "kernel/module.h"
#include "kernel/open_mode.h"
#include "tests/vfs/vfs_fixture.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/io_context.h"
#include "vfs/mount.h"
#include "vfs/stat_calls.h"
#include "vfs/sync.h"
#include "vfs/vfs.h"
#include "vfs/vnode.h"
#include "vfs/vnode_services.h"

#include <cstring>
#include <unistd.h>

namespace vfs_test {
namespace {

using namespace fssh;

class MountTest : public VfsTest {
protected:
    // Stats with -1 as the directory descriptor; on failure the path is logged and the zeroed stat
    // is returned.
    kernel_stat Stat(const std::string& path)
    {
        kernel_stat stat{};
        EXPECT_EQ(kern_read_stat(-1, path.c_str(), false, &stat, sizeof(stat)), FSSH_OK) << path;
        return stat;
    }

    // Walks kern_next_device from cookie 0 until it returns a negative id, keeping the order it
    // reports.
    std::vector<dev_t> Devices()
    {
        std::vector<dev_t> devices;
        int32_t cookie = 0;
        for (dev_t device; (device = kern_next_device(&cookie)) >= 0;)
            devices.push_back(device);
        return devices;
    }
};

class ModuleNameTest : public MountTest, public testing::WithParamInterface<const char*> {};

// The short name and the full module path load the same file system, and the mount point then
// stats as the root of the new volume.
TEST_P(ModuleNameTest, ShortAndFullNamesMountTheSameModule)
{
    MakeDir("mnt");
    dev_t device = fs_mount(Path("mnt").c_str(), nullptr, GetParam(), 0, nullptr);
    ASSERT_GT(device, 0);
    fs_info info;
    ASSERT_EQ(kern_read_fs_info(device, &info), FSSH_OK);
    EXPECT_STREQ(info.fsh_name, "testfs");
    EXPECT_EQ(info.dev, device);
    EXPECT_EQ(Stat(Path("mnt")).st_dev, device);
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
}

INSTANTIATE_TEST_SUITE_P(Names, ModuleNameTest,
                         testing::Values("testfs", "file_systems/testfs/v1"));

struct RefusedMount {
    const char* label;
    // The label becomes the test name.
    const char* path;  // inside the test volume; null: the test volume's root itself
    const char* name;
    const char* arguments;
    status_code expected;
};

class RefusedMountTest : public MountTest, public testing::WithParamInterface<RefusedMount> {};

TEST_P(RefusedMountTest, LeavesNothingMounted)
{
    const RefusedMount& mount = GetParam();
    MakeDir("dir");
    MakeFile("file");
    // A null path uses the test volume's mount point, which is a volume root and so refused as
    // busy.
    std::string path = mount.path != nullptr ? Path(mount.path) : mount_point_;
    std::vector<dev_t> before = Devices();

    EXPECT_EQ(fs_mount(path.c_str(), nullptr, mount.name, 0, mount.arguments), mount.expected);

    // A refused mount must leave the device list unchanged.
    EXPECT_EQ(Devices(), before);
    // The directory that would have been covered was released again.
    EXPECT_EQ(kern_remove_dir(-1, Path("dir").c_str()), FSSH_OK);
}

// A file gives FSSH_NOT_A_DIRECTORY, a mount root FSSH_BUSY, an unknown module under either name
// FSSH_ENODEV, an empty or null name FSSH_INVALID_ARGUMENT, a missing directory FSSH_NOT_FOUND,
// and a failing mount hook's FSSH_IO_ERROR is passed back.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMountTest,
    testing::Values(RefusedMount{"OnAFile", "file", "testfs", nullptr, FSSH_NOT_A_DIRECTORY},
                    RefusedMount{"OnAMountRoot", nullptr, "testfs", nullptr, FSSH_BUSY},
                    RefusedMount{"UnknownModule", "dir", "nofs", nullptr, FSSH_ENODEV},
                    RefusedMount{"UnknownFullModule", "dir", "file_systems/nofs/v1", nullptr,
                                 FSSH_ENODEV},
                    RefusedMount{"EmptyName", "dir", "", nullptr, FSSH_INVALID_ARGUMENT},
                    RefusedMount{"NullName", "dir", nullptr, nullptr, FSSH_INVALID_ARGUMENT},
                    RefusedMount{"MissingDirectory", "none", "testfs", nullptr, FSSH_NOT_FOUND},
                    RefusedMount{"FailingMountHook", "dir", "testfs", "fail_mount",
                                 FSSH_IO_ERROR}),
    [](const testing::TestParamInfo<RefusedMount>& info) { return info.param.label; });

struct FailedMountHook {
    const char* label;
    // Passed to the test file system to choose how its mount hook fails.
    const char* arguments;
    int root_puts;  // put_vnode hook calls the root of the failed volume gets
};

class FailedMountHookTest : public MountTest,
                            public testing::WithParamInterface<FailedMountHook> {};

// Whatever the mount hook published before it failed is freed with the mount:
// no vnode of the failed volume stays in the table or in the unused cache,
// where a later eviction would reach the freed mount.
TEST_P(FailedMountHookTest, LeavesNoVnodeBehind)
{
    const FailedMountHook& hook = GetParam();
    MakeDir("mnt");
    // The id the failed mount will take, so its vnodes and its test volume can be looked up after
    // the failure.
    dev_t failed = peek_next_mount_id();
    EXPECT_EQ(fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, hook.arguments),
              FSSH_IO_ERROR);
    // Id 1 is the volume's root node, as in the unmount test below.
    EXPECT_EQ(lookup_vnode(failed, 1), nullptr);
    EXPECT_EQ(Devices(), (std::vector<dev_t>{root_mount_id(), mount_id_}));
    TestVolume* gone = unmounted_test_volume(failed);
    // When the hook had published the root, its put_vnode ran the expected number of times and the
    // unmount hook never ran.
    if (hook.root_puts > 0) {
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(gone->put_vnode_calls[1], hook.root_puts);
        EXPECT_EQ(gone->Calls("unmount"), 0);
    }

    // Enough vnodes pass through the unused cache to evict all it held
    // before; the directory that was to be covered is a plain one again.
    for (int i = 0; i < MAX_UNUSED_VNODES + 1; i++)
        MakeFile("file" + std::to_string(i));
    // The directory reports the test volume's device again, so it is no longer covered.
    EXPECT_EQ(Stat(Path("mnt")).st_dev, mount_id_);
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, FailedMountHookTest,
    testing::Values(FailedMountHook{"FailsBeforePublishing", "fail_mount", 0},
                    FailedMountHook{"PublishesThenFails", "publish_then_fail", 1},
                    FailedMountHook{"PublishesReleasesThenFails", "release_then_fail", 1}),
    [](const testing::TestParamInfo<FailedMountHook>& info) { return info.param.label; });

TEST_F(MountTest, RootOfTheNameSpaceIsAMountRootToo)
{
    // "/" is the root of the first volume and so is refused like any other mount root.
    EXPECT_EQ(fs_mount("/", nullptr, "testfs", 0, nullptr), FSSH_BUSY);
}

TEST_F(MountTest, DeviceNameIsKeptUnlessTheMountIsVirtual)
{
    MakeDir("a");
    MakeDir("b");
    // The device path is kept; FSSH_MOUNT_VIRTUAL_DEVICE makes the second mount report an empty
    // device name.
    dev_t with_device = fs_mount(Path("a").c_str(), "/dev/some_disk", "testfs", 0, nullptr);
    dev_t virtual_device = fs_mount(Path("b").c_str(), "/dev/some_disk", "testfs",
                                    FSSH_MOUNT_VIRTUAL_DEVICE, nullptr);
    ASSERT_GT(with_device, 0);
    ASSERT_GT(virtual_device, 0);
    fs_info info;
    ASSERT_EQ(kern_read_fs_info(with_device, &info), FSSH_OK);
    EXPECT_STREQ(info.device_name, "/dev/some_disk");
    ASSERT_EQ(kern_read_fs_info(virtual_device, &info), FSSH_OK);
    EXPECT_STREQ(info.device_name, "");
    EXPECT_EQ(vfs_unmount(Path("a").c_str(), 0), FSSH_OK);
    EXPECT_EQ(vfs_unmount(Path("b").c_str(), 0), FSSH_OK);
}

TEST_F(MountTest, WalkCrossesIntoAVolumeAndBackOutWithDotDot)
{
    kernel_stat root = Stat("/");
    EXPECT_EQ(root.st_dev, root_mount_id());

    kernel_stat volume_root = Stat(mount_point_);
    EXPECT_EQ(volume_root.st_dev, mount_id_);
    EXPECT_EQ(volume_root.st_ino, volume_->root->id);

    // ".." at a volume root resolves from the covered directory, so it reaches that directory's
    // parent, which here is "/".
    kernel_stat up = Stat(mount_point_ + "/..");
    EXPECT_EQ(up.st_dev, root.st_dev);
    EXPECT_EQ(up.st_ino, root.st_ino);
}

TEST_F(MountTest, NestedVolumesAreCrossedInBothDirections)
{
    MakeDir("sub");
    MakeDir("sub/inner");
    dev_t inner = fs_mount(Path("sub/inner").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    // The new directory is created inside the inner volume.
    ASSERT_EQ(kern_create_dir(-1, Path("sub/inner/deep").c_str(), 0755), FSSH_OK);

    EXPECT_EQ(Stat(Path("sub/inner")).st_dev, inner);
    EXPECT_EQ(Stat(Path("sub/inner/deep")).st_dev, inner);

    kernel_stat sub = Stat(Path("sub"));
    // Two steps up: deep to the inner root, then across the mount into the test volume's "sub".
    kernel_stat up = Stat(Path("sub/inner/deep/../.."));
    EXPECT_EQ(up.st_dev, mount_id_);
    EXPECT_EQ(up.st_ino, sub.st_ino);

    // Two more steps cross out of the test volume into the root volume.
    kernel_stat top = Stat(Path("sub/inner/deep/../../../.."));
    EXPECT_EQ(top.st_dev, root_mount_id());

    // Relative walks leave the volume the same way.
    ASSERT_EQ(kern_setcwd(-1, Path("sub/inner").c_str()), FSSH_OK);
    EXPECT_EQ(Stat("..").st_ino, sub.st_ino);
    EXPECT_EQ(Stat("..").st_dev, mount_id_);
    // Moving the working directory out again keeps the unmount below from being refused as busy.
    ASSERT_EQ(kern_setcwd(-1, "/"), FSSH_OK);

    EXPECT_EQ(kern_remove_dir(-1, Path("sub/inner/deep").c_str()), FSSH_OK);
    EXPECT_EQ(vfs_unmount(Path("sub/inner").c_str(), 0), FSSH_OK);
}

TEST_F(MountTest, UnmountWhileADescriptorIsOpenIsBusyAndKeepsTheVolume)
{
    MakeFile("file");
    int fd = kern_open(-1, Path("file").c_str(), FSSH_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // An open descriptor keeps the volume busy: it stays mounted and its unmount hook is never
    // called.
    EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_BUSY);
    EXPECT_EQ(Stat(mount_point_).st_dev, mount_id_);
    EXPECT_EQ(volume_->Calls("unmount"), 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(MountTest, UnmountWhileTheWorkingDirectoryIsInsideIsBusy)
{
    ASSERT_EQ(kern_setcwd(-1, mount_point_.c_str()), FSSH_OK);
    EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_BUSY);
    // "." names the volume root through the working directory and is refused the same way.
    EXPECT_EQ(vfs_unmount(".", 0), FSSH_BUSY);
    // Leaving the volume lets the fixture unmount it later.
    ASSERT_EQ(kern_setcwd(-1, "/"), FSSH_OK);
}

TEST_F(MountTest, UnmountOfADirectoryThatIsNoMountRootIsRefused)
{
    MakeDir("dir");
    // A plain directory is refused; a missing path is reported as not found.
    EXPECT_EQ(vfs_unmount(Path("dir").c_str(), 0), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(vfs_unmount(Path("none").c_str(), 0), FSSH_NOT_FOUND);
}

TEST_F(MountTest, UnmountReleasesEveryVnodeAndTheCoveredDirectory)
{
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    ASSERT_EQ(kern_create_dir(-1, Path("mnt/a").c_str(), 0755), FSSH_OK);
    ASSERT_EQ(kern_create_dir(-1, Path("mnt/b").c_str(), 0755), FSSH_OK);
    // Stat loads the vnodes of a and b, so the unmount has to put them too.
    Stat(Path("mnt/a"));
    Stat(Path("mnt/b"));

    ASSERT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
    TestVolume* gone = unmounted_test_volume(inner);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->Calls("unmount"), 1);
    // One put_vnode for each of the three vnodes that were loaded.
    EXPECT_EQ(gone->Calls("put_vnode"), 3);  // root, a and b
    for (ino_t id : {ino_t{1}, ino_t{2}, ino_t{3}})
        EXPECT_EQ(lookup_vnode(inner, id), nullptr);
    EXPECT_EQ(Devices(), (std::vector<dev_t>{root_mount_id(), mount_id_}));

    // The directory is a plain directory again.
    EXPECT_EQ(Stat(Path("mnt")).st_dev, mount_id_);
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_OK);
}

TEST_F(MountTest, UnmountReportsWhatTheVolumeFailedAndTheVolumeIsGoneAllTheSame)
{
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    // The volume's unmount hook fails with FSSH_IO_ERROR.
    test_volume(inner)->failures["unmount"] = FSSH_IO_ERROR;

    // The error is returned, yet the volume is unmounted and the directory is uncovered all the
    // same.
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_IO_ERROR);
    TestVolume* gone = unmounted_test_volume(inner);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->Calls("unmount"), 1);
    EXPECT_EQ(Devices(), (std::vector<dev_t>{root_mount_id(), mount_id_}));
    EXPECT_EQ(Stat(Path("mnt")).st_dev, mount_id_);
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_OK);
}

TEST_F(MountTest, NoVnodeJoinsAVolumeThatIsGone)
{
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    fs_volume* volume = test_volume(inner)->volume;
    // A copy of the volume struct outlives the unmount with the fields it had.
    fs_volume stale = *volume;
    ASSERT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
    // get_vnode through that stale copy must refuse instead of adding a vnode to a volume that is
    // gone.
    EXPECT_EQ(get_vnode(&stale, 1, nullptr), FSSH_NOT_FOUND);
}

TEST_F(MountTest, ReadFsInfoCombinesTheVolumesAndTheLayersFields)
{
    fs_info info;
    // Filling with 0x55 shows which fields the call leaves unset; io_size reads 0 below.
    memset(&info, 0x55, sizeof(info));
    ASSERT_EQ(kern_read_fs_info(mount_id_, &info), FSSH_OK);
    EXPECT_EQ(info.dev, mount_id_);
    EXPECT_EQ(info.root, volume_->root->id);
    EXPECT_STREQ(info.fsh_name, "testfs");
    EXPECT_STREQ(info.device_name, "");
    EXPECT_EQ(info.block_size, 4096);
    EXPECT_STREQ(info.volume_name, "test volume");
    EXPECT_EQ(info.io_size, 0);  // zeroed before the hook

    // A null buffer and an unknown device are both invalid arguments.
    EXPECT_EQ(kern_read_fs_info(mount_id_, nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_read_fs_info(9999, &info), FSSH_INVALID_ARGUMENT);
    // A failing hook's status is returned; the failures are cleared afterwards so the rest of the
    // test and teardown are unaffected.
    volume_->failures["read_fs_info"] = FSSH_IO_ERROR;
    EXPECT_EQ(kern_read_fs_info(mount_id_, &info), FSSH_IO_ERROR);
    volume_->failures.clear();
}

TEST_F(MountTest, WriteFsInfoReachesTheVolume)
{
    fs_info info{};
    strcpy(info.volume_name, "renamed");
    // The new volume name reaches the test volume.
    EXPECT_EQ(kern_write_fs_info(mount_id_, &info, 1), FSSH_OK);
    EXPECT_EQ(volume_->volume_name, "renamed");
    EXPECT_EQ(kern_write_fs_info(mount_id_, nullptr, 1), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_write_fs_info(9999, &info, 1), FSSH_INVALID_ARGUMENT);
}

TEST_F(MountTest, NextDeviceEnumeratesTheMountedVolumes)
{
    std::vector<dev_t> devices = Devices();
    // Only the root volume and the fixture's volume exist, in mount order.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], root_mount_id());
    EXPECT_EQ(devices[1], mount_id_);
}

TEST_F(MountTest, SyncSyncsEveryVolumeAndEveryVnode)
{
    MakeFile("a");
    MakeFile("b");
    // Clears earlier fsync counts so only those from kern_sync are seen.
    volume_->fsync_calls.clear();
    TestVolume* root = test_volume(root_mount_id());
    // The root volume's sync count before the call, since earlier work may have synced it already.
    int root_syncs = root->Calls("sync");
    ASSERT_EQ(kern_sync(), FSSH_OK);
    EXPECT_EQ(volume_->Calls("sync"), 1);
    EXPECT_EQ(root->Calls("sync"), root_syncs + 1);
    // Each vnode of the volume is fsynced once: the root, a and b.
    EXPECT_EQ(volume_->fsync_calls[volume_->root->id], 1);
    EXPECT_EQ(volume_->fsync_calls[volume_->FindPath("a")->id], 1);
    EXPECT_EQ(volume_->fsync_calls[volume_->FindPath("b")->id], 1);
}

TEST_F(MountTest, SyncReportsAFailingVolumeAndGoesOn)
{
    volume_->failures["sync"] = FSSH_IO_ERROR;
    // The failing volume is reported on stdout, kern_sync still returns FSSH_OK, and its vnodes
    // are still fsynced.
    std::string output = capture_stdout([] { EXPECT_EQ(kern_sync(), FSSH_OK); });
    EXPECT_EQ(output, "sync: device " + std::to_string(mount_id_) + " couldn't sync: " +
                          status_text(FSSH_IO_ERROR) + "\n");
    EXPECT_EQ(volume_->fsync_calls[volume_->root->id], 1);

    // The test expects no message at all for this status.
    volume_->failures["sync"] = FSSH_INVALID_ARGUMENT;
    output = capture_stdout([] { EXPECT_EQ(kern_sync(), FSSH_OK); });
    EXPECT_EQ(output, "");
    volume_->failures.clear();
}

TEST_F(MountTest, SyncStopsAtABusyVnode)
{
    TestNode* node = volume_->AddNode(volume_->root, "reserved", FSSH_S_IFREG | 0644);
    // A reserved vnode makes the sync of its mount stop there with a message, while kern_sync
    // still returns FSSH_OK.
    ASSERT_EQ(reserve_vnode(volume_->volume, node->id, node, nullptr), FSSH_OK);
    std::string output = capture_stdout([] { EXPECT_EQ(kern_sync(), FSSH_OK); });
    EXPECT_EQ(output, "syncing of mount " + std::to_string(mount_id_) + " stopped due to vnode " +
                          std::to_string(node->id) + ".\n");
    // Removing the reserved vnode lets the fixture tear the volume down.
    ASSERT_EQ(remove_vnode(volume_->volume, node->id), FSSH_OK);
}

using MountDeathTest = MountTest;

TEST_F(MountDeathTest, VolumeThatDoesNotPublishItsRootEndsTheProcess)
{
    MakeDir("mnt");
    // With "no_root" the mount hook never publishes its root, and fs_mount panics with this
    // message.
    EXPECT_EXIT((void)fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, "no_root"),
                testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "fs_mount: file system does not own its root node!");
    // The panic happened in the child process, so here the directory was never covered and can be
    // removed.
    EXPECT_EQ(kern_remove_dir(-1, Path("mnt").c_str()), FSSH_OK);
}

// A kernel of its own: the test re-runs in a fresh process (threadsafe death
// test style), where no volume is mounted yet.
TEST(FirstMountDeathTest, OnlySlashCanBeMountedFirstAndItsUnmountForgetsTheRoot)
{
    // Threadsafe style re-runs the test binary, so run() starts with no kernel state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // Each check joins ok, so any failed step makes the child exit with status 1.
        bool ok = module_init() == FSSH_OK;
        register_test_fs();
        ok = ok && vfs_init() == FSSH_OK;
        set_global_io_context(vfs_new_io_context(nullptr));
        kernel_stat stat;
        // With nothing mounted, "/" cannot be resolved.
        ok = ok && kern_read_stat(-1, "/", false, &stat, sizeof(stat)) == FSSH_ERROR;
        // The first mount must be at "/"; any other path fails.
        ok = ok && fs_mount("/elsewhere", nullptr, "testfs", 0, nullptr) == FSSH_ERROR;
        dev_t root = fs_mount("/", nullptr, "testfs", 0, nullptr);
        ok = ok && root > 0;
        ok = ok && kern_read_stat(-1, "/", false, &stat, sizeof(stat)) == FSSH_OK;
        ok = ok && stat.st_dev == root;
        // The first volume can go when nothing holds it; the name space then
        // has no root, and "/" can be mounted again.
        ok = ok && vfs_unmount("/", 0) == FSSH_OK;
        ok = ok && kern_read_stat(-1, "/", false, &stat, sizeof(stat)) == FSSH_ERROR;
        // The new mount gets a higher id than the first.
        ok = ok && fs_mount("/", nullptr, "testfs", 0, nullptr) > root;
        // _exit ends the child at once with the result, without running exit handlers or static
        // destructors.
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vfs_test
