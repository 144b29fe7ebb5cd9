/*
 * Tests the two conversions between the host's and the kernel's views. convert_stat copies a
 * kernel_stat into the host's struct stat, including the nanoseconds of the times.
 * kernel_open_mode maps host open flags onto the kernel's bits and drops flags the kernel has no
 * bit for.
 */
#include "fuse/open_flags.h"
#include "fuse/stat_conversion.h"
#include "kernel/open_mode.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace wfsmount {
namespace {

TEST(StatConversion, CopiesKernelFieldsWithTheFractionsOfTheTimes)
{
    fssh::kernel_stat from = {};
    from.st_dev = -5;
    from.st_ino = 0x123456789;
    // Bits above the low 16 are set so the test shows convert_stat keeps only the low 16,
    // 0x1234a1ed becoming 0xa1ed.
    from.st_mode = 0x1234a1ed;
    from.st_nlink = 3;
    from.st_uid = 1001;
    from.st_gid = 1002;
    from.st_size = 1 << 20;
    // A negative device number shows st_rdev is taken as 32 unsigned bits: -7 becomes 0xfffffff9.
    from.st_rdev = -7;
    from.st_blksize = 65536;
    from.st_atim = {1000, 11};
    from.st_mtim = {2000, 22};
    from.st_ctim = {3000, 33};
    // The creation time has no field in the host's struct stat.
    from.st_crtim = {4000, 44};
    from.st_blocks = 2048;

    struct stat to;
    memset(&to, 0, sizeof(to));
    // Nonzero nanoseconds are preset so the expectations show convert_stat overwrote them rather
    // than left them.
    to.st_atim.tv_nsec = 777;
    to.st_mtim.tv_nsec = 778;
    to.st_ctim.tv_nsec = 779;
    convert_stat(from, &to);

    EXPECT_EQ(to.st_dev, static_cast<dev_t>(-5));
    EXPECT_EQ(to.st_ino, 0x123456789u);
    EXPECT_EQ(to.st_mode, 0xa1edu);
    EXPECT_EQ(to.st_nlink, 3u);
    EXPECT_EQ(to.st_uid, 1001u);
    EXPECT_EQ(to.st_gid, 1002u);
    EXPECT_EQ(to.st_size, 1 << 20);
    EXPECT_EQ(to.st_rdev, dev_t{0xfffffff9});  // the device number's 32 bits, not a sign
    EXPECT_EQ(to.st_blksize, 65536);
    EXPECT_EQ(to.st_blocks, 2048);
    EXPECT_EQ(to.st_atim.tv_sec, 1000);
    EXPECT_EQ(to.st_mtim.tv_sec, 2000);
    EXPECT_EQ(to.st_ctim.tv_sec, 3000);
    // The host tells a changed file from an unchanged one by these.
    EXPECT_EQ(to.st_atim.tv_nsec, 11);
    EXPECT_EQ(to.st_mtim.tv_nsec, 22);
    EXPECT_EQ(to.st_ctim.tv_nsec, 33);
}

struct open_flags_case {
    int host_flags;
    uint32_t open_mode;
};

class OpenFlagTranslation : public testing::TestWithParam<open_flags_case> {};

// Each case gives one host flag combination and the exact kernel bits it must become.
TEST_P(OpenFlagTranslation, GivesTheKernelsBits)
{
    EXPECT_EQ(kernel_open_mode(GetParam().host_flags), GetParam().open_mode);
}

INSTANTIATE_TEST_SUITE_P(
    HostFlags, OpenFlagTranslation,
    testing::Values(
        open_flags_case{O_RDONLY, fssh::FSSH_O_RDONLY},
        open_flags_case{O_WRONLY, fssh::FSSH_O_WRONLY},
        open_flags_case{O_RDWR, fssh::FSSH_O_RDWR},
        // The host's O_TRUNC and O_APPEND are the kernel's create and
        // truncate bits: handed on unchanged they would create or truncate.
        open_flags_case{O_WRONLY | O_TRUNC, fssh::FSSH_O_WRONLY | fssh::FSSH_O_TRUNC},
        open_flags_case{O_WRONLY | O_APPEND, fssh::FSSH_O_WRONLY | fssh::FSSH_O_APPEND},
        open_flags_case{O_RDWR | O_CREAT | O_EXCL,
                        fssh::FSSH_O_RDWR | fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL},
        open_flags_case{O_RDONLY | O_NONBLOCK, fssh::FSSH_O_NONBLOCK},
        open_flags_case{O_RDONLY | O_DIRECTORY, fssh::FSSH_O_DIRECTORY},
        open_flags_case{O_RDONLY | O_NOFOLLOW, fssh::FSSH_O_NOFOLLOW},
        open_flags_case{O_RDWR | O_DIRECT, fssh::FSSH_O_RDWR | fssh::FSSH_O_NOCACHE},
        // Flags the kernel has no bit for are dropped.
        open_flags_case{O_RDONLY | O_CLOEXEC | O_NOATIME | O_LARGEFILE, fssh::FSSH_O_RDONLY},
        open_flags_case{O_WRONLY | 0100000, fssh::FSSH_O_WRONLY}));

}  // namespace
}  // namespace wfsmount
