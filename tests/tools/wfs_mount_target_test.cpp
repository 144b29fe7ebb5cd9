// The wfs program given the mount point of a running wfsmount: queries and
// index requests answer as they do on the image, live queries print exactly
// the entries that start and stop matching, an online check finds a clean
// volume clean while another process writes and repairs a broken bitmap, and
// a caller who is neither root nor the user who mounted is refused.

#include "control/attribute_requests.h"
#include "control/control_protocol.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/program_for_others.h"
#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"
#include "wfs/format/block_run.h"
#include "wfs/format/super_block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;
using test_support::run_program;
using wfs_test::FixtureImage;

// How long a background program may take to show what a test waits for.
constexpr auto PATIENCE = std::chrono::seconds(20);

// Splits output at newlines into a multiset, so line order is ignored but a repeated line still
// counts twice; a last line without a newline is kept, and empty output gives an empty set.
std::multiset<std::string> lines_of(const std::string& output)
{
    std::multiset<std::string> lines;
    std::stringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.insert(line);
    return lines;
}

// Cuts the last slash and what follows, e.g. "/tmp/a/mnt" gives "/tmp/a"; with no slash at all
// rfind returns npos and the whole path comes back unchanged.
std::string parent_of(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// A program started in the background with its output going to files.
class BackgroundProgram {
public:
    // Forks at once; the parent keeps the child's pid, and the output and error files live in
    // `folder`, which must outlive this object so that Output and Errors can still read them.
    BackgroundProgram(const std::vector<std::string>& arguments, const std::string& folder)
        : output_(folder + "/output"), errors_(folder + "/errors")
    {
        pid_ = fork();
        // Only the child takes this branch: it points its standard streams at the two files before
        // running `arguments`.
        if (pid_ == 0) {
            test_support::redirect_standard_streams(output_, errors_);
            test_support::execute(arguments);
        }
    }
    // A program still running when the test ends is killed and reaped, so no process or zombie
    // outlives the test; one already reaped is left alone, and a failed fork leaves pid_ at -1 and
    // skips this.
    ~BackgroundProgram()
    {
        if (pid_ > 0 && exit_status_ == NOT_ENDED) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    std::string Output() const { return test_support::read_file(output_); }
    std::string Errors() const { return test_support::read_file(errors_); }

    // Waits until the standard output or error contains `text`; false when
    // the program ends first or it takes too long.
    bool WaitFor(const std::string& text, bool in_errors = false)
    {
        // Polls both files every 20 ms until PATIENCE runs out.
        auto give_up = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < give_up) {
            // The text is looked for before asking whether the program ended, so output written
            // just before it exits is still found.
            if ((in_errors ? Errors() : Output()).find(text) != std::string::npos)
                return true;
            if (Ended())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Reports without blocking whether the child has ended, and caches its status because a child
    // can be reaped only once.
    bool Ended()
    {
        if (exit_status_ != NOT_ENDED)
            return true;
        int status;
        // With WNOHANG, waitpid returns 0 while the child still runs, so anything but the child's
        // pid means it has not ended yet.
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        exit_status_ = test_support::exit_status_of(status);
        return true;
    }

    // Sends SIGINT and returns the exit status (-1 for a signal's end).
    int Interrupt()
    {
        // No signal goes to a program already reaped, whose pid may belong to another process by
        // now.
        if (!Ended())
            kill(pid_, SIGINT);
        return Wait();
    }

    int Wait()
    {
        // Blocks until the child ends unless Ended already reaped it, and then returns the cached
        // status.
        if (exit_status_ == NOT_ENDED) {
            int status;
            waitpid(pid_, &status, 0);
            exit_status_ = test_support::exit_status_of(status);
        }
        return exit_status_;
    }

private:
    // -2 can never come from exit_status_of, which gives -1 for a program ended by a signal and an
    // exit code otherwise, so it marks "not yet reaped".
    static constexpr int NOT_ENDED = -2;
    std::string output_;
    std::string errors_;
    pid_t pid_ = -1;
    int exit_status_ = NOT_ENDED;
};

// The queries the mount point must answer as the image does.
const char* const QUERIES[] = {
    "name==*.txt",
    "size>=20000",
    "name==hello.txt",
    "name==*link* || name==up",
    "!(size<0)",
    "name==nothing-has-this-name",
};

// Answers taken from the image before it is mounted, then one mount of the
// tiny fixture shared by the suite.
class MountPoint : public testing::Test {
public:
    // Runs once for every test of the suite: the image's answers are taken before mounting, while
    // only the program reads it, and then one mount serves all the tests; any early return leaves
    // mounted_ false, which SetUp turns into a skip or failure.
    static void SetUpTestSuite()
    {
        if (!test_support::fuse_available())
            return;
        image_ = new FixtureImage("tiny-1k");
        if (!image_->unpacked())
            return;
        // One answer per entry of QUERIES, in the same order, so QueriesAnswerAsOnTheImage can
        // pair them by index.
        for (const char* query : QUERIES)
            image_answers_.push_back(run_program({WFS_PROGRAM, "query", image_->path(), query}));
        image_indices_ = run_program({WFS_PROGRAM, "index", "list", image_->path()});
        harness_ = new FuseMountHarness(WFSMOUNT_PROGRAM, {"-f", image_->path()});
        mounted_ = harness_->start();
        // The harness's own error and the mounted program's stderr are kept so that every test's
        // failure shows why the mount did not start.
        if (!mounted_)
            mount_error_ = harness_->error() + harness_->program_stderr();
    }

    // Unmounts only what was mounted and resets the pointers, so a later run of the suite in the
    // same process starts clean.
    static void TearDownTestSuite()
    {
        if (harness_ != nullptr && mounted_)
            harness_->unmount();
        delete harness_;
        delete image_;
        harness_ = nullptr;
        image_ = nullptr;
        image_answers_.clear();
    }

    void SetUp() override
    {
        // Checked before mounted_, so a host without /dev/fuse reports the missing facility rather
        // than a failed mount.
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
        ASSERT_TRUE(mounted_) << mount_error_;
    }

    // Dereferences harness_, so it may only be called once SetUp has passed.
    static const std::string& Mount() { return harness_->mount_point(); }

    // Runs a shell command through the harness; the commands given here name the mount point as
    // $MNT.
    static CommandResult Shell(const std::string& command) { return harness_->run(command); }

    static FixtureImage* image_;
    static FuseMountHarness* harness_;
    static bool mounted_;
    static std::string mount_error_;
    static std::vector<CommandResult> image_answers_;
    static CommandResult image_indices_;
};

FixtureImage* MountPoint::image_ = nullptr;
FuseMountHarness* MountPoint::harness_ = nullptr;
bool MountPoint::mounted_ = false;
std::string MountPoint::mount_error_;
std::vector<CommandResult> MountPoint::image_answers_;
CommandResult MountPoint::image_indices_;

TEST_F(MountPoint, QueriesAnswerAsOnTheImage)
{
    // A mismatch means SetUpTestSuite stopped before taking every answer, and the loop below would
    // then index past the end.
    ASSERT_EQ(image_answers_.size(), std::size(QUERIES));
    for (size_t index = 0; index < std::size(QUERIES); index++) {
        SCOPED_TRACE(QUERIES[index]);
        ASSERT_EQ(image_answers_[index].exit_status, 0) << image_answers_[index].error_output;
        CommandResult mounted = run_program({WFS_PROGRAM, "query", Mount(), QUERIES[index]});
        EXPECT_EQ(mounted.exit_status, 0) << mounted.error_output;
        // Compared as multisets because the image and the mount need not list the same entries in
        // the same order.
        EXPECT_EQ(lines_of(mounted.output), lines_of(image_answers_[index].output));
    }
}

TEST_F(MountPoint, QueryTheVolumeRejectsFailsWithItsReason)
{
    // Expects "size>1k" to be turned down while reading the results, exiting 1 with the reason and
    // printing no paths.
    CommandResult result = run_program({WFS_PROGRAM, "query", Mount(), "size>1k"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error_output.find("wfs query: reading the results failed: Invalid argument"),
        std::string::npos)
        << result.error_output;
    EXPECT_EQ(result.output, "");
}

TEST_F(MountPoint, IndicesListAsOnTheImageAndChangeThroughTheMount)
{
    ASSERT_EQ(image_indices_.exit_status, 0) << image_indices_.error_output;
    // Each call lists afresh, so every check below sees the mount's state at that moment.
    auto list = [] { return run_program({WFS_PROGRAM, "index", "list", Mount()}); };
    CommandResult listed = list();
    EXPECT_EQ(listed.exit_status, 0) << listed.error_output;
    EXPECT_EQ(lines_of(listed.output), lines_of(image_indices_.output));

    // The index is created, created again, removed and removed again in this order, so the shared
    // mount's index list ends up as it started for the other tests.
    CommandResult created
        = run_program({WFS_PROGRAM, "index", "create", Mount(), "user:probe", "LLNG"});
    EXPECT_EQ(created.exit_status, 0) << created.error_output;
    std::multiset<std::string> with_probe = lines_of(image_indices_.output);
    // Apart from the new index, the list must still match the image's list exactly.
    with_probe.insert("user:probe int64");
    EXPECT_EQ(lines_of(list().output), with_probe);

    // A second create of the same name must fail with exit 1 and name the index.
    CommandResult again
        = run_program({WFS_PROGRAM, "index", "create", Mount(), "user:probe", "LLNG"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.error_output.find("cannot create index \"user:probe\""), std::string::npos)
        << again.error_output;

    CommandResult removed = run_program({WFS_PROGRAM, "index", "remove", Mount(), "user:probe"});
    EXPECT_EQ(removed.exit_status, 0) << removed.error_output;
    EXPECT_EQ(lines_of(list().output), lines_of(image_indices_.output));
    // Removing an index that is already gone must fail too.
    EXPECT_EQ(run_program({WFS_PROGRAM, "index", "remove", Mount(), "user:probe"}).exit_status, 1);
}

// One live-query scenario; every path in it is relative to the case's folder, which follow_changes
// adds in front.
struct LiveCase {
    const char* label;
    const char* query;
    // Shell commands run in the case's own folder ($D) on the mount.
    const char* commands;
    // The last command, whose "+" line shows that every earlier line came.
    const char* last_command;
    const char* last_line;
    std::vector<std::string> expected;  // in order, before the last line
};

// For by_size: "small" is 5 bytes and does not match; big at 3000 bytes gives "+ big", and
// truncating it gives "- big"; appending 5000 bytes makes small 5005 bytes, giving "+ small", and
// rm gives "- small" but nothing for big, which no longer matched. In by_name, renaming sub to
// moved keeps e.live matching, so no line comes until it is removed.
const LiveCase live_cases[] = {
        LiveCase{"by_name", "name==*.live",
            "echo one > \"$D/a.live\" && echo two > \"$D/b.other\" && "
            "echo more >> \"$D/a.live\" && mv \"$D/a.live\" \"$D/c.live\" && "
            "mv \"$D/b.other\" \"$D/d.live\" && mv \"$D/d.live\" \"$D/d.other\" && "
            "mkdir \"$D/sub\" && echo three > \"$D/sub/e.live\" && "
            "mv \"$D/sub\" \"$D/moved\" && rm \"$D/c.live\" \"$D/moved/e.live\" \"$D/d.other\"",
            ": > \"$D/zz.live\"", "zz.live",
            {"+ a.live", "- a.live", "+ c.live", "+ d.live", "- d.live", "+ sub/e.live",
                "- c.live", "- moved/e.live"}},
        LiveCase{"across_folders", "name==*.txt",
            "mkdir -p \"$D/d2/sub\" \"$D/other\" && echo one > \"$D/d2/p.txt\" && "
            "mv \"$D/d2/p.txt\" \"$D/d2/sub/q.txt\" && mv \"$D/d2/sub/q.txt\" \"$D/other/q.txt\" && "
            "mv \"$D/other/q.txt\" \"$D/q.txt\" && mv \"$D/q.txt\" \"$D/d2/r.skip\" && "
            "mv \"$D/d2/r.skip\" \"$D/other/r.skip\" && rm \"$D/other/r.skip\"",
            ": > \"$D/zz.txt\"", "zz.txt",
            {"+ d2/p.txt", "- d2/p.txt", "+ d2/sub/q.txt", "- d2/sub/q.txt", "+ other/q.txt",
                "- other/q.txt", "+ q.txt", "- q.txt"}},
        LiveCase{"by_size", "size>=1000",
            "printf 'small' > \"$D/small\" && head -c 3000 /dev/zero > \"$D/big\" && "
            ": > \"$D/big\" && head -c 5000 /dev/zero >> \"$D/small\" && "
            "rm \"$D/small\" \"$D/big\"",
            "head -c 1500 /dev/zero > \"$D/zz\"", "zz", {"+ big", "- big", "+ small", "- small"}}
};

// Runs one live query case in a folder of its own on the mount.
void follow_changes(const LiveCase& test)
{
    // Each case gets its own folder, so paths from different cases never collide on the shared
    // mount.
    std::string folder = std::string("live-") + test.label;
    ASSERT_EQ(MountPoint::Shell("mkdir \"$MNT/myfs/" + folder + "\"").exit_status, 0);
    test_support::ScratchFolder files;
    // The live query runs in the background while the shell commands below change the mount.
    BackgroundProgram live({WFS_PROGRAM, "query", "--live", MountPoint::Mount(), test.query}, files.path());
    // The changes start only after the query says on stderr that it is following, so none is made
    // before it watches.
    ASSERT_TRUE(live.WaitFor("following", true)) << live.Errors();

    // The prefix sets D for the chained commands, which all refer to "$D".
    std::string in_folder = "D=\"$MNT/myfs/" + folder + "\" && ";
    CommandResult changed = MountPoint::Shell(in_folder + test.commands);
    EXPECT_EQ(changed.exit_status, 0) << changed.error_output;
    // The last command creates an entry that matches; since lines come in order, seeing its "+"
    // line means every earlier line was printed.
    ASSERT_EQ(MountPoint::Shell(in_folder + test.last_command).exit_status, 0);
    // E.g. for by_name this is "+ live-by_name/zz.live\n".
    std::string last_line = "+ " + folder + "/" + test.last_line + "\n";
    EXPECT_TRUE(live.WaitFor(last_line)) << live.Output() << live.Errors();
    // SIGINT must end the live query with exit status 0.
    EXPECT_EQ(live.Interrupt(), 0) << live.Errors();

    std::string expected;
    // Keeps the two-character sign, e.g. "+ ", and puts the folder in front of the rest: "+
    // a.live" becomes "+ live-by_name/a.live".
    for (const std::string& line : test.expected) {
        std::string sign = line.substr(0, 2);
        expected += sign + folder + "/" + line.substr(2) + "\n";
    }
    // An exact comparison, so any extra, missing or reordered line fails the case.
    EXPECT_EQ(live.Output(), expected + last_line);
}

TEST_F(MountPoint, LiveQueriesPrintExactlyTheEntriesThatStartOrStopMatching)
{
    for (const LiveCase& test : live_cases) {
        SCOPED_TRACE(test.label);
        follow_changes(test);
    }
}

TEST_F(MountPoint, LiveQueryOfAMalformedQueryIsAUsageError)
{
    // The query "name==a &&" is 10 characters long, so position 10 lies just past its end, where
    // an operand is missing; a malformed query exits with 2 rather than 1.
    CommandResult result = run_program({WFS_PROGRAM, "query", "--live", Mount(), "name==a &&"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.error_output.find("at position 10"), std::string::npos)
        << result.error_output;
}

TEST_F(MountPoint, OnlineCheckOfACleanVolumeIsClean)
{
    // Looking only (-v, -n) or repairing (-y), a check of the clean mount must find nothing and
    // change nothing.
    for (const char* option : {"-v", "-n", "-y"}) {
        SCOPED_TRACE(option);
        CommandResult result = run_program({WFS_PROGRAM, "check", option, Mount()});
        EXPECT_EQ(result.exit_status, 0) << result.output << result.error_output;
        EXPECT_NE(result.output.find("0 faults left, 0 repaired"), std::string::npos)
            << result.output;
    }
}

TEST_F(MountPoint, OnlineCheckWhileAnotherProcessWritesKeepsEveryFileIntact)
{
    constexpr int FILES = 150;
    ASSERT_EQ(Shell("mkdir \"$MNT/myfs/writes\"").exit_status, 0);
    test_support::ScratchFolder files;
    // The writer runs outside the harness, so it uses the mount path itself rather than $MNT; "||
    // exit 1" ends it with a failure on the first write that fails.
    std::string writer = "for i in $(seq 1 " + std::to_string(FILES)
        + "); do printf 'file %s\\n' $i > \"" + Mount() + "/myfs/writes/f$i\" || exit 1; done";
    // The writer runs in the background so that the checks below overlap its writes.
    BackgroundProgram writing({"/bin/sh", "-c", writer}, files.path());
    // The first check starts while the writer does; more follow until it
    // is done.
    do {
        // As a do-while loop, at least one check runs even when the writer finishes first, and
        // every check must exit 0 while files are still being written.
        CommandResult result = run_program({WFS_PROGRAM, "check", Mount()});
        EXPECT_EQ(result.exit_status, 0) << result.output << result.error_output;
    } while (!writing.Ended());
    EXPECT_EQ(writing.Wait(), 0) << writing.Errors();

    // Reads f1 to f150 in order, so the expected text is "file 1\n" through "file 150\n".
    CommandResult contents = Shell("for i in $(seq 1 " + std::to_string(FILES)
        + "); do cat \"$MNT/myfs/writes/f$i\"; done");
    std::string expected;
    for (int i = 1; i <= FILES; i++)
        expected += "file " + std::to_string(i) + "\n";
    EXPECT_EQ(contents.output, expected);
    // One more check after all the writes have finished.
    CommandResult after = run_program({WFS_PROGRAM, "check", Mount()});
    EXPECT_EQ(after.exit_status, 0) << after.output;
}

// One message sent on the control channel in a state where it is not expected; the mount must hang
// up and keep serving.
struct HostileRequest {
    const char* label;
    bool greet;            // whether the caller greets properly first
    uint8_t kind;          // of the message sent then
    std::string payload;
    const char* answer;    // a failure line expected before the hang-up, or null
};

// An attribute request for `path` below the mount point.
std::string attribute_list_of(const std::string& path)
{
    // Builds an encoded attribute request so that a test can cut it short or give it a path the
    // mount must turn down.
    wfsmount::AttributeRequest request;
    request.path = path;
    return wfsmount::encode_attribute_request(request);
}

std::string check_call(uint32_t code)
{
    // Value-initialised, so every field but the code and the magic is zero; the struct's raw bytes
    // become the payload.
    wfsmount::control_check_payload call{};
    call.code = code;
    call.record.magic = wfs::CHECK_MAGIC;
    return std::string(reinterpret_cast<const char*>(&call), sizeof(call));
}

// Connects to the shared mount's control channel with the tests' timeout
// and, when `greeting` is given, greets it and receives the answer there;
// *socket is left as it was when a step fails.
void connect_to_mount(int* socket, wfsmount::control_message* greeting = nullptr)
{
    // The same canonical path is used to connect and as the greeting text; a greeting naming
    // another path is turned down.
    std::string canonical;
    ASSERT_TRUE(wfsmount::canonical_path(MountPoint::Mount().c_str(), &canonical));
    int connected = wfsmount::control_connect(canonical.c_str());
    // An ASSERT inside this void helper returns only from the helper, leaving *socket at -1, which
    // is why each caller asserts on the socket afterwards.
    ASSERT_GE(connected, 0);
    wfsmount::control_set_timeout(connected, 20);
    if (greeting != nullptr) {
        ASSERT_TRUE(wfsmount::control_send_text(connected, wfsmount::CONTROL_GREETING, canonical));
        // The caller then checks message.kind, which must be CONTROL_DONE for an accepted
        // greeting.
        ASSERT_EQ(wfsmount::control_receive(connected, greeting), fssh::FSSH_OK);
    }
    *socket = connected;
}

// Sends one request out of turn and expects to be hung up on.
void send_out_of_turn(const HostileRequest& test)
{
    int socket = -1;
    wfsmount::control_message message;
    // Greets first only for cases that need a greeted caller, so the ungreeted cases test requests
    // sent before any greeting.
    connect_to_mount(&socket, test.greet ? &message : nullptr);
    ASSERT_GE(socket, 0);
    if (test.greet) {
        ASSERT_EQ(message.kind, wfsmount::CONTROL_DONE);
    }
    ASSERT_TRUE(wfsmount::control_send_text(socket, static_cast<wfsmount::control_kind>(test.kind),
        test.payload));
    std::string failures;
    fssh::status_code status;
    // Reads until the channel stops answering, collecting the text of each error message in case
    // the mount says why it hangs up.
    while ((status = wfsmount::control_receive(socket, &message)) == fssh::FSSH_OK) {
        if (message.kind == wfsmount::CONTROL_ERROR)
            failures += message.payload;
    }
    // A broken pipe, rather than a timeout or other status, shows that the mount closed the
    // connection.
    EXPECT_EQ(status, fssh::FSSH_BROKEN_PIPE) << "the mount hangs up on the caller";
    if (test.answer != nullptr) {
        EXPECT_NE(failures.find(test.answer), std::string::npos) << failures;
    }
    wfsmount::control_close(socket);

    // After each rejected caller the mount must still answer an ordinary query with both hello.txt
    // entries.
    CommandResult query = run_program({WFS_PROGRAM, "query", MountPoint::Mount(), "name==hello.txt"});
    EXPECT_EQ(query.exit_status, 0) << query.error_output;
    EXPECT_EQ(lines_of(query.output), lines_of("hello.txt\nsub/hello.txt\n"));
}

TEST_F(MountPoint, CallerSpeakingOutOfTurnIsDroppedAndTheMountServesOn)
{
    // Cases built with check_call or attribute_list_of send payloads cut to 40 or 8 bytes, or
    // paths containing ".." or lacking a leading slash; kind 12 is a value the test treats as
    // unknown.
    const HostileRequest requests[] = {
        HostileRequest{"request_before_greeting", false, wfsmount::CONTROL_QUERY, "name==*",
            nullptr},
        HostileRequest{"greeting_for_another_mount", false, wfsmount::CONTROL_GREETING,
            "/elsewhere", "this wfsmount serves"},
        HostileRequest{"unknown_kind", true, 12, "", nullptr},
        HostileRequest{"answer_sent_as_request", true, wfsmount::CONTROL_OUTPUT, "x", nullptr},
        HostileRequest{"index_create_without_type", true, wfsmount::CONTROL_INDEX_CREATE,
            "user:x", nullptr},
        HostileRequest{"check_step_without_start", true, wfsmount::CONTROL_CHECK,
            check_call(wfsmount::CONTROL_CHECK_STEP), nullptr},
        HostileRequest{"check_call_cut_short", true, wfsmount::CONTROL_CHECK,
            check_call(wfsmount::CONTROL_CHECK_BEGIN).substr(0, 40), nullptr},
        HostileRequest{"attribute_request_cut_short", true, wfsmount::CONTROL_ATTRIBUTE,
            attribute_list_of("/myfs/hello.txt").substr(0, 8), nullptr},
        HostileRequest{"attribute_path_climbing_out", true, wfsmount::CONTROL_ATTRIBUTE,
            attribute_list_of("/myfs/../myfs/hello.txt"), nullptr},
        HostileRequest{"attribute_path_not_absolute", true, wfsmount::CONTROL_ATTRIBUTE,
            attribute_list_of("myfs/hello.txt"), nullptr},
    };
    for (const HostileRequest& test : requests) {
        SCOPED_TRACE(test.label);
        send_out_of_turn(test);
    }
    // A full check must still succeed, so none of the rejected check calls above left a check
    // running.
    CommandResult check = run_program({WFS_PROGRAM, "check", Mount()});
    EXPECT_EQ(check.exit_status, 0) << "no check is left behind: " << check.error_output;
}

TEST_F(MountPoint, CheckOfACallerThatVanishesIsEndedAndTheMountServesOn)
{
    int socket = -1;
    wfsmount::control_message message;
    connect_to_mount(&socket, &message);
    ASSERT_GE(socket, 0);
    // Begins a check and then drops the connection without finishing it.
    std::string start = check_call(wfsmount::CONTROL_CHECK_BEGIN);
    ASSERT_TRUE(wfsmount::control_send_text(socket, wfsmount::CONTROL_CHECK, start));
    ASSERT_EQ(wfsmount::control_receive(socket, &message), fssh::FSSH_OK);
    wfsmount::control_check_payload answer;
    // The answer must be exactly one control_check_payload before it is copied out and read.
    ASSERT_EQ(message.payload.size(), sizeof(answer));
    memcpy(&answer, message.payload.data(), sizeof(answer));
    EXPECT_EQ(answer.status, fssh::FSSH_OK) << "the check started";
    // Closing here leaves a check started but never ended by its caller.
    wfsmount::control_close(socket);

    // A read and a complete check both work afterwards, so the abandoned check no longer holds the
    // mount.
    EXPECT_EQ(Shell("cat \"$MNT/myfs/hello.txt\" > /dev/null").exit_status, 0);
    CommandResult check = run_program({WFS_PROGRAM, "check", Mount()});
    EXPECT_EQ(check.exit_status, 0) << check.output << check.error_output;
}

struct RefusedCall {
    const char* label;
    std::vector<std::string> arguments;  // after the program; "MNT" stands for the mount point
    int exit_status;
};

TEST_F(MountPoint, CallerWhoDidNotMountIsRefused)
{
    // Each call expects its own exit status: 1 for the query and index calls, 8 for the check.
    const RefusedCall calls[] = {
        RefusedCall{"query", {"query", "MNT", "name==*"}, 1},
        RefusedCall{"live_query", {"query", "--live", "MNT", "name==*"}, 1},
        RefusedCall{"index_list", {"index", "list", "MNT"}, 1},
        RefusedCall{"index_create", {"index", "create", "MNT", "user:x", "LLNG"}, 1},
        RefusedCall{"check", {"check", "-y", "MNT"}, 8},
    };
    // The mount point's folders and the program are open to every user;
    // only the channel may refuse.
    ASSERT_EQ(chmod(parent_of(Mount()).c_str(), 0755), 0);
    // Both the mount point's parent and grandparent are opened to every user, so a refusal can
    // only come from the control channel, not from missing permissions on the path.
    ASSERT_EQ(chmod(parent_of(parent_of(Mount())).c_str(), 0755), 0);
    // A copy of the program that other users can run, since the built one may sit where "nobody"
    // cannot reach it.
    test_support::ProgramForOthers program(WFS_PROGRAM);
    ASSERT_TRUE(program.copied()) << program.error();
    for (const RefusedCall& call : calls) {
        SCOPED_TRACE(call.label);
        std::vector<std::string> arguments{program.path()};
        // Every "MNT" argument is replaced with the shared mount point; the rest pass unchanged.
        for (const std::string& argument : call.arguments)
            arguments.push_back(argument == "MNT" ? Mount() : argument);
        // Runs as the user "nobody", who is neither root nor the user who mounted.
        CommandResult result = test_support::run_program_as_nobody(arguments);
        EXPECT_EQ(result.exit_status, call.exit_status) << result.error_output;
        EXPECT_NE(result.error_output.find("only root and the user who mounted"),
            std::string::npos)
            << result.error_output;
        // A refused call must print nothing on standard output.
        EXPECT_EQ(result.output, "");
    }
}

TEST(MountPointTarget, DirectoryThatNoWfsmountServesIsRefused)
{
    // An empty scratch folder that no wfsmount serves, so the query must be refused with exit 1.
    test_support::ScratchFolder folder;
    CommandResult result = run_program({WFS_PROGRAM, "query", folder.path(), "name==*"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.error_output.find("is a directory that no running wfsmount serves"),
        std::string::npos)
        << result.error_output;
}

TEST(MountPointTarget, LiveQueryEndsWithTheMountAndSaysSo)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    // Uses its own image and mount rather than the suite's, because this test unmounts.
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    test_support::ScratchFolder files;
    BackgroundProgram live(
        {WFS_PROGRAM, "query", "--live", harness.mount_point(), "name==*.new"}, files.path());
    // Waits until the live query says it is following before creating the file, so its "+" line is
    // certain to appear.
    ASSERT_TRUE(live.WaitFor("following", true)) << live.Errors();
    ASSERT_EQ(harness.run(": > \"$MNT/myfs/last.new\"").exit_status, 0);
    // Unmounting ends the live query by itself, with exit 1, the one line it printed and a message
    // saying why.
    ASSERT_TRUE(harness.unmount()) << harness.error();
    EXPECT_EQ(live.Wait(), 1);
    EXPECT_EQ(live.Output(), "+ last.new\n");
    EXPECT_NE(live.Errors().find("wfs query: the volume was unmounted"), std::string::npos)
        << live.Errors();
}

// Bitmap faults made on the unmounted image, for the online repair.
struct BitmapFault {
    // One bitmap fault, named by label in the test's name and messages.
    const char* label;
    // Which block's bit to flip, chosen from the superblock.
    int64_t (*block)(const wfs::disk_super_block& super_block);
    // True sets the bit of a block the volume does not use; false clears the bit of one it does.
    bool mark_used;
};

// gtest calls this to print a parameter, so failures show the label rather than raw bytes.
void PrintTo(const BitmapFault& test, std::ostream* out)
{
    *out << test.label;
}

wfs::disk_super_block read_super_block(const std::string& image)
{
    // Value-initialised, so a failed read returns zeros rather than stack garbage.
    wfs::disk_super_block super_block{};
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // The superblock is read straight from the image file at its fixed offset.
    EXPECT_EQ(pread(fd, &super_block, sizeof(super_block), wfs::SUPER_BLOCK_OFFSET),
        static_cast<ssize_t>(sizeof(super_block)));
    close(fd);
    return super_block;
}

// Sets or clears the bitmap bit of `block`; false when it already was so.
bool flip_bitmap_bit(const std::string& image, uint32_t block_size, int64_t block, bool used)
{
    int fd = open(image.c_str(), O_RDWR);
    // The bitmap begins one block into the image, at byte block_size; e.g. with a block_size of
    // 1024, block 13 lies in byte 1025 at bit 1 << 5.
    off_t offset = static_cast<off_t>(block_size) + block / 8;
    uint8_t byte = 0;
    bool flipped = pread(fd, &byte, 1, offset) == 1;
    uint8_t bit = static_cast<uint8_t>(1 << (block % 8));
    // Gives false when the bit already holds the wanted state, so the test knows a real fault was
    // made.
    flipped = flipped && ((byte & bit) != 0) != used;
    // Sets or clears only that one bit and leaves the other seven as they were.
    byte = used ? byte | bit : byte & ~bit;
    flipped = flipped && pwrite(fd, &byte, 1, offset) == 1;
    close(fd);
    return flipped;
}

// Each test starts from a fresh copy of the image with one bit flipped.
class OnlineRepair : public testing::TestWithParam<BitmapFault> {};

TEST_P(OnlineRepair, RepairsTheBitmapAndASecondRunIsClean)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse");
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Read before flipping the bit, because which block to change comes from the superblock's
    // fields.
    wfs::disk_super_block super_block = read_super_block(image.path());
    ASSERT_TRUE(flip_bitmap_bit(image.path(), super_block.block_size,
        GetParam().block(super_block), GetParam().mark_used));
    {
        // The mount lives in this scope so it is unmounted and gone before the image is checked
        // offline below.
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        const std::string& mount = harness.mount_point();
        // Exit status 4 from a plain check of the damaged volume, 1 from the repairing run and 0
        // from the run after it.
        CommandResult found = run_program({WFS_PROGRAM, "check", mount});
        EXPECT_EQ(found.exit_status, 4) << found.output << found.error_output;
        CommandResult repaired = run_program({WFS_PROGRAM, "check", "-y", mount});
        EXPECT_EQ(repaired.exit_status, 1) << repaired.output << repaired.error_output;
        CommandResult again = run_program({WFS_PROGRAM, "check", mount});
        EXPECT_EQ(again.exit_status, 0) << again.output << again.error_output;
        // A file still reads after the repair.
        EXPECT_EQ(harness.run("cat \"$MNT/myfs/hello.txt\"").exit_status, 0);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        // wfsmount must itself exit with 0 after the unmount.
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    // The offline check, which only looks (-n), shows that the repair reached the image file.
    CommandResult offline = run_program({WFS_PROGRAM, "check", "-n", image.path()});
    EXPECT_EQ(offline.exit_status, 0) << offline.output << offline.error_output;
}

INSTANTIATE_TEST_SUITE_P(Faults, OnlineRepair,
    testing::Values(
        BitmapFault{"free_block_marked_used",
            [](const wfs::disk_super_block& super_block) { return super_block.block_count - 1; },
            true},
        BitmapFault{"used_block_marked_free",
            [](const wfs::disk_super_block& super_block) {
                // Computes the block number of the root inode's run from the superblock's
                // group_shift, a block that is in use.
                return wfs::run_to_block(super_block.root_inode, super_block.group_shift);
            },
            false}),
    [](const testing::TestParamInfo<BitmapFault>& info) { return info.param.label; });

}  // namespace
