#pragma once

// The control channel between the wfs program and a running wfsmount: a
// stream socket in the host's abstract socket name space, named after the
// canonical path of the mount point, carrying framed messages. The caller
// opens with a greeting naming the mount point, then sends requests; each
// answer is a run of output and error lines ended by an exit message, or,
// for a check request, one check answer.

#include "kernel/status.h"
#include "wfs/check/check_control.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace wfsmount {

enum control_kind : uint8_t {
    // Requests.
    CONTROL_GREETING = 1,      // the canonical mount point the caller means
    CONTROL_QUERY = 2,         // query text; answered with one line per match
    CONTROL_LIVE_QUERY = 3,    // query text; "+ PATH" / "- PATH" lines until hang-up
    CONTROL_INDEX_LIST = 4,    // no payload; "NAME TYPE" lines
    CONTROL_INDEX_CREATE = 5,  // index name, a zero byte, the 4-byte type code
    CONTROL_INDEX_REMOVE = 6,  // index name
    CONTROL_CHECK = 7,         // control_check_payload
    CONTROL_VOLUME_INFO = 8,   // no payload; "key=value" lines (describe_volume())
    CONTROL_ATTRIBUTE = 9,     // encode_attribute_request(); run as the caller
    // Answers.
    CONTROL_OUTPUT = 16,       // a line for standard output (no newline)
    CONTROL_ERROR = 17,        // a line for standard error (no newline)
    CONTROL_DONE = 18,         // an int32_t: 1 for success, 0 for failure; ends the answer
    CONTROL_CHECK_ANSWER = 19, // control_check_payload with the call's status
};

// Control request codes of the wfs volume that drive a check; the only
// ones the channel carries.
constexpr uint32_t CONTROL_CHECK_BEGIN = 14201;
constexpr uint32_t CONTROL_CHECK_END = 14202;
constexpr uint32_t CONTROL_CHECK_STEP = 14203;

// The payload of a check request and of its answer: the control call
// (start, step or stop), its status in the answer, and the check record.
struct __attribute__((packed)) control_check_payload {
    uint32_t code;
    int32_t status;
    wfs::check_control record;
};

// The largest payload a message may carry: the longest query with room.
constexpr size_t CONTROL_MAX_PAYLOAD = 16384;

struct control_message {
    control_kind kind = CONTROL_DONE;
    std::string payload;
};

// The socket name (for the abstract name space, without its leading zero
// byte) of the mount at `canonical_mount_point`.
std::string control_socket_name(const char* canonical_mount_point);

// The canonical absolute path of `path`; false when it cannot be resolved.
bool canonical_path(const char* path, std::string* canonical);

// Starts listening for callers of the mount at `canonical_mount_point`.
// Returns the socket, or a negative status (FSSH_EADDRINUSE when another
// process holds the name).
int control_listen(const char* canonical_mount_point);

// Accepts one caller on a listening socket: the new socket, or a negative
// status.
int control_accept(int listening_socket);

// Connects to the wfsmount serving `canonical_mount_point`: the socket, or a
// negative status (FSSH_NOT_FOUND when none listens there).
int control_connect(const char* canonical_mount_point);

// The user id of the process at the other end of a connected socket.
fssh::status_code control_peer_user(int socket, uid_t* user);

// Its primary group id.
fssh::status_code control_peer_group(int socket, gid_t* group);

// Sending and receiving stop after `seconds` without progress, so that a
// peer that stops reading or writing cannot hold the other side for ever
// (0: wait without limit).
void control_set_timeout(int socket, int seconds);

// Sends one whole message. False when the peer is gone or stuck.
bool control_send(int socket, control_kind kind, const void* payload, size_t size);
bool control_send_text(int socket, control_kind kind, const std::string& text);

// Receives one whole message. FSSH_OK, FSSH_INTERRUPTED when a signal
// arrived before any of it, FSSH_BROKEN_PIPE when the peer hung up,
// FSSH_TIMED_OUT, or FSSH_EBADMSG for a frame too large or of no known kind.
fssh::status_code control_receive(int socket, control_message* message);

// Closes a socket from the functions above.
void control_close(int socket);

}  // namespace wfsmount
