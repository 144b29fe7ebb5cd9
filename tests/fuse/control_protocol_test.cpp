// The framing of the control channel's messages as the receiving side reads
// them from a peer it must not trust: whole frames come through, frames too
// large or of no known kind are refused before their payload is read, and a
// peer that hangs up mid-frame is a broken pipe, never a short message.

#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using wfsmount::control_message;

// Lays out a frame as the receiver reads it: the 4-byte size in host byte order, one kind byte,
// then the payload. The size is written as given and need not match the payload, which lets cases
// announce more than they send.
std::string frame(uint32_t size, uint8_t kind, const std::string& payload)
{
    std::string bytes(reinterpret_cast<const char*>(&size), sizeof(size));
    bytes.push_back(static_cast<char>(kind));
    return bytes + payload;
}

// One frame the peer sends, the status control_receive must return for it, and the payload
// expected on success.
struct FrameCase {
    const char* label;
    std::string bytes;  // what the peer sends before it hangs up
    fssh::status_code status;
    std::string payload;  // when received
};

// Lets test output name a case by its label instead of dumping its fields.
void PrintTo(const FrameCase& test, std::ostream* out)
{
    *out << test.label;
}

class ControlFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(ControlFrame, IsReceivedWholeOrRefused)
{
    int ends[2];
    // A connected stream pair stands for the channel: end 0 is the peer, end 1 the receiving side.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const std::string& bytes = GetParam().bytes;
    ASSERT_EQ(write(ends[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the peer's end after its bytes is the hang-up, so a receive that wants more than was
    // sent sees end of stream.
    close(ends[0]);
    control_message message;
    EXPECT_EQ(wfsmount::control_receive(ends[1], &message), GetParam().status);
    // The payload is only compared when the frame was accepted.
    if (GetParam().status == fssh::FSSH_OK) {
        EXPECT_EQ(message.payload, GetParam().payload);
    }
    close(ends[1]);
}

// The oversized frames carry no payload at all: a receiver that tried to read one would meet the
// hang-up and answer broken pipe, so FSSH_EBADMSG shows it refused on the header alone.
// "hang_up_in_header" sends 2 of the 4 size bytes; "hang_up_in_payload" announces 10 bytes and
// sends 4.
INSTANTIATE_TEST_SUITE_P(Frames, ControlFrame,
    testing::Values(
        FrameCase{"query", frame(7, wfsmount::CONTROL_QUERY, "name==a"), fssh::FSSH_OK, "name==a"},
        FrameCase{"empty_payload", frame(0, wfsmount::CONTROL_INDEX_LIST, ""), fssh::FSSH_OK, ""},
        FrameCase{"largest_payload",
            frame(wfsmount::CONTROL_MAX_PAYLOAD, wfsmount::CONTROL_QUERY,
                std::string(wfsmount::CONTROL_MAX_PAYLOAD, 'x')),
            fssh::FSSH_OK, std::string(wfsmount::CONTROL_MAX_PAYLOAD, 'x')},
        FrameCase{"payload_too_large", frame(wfsmount::CONTROL_MAX_PAYLOAD + 1, wfsmount::CONTROL_QUERY, ""),
            fssh::FSSH_EBADMSG, ""},
        FrameCase{"huge_size", frame(0xffffffffu, wfsmount::CONTROL_QUERY, ""), fssh::FSSH_EBADMSG, ""},
        FrameCase{"kind_zero", frame(0, 0, ""), fssh::FSSH_EBADMSG, ""},
        FrameCase{"kind_between_requests_and_answers", frame(0, 12, ""), fssh::FSSH_EBADMSG, ""},
        FrameCase{"kind_after_answers", frame(0, 20, ""), fssh::FSSH_EBADMSG, ""},
        FrameCase{"hang_up_in_header", std::string("\x05\x00", 2), fssh::FSSH_BROKEN_PIPE, ""},
        FrameCase{"hang_up_in_payload", frame(10, wfsmount::CONTROL_QUERY, "name"),
            fssh::FSSH_BROKEN_PIPE, ""},
        FrameCase{"hang_up_before_a_frame", "", fssh::FSSH_BROKEN_PIPE, ""}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.label; });

TEST(ControlMessages, SentWholeAndReceivedInOrder)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_TRUE(wfsmount::control_send_text(ends[0], wfsmount::CONTROL_OUTPUT, "first"));
    // The status travels as its raw 4 bytes and comes back byte for byte.
    int32_t done = 1;
    EXPECT_TRUE(wfsmount::control_send(ends[0], wfsmount::CONTROL_DONE, &done, sizeof(done)));
    // The sender refuses a payload over the limit.
    EXPECT_FALSE(wfsmount::control_send(ends[0], wfsmount::CONTROL_OUTPUT, "x",
        wfsmount::CONTROL_MAX_PAYLOAD + 1));
    control_message message;
    ASSERT_EQ(wfsmount::control_receive(ends[1], &message), fssh::FSSH_OK);
    EXPECT_EQ(message.kind, wfsmount::CONTROL_OUTPUT);
    EXPECT_EQ(message.payload, "first");
    ASSERT_EQ(wfsmount::control_receive(ends[1], &message), fssh::FSSH_OK);
    EXPECT_EQ(message.kind, wfsmount::CONTROL_DONE);
    EXPECT_EQ(message.payload, std::string(reinterpret_cast<const char*>(&done), sizeof(done)));
    close(ends[0]);
    // Only the two sent messages were on the stream: after the peer closes, the next receive is a
    // broken pipe, so the refused send wrote nothing.
    EXPECT_EQ(wfsmount::control_receive(ends[1], &message), fssh::FSSH_BROKEN_PIPE);
    close(ends[1]);
}

TEST(ControlSocketName, DependsOnTheWholePathAndFitsAnAddress)
{
    // A 301-character path, far longer than a socket name may be, so the name must stay short yet
    // still depend on the path's last character.
    std::string long_path = "/" + std::string(300, 'm');
    EXPECT_NE(wfsmount::control_socket_name("/mnt/a"), wfsmount::control_socket_name("/mnt/b"));
    EXPECT_NE(wfsmount::control_socket_name(long_path.c_str()),
        wfsmount::control_socket_name((long_path + "x").c_str()));
    // Kept under 100 characters so the name fits a Unix socket address.
    EXPECT_LT(wfsmount::control_socket_name(long_path.c_str()).size(), 100u);
}

}  // namespace
