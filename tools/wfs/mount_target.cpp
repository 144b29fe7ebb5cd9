/*
 * MountTarget talks to a running wfsmount over its control socket. Connect() resolves the mount
 * point, connects, checks the peer's user and sends the greeting. After that, Request(),
 * FollowLiveQuery() and Call() each send a message and read its answer. Request answers are a run
 * of output and error messages ended by a done message, which CopyAnswer() copies. Call() instead
 * expects one check answer and sets lost_ on any failure. A SIGINT handler, installed only for
 * live queries, sets a flag that ends the follow loop.
 */
#include "tools/wfs/mount_target.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace wfs_tool {

namespace {

// Written by the handler and read in CopyAnswer; volatile sig_atomic_t makes that write from a
// signal handler well defined.
volatile sig_atomic_t s_interrupted = 0;

void note_interrupt(int)
{
    s_interrupted = 1;
}

// Makes SIGINT end a blocking receive (no restart) and note that it came.
void catch_interrupts()
{
    // sa_flags 0 leaves out SA_RESTART, so a blocking system call interrupted by SIGINT fails with
    // EINTR instead of resuming.
    struct sigaction action{};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

// A wfsmount run by root or by the caller itself; anyone else could have
// taken the socket's name before the mount started.
bool trusted_server(uid_t server)
{
    return server == 0 || server == getuid();
}

}  // namespace

bool is_directory(const char* path)
{
    struct stat host_stat;
    // A path that cannot be stat'ed counts as not a directory.
    return stat(path, &host_stat) == 0 && S_ISDIR(host_stat.st_mode);
}

MountTarget::~MountTarget()
{
    wfsmount::control_close(socket_);
}

bool MountTarget::Connect(const char* mount_point)
{
    std::string canonical;
    // Both the connection and the greeting use this canonical path, not the text the caller gave.
    if (!wfsmount::canonical_path(mount_point, &canonical)) {
        fprintf(stderr, "%s: cannot resolve %s: %s\n", command_, mount_point, strerror(errno));
        return false;
    }
    socket_ = wfsmount::control_connect(canonical.c_str());
    // Negative values are statuses. NOT_FOUND gets its own message because the directory exists
    // but nothing serves it.
    if (socket_ == fssh::FSSH_NOT_FOUND) {
        fprintf(stderr,
            "%s: %s is a directory that no running wfsmount serves: give the mount point of "
            "a wfs volume, an image file or a device\n",
            command_, mount_point);
        return false;
    }
    if (socket_ < 0) {
        fprintf(stderr, "%s: cannot reach the wfsmount serving %s: %s\n", command_, mount_point,
            fssh::status_text(socket_));
        return false;
    }
    uid_t server = 0;
    // A failed peer lookup is refused the same as an untrusted user.
    if (wfsmount::control_peer_user(socket_, &server) != fssh::FSSH_OK || !trusted_server(server)) {
        fprintf(stderr, "%s: the process answering for %s is not a wfsmount of root or of this "
                        "user; not trusted\n",
            command_, mount_point);
        return false;
    }
    // The greeting is an ordinary request, so a refusal comes back as a failed done message, with
    // its reason on standard error.
    return Request(wfsmount::CONTROL_GREETING, canonical, stdout);
}

bool MountTarget::CopyAnswer(FILE* results, bool until_interrupted)
{
    for (;;) {
        wfsmount::control_message message;
        fssh::status_code status = wfsmount::control_receive(socket_, &message);
        // Checked before the status, so an interrupt ends the follow as a success even when the
        // receive failed. A message received at that moment is dropped.
        if (until_interrupted && s_interrupted != 0)
            return true;
        if (status != fssh::FSSH_OK) {
            fprintf(stderr, "%s: lost the connection to wfsmount: %s\n", command_,
                fssh::status_text(status));
            return false;
        }
        switch (message.kind) {
        case wfsmount::CONTROL_OUTPUT:
            fwrite(message.payload.data(), 1, message.payload.size(), results);
            // Payloads carry no terminator, so each line gets result_terminator_, a NUL when
            // results may hold newlines.
            fputc(result_terminator_, results);
            // While following, each line is flushed so it shows before the next blocking receive.
            if (until_interrupted)
                fflush(results);
            break;
        case wfsmount::CONTROL_ERROR:
            fprintf(stderr, "%s: %s\n", command_, message.payload.c_str());
            break;
        case wfsmount::CONTROL_DONE: {
            int32_t succeeded = 0;
            // A done payload of any other size leaves succeeded at 0 and counts as failure.
            if (message.payload.size() == sizeof(succeeded))
                memcpy(&succeeded, message.payload.data(), sizeof(succeeded));
            return succeeded != 0;
        }
        // Any other kind of message during a request is out of turn and ends it.
        default:
            fprintf(stderr, "%s: wfsmount sent an answer out of turn\n", command_);
            return false;
        }
    }
}

bool MountTarget::Request(wfsmount::control_kind kind, const std::string& payload,
    FILE* results)
{
    if (!wfsmount::control_send_text(socket_, kind, payload)) {
        fprintf(stderr, "%s: cannot send the request to wfsmount\n", command_);
        return false;
    }
    return CopyAnswer(results, false);
}

bool MountTarget::FollowLiveQuery(const char* query, FILE* results)
{
    catch_interrupts();
    if (!wfsmount::control_send_text(socket_, wfsmount::CONTROL_LIVE_QUERY, query)) {
        fprintf(stderr, "%s: cannot send the request to wfsmount\n", command_);
        return false;
    }
    // The first answer says whether the query runs; the lines follow.
    if (!CopyAnswer(results, false))
        return false;
    fprintf(stderr, "%s: following \"%s\"; interrupt to end\n", command_, query);
    return CopyAnswer(results, true);
}

fssh::status_code MountTarget::Call(uint32_t code, wfs::check_control* record)
{
    // The request carries OK in its status field; a well-formed answer carries the check's own
    // status there.
    wfsmount::control_check_payload request{code, fssh::FSSH_OK, *record};
    if (!wfsmount::control_send(socket_, wfsmount::CONTROL_CHECK, &request, sizeof(request))) {
        // Once set, lost_ stays set, so Lost() reports the broken channel from then on.
        lost_ = true;
        return fssh::FSSH_BROKEN_PIPE;
    }
    wfsmount::control_message answer;
    fssh::status_code status = wfsmount::control_receive(socket_, &answer);
    if (status == fssh::FSSH_OK && answer.kind == wfsmount::CONTROL_ERROR) {
        // Refused before the check began: wfsmount says why and hangs up.
        fprintf(stderr, "%s: %s\n", command_, answer.payload.c_str());
        lost_ = true;
        return fssh::FSSH_NOT_PERMITTED;
    }
    // An answer of the wrong kind or size is treated as a malformed message and is not copied.
    if (status == fssh::FSSH_OK
        && (answer.kind != wfsmount::CONTROL_CHECK_ANSWER
            || answer.payload.size() != sizeof(wfsmount::control_check_payload))) {
        status = fssh::FSSH_EBADMSG;
    }
    if (status != fssh::FSSH_OK) {
        lost_ = true;
        return status;
    }
    // record changes only after a well-formed answer; on every failure above it keeps what the
    // caller passed in.
    memcpy(&request, answer.payload.data(), sizeof(request));
    *record = request.record;
    return request.status;
}

}  // namespace wfs_tool
