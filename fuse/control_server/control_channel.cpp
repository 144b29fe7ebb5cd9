#include "fuse/control_server/control_channel.h"

#include "control/attribute_requests.h"
#include "control/control_protocol.h"
#include "control/control_requests.h"
#include "control/query_indices.h"
#include "control/volume_description.h"
#include "fuse/control_server/control_live_queries.h"
#include "fuse/control_server/control_lock.h"
#include "fuse/mount_view.h"
#include "kernel/kernel_stat.h"
#include "kernel_start/mounted_volume.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/permissions.h"
#include "vfs/stat_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace wfsmount {

namespace {

// A caller that sends or reads nothing for this long is dropped, so that it
// cannot hold the mount: a check keeps the kernel lock while it waits for
// the caller's next step.
constexpr int CALLER_TIMEOUT_SECONDS = 10;

// Callers connected at once; more are turned away, so that connections that
// never say who they are cannot use up the process's descriptors.
constexpr size_t MAX_CALLERS = 32;

struct Session {
    int socket = -1;
    uid_t user = 0;
    gid_t group = 0;
    bool admitted = false;
    int live_fd = -1;  // the kernel descriptor of its live query
    fssh::port_id port = -1;
    bool closed = false;
};

// Collects a request's answer while the kernel lock is held; it is sent
// after the lock is released, so that a slow caller never holds the mount.
class AnswerBuffer : public RequestSink {
public:
    void Result(const char* line) override { lines_.emplace_back(CONTROL_OUTPUT, line); }
    void Failure(const char* line) override { lines_.emplace_back(CONTROL_ERROR, line); }

    // Sends the lines and the end of the answer; false when the caller is
    // gone.
    bool Send(int socket, bool succeeded) const
    {
        for (const auto& [kind, line] : lines_) {
            if (!control_send_text(socket, kind, line))
                return false;
        }
        int32_t done = succeeded ? 1 : 0;
        return control_send(socket, CONTROL_DONE, &done, sizeof(done));
    }

private:
    std::vector<std::pair<control_kind, std::string>> lines_;
};

struct Channel {
    std::string mount_point;
    std::string device;  // absolute
    uid_t owner = 0;
    int listening = -1;
    int wake[2] = {-1, -1};
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> stopping{false};
    std::vector<Session> sessions;
};

Channel s_channel;

// The operations the channel's own init and destroy chain to.
void* (*s_next_init)(fuse_conn_info*, fuse_config*) = nullptr;
void (*s_next_destroy)(void*) = nullptr;

fssh::dev_t mounted_device()
{
    fssh::kernel_stat root{};
    if (fssh::kern_read_stat(-1, KERNEL_MOUNT_POINT, true, &root, sizeof(root)) != fssh::FSSH_OK)
        return -1;
    return root.st_dev;
}

// Answers with one failure line and the end of the answer; false, so that
// the caller is dropped.
bool refuse(int socket, const std::string& why)
{
    AnswerBuffer answer;
    answer.Failure(why.c_str());
    answer.Send(socket, false);
    return false;
}

// Only root and the user who mounted may ask for anything but attribute
// requests, which run with the caller's own permissions.
bool may_manage_volume(const Session& session)
{
    return session.user == 0 || session.user == s_channel.owner;
}

// Other users reach the files of root's mounts only, which let every user
// in; a user's own mount keeps its files to that user, here as through FUSE.
bool may_use_attributes(const Session& session)
{
    return may_manage_volume(session) || s_channel.owner == 0;
}

bool refuse_management(const Session& session)
{
    return refuse(session.socket,
        "only root and the user who mounted " + s_channel.mount_point + " (uid "
            + std::to_string(s_channel.owner) + ") may use its control channel");
}

bool greet(Session& session, const control_message& message)
{
    if (message.kind != CONTROL_GREETING)
        return false;
    if (message.payload != s_channel.mount_point) {
        return refuse(session.socket,
            "this wfsmount serves " + s_channel.mount_point + ", not " + message.payload);
    }
    session.admitted = true;
    AnswerBuffer answer;
    return answer.Send(session.socket, true);
}

// Index, query and volume information requests: run under the lock, answered after it.
bool serve_request(Session& session, const control_message& message)
{
    AnswerBuffer answer;
    bool succeeded = false;
    {
        KernelLock hold;
        fssh::dev_t device = mounted_device();
        const char* text = message.payload.c_str();
        if (message.kind == CONTROL_QUERY) {
            succeeded = print_query_matches(device, KERNEL_MOUNT_POINT, text, answer);
        } else if (message.kind == CONTROL_INDEX_LIST) {
            succeeded = list_indices(device, answer);
        } else if (message.kind == CONTROL_VOLUME_INFO) {
            succeeded = describe_volume(device, KERNEL_MOUNT_POINT, s_channel.device.c_str(),
                                        answer);
        } else if (message.kind == CONTROL_INDEX_REMOVE) {
            succeeded = remove_index(device, text, answer);
        } else {
            // The name, a zero byte and the type code.
            size_t name_length = strlen(text);
            uint32_t type = 0;
            if (name_length == 0 || message.payload.size() != name_length + 1 + sizeof(type))
                return false;
            memcpy(&type, text + name_length + 1, sizeof(type));
            succeeded = create_index(device, text, type, answer);
        }
    }
    return answer.Send(session.socket, succeeded);
}

bool open_live(Session& session, const control_message& message)
{
    if (session.live_fd >= 0)
        return false;
    AnswerBuffer answer;
    int fd = -1;
    bool indexed;
    {
        KernelLock hold;
        indexed = check_query_indices(mounted_device(), message.payload.c_str(), answer);
        if (indexed)
            fd = open_live_query(message.payload.c_str(), &session.port);
    }
    if (!indexed)
        return answer.Send(session.socket, false);
    if (fd < 0) {
        answer.Failure(("cannot run the query: " + std::string(fssh::status_text(fd))).c_str());
        return answer.Send(session.socket, false);
    }
    session.live_fd = fd;
    return answer.Send(session.socket, true);
}

bool send_check_answer(int socket, const control_check_payload& call)
{
    return control_send(socket, CONTROL_CHECK_ANSWER, &call, sizeof(call));
}

bool answer_check(int socket, control_check_payload* call, int fd)
{
    call->status = fssh::kern_ioctl(fd, call->code, &call->record, sizeof(call->record));
    return send_check_answer(socket, *call);
}

// Reads the next call of a running check; false for anything but a step or
// the stop.
bool next_check_call(int socket, control_check_payload* call)
{
    control_message message;
    if (control_receive(socket, &message) != fssh::FSSH_OK || message.kind != CONTROL_CHECK
        || message.payload.size() != sizeof(*call)) {
        return false;
    }
    memcpy(call, message.payload.data(), sizeof(*call));
    return call->code == CONTROL_CHECK_STEP || call->code == CONTROL_CHECK_END;
}

// A path below the mount point as a caller resolves it: absolute, without
// ".." that could climb out of what the mount shows.
bool is_plain_mount_path(const std::string& path)
{
    std::string bounded = path + "/";
    return !path.empty() && path[0] == '/' && bounded.find("/../") == std::string::npos;
}

// An attribute request, run as the caller: the kernel checks the caller's
// permissions on the file as it would for the same change through the mount.
bool serve_attribute(Session& session, const control_message& message)
{
    AttributeRequest request;
    if (!decode_attribute_request(message.payload, &request) || !is_plain_mount_path(request.path))
        return false;
    request.path = kernel_path_of_mount_path(request.path);
    AnswerBuffer answer;
    bool succeeded;
    {
        KernelLock hold;
        fssh::set_caller_identity({session.user, session.group, nullptr});
        succeeded = run_attribute_request(request, answer);
        fssh::clear_caller_identity();
    }
    return answer.Send(session.socket, succeeded);
}

// A whole check, from its start to its stop, under one hold of the lock:
// every FUSE request waits until it is over. A caller that goes away or
// sends anything else mid-check is dropped and its check ended by closing
// the descriptor that owns it.
bool serve_check(Session& session, const control_message& message)
{
    control_check_payload call;
    if (message.payload.size() != sizeof(call))
        return false;
    memcpy(&call, message.payload.data(), sizeof(call));
    if (call.code != CONTROL_CHECK_BEGIN)
        return false;
    if (session.user != 0) {
        call.status = fssh::FSSH_NOT_PERMITTED;
        return send_check_answer(session.socket, call);
    }
    KernelLock hold;
    int fd = fssh::kern_open_dir(-1, KERNEL_MOUNT_POINT);
    if (fd < 0) {
        call.status = fd;
        return send_check_answer(session.socket, call);
    }
    OpenDescriptor root(fd);
    bool connected = answer_check(session.socket, &call, fd);
    if (call.status == fssh::FSSH_OK) {
        while (connected) {
            connected = next_check_call(session.socket, &call)
                && answer_check(session.socket, &call, fd);
            if (call.code == CONTROL_CHECK_END)
                break;
        }
    }
    return connected;
}

// Serves the next message of a caller; false when the caller is to be
// dropped (gone, refused, or speaking out of turn).
bool serve_message(Session& session)
{
    control_message message;
    if (control_receive(session.socket, &message) != fssh::FSSH_OK)
        return false;
    if (!session.admitted)
        return greet(session, message);
    if (session.live_fd >= 0)
        return false;  // a live query takes the whole connection
    if (message.kind == CONTROL_ATTRIBUTE && may_use_attributes(session))
        return serve_attribute(session, message);
    if (!may_manage_volume(session))
        return refuse_management(session);
    switch (message.kind) {
    case CONTROL_QUERY:
    case CONTROL_INDEX_LIST:
    case CONTROL_INDEX_CREATE:
    case CONTROL_INDEX_REMOVE:
    case CONTROL_VOLUME_INFO:
        return serve_request(session, message);
    case CONTROL_LIVE_QUERY:
        return open_live(session, message);
    case CONTROL_CHECK:
        return serve_check(session, message);
    default:
        return false;
    }
}

void close_session(Session& session)
{
    if (session.live_fd >= 0) {
        KernelLock hold;
        close_live_query(session.live_fd, session.port);
        session.live_fd = -1;
    }
    control_close(session.socket);
    session.closed = true;
}

void accept_caller()
{
    int socket = control_accept(s_channel.listening);
    if (socket < 0)
        return;
    if (s_channel.sessions.size() >= MAX_CALLERS) {
        control_close(socket);
        return;
    }
    Session session;
    session.socket = socket;
    if (control_peer_user(socket, &session.user) != fssh::FSSH_OK
        || control_peer_group(socket, &session.group) != fssh::FSSH_OK) {
        control_close(socket);
        return;
    }
    control_set_timeout(socket, CALLER_TIMEOUT_SECONDS);
    s_channel.sessions.push_back(session);
}

// Sends every live query's waiting lines to its caller.
void send_live_lines()
{
    for (Session& session : s_channel.sessions) {
        if (session.closed || session.live_fd < 0)
            continue;
        std::vector<std::string> lines;
        {
            KernelLock hold;
            take_live_lines(session.port, &lines);
        }
        for (const std::string& line : lines) {
            if (!control_send_text(session.socket, CONTROL_OUTPUT, line)) {
                close_session(session);
                break;
            }
        }
    }
}

void drain_wake_ups()
{
    char bytes[64];
    while (read(s_channel.wake[0], bytes, sizeof(bytes)) > 0) {
    }
}

void serve_ready_sessions(const std::vector<pollfd>& ready)
{
    // The sessions' descriptors follow the listening and wake-up ones, in
    // the order of the session list as it was when polled.
    for (size_t index = 2; index < ready.size(); index++) {
        Session& session = s_channel.sessions[index - 2];
        if (ready[index].revents != 0 && !serve_message(session))
            close_session(session);
    }
}

void* serve_channel(void*)
{
    while (!s_channel.stopping) {
        std::vector<pollfd> watched{{s_channel.listening, POLLIN, 0}, {s_channel.wake[0], POLLIN, 0}};
        for (const Session& session : s_channel.sessions)
            watched.push_back({session.socket, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[1].revents != 0)
            drain_wake_ups();
        if (s_channel.stopping)
            break;
        serve_ready_sessions(watched);
        if (watched[0].revents != 0)
            accept_caller();
        send_live_lines();
        std::erase_if(s_channel.sessions, [](const Session& session) { return session.closed; });
    }
    // A live query's caller gets what was announced before the end.
    send_live_lines();
    for (Session& session : s_channel.sessions) {
        if (session.closed)
            continue;
        if (session.live_fd >= 0)
            refuse(session.socket, "the volume was unmounted");
        close_session(session);
    }
    s_channel.sessions.clear();
    return nullptr;
}

void close_channel_descriptors()
{
    control_close(s_channel.listening);
    s_channel.listening = -1;
    for (int& end : s_channel.wake) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

// Starts the thread with every signal blocked: they belong to libfuse's
// loop, which ends the mount on them.
bool start_thread()
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int result = pthread_create(&s_channel.thread, nullptr, serve_channel, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result == 0;
}

// Says on standard error why the mount is served without its channel.
void report_no_channel(const char* reason)
{
    fprintf(stderr, "wfsmount: no control channel for %s: %s\n", s_channel.mount_point.c_str(),
        reason);
}

void start_control_channel()
{
    if (s_channel.running || s_channel.mount_point.empty())
        return;
    if (pipe2(s_channel.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        report_no_channel(strerror(errno));
        return;
    }
    s_channel.listening = control_listen(s_channel.mount_point.c_str());
    if (s_channel.listening < 0) {
        report_no_channel(fssh::status_text(s_channel.listening));
        close_channel_descriptors();
        return;
    }
    fssh::status_code status;
    {
        KernelLock hold;
        status = start_live_queries(KERNEL_MOUNT_POINT, s_channel.wake[1]);
    }
    s_channel.stopping = false;
    if (status != fssh::FSSH_OK || !start_thread()) {
        report_no_channel(
            fssh::status_text(status != fssh::FSSH_OK ? status : fssh::FSSH_NO_MEMORY));
        KernelLock hold;
        stop_live_queries();
        close_channel_descriptors();
        return;
    }
    s_channel.running = true;
}

void* init_with_channel(fuse_conn_info* connection, fuse_config* config)
{
    void* private_data = s_next_init != nullptr ? s_next_init(connection, config) : nullptr;
    start_control_channel();
    return private_data;
}

void destroy_with_channel(void* private_data)
{
    stop_control_channel();
    if (s_next_destroy != nullptr)
        s_next_destroy(private_data);
}

}  // namespace

void install_control_channel(fuse_operations* operations, const char* mount_point,
                             const char* device)
{
    if (!canonical_path(mount_point, &s_channel.mount_point))
        s_channel.mount_point.clear();
    if (!canonical_path(device, &s_channel.device))
        s_channel.device = device;
    s_channel.owner = getuid();
    serialize_operations(operations);
    s_next_init = operations->init;
    s_next_destroy = operations->destroy;
    operations->init = init_with_channel;
    operations->destroy = destroy_with_channel;
}

void stop_control_channel()
{
    if (!s_channel.running)
        return;
    s_channel.stopping = true;
    char byte = 1;
    if (write(s_channel.wake[1], &byte, 1) < 0) {
        // Full: a wake-up is waiting already.
    }
    pthread_join(s_channel.thread, nullptr);
    {
        KernelLock hold;
        stop_live_queries();
    }
    close_channel_descriptors();
    s_channel.running = false;
}

}  // namespace wfsmount
