// Symbolic link texts through a wfsmount mount of a new volume: any text of 1
// to 4095 bytes, whatever its components, is made and read back byte for
// byte, before and after a remount; 4096 bytes are refused. The limits of
// names apply when a link is followed, not when it is made.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/open_and_close.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

struct LinkText {
    std::string name;
    std::string text;
};

// A text of `length` bytes without a slash: one component of that length.
std::string one_component(size_t length)
{
    std::string text(length, 'x');
    for (size_t i = 0; i < length; i++)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::vector<LinkText> link_texts()
{
    std::vector<LinkText> texts;
    for (size_t length : {1, 255, 256, 1023, 1024, 4095})
        texts.push_back({"plain" + std::to_string(length), one_component(length)});
    texts.push_back({"components", "../" + one_component(300) + "//x/./" + one_component(700) + "/"});
    // A long text that still names a file when followed.
    texts.push_back({"followed", "." + std::string(4095 - 5, '/') + "file"});
    return texts;
}

std::string read_link(const std::string& path)
{
    std::vector<char> buffer(8192);
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0)
        return "error: " + std::string(strerror(errno));
    return std::string(buffer.data(), static_cast<size_t>(length));
}

void expect_texts(const std::string& root, const std::vector<LinkText>& texts)
{
    for (const LinkText& link : texts) {
        SCOPED_TRACE(link.name);
        EXPECT_EQ(read_link(root + link.name), link.text);
        struct stat status;
        ASSERT_EQ(lstat((root + link.name).c_str(), &status), 0) << strerror(errno);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        EXPECT_EQ(status.st_size, static_cast<off_t>(link.text.size()));
    }
}

TEST(MountLinkTexts, AnyTextUpTo4095BytesIsKeptByteForByte)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = folder / "volume.img";
    test_support::CommandResult made
        = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "16M", image, "links"});
    ASSERT_EQ(made.exit_status, 0) << made.error_output;
    std::vector<LinkText> texts = link_texts();
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        ASSERT_EQ(harness.run("printf content > \"$MNT/myfs/file\"").exit_status, 0);
        for (const LinkText& link : texts)
            ASSERT_EQ(symlink(link.text.c_str(), (root + link.name).c_str()), 0)
                << link.name << ": " << strerror(errno);
        expect_texts(root, texts);

        errno = 0;
        EXPECT_EQ(symlink(one_component(4096).c_str(), (root + "too-long").c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
        errno = 0;
        struct stat status;
        EXPECT_EQ(lstat((root + "too-long").c_str(), &status), -1);
        EXPECT_EQ(errno, ENOENT);

        // Followed, a component of 256 bytes or more is too long a name; a
        // long text of short components reaches its file.
        errno = 0;
        EXPECT_EQ(stat((root + "plain256").c_str(), &status), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
        EXPECT_EQ(harness.run("cat \"$MNT/myfs/followed\"").output, "content");
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        expect_texts(harness.mount_point() + "/myfs/", texts);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    wfs_test::check_volume(image);
}

}  // namespace
