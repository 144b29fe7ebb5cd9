// A device that stops taking writes under a wfsmount mount: the image lies
// on a small memory file system whose space is used up while the volume is
// mounted, and the image's log area was handed back to it first, so that the
// file data still fits but the next log write fails. The program that synced
// hears it, the volume and the host mount turn read-only, every change is
// refused with EROFS and the program says once why; an attribute whose
// replacement fails keeps its old value.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "wfs/format/super_block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

constexpr size_t FOLDER_BYTES = 24 << 20;
constexpr off_t IMAGE_BYTES = 16 << 20;
constexpr size_t FILLER_CHUNK = 1 << 20;

// A memory file system of FOLDER_BYTES mounted on a scratch folder.
class SmallFolder {
public:
    SmallFolder()
    {
        std::string options = "size=" + std::to_string(FOLDER_BYTES);
        mounted_ = folder_.created()
            && mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFolder()
    {
        if (mounted_)
            umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallFolder(const SmallFolder&) = delete;
    SmallFolder& operator=(const SmallFolder&) = delete;

    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    test_support::ScratchFolder folder_;
    bool mounted_ = false;
};

// Gives every block of the image its space except those of the log area,
// which go back to the file system: only log writes can then fail for want
// of space.
void leave_only_the_log_unbacked(const std::string& image)
{
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    wfs::disk_super_block super_block;
    ASSERT_EQ(pread(fd, &super_block, sizeof(super_block), wfs::SUPER_BLOCK_OFFSET),
              static_cast<ssize_t>(sizeof(super_block)));
    ASSERT_EQ(posix_fallocate(fd, 0, IMAGE_BYTES), 0);
    const wfs::block_run& log = super_block.log_area;
    off_t log_block = (static_cast<off_t>(log.allocation_group) << super_block.group_shift)
        + log.start;
    off_t block_size = super_block.block_size;
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, log_block * block_size,
                        static_cast<off_t>(log.length) * block_size),
              0)
        << strerror(errno);
    close(fd);
}

void use_up_the_space(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> chunk(FILLER_CHUNK, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

size_t count_lines_with(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

const char* const ATTRIBUTE = "user.kept";
// Long enough to live in an attribute node of its own.
const std::string OLD_VALUE(5000, 'o');

const char* const TURN_LINE = "turned read-only after an error it could not recover from";

class FailedDeviceMount : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(folder_.mounted()) << "cannot mount a memory file system";
        std::string image = folder_ / "volume.img";
        ASSERT_EQ(truncate_new(image), 0) << strerror(errno);
        test_support::CommandResult made
            = test_support::run_program({WFS_PROGRAM, "mkfs", image, "failing"});
        ASSERT_EQ(made.exit_status, 0) << made.output << made.error_output;
        leave_only_the_log_unbacked(image);
        if (HasFatalFailure())
            return;
        harness_ = std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM, std::vector<std::string>{"-f", "-o", "volume_root", image});
        ASSERT_TRUE(harness_->start()) << harness_->error() << harness_->program_stderr();
        root_ = harness_->mount_point() + "/";
        // Made while the device takes writes, for the changes to refuse.
        int kept = open((root_ + "kept").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(kept, 0) << strerror(errno);
        ASSERT_EQ(close(kept), 0) << strerror(errno);
        ASSERT_EQ(setxattr((root_ + "kept").c_str(), ATTRIBUTE, OLD_VALUE.data(),
                           OLD_VALUE.size(), 0),
                  0)
            << strerror(errno);
        ASSERT_EQ(write_sync_and_close("spare"), 0) << strerror(errno);
        use_up_the_space(folder_ / "filler");
    }

    void TearDown() override
    {
        if (harness_ != nullptr && !harness_->ended()) {
            EXPECT_TRUE(harness_->unmount()) << harness_->error();
        }
    }

    static int truncate_new(const std::string& path)
    {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0)
            return -1;
        int result = ftruncate(fd, IMAGE_BYTES);
        close(fd);
        return result;
    }

    // Writes a small file, syncs it and closes it: 0, or -1 with the errno
    // of the first step that failed.
    int write_sync_and_close(const std::string& name)
    {
        int fd = open((root_ + name).c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        std::vector<char> data(10000, 'x');
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
            << strerror(errno);
        if (fsync(fd) != 0) {
            int failure = errno;
            close(fd);
            errno = failure;
            return -1;
        }
        return close(fd);
    }

    SmallFolder folder_;
    std::unique_ptr<FuseMountHarness> harness_;
    std::string root_;
};

struct RefusedChange {
    const char* name;
    std::function<int(const std::string& root)> call;  // 0 or -1 with errno
};

const RefusedChange REFUSED_CHANGES[] = {
    {"create",
     [](const std::string& root) {
         int fd = open((root + "new").c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0)
             close(fd);
         return fd >= 0 ? 0 : -1;
     }},
    {"mkdir", [](const std::string& root) { return mkdir((root + "folder").c_str(), 0755); }},
    {"rename",
     [](const std::string& root) {
         return rename((root + "kept").c_str(), (root + "moved").c_str());
     }},
    {"unlink", [](const std::string& root) { return unlink((root + "kept").c_str()); }},
    {"truncate", [](const std::string& root) { return truncate((root + "kept").c_str(), 0); }},
    {"chmod", [](const std::string& root) { return chmod((root + "kept").c_str(), 0600); }},
    {"setxattr",
     [](const std::string& root) {
         return setxattr((root + "kept").c_str(), "user.note", "x", 1, 0);
     }},
    {"symlink", [](const std::string& root) { return symlink("kept", (root + "link").c_str()); }},
};

TEST_F(FailedDeviceMount, TurnsReadOnlyRefusesEveryChangeAndSaysWhyOnce)
{
    // The log write fails, with the device's own error (the file system
    // that holds the image is full), and turns the volume read-only.
    errno = 0;
    EXPECT_EQ(write_sync_and_close("lost"), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);

    struct statvfs volume;
    ASSERT_EQ(statvfs(root_.c_str(), &volume), 0) << strerror(errno);
    EXPECT_NE(volume.f_flag & ST_RDONLY, 0u);
    for (const RefusedChange& change : REFUSED_CHANGES) {
        errno = 0;
        int result = change.call(root_);
        EXPECT_EQ(result, -1) << change.name;
        EXPECT_EQ(errno, EROFS) << change.name << ": " << strerror(errno);
    }
    ASSERT_EQ(statvfs(root_.c_str(), &volume), 0) << strerror(errno);
    EXPECT_NE(volume.f_flag & ST_RDONLY, 0u);
    ASSERT_TRUE(harness_->unmount()) << harness_->error();
    EXPECT_EQ(count_lines_with(harness_->program_stderr(), TURN_LINE), 1u)
        << harness_->program_stderr();
}

// A shorter value replacing a longer one that cannot be stored leaves the
// old value whole, not emptied.
TEST_F(FailedDeviceMount, AFailedReplacementOfAnAttributeKeepsTheOldValue)
{
    std::string path = root_ + "kept";
    // The blocks this frees can be taken again only once the log holds the
    // removal: the next change that may need space writes the log, and fails.
    ASSERT_EQ(unlink((root_ + "spare").c_str()), 0) << strerror(errno);
    const std::string new_value(100, 'n');
    errno = 0;
    EXPECT_EQ(setxattr(path.c_str(), ATTRIBUTE, new_value.data(), new_value.size(), 0), -1);
    // The device's own error, or the refusal of the volume it turned
    // read-only.
    EXPECT_TRUE(errno == ENOSPC || errno == EROFS) << strerror(errno);
    std::string value(OLD_VALUE.size() + 1, '\0');
    ssize_t length = getxattr(path.c_str(), ATTRIBUTE, value.data(), value.size());
    ASSERT_GE(length, 0) << strerror(errno);
    value.resize(static_cast<size_t>(length));
    EXPECT_EQ(value, OLD_VALUE);
}

}  // namespace
