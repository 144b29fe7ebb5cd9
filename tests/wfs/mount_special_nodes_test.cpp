// FIFOs, sockets and device nodes through a wfsmount mount of a new volume:
// each type is made by root and (where the host lets a user) by another
// user, shows its type, permissions, owner and device number in stat and in
// listings, takes chmod, chown, new times and a rename, survives a remount
// and a replay of the log after a crash, is found by a query, and is
// removed again; the volume checks clean offline and online. A FIFO carries
// data between two processes and a socket connects a client to its server,
// both served by the host.

#include "tests/support/call_as.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

constexpr uid_t OTHER_USER = 1000;
constexpr gid_t OTHER_GROUP = 1000;

// Binds a UNIX socket at `path` (the way a server makes its socket node)
// and closes it; the node stays. 0, or -1 with errno.
int bind_socket(const std::string& path, mode_t)
{
    // A stream socket is made only so it can be bound. bind creates the socket node at `path`, and
    // closing the descriptor afterwards leaves that node on the volume.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL. A path whose size equals the array's
    // size is therefore refused with ENAMETOOLONG before strcpy runs.
    if (path.size() >= sizeof(address.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path.c_str());
    int result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // close may overwrite errno, so bind's errno is saved and restored for the caller's strerror.
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

// Each row describes one kind of special node. It gives the S_IFMT bits stat must show, the
// st_rdev stat must show (0 for FIFOs and sockets), the d_type readdir must report, and the call
// that makes the node with the given permission bits.
struct NodeType {
    const char* name;
    mode_t type;
    dev_t device;
    unsigned char entry_type;
    // Only root may make device nodes.
    bool users_may_make;
    std::function<int(const std::string& path, mode_t permissions)> make;
};

// Every test walks these rows in this order; nodes are created, checked and removed in it.
const NodeType node_types[] = {
    {"fifo", S_IFIFO, 0, DT_FIFO, true,
     [](const std::string& path, mode_t permissions) { return mkfifo(path.c_str(), permissions); }},
    {"socket", S_IFSOCK, 0, DT_SOCK, true, bind_socket},
    {"char", S_IFCHR, makedev(1, 3), DT_CHR, false,
     [](const std::string& path, mode_t permissions) {
         // This is the same device number as the row's device field, so expect_nodes compares
         // st_rdev against exactly what was passed here.
         return mknod(path.c_str(), S_IFCHR | permissions, makedev(1, 3));
     }},
    // The largest major and minor numbers the host has: all 32 bits used.
    {"block", S_IFBLK, makedev(4095, 0xfffff), DT_BLK, false,
     [](const std::string& path, mode_t permissions) {
         // This must match the row's device field; a volume that cut either number short would
         // show a different st_rdev.
         return mknod(path.c_str(), S_IFBLK | permissions, makedev(4095, 0xfffff));
     }},
};

// What stat should show of a node.
struct Expected {
    // This points into node_types, which lives for the whole run, so the pointer stays valid while
    // Expected values are copied between maps.
    const NodeType* type;
    mode_t permissions;
    uid_t user;
    gid_t group;
    time_t modified;  // 0: not set by the test
};

// Maps each name readdir returns to its d_type. If the folder cannot be opened the map is empty,
// and expect_nodes then reads d_type 0 for every name, which matches none of the expected types.
std::map<std::string, unsigned char> entry_types(const std::string& folder)
{
    std::map<std::string, unsigned char> types;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return types;
    // "." and ".." are listed as well; they do no harm, since only names in the expected map are
    // looked up.
    while (dirent* entry = readdir(directory))
        types[entry->d_name] = entry->d_type;
    closedir(directory);
    return types;
}

void expect_nodes(const std::string& folder, const std::map<std::string, Expected>& nodes)
{
    std::map<std::string, unsigned char> listed = entry_types(folder);
    for (const auto& [name, expected] : nodes) {
        SCOPED_TRACE(name);
        struct stat status;
        // lstat examines the node itself. A failed lstat ends this helper through ASSERT, so the
        // remaining names go unchecked.
        ASSERT_EQ(lstat((folder + "/" + name).c_str(), &status), 0) << strerror(errno);
        EXPECT_EQ(status.st_mode & S_IFMT, expected.type->type);
        // The mask keeps the setuid, setgid and sticky bits, so an unexpected one shows up as a
        // mismatch.
        EXPECT_EQ(status.st_mode & 07777, expected.permissions);
        EXPECT_EQ(status.st_uid, expected.user);
        EXPECT_EQ(status.st_gid, expected.group);
        EXPECT_EQ(status.st_rdev, expected.type->device);
        // Special nodes hold no data, so their size is always expected to be 0.
        EXPECT_EQ(status.st_size, 0);
        // A creation time is not known in advance, so st_mtim is compared only after the test has
        // set it.
        if (expected.modified != 0) {
            EXPECT_EQ(status.st_mtim.tv_sec, expected.modified);
        }
        EXPECT_EQ(listed[name], expected.type->entry_type);
    }
}

// Runs `call` as the other user in `folder`; see errno_of_call_as.
int errno_as_other_user(const std::string& folder, const std::function<int()>& call)
{
    // The call runs with OTHER_USER as user and OTHER_GROUP as both primary and supplementary
    // group. The result is the errno as errno_of_call_as reports it.
    return test_support::errno_of_call_as({OTHER_USER, OTHER_GROUP, {OTHER_GROUP}}, folder, call);
}

std::string make_volume(test_support::ScratchFolder& folder)
{
    std::string image = folder / "volume.img";
    test_support::CommandResult made
        = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "16M", image, "nodes"});
    // ASSERT cannot return from a function that returns a value, so a failed mkfs only records a
    // failure here; the mount that follows then fails too.
    EXPECT_EQ(made.exit_status, 0) << made.error_output;
    return image;
}

// Makes every node type as root in `root` and, where the host lets a user,
// as the other user in `root`/user; fills `nodes` with what each must show.
void make_nodes(const std::string& root, std::map<std::string, Expected>* nodes,
                std::map<std::string, Expected>* user_nodes)
{
    // The folder is handed to the other user so that it can create nodes inside without root's
    // rights.
    ASSERT_EQ(mkdir((root + "user").c_str(), 0755), 0);
    ASSERT_EQ(chown((root + "user").c_str(), OTHER_USER, OTHER_GROUP), 0);
    for (const NodeType& type : node_types) {
        SCOPED_TRACE(type.name);
        ASSERT_EQ(type.make(root + type.name, 0640), 0) << strerror(errno);
        // The host applies the umask before it asks the mount; set it as
        // the test means it.
        ASSERT_EQ(chmod((root + type.name).c_str(), 0640), 0);
        (*nodes)[type.name] = {&type, 0640, 0, 0, 0};

        // The path is relative to the folder the call runs in, so the user's node lands in root +
        // "user" under the same name as root's.
        std::string path = type.name;
        int error = errno_as_other_user(root + "user", [&] {
            // chmod runs only after a successful make; otherwise -1 is returned with make's errno
            // left in place.
            return type.make(path, 0600) == 0 ? chmod(path.c_str(), 0600) : -1;
        });
        // Only the FIFO and socket rows allow this. Device rows expect EPERM and record nothing,
        // so user_nodes holds at most two entries.
        if (type.users_may_make) {
            EXPECT_EQ(error, 0) << strerror(error);
            (*user_nodes)[type.name] = {&type, 0600, OTHER_USER, OTHER_GROUP, 0};
        } else {
            EXPECT_EQ(error, EPERM) << strerror(error);
        }
    }
}

TEST(MountSpecialNodes, AreMadeChangedAndKeptByRootAndAnotherUser)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = make_volume(folder);
    std::map<std::string, Expected> nodes;
    std::map<std::string, Expected> user_nodes;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        make_nodes(root, &nodes, &user_nodes);
        expect_nodes(root, nodes);
        expect_nodes(root + "user", user_nodes);

        // Each node takes chmod, chown, new times and a rename like a file.
        std::map<std::string, Expected> changed;
        // The stamp is nonzero, so expect_nodes compares st_mtim against it from here on.
        time_t stamp = 1600000000;
        for (auto& [name, expected] : nodes) {
            SCOPED_TRACE(name);
            std::string path = root + name;
            std::string renamed = "renamed-" + name;
            EXPECT_EQ(chmod(path.c_str(), 0604), 0) << strerror(errno);
            // Root may give a node any owner ids; lchown acts on the node itself.
            EXPECT_EQ(lchown(path.c_str(), 1234, 4321), 0) << strerror(errno);
            // Access and modification times are both set to the stamp with zero nanoseconds.
            timespec times[2] = {{stamp, 0}, {stamp, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
                << strerror(errno);
            EXPECT_EQ(rename(path.c_str(), (root + renamed).c_str()), 0) << strerror(errno);
            // Entries go into a separate map because `nodes` is being iterated; it is replaced
            // only after the loop.
            changed[renamed] = {expected.type, 0604, 1234, 4321, stamp};
        }
        // The other user changes and renames its own nodes.
        for (auto& [name, expected] : user_nodes) {
            SCOPED_TRACE(name);
            std::string path = name;
            std::string renamed = "moved-" + name;
            // As the owner, the user chmods and renames within its own folder. The rename runs
            // only if chmod succeeded, and 0 means both calls succeeded.
            EXPECT_EQ(errno_as_other_user(root + "user", [&] {
                          return chmod(path.c_str(), 0660) == 0
                              ? rename(path.c_str(), renamed.c_str())
                              : -1;
                      }),
                      0);
            // `expected` is a reference into user_nodes, so the new permissions are stored there.
            // Map keys cannot change, so the new names are applied by rebuilding the map below.
            expected.permissions = 0660;
        }
        std::map<std::string, Expected> moved_user_nodes;
        for (const auto& [name, expected] : user_nodes)
            moved_user_nodes["moved-" + name] = expected;
        nodes = changed;
        user_nodes = moved_user_nodes;
        expect_nodes(root, nodes);
        expect_nodes(root + "user", user_nodes);

        // Found by name through the mount's control socket.
        test_support::CommandResult query = test_support::run_program(
            {WFS_PROGRAM, "query", harness.mount_point(), "name==\"renamed-*\""});
        // Every renamed root node must appear somewhere in the query output.
        EXPECT_EQ(query.exit_status, 0) << query.error_output;
        for (const auto& [name, expected] : nodes)
            EXPECT_NE(query.output.find(name), std::string::npos) << query.output;
        // Checked while mounted.
        test_support::CommandResult online
            = test_support::run_program({WFS_PROGRAM, "check", "-n", harness.mount_point()});
        // -n is passed to the checker, which runs against the mount point while the volume is
        // still mounted.
        EXPECT_EQ(online.exit_status, 0) << online.output << online.error_output;
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    // After unmounting, the image is checked by the test's own checker and by the wfs command's.
    wfs_test::check_volume(image);
    test_support::CommandResult offline
        = test_support::run_program({WFS_PROGRAM, "check", "-n", image});
    EXPECT_EQ(offline.exit_status, 0) << offline.output << offline.error_output;
    test_support::CommandResult query
        = test_support::run_program({WFS_PROGRAM, "query", image, "name==\"moved-*\""});
    EXPECT_EQ(query.exit_status, 0) << query.error_output;
    for (const auto& [name, expected] : user_nodes)
        EXPECT_NE(query.output.find(name), std::string::npos) << query.output;
    {
        // After a remount every node must show the same type, mode, owner, device and time as
        // before.
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        expect_nodes(root, nodes);
        expect_nodes(root + "user", user_nodes);
        for (const auto& [name, expected] : nodes)
            EXPECT_EQ(unlink((root + name).c_str()), 0) << name << ": " << strerror(errno);
        // Each user node is unlinked by its owner from inside the user folder, using its relative
        // name.
        for (const auto& [name, expected] : user_nodes) {
            EXPECT_EQ(errno_as_other_user(root + "user", [&] { return unlink(name.c_str()); }),
                      0)
                << name;
        }
        // rmdir succeeds only if every user node was removed.
        EXPECT_EQ(rmdir((root + "user").c_str()), 0) << strerror(errno);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    wfs_test::check_volume(image);
}

TEST(MountSpecialNodes, SurviveAReplayOfTheLog)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = make_volume(folder);
    std::map<std::string, Expected> nodes;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        // Here only root makes nodes, one of each kind, with permissions forced to 0640.
        for (const NodeType& type : node_types) {
            ASSERT_EQ(type.make(root + type.name, 0640), 0) << type.name << strerror(errno);
            ASSERT_EQ(chmod((root + type.name).c_str(), 0640), 0);
            nodes[type.name] = {&type, 0640, 0, 0, 0};
        }
        // fsync of the folder writes the log; the crash leaves the home
        // blocks behind.
        int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        EXPECT_EQ(fsync(directory), 0) << strerror(errno);
        close(directory);
        // Killing the program skips the unmount, so the next mount can find the nodes only by
        // replaying the log.
        ASSERT_TRUE(harness.kill_program()) << harness.error();
    }
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        // No trailing slash is given because expect_nodes adds "/" before each name.
        expect_nodes(harness.mount_point() + "/myfs", nodes);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    wfs_test::check_volume(image);
}

TEST(MountSpecialNodes, AFifoAndASocketConnectTwoProcesses)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = make_volume(folder);
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    std::string root = harness.mount_point() + "/myfs/";

    const std::string message = "through the volume's node";
    std::string fifo = root + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    // Opening a FIFO for writing waits for a reader, so the child's open and the parent's
    // read-only open below wait for each other.
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        bool written = fd >= 0
            && write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
        // _exit ends the child without running the test framework's exit handlers in the copied
        // process.
        _exit(written ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << strerror(errno);
    std::string received;
    char buffer[64];
    // Reads continue until end of file, which comes once the writer's descriptor is closed as the
    // child exits.
    for (ssize_t count; (count = read(reader, buffer, sizeof(buffer))) > 0;)
        received.append(buffer, static_cast<size_t>(count));
    close(reader);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, message);

    std::string socket_path = root + "server";
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << strerror(errno);
    // The server listens before the fork so that the client's connect finds a listening socket
    // rather than being refused.
    ASSERT_EQ(listen(server, 1), 0);
    pid_t client = fork();
    if (client == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // The child uses the address filled in before the fork, which points to the node on the
        // mount.
        bool sent = fd >= 0
            && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
        _exit(sent ? 0 : 1);
    }
    ASSERT_GT(client, 0);
    int connection = accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0) << strerror(errno);
    received.clear();
    // Reads continue until the client exits and its end of the connection closes.
    for (ssize_t count; (count = read(connection, buffer, sizeof(buffer))) > 0;)
        received.append(buffer, static_cast<size_t>(count));
    close(connection);
    close(server);
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, message);

    struct stat node;
    // The socket node stays after the server's descriptor is closed, so it is still listed as a
    // socket and must be unlinked.
    ASSERT_EQ(lstat(socket_path.c_str(), &node), 0);
    EXPECT_TRUE(S_ISSOCK(node.st_mode));
    EXPECT_EQ(unlink(socket_path.c_str()), 0);
    EXPECT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_TRUE(harness.unmount()) << harness.error();
    // The image is checked only after the unmount has succeeded.
    wfs_test::check_volume(image);
}

}  // namespace
