// "cmake --install" of the build into a scratch prefix puts exactly the
// programs, the mount helper, the mkfs.wfs and fsck.wfs links and the manual
// pages in place; the installed helper finds the installed wfsmount, and
// every manual page formats without a warning.

#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

// Chooses what is checked for each installed entry: execute bits for programs and data files, and
// the link target for LINK_TO_WFS.
enum class Kind { PROGRAM, LINK_TO_WFS, PAGE, COMPLETION };

// Every file of the installed tree, relative to the prefix.
const std::map<std::string, Kind> installed_files = {
    {"bin/wfsmount", Kind::PROGRAM},
    {"bin/wfs", Kind::PROGRAM},
    {"bin/mkfs.wfs", Kind::LINK_TO_WFS},
    {"bin/fsck.wfs", Kind::LINK_TO_WFS},
    {"sbin/mount.wfs", Kind::PROGRAM},
    {"share/man/man8/wfsmount.8", Kind::PAGE},
    {"share/man/man8/mount.wfs.8", Kind::PAGE},
    {"share/man/man8/wfs.8", Kind::PAGE},
    {"share/man/man8/wfs-mkfs.8", Kind::PAGE},
    {"share/man/man8/wfs-check.8", Kind::PAGE},
    {"share/man/man8/wfs-index.8", Kind::PAGE},
    {"share/man/man8/wfs-query.8", Kind::PAGE},
    {"share/man/man8/wfs-attr.8", Kind::PAGE},
    {"share/man/man8/wfs-info.8", Kind::PAGE},
    {"share/man/man8/mkfs.wfs.8", Kind::PAGE},
    {"share/man/man8/fsck.wfs.8", Kind::PAGE},
    {"share/bash-completion/completions/wfs", Kind::COMPLETION},
    {"share/bash-completion/completions/mkfs.wfs", Kind::COMPLETION},
    {"share/bash-completion/completions/fsck.wfs", Kind::COMPLETION},
    {"share/bash-completion/completions/wfsmount", Kind::COMPLETION},
};

class InstalledTree : public testing::Test {
protected:
    // Each test installs afresh into its own prefix under a new ScratchFolder. A failed install
    // stops the test before any check runs.
    void SetUp() override
    {
        ASSERT_TRUE(folder_.created());
        test_support::CommandResult result = test_support::run_program(
            {CMAKE_PROGRAM, "--install", BUILD_TREE, "--prefix", prefix_});
        ASSERT_EQ(result.exit_status, 0) << result.output << result.error_output;
    }

    test_support::ScratchFolder folder_;
    // Declared after folder_, so it is initialised from a folder that already exists.
    std::string prefix_ = folder_ / "prefix";
};

TEST_F(InstalledTree, HoldsEveryProgramLinkHelperAndPageAndNothingElse)
{
    std::map<std::string, Kind> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix_)) {
        // Symbolic links to folders still count as entries. Real folders only hold files and do
        // not appear in installed_files.
        if (entry.is_directory() && !entry.is_symlink())
            continue;
        // Drops the prefix and the slash after it. For example, with prefix /s/prefix, the entry
        // /s/prefix/bin/wfs becomes bin/wfs.
        std::string relative = entry.path().string().substr(prefix_.size() + 1);
        auto expected = installed_files.find(relative);
        if (expected == installed_files.end()) {
            ADD_FAILURE() << "installed but not expected: " << relative;
            continue;
        }
        // found is a map, so an entry met twice counts once. Comparing sizes at the end catches
        // expected files that never appeared.
        found.insert(*expected);
        struct stat status;
        ASSERT_EQ(lstat(entry.path().c_str(), &status), 0) << relative;
        switch (expected->second) {
            case Kind::PROGRAM:
                // All three execute bits must be set, so that owner, group and everyone else can
                // run the program.
                EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & 0111) == 0111)
                    << relative;
                break;
            case Kind::LINK_TO_WFS:
                ASSERT_TRUE(S_ISLNK(status.st_mode)) << relative;
                // A target of plain "wfs" is resolved in the link's own folder, so the links keep
                // working wherever the prefix lies.
                EXPECT_EQ(std::filesystem::read_symlink(entry.path()), "wfs") << relative;
                break;
            case Kind::PAGE:
            case Kind::COMPLETION:
                // Manual pages and completion files must be regular files with no execute bit at
                // all.
                EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & 0111) == 0) << relative;
                break;
        }
    }
    EXPECT_EQ(found.size(), installed_files.size());
}

TEST_F(InstalledTree, InstalledCompletionOffersTheInstalledProgramsCommands)
{
    // Calls _wfs by name instead of looking up the function registered for wfs, and passes the
    // installed bin/wfs as the command. printf leaves a space after each offer, which is why the
    // expected string ends with one.
    test_support::CommandResult result = test_support::run_program(
        {"bash", "--norc", "--noprofile", "-c",
         "source \"$1\" && COMP_WORDS=(wfs '') COMP_CWORD=1 && _wfs \"$2\" && "
         "printf '%s ' \"${COMPREPLY[@]}\"",
         "bash", prefix_ + "/share/bash-completion/completions/wfs", prefix_ + "/bin/wfs"});
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.error_output, "");
    EXPECT_EQ(result.output, "mkfs check info index query attr --help --version ");
}

TEST_F(InstalledTree, HelperRunsTheInstalledWfsmount)
{
    // The expected line shows what the helper does with -fv. It finds wfsmount through sbin/../bin
    // and adds volume_root and subtype=wfs. Of the given options, only ro and noatime are passed
    // on. The helper still exits 0 even though the image does not exist.
    test_support::CommandResult result = test_support::run_program(
        {prefix_ + "/sbin/mount.wfs", "/no/such/image", "/mnt", "-fv", "-o",
         "defaults,noauto,ro,x-gvfs-show,noatime"});
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.output, "mount.wfs: " + prefix_
                                 + "/sbin/../bin/wfsmount -o volume_root,subtype=wfs,ro,noatime"
                                   " /no/such/image /mnt\n");
}

TEST_F(InstalledTree, ManualPagesFormatWithoutWarnings)
{
    std::string pages = prefix_ + "/share/man";
    // relative.substr(10) drops "share/man/", ten characters, leaving man8/name.8 relative to the
    // manual folder. -ww turns on every warning and -z discards the formatted text, so any output
    // on standard error means a page warned.
    for (const auto& [relative, kind] : installed_files) {
        if (kind != Kind::PAGE)
            continue;
        // Run from the manual folder, where ".so man8/..." pages find their target.
        test_support::CommandResult result = test_support::run_host_command(
            "cd '" + pages + "' && groff -man -ww -z -Tutf8 -s '" + relative.substr(10) + "'");
        EXPECT_EQ(result.exit_status, 0) << relative;
        EXPECT_EQ(result.error_output, "") << relative;
    }
}

}  // namespace
