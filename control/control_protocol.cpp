/*
 * Carries framed messages over a Unix stream socket whose abstract name comes from a hash of the
 * canonical mount point, so the server (control_listen, control_accept) and the caller
 * (control_connect) find each other from the same path alone. Each frame is a packed five-byte
 * header, a payload size and a kind, followed by the payload. control_send builds the whole frame
 * and writes it in one loop, and control_receive reads the header, checks its size and kind, then
 * reads exactly that many payload bytes. Failed socket calls become fssh status codes, negative
 * where a descriptor would otherwise be returned, and errno after a failed transfer chooses
 * between interruption, timeout and broken pipe.
 */
#include "control/control_protocol.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace wfsmount {

namespace {

// Callers waiting for the mount to accept them.
constexpr int LISTEN_BACKLOG = 8;

// The header as it travels: packed so it is five bytes with no padding, and copied byte for byte
// from memory, so the size is in the byte order of the host both ends run on.
struct __attribute__((packed)) frame_header {
    uint32_t size;
    uint8_t kind;
};

// Only kinds 1 to 9 and 16 to 19 pass; a frame of any other kind, such as 12, makes
// control_receive answer FSSH_EBADMSG.
bool known_kind(uint8_t kind)
{
    return (kind >= CONTROL_GREETING && kind <= CONTROL_ATTRIBUTE)
        || (kind >= CONTROL_OUTPUT && kind <= CONTROL_CHECK_ANSWER);
}

// The address of the abstract socket of `canonical_mount_point`; the name
// is a hash of the path because a path can be longer than an address holds.
socklen_t socket_address(const char* canonical_mount_point, sockaddr_un* address)
{
    // The name is "wfsmount-control-" and sixteen hex digits, 33 bytes, well within sun_path.
    std::string name = control_socket_name(canonical_mount_point);
    // Zeroing leaves sun_path[0] as the zero byte that puts the name in the abstract name space,
    // where no file is created and nothing has to be unlinked afterwards.
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path + 1, name.data(), name.size());
    // Abstract names are matched on their exact length, so the length covers the family field, the
    // leading zero byte and the 33 name bytes with no trailing NUL; listening and connecting both
    // compute it here, so they agree.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Reads or writes all of `size` bytes; false on failure with errno set
// (ECONNRESET for a peer that hung up).
template <typename Transfer>
bool transfer_all(Transfer transfer, char* data, size_t size, size_t* done)
{
    // `*done` keeps its count across a failure so that the caller can tell whether any byte moved
    // before it.
    while (*done < size) {
        ssize_t moved = transfer(data + *done, size - *done);
        // A zero-byte transfer means the peer closed the stream; setting ECONNRESET gives it an
        // errno like every other failure.
        if (moved == 0) {
            errno = ECONNRESET;
            return false;
        }
        // EINTR, EAGAIN from a timeout and every other error end the loop with errno as the call
        // left it; nothing is retried.
        if (moved < 0)
            return false;
        *done += static_cast<size_t>(moved);
    }
    return true;
}

bool receive_all(int socket, void* data, size_t size, size_t* done)
{
    return transfer_all([socket](char* at, size_t left) { return recv(socket, at, left, 0); },
        static_cast<char*>(data), size, done);
}

// The status of a receive that failed with errno set; a signal counts as an
// interruption only before any byte of the message came.
fssh::status_code receive_failure(bool message_started)
{
    if (errno == EINTR && !message_started)
        return fssh::FSSH_INTERRUPTED;
    // EAGAIN and EWOULDBLOCK are what a receive reports once the limit from control_set_timeout
    // passes.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fssh::FSSH_TIMED_OUT;
    // Everything else, including a signal in the middle of a message and ECONNRESET from a
    // hang-up, is a broken pipe.
    return fssh::FSSH_BROKEN_PIPE;
}

}  // namespace

std::string control_socket_name(const char* canonical_mount_point)
{
    // 64-bit FNV-1a: the greeting compares the whole path, so a collision
    // is refused, never served.
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Each byte is taken as unsigned so that path bytes above 0x7f hash the same whether char is
    // signed or not.
    for (const char* at = canonical_mount_point; *at != '\0'; at++)
        hash = (hash ^ static_cast<uint8_t>(*at)) * 0x100000001b3ULL;
    char name[64];
    // "%016" pads to sixteen digits so every name has the same length; a hash of 0xab prints as
    // fourteen zeros then "ab".
    snprintf(name, sizeof(name), "wfsmount-control-%016" PRIx64, hash);
    return name;
}

bool canonical_path(const char* path, std::string* canonical)
{
    // With a null buffer realpath allocates the result with malloc, hence the free below; it fails
    // for a path that does not exist.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return false;
    *canonical = resolved;
    free(resolved);
    return true;
}

int control_listen(const char* canonical_mount_point)
{
    // SOCK_CLOEXEC keeps the socket out of any program this process executes.
    int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0)
        return fssh::FSSH_NO_MEMORY;
    sockaddr_un address;
    socklen_t length = socket_address(canonical_mount_point, &address);
    // In the abstract name space bind fails with EADDRINUSE while any process holds the name,
    // which turns away a second server for the same mount point.
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0
        || listen(listening, LISTEN_BACKLOG) != 0) {
        // errno is saved before close, which may change it.
        int error = errno;
        close(listening);
        return error == EADDRINUSE ? fssh::FSSH_EADDRINUSE : fssh::FSSH_ERROR;
    }
    return listening;
}

int control_accept(int listening_socket)
{
    // The peer's address is not asked for; its identity comes from SO_PEERCRED instead.
    int socket = accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
    return socket >= 0 ? socket : int{fssh::FSSH_ERROR};
}

int control_connect(const char* canonical_mount_point)
{
    int connected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connected < 0)
        return fssh::FSSH_NO_MEMORY;
    sockaddr_un address;
    socklen_t length = socket_address(canonical_mount_point, &address);
    if (connect(connected, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(connected);
        // With nothing bound to the abstract name, connect reports ECONNREFUSED; both it and
        // ENOENT mean no server for this mount point.
        return error == ECONNREFUSED || error == ENOENT ? fssh::FSSH_NOT_FOUND
                                                        : fssh::FSSH_ERROR;
    }
    return connected;
}

fssh::status_code control_peer_user(int socket, uid_t* user)
{
    // SO_PEERCRED reports the credentials the peer process had when the connection was set up, not
    // any it takes on later.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return fssh::FSSH_ERROR;
    *user = credentials.uid;
    return fssh::FSSH_OK;
}

fssh::status_code control_peer_group(int socket, gid_t* group)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return fssh::FSSH_ERROR;
    *group = credentials.gid;
    return fssh::FSSH_OK;
}

void control_set_timeout(int socket, int seconds)
{
    // A limit of zero seconds turns the timeout off; once it passes, a blocked send or recv fails
    // with EAGAIN.
    timeval limit{seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

bool control_send(int socket, control_kind kind, const void* payload, size_t size)
{
    // Checked before the cast so the 32-bit size is exact, and against the same limit
    // control_receive enforces, so the peer never refuses a frame sent from here.
    if (size > CONTROL_MAX_PAYLOAD)
        return false;
    // Header and payload share one buffer, so a CONTROL_DONE with its 4-byte int32_t becomes a
    // 9-byte frame written by a single loop.
    std::string frame(sizeof(frame_header) + size, '\0');
    frame_header header{static_cast<uint32_t>(size), kind};
    memcpy(frame.data(), &header, sizeof(header));
    // An empty message such as CONTROL_INDEX_LIST may pass a null payload, which memcpy must not
    // be given.
    if (size > 0)
        memcpy(frame.data() + sizeof(header), payload, size);
    size_t sent = 0;
    // MSG_NOSIGNAL makes a write to a hung-up peer fail with EPIPE instead of raising SIGPIPE and
    // ending the process.
    return transfer_all(
        [socket](char* at, size_t left) { return send(socket, at, left, MSG_NOSIGNAL); },
        frame.data(), frame.size(), &sent);
}

bool control_send_text(int socket, control_kind kind, const std::string& text)
{
    return control_send(socket, kind, text.data(), text.size());
}

fssh::status_code control_receive(int socket, control_message* message)
{
    frame_header header;
    size_t received = 0;
    // `received` counts the header bytes that did arrive, so only a signal before the first of
    // them reads as an interruption.
    if (!receive_all(socket, &header, sizeof(header), &received))
        return receive_failure(received > 0);
    // Checked before allocating, so a corrupt size cannot make the payload buffer grow beyond
    // 16384 bytes.
    if (header.size > CONTROL_MAX_PAYLOAD || !known_kind(header.kind))
        return fssh::FSSH_EBADMSG;
    message->kind = static_cast<control_kind>(header.kind);
    message->payload.assign(header.size, '\0');
    received = 0;
    // Any failure in the payload counts as a started message, so a signal here gives
    // FSSH_BROKEN_PIPE, not FSSH_INTERRUPTED.
    if (!receive_all(socket, message->payload.data(), header.size, &received))
        return receive_failure(true);
    return fssh::FSSH_OK;
}

void control_close(int socket)
{
    // Negative values are the statuses the functions above return in place of a socket, so any of
    // their results can be passed here.
    if (socket >= 0)
        close(socket);
}

}  // namespace wfsmount
