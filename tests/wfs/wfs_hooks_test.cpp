// The wfs hooks reached through the kernel calls, on a copy of a fixture
// volume mounted with the wfs module: names that are no entries, renames
// that would orphan or lose entries, truncation and status changes, the
// volume name, symbolic links, directory reading, control requests, and a
// read-only volume that must stay as it is. Each test unmounts cleanly, so
// no vnode reference is left behind.

#include "kernel/open_mode.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/volume_check.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_info.h"
#include "vfs/stat_calls.h"
#include "vfs/write_stat_mask.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using fssh::status_code;
using wfs_test::FixtureImage;
using wfs_test::KernelVolume;

// A copy of the 1k fixture volume mounted with the wfs module.
class WfsHooks : public testing::Test {
protected:
    // The long-link set is taken from the unpacked image before it is mounted, and TearDown hands
    // it to check_volume.
    void SetUp() override
    {
        ASSERT_TRUE(image_.unpacked());
        stale_links_ = wfs_test::fixture_long_links(image_.path());
        volume_ = std::make_unique<KernelVolume>(image_.path(), 0, "wfs");
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    }

    // Unmounts, then checks the volume on disk.
    void TearDown() override
    {
        // Returns without a check when SetUp failed or a test has already reset volume_ to null.
        // The broken-inode test does this on purpose so that its damaged image is not checked.
        if (volume_ == nullptr || volume_->status() != fssh::FSSH_OK)
            return;
        // Resetting unmounts first, so the image on disk is final before check_volume reads it.
        volume_.reset();
        wfs_test::check_volume(image_.path(), stale_links_);
    }

public:
    // Public so that the parameter lambdas, which only get a const WfsHooks&, can build paths
    // under the mount point.
    std::string Path(const std::string& name) const { return volume_->mount_point() + "/" + name; }

protected:

    // The names in directory `name`, "." and ".." included.
    std::set<std::string> Listing(const std::string& name) const
    {
        // Reads one entry per call; the loop stops at the first call that does not return 1,
        // whether at the end of the directory or on an error.
        std::set<std::string> names;
        int fd = fssh::kern_open_dir(-1, Path(name).c_str());
        EXPECT_GE(fd, 0) << name;
        if (fd < 0)
            return names;
        // The buffer is aligned to 8 because it is read through a kernel_dirent pointer.
        alignas(8) char buffer[fssh::DIRENT_BUFFER_SIZE];
        fssh::kernel_dirent* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
        while (fssh::kern_read_dir(fd, entry, sizeof(buffer), 1) == 1)
            names.insert(entry->d_name);
        EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
        return names;
    }

    fssh::kernel_stat Stat(const std::string& name) const
    {
        // Zero-initialised, so a failed call, already recorded by the EXPECT, hands back a stat of
        // zeros.
        fssh::kernel_stat stat{};
        EXPECT_EQ(fssh::kern_read_stat(-1, Path(name).c_str(), false, &stat, sizeof(stat)),
                  fssh::FSSH_OK)
            << name;
        return stat;
    }

    std::vector<uint8_t> Read(const std::string& name) const
    {
        // The size is taken from Stat first. An empty file returns without being opened, and a
        // short read is flagged by the EXPECT below.
        std::vector<uint8_t> bytes(static_cast<size_t>(Stat(name).st_size));
        if (bytes.empty())
            return bytes;
        int fd = fssh::kern_open(-1, Path(name).c_str(), fssh::FSSH_O_RDONLY, 0);
        EXPECT_GE(fd, 0) << name;
        if (fd < 0)
            return {};
        EXPECT_EQ(fssh::kern_read(fd, 0, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
        return bytes;
    }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        // There is no O_TRUNC, so writing fewer bytes than an existing file holds leaves its tail
        // in place; the mode 0644 applies only when the file is created.
        int fd = fssh::kern_open(-1, Path(name).c_str(),
                                 fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT, 0644);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(fssh::kern_write(fd, 0, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
    }

    // Each test constructs its own copy of the tiny-1k fixture, so changes never leak between
    // tests.
    FixtureImage image_{"tiny-1k"};
    std::set<int64_t> stale_links_;
    std::unique_ptr<KernelVolume> volume_;
};

struct RefusedName {
    const char* description;
    std::function<status_code(const WfsHooks&)> call;
    status_code expected;
};

class WfsHooksRefusedName : public WfsHooks, public testing::WithParamInterface<RefusedName> {};

// "." and ".." name a directory and its parent, never an entry: no hook
// creates, removes or moves them, so no directory gets a second name, is
// marked deleted while listed, or ends up inside itself.
TEST_P(WfsHooksRefusedName, IsRefusedAndChangesNothing)
{
    // Both listings must be identical afterwards and sub must still be a directory, which shows
    // that the refused call moved, added or removed nothing.
    std::set<std::string> root = Listing(".");
    std::set<std::string> sub = Listing("sub");
    EXPECT_EQ(GetParam().call(*this), GetParam().expected) << GetParam().description;
    EXPECT_EQ(Listing("."), root);
    EXPECT_EQ(Listing("sub"), sub);
    EXPECT_TRUE(fssh::FSSH_S_ISDIR(Stat("sub").st_mode));
}

// Unlinking sub/.. is the one case refused with NOT_PERMITTED; every other dot-name call expects
// INVALID_ARGUMENT.
INSTANTIATE_TEST_SUITE_P(
    DotNames, WfsHooksRefusedName,
    testing::Values(
        RefusedName{"rename sub/. away",
                    [](const WfsHooks& h) {
                        return fssh::kern_rename(-1, h.Path("sub/.").c_str(), -1,
                                                 h.Path("moved").c_str());
                    },
                    fssh::FSSH_INVALID_ARGUMENT},
        RefusedName{"rename a file onto sub/.",
                    [](const WfsHooks& h) {
                        return fssh::kern_rename(-1, h.Path("hello.txt").c_str(), -1,
                                                 h.Path("sub/.").c_str());
                    },
                    fssh::FSSH_INVALID_ARGUMENT},
        RefusedName{"rename sub/.. below sub",
                    [](const WfsHooks& h) {
                        return fssh::kern_rename(-1, h.Path("sub/..").c_str(), -1,
                                                 h.Path("sub/c").c_str());
                    },
                    fssh::FSSH_INVALID_ARGUMENT},
        RefusedName{"make directory sub/..",
                    [](const WfsHooks& h) {
                        return fssh::kern_create_dir(-1, h.Path("sub/..").c_str(), 0755);
                    },
                    fssh::FSSH_INVALID_ARGUMENT},
        RefusedName{"unlink sub/..",
                    [](const WfsHooks& h) {
                        return fssh::kern_unlink(-1, h.Path("sub/..").c_str());
                    },
                    fssh::FSSH_NOT_PERMITTED},
        RefusedName{"symbolic link named sub/..",
                    [](const WfsHooks& h) {
                        return fssh::kern_create_symlink(-1, h.Path("sub/..").c_str(),
                                                         "target", 0777);
                    },
                    fssh::FSSH_INVALID_ARGUMENT}),
    [](const testing::TestParamInfo<RefusedName>& info) {
        // Characters other than letters and digits become underscores, so "rename sub/. away"
        // turns into rename_sub___away.
        std::string name;
        for (const char* c = info.param.description; *c != '\0'; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(WfsHooks, RenameOfAMissingNameOntoItselfIsNotFound)
{
    // A missing name renamed onto itself is NOT_FOUND, while an existing file renamed onto itself
    // succeeds.
    EXPECT_EQ(fssh::kern_rename(-1, Path("missing").c_str(), -1, Path("missing").c_str()),
              fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(fssh::kern_rename(-1, Path("hello.txt").c_str(), -1, Path("hello.txt").c_str()),
              fssh::FSSH_OK);
}

// A removed directory that is still open takes no entries: a file moved
// into it would be reachable from nowhere.
TEST_F(WfsHooks, RenameIntoARemovedDirectoryThatIsStillOpenIsNotFound)
{
    ASSERT_EQ(fssh::kern_create_dir(-1, Path("gone").c_str(), 0755), fssh::FSSH_OK);
    // The open descriptor keeps the removed directory usable as the base for relative calls, and
    // both the rename and the mkdir through it must fail.
    int directory = fssh::kern_open_dir(-1, Path("gone").c_str());
    ASSERT_GE(directory, 0);
    ASSERT_EQ(fssh::kern_remove_dir(-1, Path("gone").c_str()), fssh::FSSH_OK);
    EXPECT_EQ(fssh::kern_rename(-1, Path("hello.txt").c_str(), directory, "moved"),
              fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(fssh::kern_create_dir(directory, "new", 0755), fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(fssh::kern_close(directory), fssh::FSSH_OK);
    // hello.txt is still in the root, so the refused rename did not detach it.
    EXPECT_EQ(Listing(".").count("hello.txt"), 1u);
}

TEST_F(WfsHooks, DirectoryMovedIntoItsOwnSubtreeIsRefused)
{
    ASSERT_EQ(fssh::kern_create_dir(-1, Path("sub/inner").c_str(), 0755), fssh::FSSH_OK);
    // Both targets lie inside sub, one two levels down and one directly below it.
    EXPECT_EQ(fssh::kern_rename(-1, Path("sub").c_str(), -1, Path("sub/inner/sub").c_str()),
              fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fssh::kern_rename(-1, Path("sub").c_str(), -1, Path("sub/x").c_str()),
              fssh::FSSH_INVALID_ARGUMENT);
    // Across directories, with the ".." entry following.
    ASSERT_EQ(fssh::kern_rename(-1, Path("sub/inner").c_str(), -1, Path("inner").c_str()),
              fssh::FSSH_OK);
    // After the move, the ".." entry of inner must name the root's inode rather than sub.
    EXPECT_EQ(Stat("inner/..").st_ino, Stat(".").st_ino);
    EXPECT_EQ(Listing("sub").count("inner"), 0u);
}

// A buffer that cannot hold one entry reports an overflow instead of an
// empty read, which would look like the end of the directory.
TEST_F(WfsHooks, DirectoryReadIntoABufferTooSmallForOneEntryOverflows)
{
    int fd = fssh::kern_open_dir(-1, Path("sub").c_str());
    ASSERT_GE(fd, 0);
    alignas(8) char buffer[fssh::DIRENT_BUFFER_SIZE];
    fssh::kernel_dirent* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
    // Sizes of 8 and 27 bytes are both below the 28 bytes that "." needs.
    for (size_t size : {size_t{8}, size_t{27}}) {
        EXPECT_EQ(fssh::kern_read_dir(fd, entry, size, 1), fssh::FSSH_EOVERFLOW) << size;
    }
    // "." fits in 28 bytes; nothing was skipped by the failed reads.
    EXPECT_EQ(fssh::kern_read_dir(fd, entry, 28, 1), 1);
    EXPECT_STREQ(entry->d_name, ".");
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
}

// A caller cannot ask for a growth without zero fill: the grown part reads
// as zeros even where it reuses the blocks of a removed file.
TEST_F(WfsHooks, SizeChangeModifiersOfCallersAreIgnored)
{
    Write("secret", std::vector<uint8_t>(16384, 0xaa));
    ASSERT_EQ(fssh::kern_unlink(-1, Path("secret").c_str()), fssh::FSSH_OK);
    Write("grown", {});
    fssh::kernel_stat stat{};
    stat.st_size = 16384;
    // The two modifier flags go in together with FSSH_STAT_SIZE. The call still succeeds, and the
    // freed 0xaa blocks must not show through in the grown part.
    ASSERT_EQ(fssh::kern_write_stat(-1, Path("grown").c_str(), false, &stat, sizeof(stat),
                                    fssh::FSSH_STAT_SIZE | fssh::FSSH_STAT_SIZE_INSECURE
                                        | fssh::FSSH_STAT_INTERIM_UPDATE),
              fssh::FSSH_OK);
    EXPECT_EQ(Read("grown"), std::vector<uint8_t>(16384, 0));
}

// Size changes, truncating opens and set modification times follow the
// POSIX rules for the modification and change times.
TEST_F(WfsHooks, SizeChangesAndSetTimesMoveTheChangeTime)
{
    // Time 1000 is far in the past, so any change made by the calls below leaves a larger number
    // of seconds.
    const int64_t old_seconds = 1000;
    // Resets both times and asserts them, so each step below starts from known old values.
    auto set_old_times = [&] {
        fssh::kernel_stat stat{};
        stat.st_mtim = {old_seconds, 0};
        stat.st_ctim = {old_seconds, 0};
        ASSERT_EQ(fssh::kern_write_stat(-1, Path("hello.txt").c_str(), false, &stat,
                                        sizeof(stat),
                                        fssh::FSSH_STAT_MODIFICATION_TIME
                                            | fssh::FSSH_STAT_CHANGE_TIME),
                  fssh::FSSH_OK);
        ASSERT_EQ(Stat("hello.txt").st_mtim.tv_sec, old_seconds);
        ASSERT_EQ(Stat("hello.txt").st_ctim.tv_sec, old_seconds);
    };

    set_old_times();
    fssh::kernel_stat size{};
    size.st_size = 3;
    // Shrinking the file to 3 bytes must advance both the modification and the change time.
    ASSERT_EQ(fssh::kern_write_stat(-1, Path("hello.txt").c_str(), false, &size, sizeof(size),
                                    fssh::FSSH_STAT_SIZE),
              fssh::FSSH_OK);
    EXPECT_GT(Stat("hello.txt").st_mtim.tv_sec, old_seconds);
    EXPECT_GT(Stat("hello.txt").st_ctim.tv_sec, old_seconds);

    set_old_times();
    // A truncating open followed by a close, with no write, must still empty the file and advance
    // both times.
    int fd = fssh::kern_open(-1, Path("hello.txt").c_str(),
                             fssh::FSSH_O_WRONLY | fssh::FSSH_O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
    EXPECT_EQ(Stat("hello.txt").st_size, 0);
    EXPECT_GT(Stat("hello.txt").st_mtim.tv_sec, old_seconds);
    EXPECT_GT(Stat("hello.txt").st_ctim.tv_sec, old_seconds);

    fssh::kernel_stat times{};
    times.st_mtim = {old_seconds, 0};
    // Setting only the modification time keeps the given value, while the change time still
    // advances.
    ASSERT_EQ(fssh::kern_write_stat(-1, Path("hello.txt").c_str(), false, &times, sizeof(times),
                                    fssh::FSSH_STAT_MODIFICATION_TIME),
              fssh::FSSH_OK);
    EXPECT_EQ(Stat("hello.txt").st_mtim.tv_sec, old_seconds);
    EXPECT_GT(Stat("hello.txt").st_ctim.tv_sec, old_seconds);
}

struct TruncatingOpen {
    const char* name;
    uint32_t open_mode;
    status_code expected;            // for a regular file
    status_code expected_directory;  // for a directory
};

class WfsHooksTruncatingOpen : public WfsHooks,
                               public testing::WithParamInterface<TruncatingOpen> {};

// Only a regular file opened for writing is emptied.
TEST_P(WfsHooksTruncatingOpen, EmptiesOnlyAFileOpenedForWriting)
{
    std::vector<uint8_t> before = Read("hello.txt");
    ASSERT_FALSE(before.empty());
    // The same access mode is tried on the regular file and on the sub directory, each with its
    // own expected status.
    for (const char* name : {"hello.txt", "sub"}) {
        bool directory = std::string(name) == "sub";
        int fd = fssh::kern_open(-1, Path(name).c_str(),
                                 GetParam().open_mode | fssh::FSSH_O_TRUNC, 0);
        status_code expected = directory ? GetParam().expected_directory : GetParam().expected;
        if (expected == fssh::FSSH_OK) {
            EXPECT_GE(fd, 0) << name;
            EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
        } else {
            // On failure kern_open returns the status code in place of a descriptor, so it is
            // compared directly with the expected code.
            EXPECT_EQ(fd, expected) << name;
        }
    }
    // hello.txt ends up empty exactly when the regular-file case expects success; otherwise its
    // bytes must be unchanged.
    EXPECT_EQ(Read("hello.txt").empty(), GetParam().expected == fssh::FSSH_OK);
    if (GetParam().expected != fssh::FSSH_OK) {
        EXPECT_EQ(Read("hello.txt"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AccessModes, WfsHooksTruncatingOpen,
    testing::Values(TruncatingOpen{"ReadOnly", fssh::FSSH_O_RDONLY, fssh::FSSH_NOT_PERMITTED,
                                   fssh::FSSH_NOT_PERMITTED},
                    TruncatingOpen{"NeitherReadNorWrite", 3, fssh::FSSH_NOT_PERMITTED,
                                   fssh::FSSH_IS_A_DIRECTORY},
                    TruncatingOpen{"WriteOnly", fssh::FSSH_O_WRONLY, fssh::FSSH_OK,
                                   fssh::FSSH_IS_A_DIRECTORY},
                    TruncatingOpen{"ReadWrite", fssh::FSSH_O_RDWR, fssh::FSSH_OK,
                                   fssh::FSSH_IS_A_DIRECTORY}),
    [](const testing::TestParamInfo<TruncatingOpen>& info) { return info.param.name; });

TEST_F(WfsHooks, VolumeNameWithASlashIsRefused)
{
    fssh::fs_info info{};
    strcpy(info.volume_name, "a/b");
    fssh::dev_t device = volume_->fs_volume()->id;
    // The refused name leaves the volume named tiny, and the accepted one is read back through
    // kern_read_fs_info.
    EXPECT_EQ(fssh::kern_write_fs_info(device, &info, 2), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_STREQ(volume_->volume().Name(), "tiny");
    strcpy(info.volume_name, "renamed");
    EXPECT_EQ(fssh::kern_write_fs_info(device, &info, 2), fssh::FSSH_OK);
    EXPECT_EQ(fssh::kern_read_fs_info(device, &info), fssh::FSSH_OK);
    EXPECT_STREQ(info.volume_name, "renamed");
}

struct SpecialNodeCase {
    const char* name;
    uint32_t mode;
    uint32_t device;
    fssh::status_code expected;
    uint32_t shown_device;  // what stat shows
};

// FIFOs, sockets and device nodes are made with their type and permissions;
// only a device node keeps its device number. Other types are refused and
// leave no entry. The volume checks clean afterwards (TearDown).
TEST_F(WfsHooks, SpecialNodesKeepTheirTypeAndDeviceNumber)
{
    // The FIFO and the socket are given device 77 but must show 0. The character and block nodes
    // keep their numbers, including 0xfff00fff with its high bits set. A regular file, a
    // directory, a link and a mode without a type are refused.
    const SpecialNodeCase cases[] = {
        {"fifo", fssh::FSSH_S_IFIFO | 0640, 77, fssh::FSSH_OK, 0},
        {"socket", fssh::FSSH_S_IFSOCK | 0600, 77, fssh::FSSH_OK, 0},
        {"char", fssh::FSSH_S_IFCHR | 0660, 0x0103, fssh::FSSH_OK, 0x0103},
        {"block", fssh::FSSH_S_IFBLK | 0660, 0xfff00fff, fssh::FSSH_OK, 0xfff00fff},
        {"regular", fssh::FSSH_S_IFREG | 0644, 0, fssh::FSSH_INVALID_ARGUMENT, 0},
        {"directory", fssh::FSSH_S_IFDIR | 0755, 0, fssh::FSSH_INVALID_ARGUMENT, 0},
        {"link", fssh::FSSH_S_IFLNK | 0777, 0, fssh::FSSH_INVALID_ARGUMENT, 0},
        {"no-type", 0644, 0, fssh::FSSH_INVALID_ARGUMENT, 0},
    };
    for (const SpecialNodeCase& node : cases) {
        SCOPED_TRACE(node.name);
        EXPECT_EQ(fssh::kern_create_special_node(-1, Path(node.name).c_str(), node.mode,
                                                 node.device),
                  node.expected);
        if (node.expected != fssh::FSSH_OK) {
            EXPECT_EQ(Listing(".").count(node.name), 0u);
            continue;
        }
        fssh::kernel_stat stat = Stat(node.name);
        // The low 16 bits of st_mode hold both type and permissions, and they must equal the
        // requested mode.
        EXPECT_EQ(stat.st_mode & 0xffff, node.mode);
        EXPECT_EQ(static_cast<uint32_t>(stat.st_rdev), node.shown_device);
        EXPECT_EQ(stat.st_size, 0);
        // Creating the same name a second time must give FILE_EXISTS.
        EXPECT_EQ(fssh::kern_create_special_node(-1, Path(node.name).c_str(), node.mode,
                                                 node.device),
                  fssh::FSSH_FILE_EXISTS);
    }
    EXPECT_EQ(fssh::kern_unlink(-1, Path("fifo").c_str()), fssh::FSSH_OK);
    // The device number must survive a rename, because the renamed node still shows 0x0103.
    EXPECT_EQ(fssh::kern_rename(-1, Path("char").c_str(), -1, Path("renamed").c_str()),
              fssh::FSSH_OK);
    EXPECT_EQ(static_cast<uint32_t>(Stat("renamed").st_rdev), 0x0103u);
}

// Targets below 144 bytes live in the inode, longer ones in the data
// stream; both read back whole, and a short buffer still learns the full
// length. A target the path walk could not read whole (4096 bytes or more) is
// refused.
TEST_F(WfsHooks, SymbolicLinksKeepTheirTargetsAtEveryLength)
{
    // 143 and 144 lie on either side of the inline limit, and 1023 and 1024 on either side of this
    // volume's block size. 4095 is the longest target accepted.
    for (size_t length : {size_t{1}, size_t{143}, size_t{144}, size_t{600}, size_t{1023},
                          size_t{1024}, size_t{4095}}) {
        std::string target(length, 'x');
        // Puts a slash at positions 7, 15, 23 and so on, never at the last character, splitting
        // the target into short components; a target of length 1 gets none.
        for (size_t slash = 7; slash + 1 < length; slash += 8)
            target[slash] = '/';
        std::string name = "link" + std::to_string(length);
        ASSERT_EQ(fssh::kern_create_symlink(-1, Path(name).c_str(), target.c_str(), 0777),
                  fssh::FSSH_OK)
            << length;
        std::vector<char> buffer(4096);
        size_t size = buffer.size();
        ASSERT_EQ(fssh::kern_read_link(-1, Path(name).c_str(), buffer.data(), &size),
                  fssh::FSSH_OK);
        EXPECT_EQ(std::string(buffer.data(), size), target);
        // With a 10-byte buffer the call still succeeds and sets size to the full target length.
        size = 10;
        ASSERT_EQ(fssh::kern_read_link(-1, Path(name).c_str(), buffer.data(), &size),
                  fssh::FSSH_OK);
        EXPECT_EQ(size, length);
        EXPECT_EQ(Stat(name).st_size, static_cast<int64_t>(length));
    }
    std::string too_long(4096, 'y');
    // A 4096-byte target is refused with NAME_TOO_LONG and leaves no entry behind.
    EXPECT_EQ(fssh::kern_create_symlink(-1, Path("toolong").c_str(), too_long.c_str(), 0777),
              fssh::FSSH_NAME_TOO_LONG);
    EXPECT_EQ(Listing(".").count("toolong"), 0u);
}

// Attributes through their hooks: a value written reads back, the
// attribute directory lists it one entry per call and refuses a buffer that
// could not hold every entry instead of dropping one, and removing it takes
// it out of the listing.
TEST_F(WfsHooks, AttributesWriteReadListAndRemove)
{
    constexpr uint32_t STRING_TYPE = 0x43535452;
    int attribute = fssh::kern_open_attr(-1, Path("hello.txt").c_str(), "test:note", STRING_TYPE,
                                         fssh::FSSH_O_CREAT | fssh::FSSH_O_RDWR);
    ASSERT_GE(attribute, 0);
    // Nine bytes are written, the terminating NUL included, so the read-back value can be compared
    // as a C string.
    EXPECT_EQ(fssh::kern_write(attribute, 0, "remember", 9), 9);
    char value[16] = {};
    EXPECT_EQ(fssh::kern_read(attribute, 0, value, sizeof(value)), 9);
    EXPECT_STREQ(value, "remember");
    EXPECT_EQ(fssh::kern_close(attribute), fssh::FSSH_OK);

    int file = fssh::kern_open(-1, Path("hello.txt").c_str(), fssh::FSSH_O_RDONLY, 0);
    ASSERT_GE(file, 0);
    auto names = [&] {
        std::set<std::string> listed;
        int directory = fssh::kern_open_attr_dir(file, nullptr);
        EXPECT_GE(directory, 0);
        alignas(8) char buffer[fssh::DIRENT_BUFFER_SIZE];
        fssh::kernel_dirent* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
        // The overflowing read must not advance the position, or the loop that follows would miss
        // test:note on the first listing.
        EXPECT_EQ(fssh::kern_read_dir(directory, entry, 64, 1), fssh::FSSH_EOVERFLOW);
        while (fssh::kern_read_dir(directory, entry, sizeof(buffer), 8) == 1)
            listed.insert(entry->d_name);
        EXPECT_EQ(fssh::kern_close(directory), fssh::FSSH_OK);
        return listed;
    };
    EXPECT_EQ(names().count("test:note"), 1u);
    // The attribute is removed through the open file's descriptor, and the next listing must no
    // longer contain it.
    EXPECT_EQ(fssh::kern_remove_attr(file, "test:note"), fssh::FSSH_OK);
    EXPECT_EQ(names().count("test:note"), 0u);
    EXPECT_EQ(fssh::kern_close(file), fssh::FSSH_OK);
}

// An entry naming an inode that cannot be loaded is reported as corrupt
// data, not as a missing name.
TEST_F(WfsHooks, LookupOfAnEntryWhoseInodeIsBrokenIsCorruptData)
{
    Write("victim", {1, 2, 3});
    fssh::ino_t id = Stat("victim").st_ino;
    uint32_t block_size = volume_->volume().BlockSize();
    // Unmounts before the image is changed directly on disk, so no cached copy of the inode
    // survives.
    volume_.reset();
    std::vector<uint8_t> garbage(block_size, 0x5a);
    int fd = open(image_.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The inode number is used as a block number: the whole block at id * block_size is
    // overwritten with 0x5a bytes.
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(id) * block_size),
              static_cast<ssize_t>(block_size));
    close(fd);
    volume_ = std::make_unique<KernelVolume>(image_.path(), 0, "wfs");
    ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    fssh::kernel_stat stat{};
    // The damaged entry gives CORRUPT_DATA, while a name that never existed still gives NOT_FOUND.
    EXPECT_EQ(fssh::kern_read_stat(-1, Path("victim").c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_CORRUPT_DATA);
    EXPECT_EQ(fssh::kern_read_stat(-1, Path("missing").c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_NOT_FOUND);
    // The volume is not checked: it holds a broken inode on purpose.
    volume_.reset();
}

struct ControlRequest {
    const char* name;
    uint32_t code;
    uint32_t offset;
    uint32_t count;
    size_t length;
    status_code expected;
};

class WfsHooksControl : public WfsHooks, public testing::WithParamInterface<ControlRequest> {};

TEST_P(WfsHooksControl, ChecksCodesLengthsAndRanges)
{
    int fd = fssh::kern_open(-1, Path("hello.txt").c_str(), fssh::FSSH_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint8_t bytes[512] = {};
    // On a 64-bit build this layout takes 4 + 4 + 8 + 4 + 4 = 24 bytes, the length most cases
    // pass; 16 is too short.
    struct {
        uint32_t offset;
        uint32_t reserved;
        const void* bytes;
        uint32_t count;
        uint32_t reserved2;
    } request{GetParam().offset, 0, bytes, GetParam().count, 0};
    EXPECT_EQ(fssh::kern_ioctl(fd, GetParam().code, &request, GetParam().length),
              GetParam().expected);
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
}

// 14199 and 14206 sit just outside 14200..14205 and expect the same status. Tail offsets run from
// 164 to 512: 164 + 348 = 512 covers it whole, 163 starts too early, and 500 + 13 = 513 runs past
// the end.
INSTANTIATE_TEST_SUITE_P(
    Requests, WfsHooksControl,
    testing::Values(
        ControlRequest{"BelowTheRange", 14199, 0, 0, 24, static_cast<status_code>(0x8000a000)},
        ControlRequest{"AboveTheRange", 14206, 0, 0, 24, static_cast<status_code>(0x8000a000)},
        ControlRequest{"Version", 14200, 0, 0, 4, fssh::FSSH_OK},
        ControlRequest{"TailBeforeItsStart", 14204, 163, 1, 24, fssh::FSSH_INVALID_ARGUMENT},
        ControlRequest{"TailPastTheSuperblock", 14204, 500, 13, 24,
                       fssh::FSSH_INVALID_ARGUMENT},
        ControlRequest{"TailWithAShortRequest", 14204, 164, 1, 16, fssh::FSSH_INVALID_ARGUMENT},
        ControlRequest{"WholeTail", 14204, 164, 348, 24, fssh::FSSH_OK},
        ControlRequest{"SetSizeWithAShortBuffer", 14205, 0, 0, 4, fssh::FSSH_INVALID_ARGUMENT},
        ControlRequest{"SetSize", 14205, 0, 0, 8, fssh::FSSH_EOPNOTSUPP}),
    [](const testing::TestParamInfo<ControlRequest>& info) { return info.param.name; });

// call gets the mount point with a trailing slash and a descriptor of hello.txt opened read-only.
struct ReadOnlyCall {
    const char* name;
    std::function<status_code(const std::string& root, int file)> call;
};

class ReadOnlyVolume : public testing::TestWithParam<ReadOnlyCall> {};

// Every hook that writes refuses on a read-only volume before it touches
// anything, and the image stays byte for byte as it was.
TEST_P(ReadOnlyVolume, RefusesEveryChangeAndLeavesTheImageAsItWas)
{
    // Uses its own fixture instead of WfsHooks, because the volume must be mounted with
    // MOUNT_READ_ONLY.
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    {
        KernelVolume volume(image.path(), wfs::MOUNT_READ_ONLY, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        int file = fssh::kern_open(-1, (volume.mount_point() + "/hello.txt").c_str(),
                                   fssh::FSSH_O_RDONLY, 0);
        ASSERT_GE(file, 0);
        EXPECT_EQ(GetParam().call(volume.mount_point() + "/", file),
                  fssh::FSSH_READ_ONLY_FILE_SYSTEM);
        EXPECT_EQ(fssh::kern_close(file), fssh::FSSH_OK);
    }
    // The image is compared after the volume's scope has ended, so unmounting must not write
    // either.
    EXPECT_TRUE(image.Contents() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReadOnlyVolume,
    testing::Values(
        ReadOnlyCall{"RemoveDirectory",
                     [](const std::string& root, int) {
                         return fssh::kern_remove_dir(-1, (root + "sub").c_str());
                     }},
        ReadOnlyCall{"Unlink",
                     [](const std::string& root, int) {
                         return fssh::kern_unlink(-1, (root + "hello.txt").c_str());
                     }},
        ReadOnlyCall{"Rename",
                     [](const std::string& root, int) {
                         return fssh::kern_rename(-1, (root + "hello.txt").c_str(), -1,
                                                  (root + "moved").c_str());
                     }},
        ReadOnlyCall{"CreateDirectory",
                     [](const std::string& root, int) {
                         return fssh::kern_create_dir(-1, (root + "new").c_str(), 0755);
                     }},
        ReadOnlyCall{"CreateFile",
                     [](const std::string& root, int) {
                         return fssh::kern_open(-1, (root + "new").c_str(),
                                                fssh::FSSH_O_CREAT | fssh::FSSH_O_WRONLY, 0644);
                     }},
        ReadOnlyCall{"SymbolicLink",
                     [](const std::string& root, int) {
                         return fssh::kern_create_symlink(-1, (root + "new").c_str(), "x", 0777);
                     }},
        ReadOnlyCall{"WriteStat",
                     [](const std::string& root, int) {
                         fssh::kernel_stat stat{};
                         stat.st_mode = 0600;
                         return fssh::kern_write_stat(-1, (root + "hello.txt").c_str(), false,
                                                      &stat, sizeof(stat), fssh::FSSH_STAT_MODE);
                     }},
        ReadOnlyCall{"OpenForWriting",
                     [](const std::string& root, int) {
                         // Opening the existing file for reading and writing is refused as well,
                         // not just creating one.
                         return fssh::kern_open(-1, (root + "hello.txt").c_str(),
                                                fssh::FSSH_O_RDWR, 0);
                     }},
        ReadOnlyCall{"SuperblockTail",
                     [](const std::string&, int file) {
                         uint8_t byte = 1;
                         struct {
                             uint32_t offset;
                             uint32_t reserved;
                             const void* bytes;
                             uint32_t count;
                             uint32_t reserved2;
                         } request{200, 0, &byte, 1, 0};
                         return fssh::kern_ioctl(file, 14204, &request, sizeof(request));
                     }}),
    [](const testing::TestParamInfo<ReadOnlyCall>& info) { return info.param.name; });

}  // namespace
