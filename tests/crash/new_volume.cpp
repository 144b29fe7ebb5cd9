/*
 * Creates a crash-test volume: it sizes a host image file, then formats it through the module's
 * initialize hook with the requested block size. The hook's printed output is captured and shown
 * only if formatting fails.
 */
#include "tests/crash/new_volume.h"

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "tests/wfs/volume_image.h"
#include "wfs/hooks/hooks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace crash_test {

void make_new_volume(const std::string& path, uint32_t block_size, int64_t blocks)
{
    wfs_test::init_block_cache_once();
    int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0) << path;
    // For example, 1024 blocks of 2048 bytes make a 2 MiB image.
    ASSERT_EQ(ftruncate(file, blocks * block_size), 0);
    close(file);
    int device = fssh::fssh_open(path.c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0) << path;
    std::string parameters = "block_size " + std::to_string(block_size);
    testing::internal::CaptureStdout();
    fssh::status_code status = wfs::wfs_initialize(device, -1, "crash", parameters.c_str(), 0, -1);
    std::string output = testing::internal::GetCapturedStdout();
    // The device is closed before the status is asserted, so a failed format still releases it.
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    ASSERT_EQ(status, fssh::FSSH_OK) << output;
}

}  // namespace crash_test
