/*
 * Brings up the test kernel with the memory volume as its only module and mounts TEST_DEVICE with
 * it; memory_volume_device gives that mount's id, or -1 before bring-up.
 */
#include "tests/fuse/test_kernel.h"

#include "kernel_start/kernel_bring_up.h"
#include "tests/fuse/memory_volume.h"

#include <gtest/gtest.h>

namespace fuse_test {

namespace {

fssh::dev_t memory_volume_mount_id = -1;

bool bring_up()
{
    fssh::status_code status = wfsmount::bring_up_kernel(memory_volume::module_list);
    EXPECT_EQ(status, fssh::FSSH_OK);
    if (status != fssh::FSSH_OK)
        return false;
    memory_volume_mount_id = wfsmount::mount_device(TEST_DEVICE, memory_volume::MODULE_NAME, false);
    EXPECT_GT(memory_volume_mount_id, 0);
    return memory_volume_mount_id > 0;
}

}  // namespace

void bring_up_test_kernel()
{
    // The static runs bring_up once per process, and every later call reuses its result.
    static const bool up = bring_up();
    ASSERT_TRUE(up) << "the test kernel could not be brought up";
}

fssh::dev_t memory_volume_device()
{
    return memory_volume_mount_id;
}

}  // namespace fuse_test
