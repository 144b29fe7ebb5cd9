/*
 * Boots the file system layer once per process with a testfs volume at "/", then gives each test
 * its own fresh testfs mount below it. start_test_kernel initializes modules, registers testfs,
 * starts the VFS, installs a global I/O context and mounts the root, and s_root_mount_id records
 * that this is done. VfsTest::SetUp calls it first, then makes a numbered directory and mounts a
 * volume there with the fixture's MountArguments. TearDown resets the working directory, checks
 * for leaked descriptors, unmounts and removes the directory. Path, MakeFile and MakeDir take
 * paths relative to that mount point.
 */
#include "tests/vfs/vfs_fixture.h"

#include "kernel/module.h"
#include "kernel/open_mode.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/io_context.h"
#include "vfs/stat_calls.h"
#include "vfs/vfs.h"

namespace vfs_test {

using namespace fssh;

namespace {

// -1 until the root mount succeeds; afterwards it holds the root's mount id, and start_test_kernel
// returns early on every later call.
dev_t s_root_mount_id = -1;

}  // namespace

void start_test_kernel()
{
    // If an earlier start stopped at a failed ASSERT before the root mount, the id is still -1 and
    // the whole sequence runs again.
    if (s_root_mount_id >= 0)
        return;
    ASSERT_EQ(module_init(), FSSH_OK);
    // testfs has to be registered before the fs_mount calls below name it.
    register_test_fs();
    ASSERT_EQ(vfs_init(), FSSH_OK);
    io_context* context = vfs_new_io_context(nullptr);
    ASSERT_NE(context, nullptr);
    // SetUp and TearDown read this context's used_count to catch descriptors a test left open.
    set_global_io_context(context);
    s_root_mount_id = fs_mount("/", nullptr, "testfs", 0, nullptr);
    ASSERT_GT(s_root_mount_id, 0);
    ASSERT_EQ(kern_setcwd(-1, "/"), FSSH_OK);
}

dev_t root_mount_id()
{
    return s_root_mount_id;
}

void VfsTest::SetUp()
{
    start_test_kernel();
    ASSERT_EQ(get_global_io_context()->used_count, 0u) << "an earlier test left descriptors open";
    // The static counter gives each test its own mount point ("/vfs_test_1", "/vfs_test_2", ...),
    // so a directory left behind by a failed test never collides with the next one.
    static int s_test_number;
    mount_point_ = "/vfs_test_" + std::to_string(++s_test_number);
    ASSERT_EQ(kern_create_dir(-1, mount_point_.c_str(), 0755), FSSH_OK);
    mount_id_ = fs_mount(mount_point_.c_str(), nullptr, "testfs", 0, MountArguments());
    ASSERT_GT(mount_id_, 0);
    volume_ = test_volume(mount_id_);
    ASSERT_NE(volume_, nullptr);
}

void VfsTest::TearDown()
{
    // Done before the unmount, so a test that changed into its mount does not leave its working
    // directory there.
    EXPECT_EQ(FSSH_OK, kern_setcwd(-1, "/"));
    EXPECT_EQ(get_global_io_context()->used_count, 0u) << "the test left descriptors open";
    // A failed mount in SetUp leaves mount_id_ at zero or below, and then only the directory is
    // removed.
    if (mount_id_ > 0) {
        EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_OK);
    }
    EXPECT_EQ(kern_remove_dir(-1, mount_point_.c_str()), FSSH_OK);
}

std::string VfsTest::Path(const std::string& relative) const
{
    return mount_point_ + "/" + relative;
}

void VfsTest::MakeFile(const std::string& relative, const std::string& contents)
{
    // There is no truncate flag, so an existing file keeps any bytes beyond the new contents; the
    // write always starts at offset 0.
    int fd = kern_open(-1, Path(relative).c_str(), FSSH_O_CREAT | FSSH_O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << relative;
    if (!contents.empty()) {
        ASSERT_EQ(kern_write(fd, 0, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
    }
    ASSERT_EQ(kern_close(fd), FSSH_OK);
}

void VfsTest::MakeDir(const std::string& relative)
{
    ASSERT_EQ(kern_create_dir(-1, Path(relative).c_str(), 0755), FSSH_OK) << relative;
}

}  // namespace vfs_test
