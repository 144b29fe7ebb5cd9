// A mount made by a user who is not root, with allow_other, as a host that
// lets users do so has it: /dev/fuse open to every user and user_allow_other
// in /etc/fuse.conf. Both are set up in a mount namespace of the test's own
// (a device node and a configuration file bound over the host's), so that
// nothing of the host changes. Another user must not reach a file in the
// owner's private folder, even after the owner's own walk left its names in
// the host's name cache.

#include "tests/support/call_as.h"
#include "tests/support/host_facility.h"
#include "tests/support/program_for_others.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// The mounting user needs a name, which fusermount3 looks up; "nobody" is
// there on every host.
constexpr uid_t OWNER_ID = 65534;
constexpr uid_t OTHER_ID = 2001;
constexpr unsigned FUSE_MAJOR = 10;
constexpr unsigned FUSE_MINOR = 229;

// What the scenario child reports through its exit status.
enum Outcome : int {
    OTHER_REFUSED = 0,
    OTHER_GOT_THROUGH = 1,
    SET_UP_FAILED = 2,
    MOUNT_FAILED = 3,
    OWNER_REFUSED = 4,
    OTHER_FAILED_OTHERWISE = 5,
};

// Runs `call` in a child with the user's ids and no other groups; its
// errno, 0 for success.
int errno_as(uid_t user, const std::function<int()>& call)
{
    return test_support::errno_of_call_as({user, user, {}}, "", call);
}

bool is_mounted(const std::string& mount_point)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(" " + mount_point + " ") != std::string::npos)
            return true;
    }
    return false;
}

// The owner makes a file in a folder of its own that only it may search,
// and looks it up, which leaves the names in the host's cache; then the
// other user looks it up. Returns an Outcome.
int walk_as_owner_then_other(const std::string& volume)
{
    std::string hidden = volume + "/private";
    std::string file = hidden + "/file";
    // The volume's root is root's: root makes the owner's folder there.
    if (mkdir(hidden.c_str(), 0700) != 0 || chown(hidden.c_str(), OWNER_ID, OWNER_ID) != 0)
        return SET_UP_FAILED;
    struct stat status;
    int owner = errno_as(OWNER_ID, [&] {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || close(fd) != 0)
            return -1;
        return stat(file.c_str(), &status);
    });
    if (owner != 0)
        return OWNER_REFUSED;
    int other = errno_as(OTHER_ID, [&] { return stat(file.c_str(), &status); });
    if (other == 0)
        return OTHER_GOT_THROUGH;
    return other == EACCES ? OTHER_REFUSED : OTHER_FAILED_OTHERWISE;
}

// Makes this process's mount namespace let users mount with allow_other.
bool let_users_allow_others(const std::string& folder)
{
    std::string device = folder + "/fuse";
    std::string configuration = folder + "/fuse.conf";
    std::ofstream(configuration) << "user_allow_other\n";
    return unshare(CLONE_NEWNS) == 0
        && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && mknod(device.c_str(), S_IFCHR | 0666, makedev(FUSE_MAJOR, FUSE_MINOR)) == 0
        && chmod(device.c_str(), 0666) == 0
        && mount(device.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0
        && mount(configuration.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr) == 0;
}

// The whole scenario, in a child of its own, since it changes the mount
// namespace. Returns an Outcome.
int run_scenario(const std::string& folder, const std::string& image, const std::string& program)
{
    if (!let_users_allow_others(folder))
        return SET_UP_FAILED;
    std::string mount_point = folder + "/mnt";
    if (mkdir(mount_point.c_str(), 0755) != 0 || chown(mount_point.c_str(), OWNER_ID, OWNER_ID) != 0
        || chown(image.c_str(), OWNER_ID, OWNER_ID) != 0)
        return SET_UP_FAILED;
    pid_t server = fork();
    if (server == 0) {
        test_support::redirect_standard_streams(folder + "/out", folder + "/err");
        if (setgroups(0, nullptr) != 0 || setresgid(OWNER_ID, OWNER_ID, OWNER_ID) != 0
            || setresuid(OWNER_ID, OWNER_ID, OWNER_ID) != 0)
            _exit(125);
        test_support::execute({program, "-f", "-o", "allow_other", image, mount_point});
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!is_mounted(mount_point) && std::chrono::steady_clock::now() < deadline
           && waitpid(server, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int outcome = MOUNT_FAILED;
    if (is_mounted(mount_point)) {
        outcome = walk_as_owner_then_other(mount_point + "/myfs");
        umount2(mount_point.c_str(), MNT_DETACH);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return outcome;
}

TEST(UserMount, WithAllowOtherKeepsOthersOutOfFoldersTheyMayNotSearch)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(test_support::scratch_root().c_str(), 0755), 0);
    test_support::ProgramForOthers program(WFSMOUNT_PROGRAM);
    ASSERT_TRUE(program.copied()) << program.error();
    wfs_test::FixtureImage fixture("tiny-1k");
    ASSERT_TRUE(fixture.unpacked());
    std::string image = folder / "volume.img";
    ASSERT_EQ(test_support::run_program({"cp", fixture.path(), image}).exit_status, 0);

    pid_t child = fork();
    if (child == 0)
        _exit(run_scenario(folder.path(), image, program.path()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), OTHER_REFUSED)
        << "1: the other user got through, 2: set-up failed, 3: no mount, 4: the owner was "
           "refused, 5: another error\n"
        << test_support::read_file(folder / "err");
}

}  // namespace
