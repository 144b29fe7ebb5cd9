// Path resolution and the kernel calls on paths: slashes, symbolic links,
// ".." and ".", name and path limits, the working directory and descriptor-
// relative paths.

#include "kernel/debug.h"
#include "kernel/open_mode.h"
#include "tests/vfs/vfs_fixture.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/io_context.h"
#include "vfs/path_buffer.h"
#include "vfs/permissions.h"
#include "vfs/stat_calls.h"
#include "vfs/vnode.h"
#include "vfs/write_stat_mask.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <cstring>

namespace vfs_test {
namespace {

using namespace fssh;

class PathWalkTest : public VfsTest {
protected:
    // Resolves the path from the working directory, because descriptor -1 is passed. It follows a
    // final link only when traverse is set. When the caller passes no record, a local one receives
    // the result, so the call always has a full-sized kernel_stat to fill.
    status_code StatStatus(const std::string& path, bool traverse, kernel_stat* stat = nullptr)
    {
        kernel_stat local;
        return kern_read_stat(-1, path.c_str(), traverse, stat != nullptr ? stat : &local,
                              sizeof(kernel_stat));
    }

    // EXPECT rather than ASSERT lets the test go on, so the caller's own comparison also reports a
    // failed lookup. The record starts zeroed, so its id is 0 if the call wrote nothing.
    ino_t IdOf(const std::string& path, bool traverse = true)
    {
        kernel_stat stat{};
        EXPECT_EQ(StatStatus(path, traverse, &stat), FSSH_OK) << path;
        return stat.st_ino;
    }

    // The link name is taken under the mount point, but the target text is stored exactly as
    // given. A relative target therefore resolves from the link's directory when it is followed.
    // Because this helper returns void, a failed ASSERT ends only the helper, not the calling
    // test.
    void MakeLink(const std::string& relative, const std::string& target)
    {
        ASSERT_EQ(kern_create_symlink(-1, Path(relative).c_str(), target.c_str(), 0777), FSSH_OK)
            << relative;
    }

    // kern_read_link sets size to the full text length, which can exceed the buffer (see the
    // 4-byte read below). The min keeps the string from reading past the buffer.
    std::string ReadLink(const std::string& relative)
    {
        char buffer[LINK_TEXT_BUFFER_SIZE];
        size_t size = sizeof(buffer);
        EXPECT_EQ(kern_read_link(-1, Path(relative).c_str(), buffer, &size), FSSH_OK);
        return std::string(buffer, std::min(size, sizeof(buffer)));
    }
};

// Each parameter is a different spelling of "/a/b" under the mount point.
class SlashSpellingTest : public PathWalkTest, public testing::WithParamInterface<const char*> {};

TEST_P(SlashSpellingTest, RepeatedAndTrailingSlashesAreIgnored)
{
    MakeDir("a");
    MakeDir("a/b");
    // For example, "//a//b" gives the mount point followed by "//a//b", which must reach the same
    // node as "a/b".
    std::string spelled = mount_point_ + GetParam();
    EXPECT_EQ(IdOf(spelled), volume_->FindPath("a/b")->id);
}

// The last spelling also mixes "." components in with the extra slashes.
INSTANTIATE_TEST_SUITE_P(Spellings, SlashSpellingTest,
                         testing::Values("/a/b", "//a//b", "/a/b/", "/a//b///", "///a/./b//.//"));

TEST_F(PathWalkTest, RepeatedLeadingSlashesStartAtTheRoot)
{
    EXPECT_EQ(IdOf("////"), IdOf("/"));
    // substr(1) drops the mount point's own leading slash, so the result starts with exactly two
    // slashes. For a mount point "/x" this gives "//x".
    EXPECT_EQ(IdOf("//" + mount_point_.substr(1)), volume_->root->id);
}

TEST_F(PathWalkTest, ChainOfSixteenLinksResolvesAndSeventeenFail)
{
    MakeFile("target", "x");
    MakeLink("l16", "target");
    // Each l(i) names l(i+1) for i from 15 down to 1, so l1 reaches the target after following 16
    // links: l1 through l15 and then l16.
    for (int i = 15; i >= 1; i--)
        MakeLink("l" + std::to_string(i), "l" + std::to_string(i + 1));
    EXPECT_EQ(IdOf(Path("l1")), volume_->FindPath("target")->id);
    int fd = kern_open(-1, Path("l1").c_str(), FSSH_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);

    // l0 adds a 17th link in front of the chain, one more than the walk allows.
    MakeLink("l0", "l1");
    EXPECT_EQ(StatStatus(Path("l0"), true), FSSH_SYMLINK_LOOP);
    EXPECT_EQ(kern_open(-1, Path("l0").c_str(), FSSH_O_RDONLY, 0), FSSH_SYMLINK_LOOP);
    // Not following the last component, the link itself is found.
    EXPECT_EQ(StatStatus(Path("l0"), false), FSSH_OK);
}

// Each level names the one below eight times over, and level 0 names the
// directory itself: resolving level 3 would follow 585 links and make
// thousands of lookups. The walk's budget of 16 followed links ends it after
// a bounded number of lookups.
TEST_F(PathWalkTest, LinksNamingLinksManyTimesOverExhaustTheWalksBudget)
{
    // level0 names "." and so resolves to the directory that holds it, which is the volume's root.
    MakeLink("level0", ".");
    for (int level = 1; level <= 3; level++) {
        std::string below = "level" + std::to_string(level - 1);
        // For level 1 the text is "level0" repeated eight times, joined by slashes; level 2
        // repeats "level1" the same way.
        std::string text = below;
        for (int i = 1; i < 8; i++)
            text += "/" + below;
        MakeLink("level" + std::to_string(level), text);
    }
    // One level resolves: 1 + 8 links.
    EXPECT_EQ(IdOf(Path("level1")), volume_->root->id);

    // Only lookups made after this point are counted, so setting up the links does not affect the
    // bound.
    int lookups_before = volume_->Calls("lookup");
    EXPECT_EQ(StatStatus(Path("level3"), true), FSSH_SYMLINK_LOOP);
    // At most 17 link texts of 8 components each, and the path itself.
    EXPECT_LE(volume_->Calls("lookup") - lookups_before, 17 * 8 + 2);
}

// Links followed one after another count as well as nested ones: 16 links in
// one path resolve, a 17th does not.
TEST_F(PathWalkTest, LinksFollowedOneAfterAnotherShareTheBudget)
{
    // "here" names "." and so leads back to the root each time. Each "here" component in the path
    // therefore costs exactly one followed link.
    MakeLink("here", ".");
    std::string sixteen = "here";
    for (int i = 1; i < 16; i++)
        sixteen += "/here";
    // Fifteen appended "/here" parts plus the first one make 16 components, which is exactly the
    // budget.
    EXPECT_EQ(IdOf(Path(sixteen)), volume_->root->id);
    EXPECT_EQ(StatStatus(Path(sixteen + "/here"), true), FSSH_SYMLINK_LOOP);
}

TEST_F(PathWalkTest, LinkThatPointsAtItselfIsALoop)
{
    // Following "self" reads the same text again each time, so only the link budget ends the walk.
    MakeLink("self", "self");
    EXPECT_EQ(StatStatus(Path("self"), true), FSSH_SYMLINK_LOOP);
}

TEST_F(PathWalkTest, RelativeLinksResolveFromTheLinksDirectory)
{
    MakeFile("file");
    MakeDir("d");
    MakeDir("d/e");
    // The target is taken from d, so "../file" reaches the root's file.
    MakeLink("d/up", "../file");
    MakeLink("d/e/twice", "../../file");
    // d/here names d/e, so "d/here/twice" reaches d/e/twice.
    MakeLink("d/here", "e");
    MakeLink("d/absolute", Path("file"));
    ino_t file = volume_->FindPath("file")->id;

    EXPECT_EQ(IdOf(Path("d/up")), file);
    EXPECT_EQ(IdOf(Path("d/e/twice")), file);
    EXPECT_EQ(IdOf(Path("d/absolute")), file);
    // A link in the middle of a path is always followed.
    EXPECT_EQ(IdOf(Path("d/here/twice")), file);
    // Here "here" leads to d/e, ".." goes back to d, and "up" then names ../file, which is the
    // root's file.
    EXPECT_EQ(IdOf(Path("d/here/../up")), file);

    // The working directory plays no part.
    ASSERT_EQ(kern_setcwd(-1, Path("d/e").c_str()), FSSH_OK);
    EXPECT_EQ(IdOf(Path("d/up")), file);
    // With the working directory at d/e, "../up" names d/up, which resolves from d and not from
    // d/e.
    EXPECT_EQ(IdOf("../up"), file);
}

TEST_F(PathWalkTest, LinkAcrossAMountIsFollowedIntoTheOtherVolume)
{
    MakeDir("mnt");
    // A positive result is the new volume's device id; "mnt" is then covered by the inner volume's
    // root.
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    ASSERT_EQ(kern_create_dir(-1, Path("mnt/dir").c_str(), 0755), FSSH_OK);
    MakeLink("into", "mnt/dir");
    kernel_stat stat{};
    ASSERT_EQ(StatStatus(Path("into"), true, &stat), FSSH_OK);
    EXPECT_EQ(stat.st_dev, inner);
    // From mnt/dir, the first ".." reaches the inner root, the second crosses back to the test
    // volume's root, and the third goes above that into the root mount.
    MakeLink("mnt/dir/back", "../../..");
    ASSERT_EQ(StatStatus(Path("mnt/dir/back"), true, &stat), FSSH_OK);
    EXPECT_EQ(stat.st_dev, root_mount_id());
    // The inner volume is emptied before it is unmounted.
    ASSERT_EQ(kern_unlink(-1, Path("mnt/dir/back").c_str()), FSSH_OK);
    ASSERT_EQ(kern_remove_dir(-1, Path("mnt/dir").c_str()), FSSH_OK);
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
}

TEST_F(PathWalkTest, ReadStatWithoutTraverseReportsTheLinkItself)
{
    MakeFile("file", "12345");
    MakeLink("link", "file");
    kernel_stat stat{};
    ASSERT_EQ(StatStatus(Path("link"), false, &stat), FSSH_OK);
    EXPECT_TRUE(FSSH_S_ISLNK(stat.st_mode));
    // A link's size is the length of its text: "file" is 4 bytes, while the file holds 5.
    EXPECT_EQ(stat.st_size, 4);
    ASSERT_EQ(StatStatus(Path("link"), true, &stat), FSSH_OK);
    EXPECT_TRUE(FSSH_S_ISREG(stat.st_mode));
    EXPECT_EQ(stat.st_size, 5);
}

TEST_F(PathWalkTest, LinkTextsOfEveryLengthAreFollowedUpToTheWalkBuffer)
{
    MakeFile("target", "x");
    for (size_t length : {size_t{1023}, size_t{1024}, size_t{4095}}) {
        // "./////.../target": one long text that names the file.
        std::string text = "." + std::string(length - 7, '/') + "target";
        ASSERT_EQ(text.size(), length);
        std::string name = "link" + std::to_string(length);
        MakeLink(name, text);
        EXPECT_EQ(IdOf(Path(name)), volume_->FindPath("target")->id) << length;
    }
    // A file system may hold a longer text than the walk can read whole; a
    // cut text would name another node.
    MakeLink("long", "target");
    // The text is set directly on the node, which skips the length check in kern_create_symlink.
    // It is 1 + 4096 + 6 = 4103 bytes long.
    volume_->FindPath("long")->link_target = "." + std::string(4096, '/') + "target";
    EXPECT_EQ(StatStatus(Path("long"), true), FSSH_NAME_TOO_LONG);
}

TEST_F(PathWalkTest, FollowedLinkTextsMeetTheLimitsOfNames)
{
    MakeDir("a");
    // The second component is 256 bytes, one more than the longest name a directory accepts.
    MakeLink("long-name", "a/" + std::string(256, 'c'));
    EXPECT_EQ(StatStatus(Path("long-name"), true), FSSH_NAME_TOO_LONG);
    // Without traverse, the link text is never read, so its length does not matter.
    EXPECT_EQ(StatStatus(Path("long-name"), false), FSSH_OK);
}

TEST_F(PathWalkTest, LinkWithoutReadSymlinkHookCannotBeFollowed)
{
    MakeLink("link", "anything");
    // The injected failure makes the volume's read_symlink hook return an I/O error, and the walk
    // passes that error on unchanged.
    volume_->failures["read_symlink"] = FSSH_IO_ERROR;
    EXPECT_EQ(StatStatus(Path("link"), true), FSSH_IO_ERROR);
    volume_->failures.clear();
}

// One rmdir case. A path starting with '/' is taken under the mount point; any other path is taken
// from the working directory, which is set to the mount point.
struct RemoveDirCase {
    const char* label;
    const char* path;
    status_code expected;
    // When removed is null, the test checks instead that a/b is still there.
    const char* removed;  // directory that must be gone afterwards, or null
};

class RemoveDirTest : public PathWalkTest, public testing::WithParamInterface<RemoveDirCase> {};

TEST_P(RemoveDirTest, DotAndDotDotAreHandledBeforeTheFileSystem)
{
    MakeDir("a");
    MakeDir("a/b");
    const RemoveDirCase& test = GetParam();
    // Relative cases such as "a/b/." and ".." resolve from here.
    ASSERT_EQ(kern_setcwd(-1, mount_point_.c_str()), FSSH_OK);
    std::string path = test.path[0] == '/' ? mount_point_ + test.path : test.path;
    EXPECT_EQ(kern_remove_dir(-1, path.c_str()), test.expected);
    if (test.removed != nullptr)
        EXPECT_EQ(volume_->FindPath(test.removed), nullptr);
    else
        EXPECT_NE(volume_->FindPath("a/b"), nullptr);
}

// A trailing "." removes the directory it names, while a trailing ".." is refused with
// FSSH_NOT_PERMITTED. An empty path finds nothing to remove.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveDirTest,
    testing::Values(RemoveDirCase{"TrailingDot", "/a/b/.", FSSH_OK, "a/b"},
                    RemoveDirCase{"TrailingDotAfterSlashes", "/a/b//.", FSSH_OK, "a/b"},
                    RemoveDirCase{"RelativeTrailingDot", "a/b/.", FSSH_OK, "a/b"},
                    RemoveDirCase{"Plain", "/a/b", FSSH_OK, "a/b"},
                    RemoveDirCase{"TrailingSlash", "/a/b/", FSSH_OK, "a/b"},
                    RemoveDirCase{"TrailingDotDot", "/a/b/..", FSSH_NOT_PERMITTED, nullptr},
                    RemoveDirCase{"BareDotDot", "..", FSSH_NOT_PERMITTED, nullptr},
                    RemoveDirCase{"NotEmpty", "/a", FSSH_DIRECTORY_NOT_EMPTY, nullptr},
                    RemoveDirCase{"Missing", "/a/c", FSSH_NOT_FOUND, nullptr},
                    RemoveDirCase{"Empty", "", FSSH_NOT_FOUND, nullptr}),
    [](const testing::TestParamInfo<RemoveDirCase>& info) { return info.param.label; });

TEST_F(PathWalkTest, NamesAndPathsHaveFixedLimits)
{
    // A 255-byte name is the longest one accepted; 256 bytes is refused whether creating a
    // directory or a file.
    std::string name255(255, 'n');
    std::string name256(256, 'n');
    EXPECT_EQ(kern_create_dir(-1, Path(name255).c_str(), 0755), FSSH_OK);
    EXPECT_EQ(kern_create_dir(-1, Path(name256).c_str(), 0755), FSSH_NAME_TOO_LONG);
    EXPECT_EQ(kern_open(-1, Path(name256).c_str(), FSSH_O_CREAT | FSSH_O_RDWR, 0644),
              FSSH_NAME_TOO_LONG);
    EXPECT_EQ(kern_remove_dir(-1, Path(name255).c_str()), FSSH_OK);

    // Paths of 4095 bytes fit, of names that fit: "/" and then "pp/" over
    // and over.
    std::string path4095 = "/";
    // Growth stops at 4093 bytes (1 + 3 × 1364). The resize then appends "pp" to reach 4095.
    while (path4095.size() + 3 <= 4095)
        path4095 += "pp/";
    path4095.resize(4095, 'p');
    std::string path4096 = path4095 + "p";
    // The path fits, so the walk runs and fails only because the volume has no "pp" entry.
    EXPECT_EQ(StatStatus(path4095, true), FSSH_NOT_FOUND);
    EXPECT_EQ(StatStatus(path4096, true), FSSH_EOVERFLOW);
    // Trailing slashes are only dropped after the copy.
    EXPECT_EQ(StatStatus(mount_point_ + std::string(4100, '/'), true), FSSH_EOVERFLOW);
    // The working directory keeps its shorter buffer.
    std::string path1024 = "/" + std::string(1023, 'p');
    EXPECT_EQ(kern_setcwd(-1, path1024.c_str()), FSSH_EOVERFLOW);
}

TEST_F(PathWalkTest, LookupsOfANameTooLongForADirectoryAreRefusedAsSuch)
{
    MakeDir("a");
    std::string name255(255, 'n');
    std::string name256(256, 'n');
    // The four paths place the 256-byte name as the last component or in the middle, either at the
    // volume's root or inside "a". Every call must report the length error and not FSSH_NOT_FOUND.
    for (const std::string& path : {Path(name256), Path(name256 + "/inner"),
                                    Path("a/" + name256), Path("a/" + name256 + "/inner")}) {
        SCOPED_TRACE(path.size());
        EXPECT_EQ(StatStatus(path, true), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(StatStatus(path, false), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(kern_open(-1, path.c_str(), FSSH_O_RDONLY, 0), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(kern_open_dir(-1, path.c_str()), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(kern_access(path.c_str(), FSSH_R_OK), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(kern_unlink(-1, path.c_str()), FSSH_NAME_TOO_LONG);
        EXPECT_EQ(kern_remove_dir(-1, path.c_str()), FSSH_NAME_TOO_LONG);
        // The buffer is never filled, because the walk fails before any link is read.
        char buffer[16];
        size_t size = sizeof(buffer);
        EXPECT_EQ(kern_read_link(-1, path.c_str(), buffer, &size), FSSH_NAME_TOO_LONG);
    }
    // A name that fits is simply missing.
    EXPECT_EQ(StatStatus(Path(name255), true), FSSH_NOT_FOUND);
    EXPECT_EQ(StatStatus(Path("a/" + name255 + "/inner"), true), FSSH_NOT_FOUND);
}

TEST_F(PathWalkTest, EmptyNamesCreateNothing)
{
    // Setting the working directory here makes "" a relative path inside the volume.
    ASSERT_EQ(kern_setcwd(-1, mount_point_.c_str()), FSSH_OK);
    EXPECT_EQ(kern_create_dir(-1, "", 0755), FSSH_NOT_FOUND);
    EXPECT_EQ(kern_open(-1, "", FSSH_O_CREAT | FSSH_O_RDWR, 0644), FSSH_NOT_FOUND);
    // No entry of any name was added to the volume's root.
    EXPECT_TRUE(volume_->root->children.empty());
}

TEST_F(PathWalkTest, WorkingDirectoryAnchorsRelativePathsAndRefusesFiles)
{
    MakeDir("d");
    MakeFile("d/f");
    ASSERT_EQ(kern_setcwd(-1, Path("d").c_str()), FSSH_OK);
    EXPECT_EQ(IdOf("f"), volume_->FindPath("d/f")->id);

    // A failed change leaves the working directory at d, as the "." lookups that follow confirm.
    EXPECT_EQ(kern_setcwd(-1, "f"), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(IdOf("."), volume_->FindPath("d")->id);
    EXPECT_EQ(kern_setcwd(-1, "missing"), FSSH_NOT_FOUND);
    EXPECT_EQ(IdOf("."), volume_->FindPath("d")->id);
}

TEST_F(PathWalkTest, RelativePathWithoutWorkingDirectoryFails)
{
    io_context* global = get_global_io_context();
    // The current context is saved so it can be restored before the new one is freed.
    io_context* bare = vfs_new_io_context(nullptr);
    ASSERT_NE(bare, nullptr);
    // The new context's reference to its working directory is released before the field is
    // cleared.
    dec_vnode_ref_count(bare->cwd, false);
    bare->cwd = nullptr;
    set_global_io_context(bare);
    // A relative path has no directory to start from, while an absolute path needs none.
    EXPECT_EQ(StatStatus("anything", true), FSSH_ERROR);
    EXPECT_EQ(StatStatus(mount_point_, true), FSSH_OK);
    set_global_io_context(global);
    vfs_free_io_context(bare);
}

TEST_F(PathWalkTest, WalkAsksForSearchAccessOnEveryDirectoryItPasses)
{
    MakeDir("a");
    MakeDir("a/b");
    MakeFile("a/b/f");
    volume_->access_modes.clear();
    // The result is ignored; only the search checks that the walk logged matter.
    IdOf(Path("a/b/f"));
    // The volume's root, a and b.
    EXPECT_THAT(volume_->access_modes, testing::ElementsAre(FSSH_X_OK, FSSH_X_OK, FSSH_X_OK));

    // Every access hook call now fails. Both the walk's search check and kern_access's own check
    // report that failure.
    volume_->failures["access"] = FSSH_NOT_PERMITTED;
    EXPECT_EQ(StatStatus(Path("a/b/f"), true), FSSH_NOT_PERMITTED);
    EXPECT_EQ(kern_access(Path("a").c_str(), 4), FSSH_NOT_PERMITTED);
    volume_->failures.clear();
    volume_->access_modes.clear();
    EXPECT_EQ(kern_access(Path("a/b/f").c_str(), 6), FSSH_OK);
    // The last check carries the caller's requested mode unchanged, not FSSH_X_OK.
    EXPECT_EQ(volume_->access_modes.back(), 6u);
    EXPECT_EQ(kern_access(Path("a/none").c_str(), 4), FSSH_NOT_FOUND);
}

TEST_F(PathWalkTest, ComponentsBelowAFileAreRefusedByTheFileSystem)
{
    MakeFile("file");
    // Walking below a regular file fails with FSSH_NOT_A_DIRECTORY, while a missing middle
    // component fails with FSSH_NOT_FOUND.
    EXPECT_EQ(StatStatus(Path("file/x"), true), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(StatStatus(Path("missing/x"), true), FSSH_NOT_FOUND);
}

TEST_F(PathWalkTest, PathsAreWalkedRelativeToADescriptor)
{
    MakeDir("d");
    MakeFile("d/f");
    MakeFile("top");
    int dir = kern_open_dir(-1, Path("d").c_str());
    ASSERT_GE(dir, 0);
    kernel_stat stat{};
    ASSERT_EQ(kern_read_stat(dir, "f", false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("d/f")->id);
    // The walk starts at d, so ".." reaches the volume's root, where "top" lives.
    ASSERT_EQ(kern_read_stat(dir, "../top", false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("top")->id);
    // An absolute path ignores the descriptor; no path means the descriptor.
    ASSERT_EQ(kern_read_stat(dir, Path("top").c_str(), false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("top")->id);
    ASSERT_EQ(kern_read_stat(dir, nullptr, false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("d")->id);
    EXPECT_EQ(stat.st_dev, mount_id_);

    // Creation and removal also accept a directory descriptor as their base.
    ASSERT_EQ(kern_create_dir(dir, "sub", 0755), FSSH_OK);
    EXPECT_NE(volume_->FindPath("d/sub"), nullptr);
    ASSERT_EQ(kern_remove_dir(dir, "sub"), FSSH_OK);
    EXPECT_EQ(kern_close(dir), FSSH_OK);

    // Once closed, the descriptor number is refused, even with a relative path.
    EXPECT_EQ(kern_read_stat(dir, "f", false, &stat, sizeof(stat)), FSSH_BAD_FILE_DESCRIPTOR);
    // With no descriptor and no path, there is nothing to stat.
    EXPECT_EQ(kern_read_stat(-1, nullptr, false, &stat, sizeof(stat)), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_access(nullptr, 4), FSSH_INVALID_ARGUMENT);
}

TEST_F(PathWalkTest, ShortStatRecordsAreCopiedAndFilledPartially)
{
    MakeFile("file", "abc");
    kernel_stat stat;
    // Every byte starts as 0x77, so any field the call leaves alone can be detected afterwards.
    memset(&stat, 0x77, sizeof(stat));
    // The short record covers every field up to and including st_mode.
    size_t short_size = offsetof(kernel_stat, st_mode) + sizeof(stat.st_mode);
    ASSERT_EQ(kern_read_stat(-1, Path("file").c_str(), false, &stat, short_size), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("file")->id);
    EXPECT_TRUE(FSSH_S_ISREG(stat.st_mode));
    EXPECT_EQ(stat.st_nlink, 0x77777777);  // beyond the size: untouched
    // A size larger than kernel_stat is refused outright.
    EXPECT_EQ(kern_read_stat(-1, Path("file").c_str(), false, &stat, sizeof(stat) + 1),
              FSSH_INVALID_ARGUMENT);

    kernel_stat change;
    memset(&change, 0, sizeof(change));
    change.st_mode = 0600;
    // FSSH_STAT_SIZE is requested, but st_size lies outside the copied part of the record, so it
    // is taken as 0 and the file is cut to empty.
    ASSERT_EQ(kern_write_stat(-1, Path("file").c_str(), false, &change, short_size,
                              FSSH_STAT_MODE | FSSH_STAT_SIZE),
              FSSH_OK);
    // Only the permission bits change; the type bits of a regular file are kept.
    EXPECT_EQ(volume_->FindPath("file")->mode, FSSH_S_IFREG | 0600);
    EXPECT_EQ(volume_->FindPath("file")->data.size(), 0u);  // the size beyond the record is 0
    EXPECT_EQ(kern_write_stat(-1, Path("file").c_str(), false, &change, sizeof(change) + 1,
                              FSSH_STAT_MODE),
              FSSH_INVALID_ARGUMENT);
}

TEST_F(PathWalkTest, WriteStatFollowsALinkOnlyWhenAsked)
{
    MakeFile("file");
    MakeLink("link", "file");
    kernel_stat change{};
    change.st_mode = 0604;
    ASSERT_EQ(kern_write_stat(-1, Path("link").c_str(), false, &change, sizeof(change),
                              FSSH_STAT_MODE),
              FSSH_OK);
    // Without traverse the mode lands on the link itself, and its link type bits remain.
    EXPECT_EQ(volume_->FindPath("link")->mode, FSSH_S_IFLNK | 0604);
    change.st_mode = 0640;
    ASSERT_EQ(kern_write_stat(-1, Path("link").c_str(), true, &change, sizeof(change),
                              FSSH_STAT_MODE),
              FSSH_OK);
    EXPECT_EQ(volume_->FindPath("file")->mode, FSSH_S_IFREG | 0640);
}

struct SymlinkTarget {
    const char* label;
    std::string target;
    status_code expected;
    // stored is the text that reading the link back must return.
    std::string stored;
};

class SymlinkTargetTest : public PathWalkTest,
                          public testing::WithParamInterface<SymlinkTarget> {};

TEST_P(SymlinkTargetTest, TargetTextIsCheckedBeforeTheLinkIsMade)
{
    const SymlinkTarget& test = GetParam();
    EXPECT_EQ(kern_create_symlink(-1, Path("link").c_str(), test.target.c_str(), 0777),
              test.expected);
    // On failure no node named "link" may exist, so a refused target leaves nothing half-made.
    if (test.expected == FSSH_OK) {
        EXPECT_EQ(ReadLink("link"), test.stored);
    } else {
        EXPECT_EQ(volume_->FindPath("link"), nullptr);
    }
}

// A name longer than 255 bytes is accepted at creation; it is refused only when the link is
// followed. Empty targets and texts of 4096 bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SymlinkTargetTest,
    testing::Values(
        SymlinkTarget{"Empty", "", FSSH_NOT_FOUND, ""},
        SymlinkTarget{"Plain", "a/b", FSSH_OK, "a/b"},
        SymlinkTarget{"TrailingSlashIsKept", "dir/", FSSH_OK, "dir/"},
        SymlinkTarget{"ComponentOf256", "a/" + std::string(256, 'c'), FSSH_OK,
                      "a/" + std::string(256, 'c')},
        SymlinkTarget{"ComponentOf300WithoutSlashes", std::string(300, 'c'), FSSH_OK,
                      std::string(300, 'c')},
        SymlinkTarget{"SlashTerminated1023", std::string(1022, '/') + "/", FSSH_OK,
                      std::string(1023, '/')},
        SymlinkTarget{"Length4095", std::string(4095, 'c'), FSSH_OK, std::string(4095, 'c')},
        SymlinkTarget{"Length4096", std::string(4096, 'c'), FSSH_NAME_TOO_LONG, ""}),
    [](const testing::TestParamInfo<SymlinkTarget>& info) { return info.param.label; });

TEST_F(PathWalkTest, ReadLinkByPathOrByDescriptor)
{
    MakeLink("link", "some/target");
    char buffer[64];
    // The text "some/target" is 11 bytes, but only 4 fit in the allowed size.
    size_t size = 4;
    ASSERT_EQ(kern_read_link(-1, Path("link").c_str(), buffer, &size), FSSH_OK);
    EXPECT_EQ(size, 11u);  // the full length, though only 4 bytes were copied
    EXPECT_EQ(std::string(buffer, 4), "some");

    // FSSH_O_NOTRAVERSE opens the link itself, so the descriptor can be read as a link.
    int fd = kern_open(-1, Path("link").c_str(), FSSH_O_RDONLY | FSSH_O_NOTRAVERSE, 0);
    ASSERT_GE(fd, 0);
    size = sizeof(buffer);
    ASSERT_EQ(kern_read_link(fd, nullptr, buffer, &size), FSSH_OK);
    EXPECT_EQ(std::string(buffer, size), "some/target");
    EXPECT_EQ(kern_close(fd), FSSH_OK);

    // size is still 11 from the previous read; the call fails on the missing descriptor and path
    // regardless.
    EXPECT_EQ(kern_read_link(-1, nullptr, buffer, &size), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_read_link(77, nullptr, buffer, &size), FSSH_BAD_FILE_DESCRIPTOR);
    MakeFile("file");
    // Reading a regular file as a link is refused with FSSH_INVALID_ARGUMENT.
    EXPECT_EQ(kern_read_link(-1, Path("file").c_str(), buffer, &size), FSSH_INVALID_ARGUMENT);
}

TEST_F(PathWalkTest, LinksAndRenamesStayOnOneVolume)
{
    MakeFile("file");
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);

    // "mnt/alias" lies in the inner volume while "file" lies in the outer one, so both the hard
    // link and the rename are refused, and "file" stays where it was.
    EXPECT_EQ(kern_create_link(Path("mnt/alias").c_str(), Path("file").c_str()),
              FSSH_CROSS_DEVICE_LINK);
    EXPECT_EQ(kern_rename(-1, Path("file").c_str(), -1, Path("mnt/file").c_str()),
              FSSH_CROSS_DEVICE_LINK);
    EXPECT_NE(volume_->FindPath("file"), nullptr);

    ASSERT_EQ(kern_create_link(Path("alias").c_str(), Path("file").c_str()), FSSH_OK);
    // Both names find the same node, so no copy was made.
    EXPECT_EQ(volume_->FindPath("alias"), volume_->FindPath("file"));
    ASSERT_EQ(kern_rename(-1, Path("alias").c_str(), -1, Path("renamed").c_str()), FSSH_OK);
    EXPECT_EQ(volume_->FindPath("renamed"), volume_->FindPath("file"));
    EXPECT_EQ(volume_->FindPath("alias"), nullptr);
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
}

TEST_F(PathWalkTest, EntryRefCallsFindEntriesByDirectoryId)
{
    MakeFile("file", "data");
    ino_t root = volume_->root->id;
    // The entry is found by device, directory id and name, without any path walk.
    int fd = kern_open_entry_ref(mount_id_, root, "file", FSSH_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buffer[8];
    // The read returns the 4 bytes of "data" even though the buffer holds 8.
    EXPECT_EQ(kern_read(fd, 0, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(kern_close(fd), FSSH_OK);

    fd = kern_open_entry_ref(mount_id_, root, "new", FSSH_O_CREAT | FSSH_O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_NE(volume_->FindPath("new"), nullptr);

    ASSERT_EQ(kern_create_dir_entry_ref(mount_id_, root, "dir", 0755), FSSH_OK);
    // A null name opens the directory the id names.
    fd = kern_open_dir_entry_ref(mount_id_, volume_->FindPath("dir")->id, nullptr);
    ASSERT_GE(fd, 0);
    kernel_stat stat{};
    ASSERT_EQ(kern_read_stat(fd, nullptr, false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("dir")->id);
    EXPECT_EQ(kern_close(fd), FSSH_OK);

    EXPECT_EQ(kern_open_entry_ref(mount_id_, root, "none", FSSH_O_RDONLY, 0), FSSH_NOT_FOUND);
    EXPECT_EQ(kern_open_entry_ref(mount_id_, 9999, "x", FSSH_O_RDONLY, 0), FSSH_NOT_FOUND);
    // The 255-byte name limit also applies to calls by entry ref.
    EXPECT_EQ(kern_create_dir_entry_ref(mount_id_, root, std::string(256, 'n').c_str(), 0755),
              FSSH_NAME_TOO_LONG);
}

using PathWalkDeathTest = PathWalkTest;

TEST_F(PathWalkDeathTest, LookupThatLeavesNoVnodeEndsTheProcess)
{
    TestNode* node = volume_->AddNode(volume_->root, "unloaded", FSSH_S_IFREG | 0644);
    // With this flag, lookup reports success without loading the node, which the lookup code
    // treats as fatal.
    volume_->lookup_skips_get_vnode = true;
    // The parentheses are escaped because EXPECT_EXIT matches the message as a regular expression.
    std::string message = "lookup_dir_entry\\(\\): could not lookup vnode \\(mountid " +
                          std::to_string(mount_id_) + " vnid " + std::to_string(node->id) + "\\)";
    // The statement runs in a child process that must exit with the panic status and print a
    // matching message.
    EXPECT_EXIT((void)StatStatus(Path("unloaded"), true),
                testing::ExitedWithCode(PANIC_EXIT_STATUS), message);
    volume_->lookup_skips_get_vnode = false;
}

}  // namespace
}  // namespace vfs_test
