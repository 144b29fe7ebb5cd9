// Open files through a wfsmount mount of a fixture volume: each open file
// keeps its own descriptor in the mount, so two descriptors of one file see
// each other's writes at once and an open file stays usable after its entry
// is renamed or removed; what fsync acknowledged survives the program being
// killed; statfs reports the volume's own figures.

#include "tests/support/folder_entries.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/volume_check.h"
#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::folder_entries;
using test_support::FuseMountHarness;

// pread may return fewer bytes than asked for; the string is cut to what was read, and an error
// gives an empty string. For example, asking for 64 bytes of a 20-byte file gives those 20 bytes.
std::string read_at(int fd, off_t offset, size_t size)
{
    std::string text(size, '\0');
    ssize_t done = pread(fd, text.data(), size, offset);
    text.resize(done < 0 ? 0 : static_cast<size_t>(done));
    return text;
}

// A short write counts as failure, not only a -1.
bool write_at(int fd, off_t offset, const std::string& text)
{
    return pwrite(fd, text.data(), text.size(), offset) == static_cast<ssize_t>(text.size());
}

// All members are static so one mount lives across the suite. SetUpTestSuite cannot assert, so it
// records a failed start in start_failure_, and each test's SetUp turns that into an assertion.
class MountOpenFiles : public testing::Test {
protected:
    // One mount serves every test of the suite.
    static void SetUpTestSuite()
    {
        image_ = std::make_unique<wfs_test::FixtureImage>("dirs-4k");
        // No harness is made when the image did not unpack; SetUp's check on unpacked() stops each
        // test before harness_ is used.
        if (!image_->unpacked())
            return;
        harness_ = std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM, std::vector<std::string>{"-f", image_->path()});
        if (!harness_->start())
            start_failure_ = harness_->error() + harness_->program_stderr();
    }
    static void TearDownTestSuite()
    {
        // harness_ is null when the image did not unpack. The statfs test unmounts the shared
        // mount itself, which is why ended() is checked before unmounting here.
        if (harness_ != nullptr && !harness_->ended()) {
            EXPECT_TRUE(harness_->unmount()) << harness_->error();
        }
        // The harness is released before the image it mounts.
        harness_.reset();
        image_.reset();
    }

    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_->unpacked());
        ASSERT_EQ(start_failure_, "");
    }

    static std::string Volume() { return harness_->mount_point() + "/myfs"; }

    static std::unique_ptr<wfs_test::FixtureImage> image_;
    static std::unique_ptr<FuseMountHarness> harness_;
    static std::string start_failure_;
};

std::unique_ptr<wfs_test::FixtureImage> MountOpenFiles::image_;
std::unique_ptr<FuseMountHarness> MountOpenFiles::harness_;
std::string MountOpenFiles::start_failure_;

TEST_F(MountOpenFiles, TwoDescriptorsOfOneFileSeeEachOthersWritesAtOnce)
{
    std::string path = Volume() + "/shared-file";
    int first = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(first, 0);
    int second = open(path.c_str(), O_RDWR);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(write_at(first, 0, "written by the first"));
    // The 20 bytes written through the first descriptor are read through the second with no close
    // or sync between.
    EXPECT_EQ(read_at(second, 0, 64), "written by the first");
    EXPECT_TRUE(write_at(second, 11, "the second, longer"));
    // The second write lands at offset 11, just after "written by ", and its 18 bytes run past the
    // old end: 11 + 18 = 29, the size checked next.
    EXPECT_EQ(read_at(first, 0, 64), "written by the second, longer");
    struct stat status;
    ASSERT_EQ(fstat(first, &status), 0);
    EXPECT_EQ(status.st_size, 29);
    EXPECT_EQ(close(first), 0);
    EXPECT_EQ(close(second), 0);
}

TEST_F(MountOpenFiles, AnOpenFileStaysUsableAfterItsEntryIsRenamedOrRemoved)
{
    std::string folder = Volume() + "/moving";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    int fd = open((folder + "/before").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_at(fd, 0, "contents"));
    // The entry is renamed and later removed while fd stays open; reads, writes, fchmod and
    // ftruncate through fd must keep working.
    ASSERT_EQ(rename((folder + "/before").c_str(), (folder + "/after").c_str()), 0);
    EXPECT_EQ(read_at(fd, 0, 64), "contents");

    ASSERT_EQ(unlink((folder + "/after").c_str()), 0);
    EXPECT_EQ(read_at(fd, 0, 64), "contents");
    EXPECT_TRUE(write_at(fd, 8, " and more"));
    // " and more" is 9 bytes written at offset 8, giving 17 bytes; ftruncate to 8 then cuts it
    // back to "contents".
    EXPECT_EQ(read_at(fd, 0, 64), "contents and more");
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 17);
    EXPECT_EQ(fchmod(fd, 0600), 0);
    EXPECT_EQ(ftruncate(fd, 8), 0);
    EXPECT_EQ(read_at(fd, 0, 64), "contents");
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 8);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Once closed, the removed file leaves no name behind. The host sends the
    // release that drops the stand-in name after close returns, so give it a
    // moment.
    EXPECT_EQ(close(fd), 0);
    // Waits at most 100 tries of 20 ms, 2 seconds in all, for the folder to empty. The check after
    // it holds whether or not the wait ran out.
    for (int tries = 0; tries < 100 && !folder_entries(folder).empty(); tries++)
        usleep(20 * 1000);
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{});
    // rmdir succeeds only if nothing, hidden or not, is left in the folder.
    EXPECT_EQ(rmdir(folder.c_str()), 0);
}

TEST_F(MountOpenFiles, AnOpenDirectoryListsItsEntriesAgainAfterARewind)
{
    std::string folder = Volume() + "/listed";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(mkdir((folder + "/" + name).c_str(), 0755), 0);
    DIR* directory = opendir(folder.c_str());
    ASSERT_NE(directory, nullptr);
    // The second pass, after rewinddir, must list the same five names again, dot entries included.
    for (int pass = 0; pass < 2; pass++) {
        std::set<std::string> names;
        while (dirent* entry = readdir(directory))
            names.insert(entry->d_name);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "c"})) << "pass " << pass;
        rewinddir(directory);
    }
    closedir(directory);
}

TEST_F(MountOpenFiles, StatfsReportsTheVolumesFigures)
{
    struct statvfs status;
    // The figures are taken while the mount runs; the superblock is read only after the unmount
    // has written it.
    ASSERT_EQ(statvfs(Volume().c_str(), &status), 0);
    // The unmount writes the free block count the mount worked with.
    ASSERT_TRUE(harness_->unmount()) << harness_->error();
    wfs::disk_super_block super_block = wfs_test::ImageFile(image_->path()).SuperBlock();
    EXPECT_EQ(status.f_bsize, super_block.block_size);
    EXPECT_EQ(status.f_frsize, super_block.block_size);
    EXPECT_EQ(static_cast<int64_t>(status.f_blocks), super_block.block_count);
    // Free blocks are the volume's block count less its used count, and f_bavail equals f_bfree,
    // so no blocks are held back.
    EXPECT_EQ(static_cast<int64_t>(status.f_bfree),
              super_block.block_count - super_block.used_block_count);
    EXPECT_EQ(status.f_bavail, status.f_bfree);
    // 255 bytes is the longest name the volume takes.
    EXPECT_EQ(status.f_namemax, 255u);
    EXPECT_EQ(status.f_flag & ST_RDONLY, 0u);
}

// Each file is written through a descriptor that stays open, and synced with
// fsync or fdatasync; then the program is killed. A new mount replays the log
// and finds the data, and the volume is consistent, its indices included.
TEST(MountSync, SyncedDataSurvivesTheProgramBeingKilled)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Read from the fixture before it is mounted and handed to the final volume check.
    std::set<int64_t> stale_links = wfs_test::fixture_long_links(image.path());
    const std::string contents(5000, 'x');
    struct Synced {
        const char* name;
        int (*sync)(int fd);
    };
    // One file is synced with fsync, the other with fdatasync, so each call is tested on its own.
    const Synced files[] = {{"fsynced", fsync}, {"fdatasynced", fdatasync}};
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        // The descriptors stay open until the program has been killed, so the sync call is the
        // only thing that can have made the data durable.
        std::vector<int> open_files;
        for (const Synced& file : files) {
            std::string path = harness.mount_point() + "/myfs/" + file.name;
            int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0) << file.name;
            open_files.push_back(fd);
            EXPECT_TRUE(write_at(fd, 0, contents)) << file.name;
            EXPECT_EQ(file.sync(fd), 0) << file.name;
        }
        ASSERT_TRUE(harness.kill_program());
        // Closing after the kill only frees the descriptors; their results are not checked.
        for (int fd : open_files)
            close(fd);
    }
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        for (const Synced& file : files) {
            std::string path = harness.mount_point() + "/myfs/" + file.name;
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << file.name;
            // One byte more than was written is asked for, so a file longer than 5000 bytes fails
            // the comparison as well as a shorter one.
            EXPECT_EQ(read_at(fd, 0, contents.size() + 1), contents) << file.name;
            close(fd);
        }
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    wfs_test::check_volume(image.path(), stale_links);
}

}  // namespace
