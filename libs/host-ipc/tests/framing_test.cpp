/*
 * Feeds byte streams into one end of a connected socket pair and checks what the framing readers
 * make of them at the other end, then checks the bytes that the writers put out. A frame is a
 * four-byte big-endian length word and a body; the top bit of the word marks a binary video frame,
 * whose body starts with an 8-byte timestamp and a keyframe byte. Small streams are written in
 * full before the reader starts, while the tests at the size limit must run writer and reader
 * together on one io_context. Error texts are compared literally, so their wording is fixed here
 * too.
 */
#include "ov/host_ipc/framing.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/ui_bound.h"
#include "test_support.h"

namespace ov::host_ipc {
namespace {

std::string json_frame(const std::string& body) { return test::be32(static_cast<std::uint32_t>(body.size())) + body; }

// A binary frame header word and the 9-byte video header.
std::string video_head(std::uint32_t body_len, std::uint64_t pts, std::uint8_t flag) {
    // The length counts the 9 header bytes plus the data, so a frame with two data bytes passes 11
    // and gets the word 0x8000000b. The caller appends the data itself, which lets a test declare
    // more than it sends.
    std::string out = test::be32(body_len | kBinaryFrameBit);
    // Most significant byte first: a pts of 7 gives seven zero bytes and then 0x07. The counter
    // must be signed, because the loop ends when it steps from 0 to -8.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(pts >> shift);
    out += static_cast<char>(flag);
    return out;
}

// Writes raw bytes (small enough for the socket buffer) and closes the
// sending end, so that a reader that wants more sees the end of the stream.
void send_and_close(UnixSocket& socket, const std::string& bytes) {
    // This write blocks and no reader is running yet, so a stream larger than the socket buffer
    // would hang the test here.
    asio::write(socket, asio::buffer(bytes));
    socket.close();
}

// Success maps to the empty string, so comparing with an expected error text also fails when the
// call unexpectedly succeeds.
std::string error_or_empty(const auto& result) { return result ? std::string() : result.error().to_string(); }

// The first object is 15 bytes long, hence trailing characters at column 16. The JSON reader takes
// the whole header word as a length, so a video frame is refused by size: the binary bit plus 9 is
// 2147483657.
TEST(ReadFramed, RawStreams) {
    const struct {
        const char* name;
        std::string bytes;
        std::string error;  // empty: reads as ping; ends in "...": the start of the text
    } cases[] = {
        {"compact body", json_frame(R"({"kind":"ping"})"), ""},
        {"white space around the value", json_frame(" \t{\"kind\":\"ping\"}\r\n "), ""},
        {"empty body", test::be32(0), "json decode: ..."},
        {"second value after the first", json_frame(R"({"kind":"ping"}{"kind":"ping"})"),
         "json decode: trailing characters at line 1 column 16"},
        {"largest length word plus one", test::be32(kMaxFrameBody + 1), "frame too large: 67108865"},
        {"binary frame on a JSON-only link", video_head(9, 0, 1), "frame too large: 2147483657"},
        {"nothing before the close", "", "early eof"},
        {"half a header", std::string("\0\0", 2), "early eof"},
        {"body cut short", test::be32(20) + R"({"kind")", "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Declared after the io_context so that the sockets are destroyed before the context they
        // belong to.
        test::SocketPair pair(io);
        send_and_close(pair.a, c.bytes);
        auto read = test::run(io, read_framed<UiBound>(pair.b));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, UiBound(UiBound::Ping{}));
        } else if (c.error.ends_with("...")) {
            EXPECT_TRUE(error_or_empty(read).starts_with(c.error.substr(0, c.error.size() - 3))) << error_or_empty(read);
        } else {
            EXPECT_EQ(error_or_empty(read), c.error);
        }
    }
}

// The failed read has already consumed the whole body, so an unknown kind costs one message and
// the next read starts on a header.
TEST(ReadFramed, DecodeErrorLeavesTheStreamAtTheNextFrame) {
    asio::io_context io;
    test::SocketPair pair(io);
    send_and_close(pair.a, json_frame(R"({"kind":"restart"})") + json_frame(R"({"kind":"stop_session"})"));
    auto first = test::run(io, read_framed<UiBound>(pair.b));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().to_string().starts_with("json decode: unknown variant `restart`"));
    EXPECT_EQ(test::run(io, read_framed<UiBound>(pair.b)), UiBound(UiBound::StopSession{}));
    // The peer closed cleanly between frames.
    EXPECT_EQ(error_or_empty(test::run(io, read_framed<UiBound>(pair.b))), "early eof");
}

TEST(ReadFrameBody, GivesTheBodyUndecodedWithTheFramingErrors) {
    asio::io_context io;
    test::SocketPair pair(io);
    // The second frame is a bare length word. Its error shows that the limit is checked on the
    // header, before waiting for a body.
    send_and_close(pair.a, json_frame("not json at all") + test::be32(0x4000001));
    EXPECT_EQ(test::run(io, read_frame_body(pair.b)), std::string("not json at all"));
    EXPECT_EQ(error_or_empty(test::run(io, read_frame_body(pair.b))), "frame too large: 67108865");
}

TEST(WriteFramed, HeaderWordThenCompactBody) {
    asio::io_context io;
    test::SocketPair pair(io);
    ASSERT_TRUE(test::run(io, write_framed(pair.a, UiBound(UiBound::Ping{}))));
    std::string got(4 + 15, '\0');
    asio::read(pair.b, asio::buffer(got));
    EXPECT_EQ(got, json_frame(R"({"kind":"ping"})"));
}

// The failed write comes back as a Status holding the system's text, not as an exception.
TEST(WriteFramed, ClosedPeerGivesTheSystemError) {
    asio::io_context io;
    test::SocketPair pair(io);
    pair.b.close();
    EXPECT_EQ(error_or_empty(test::run(io, write_framed(pair.a, UiBound(UiBound::Ping{})))), "Broken pipe");
}

// The base64 text q7s= decodes to ab bb, so the JSON and binary rows expect the same event. Binary
// sizes are reported with the top bit cleared: 0xffffffff becomes 2147483647.
TEST(ReadAgentFrame, RawStreams) {
    using Frame = AgentEvent::Frame;
    const struct {
        const char* name;
        std::string bytes;
        std::string error;  // empty: expect `event`
        // Left at its default in the rows that expect an error, where it is not compared.
        AgentEvent event;
    } cases[] = {
        {"JSON event", json_frame(R"({"kind":"heartbeat"})"), "", AgentEvent::Heartbeat{}},
        {"JSON frame event", json_frame(R"({"kind":"frame","pts_us":7,"keyframe":true,"data":"q7s="})"), "",
         Frame{7, true, {0xab, 0xbb}}},
        {"binary frame", video_head(11, 7, 1) + "\xab\xbb", "", Frame{7, true, {0xab, 0xbb}}},
        {"binary frame without data", video_head(9, 0xfedcba9876543210ull, 0), "",
         Frame{0xfedcba9876543210ull, false, {}}},
        {"any non-zero keyframe byte", video_head(10, 1, 2) + "x", "", Frame{1, true, {'x'}}},
        {"binary body shorter than its header", test::be32(8 | kBinaryFrameBit) + std::string(8, '\0'),
         "binary frame too short: 8 < header 9", {}},
        {"binary body over the limit", test::be32((kMaxFrameBody + 1) | kBinaryFrameBit),
         "binary frame too large: 67108865", {}},
        {"largest binary word", test::be32(0xffffffff), "binary frame too large: 2147483647", {}},
        {"JSON body over the limit", test::be32(kMaxFrameBody + 1), "frame too large: 67108865", {}},
        {"binary header cut short", test::be32(20 | kBinaryFrameBit) + std::string(5, '\0'), "early eof", {}},
        {"binary data cut short", video_head(20, 0, 0) + "abc", "early eof", {}},
        {"JSON that is no event", json_frame(R"({"kind":"ping"})"), "json decode: unknown variant `ping`...", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        test::SocketPair pair(io);
        send_and_close(pair.a, c.bytes);
        auto read = test::run(io, read_agent_frame(pair.b));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, c.event);
        } else if (c.error.ends_with("...")) {
            EXPECT_TRUE(error_or_empty(read).starts_with(c.error.substr(0, c.error.size() - 3))) << error_or_empty(read);
        } else {
            EXPECT_EQ(error_or_empty(read), c.error);
        }
    }
}

TEST(WriteVideoFrame, ThirteenBytesInFrontOfTheAccessUnit) {
    asio::io_context io;
    test::SocketPair pair(io);
    const std::vector<std::uint8_t> au{0xaa, 0xbb};
    ASSERT_TRUE(test::run(io, write_video_frame(pair.a, 1, true, au)));
    ASSERT_TRUE(test::run(io, write_video_frame(pair.a, 2, false, {})));
    std::string got(13 + 2 + 13, '\0');
    asio::read(pair.b, asio::buffer(got));
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end. The first frame takes 13 + 2 bytes and the empty one 13, which makes 28.
    EXPECT_EQ(got, std::string("\x80\0\0\x0b" "\0\0\0\0\0\0\0\x01" "\x01" "\xaa\xbb"
                               "\x80\0\0\x09" "\0\0\0\0\0\0\0\x02" "\0",
                               28));
}

TEST(WriteVideoFrame, ReadsBackAsTheSameEventAsItsJsonForm) {
    asio::io_context io;
    test::SocketPair pair(io);
    const AgentEvent::Frame frame{33333, true, {0, 0, 0, 1, 0x65, 0x88}};
    ASSERT_TRUE(test::run(io, write_video_frame(pair.a, frame.pts_us, frame.keyframe, frame.data)));
    ASSERT_TRUE(test::run(io, write_framed(pair.a, AgentEvent(frame))));
    auto binary = test::run(io, read_agent_frame(pair.b));
    auto json = test::run(io, read_agent_frame(pair.b));
    ASSERT_TRUE(binary) << binary.error().to_string();
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(*binary, AgentEvent(frame));
    EXPECT_EQ(*json, *binary);
}

// The 64 MiB limit from both sides, with bodies of exactly the limit and one
// byte more; the writers refuse the larger one before sending anything.
TEST(FrameLimit, JsonBodyOfExactlyTheLimit) {
    const std::string prefix = R"({"kind":"rotate_password","password":")";
    const std::string suffix = R"("})";
    // The prefix has 38 bytes and the suffix 2, which leaves 67108824 for the password. An x needs
    // no escaping, so each one adds exactly one byte to the body.
    const std::size_t fill = kMaxFrameBody - prefix.size() - suffix.size();
    UiBound message = UiBound::RotatePassword{std::string(fill, 'x')};

    asio::io_context io;
    test::SocketPair pair(io);
    std::optional<Status> written;
    std::optional<Result<UiBound>> read;
    // Both coroutines must be spawned before the context runs: a body of 64 MiB does not fit the
    // socket buffer, so the writer can finish only while the reader drains it.
    test::spawn_into(io, write_framed(pair.a, message), written);
    test::spawn_into(io, read_framed<UiBound>(pair.b), read);
    io.run();
    io.restart();
    ASSERT_TRUE(*written) << written->error().to_string();
    ASSERT_TRUE(*read) << read->error().to_string();
    // Compared as a bool so that a failure does not print two 64 MiB messages.
    EXPECT_TRUE(*read == message);

    std::get<UiBound::RotatePassword>(message).password += 'x';
    EXPECT_EQ(error_or_empty(test::run(io, write_framed(pair.a, message))), "frame too large: 67108865");
    // Nothing has arrived, not even the length word, so the stream is still usable after the
    // refusal.
    EXPECT_EQ(pair.b.available(), 0u);
}

TEST(FrameLimit, BinaryBodyOfExactlyTheLimit) {
    // One buffer serves both sizes: all but its last byte fill the limit.
    std::vector<std::uint8_t> buffer(kMaxFrameBody - kVideoHeaderLen + 1, 0x5a);
    const auto at_limit = std::span(buffer).first(buffer.size() - 1);
    // Differs from the 0x5a fill, so a lost or shifted last byte shows up in the comparison. The
    // span is a view, so this writes into the buffer itself.
    at_limit.back() = 0x01;

    asio::io_context io;
    test::SocketPair pair(io);
    std::optional<Status> written;
    std::optional<Result<AgentEvent>> read;
    test::spawn_into(io, write_video_frame(pair.a, 9, false, at_limit), written);
    test::spawn_into(io, read_agent_frame(pair.b), read);
    io.run();
    io.restart();
    ASSERT_TRUE(*written) << written->error().to_string();
    ASSERT_TRUE(*read) << read->error().to_string();
    const auto* frame = std::get_if<AgentEvent::Frame>(&**read);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->pts_us, 9u);
    EXPECT_TRUE(std::ranges::equal(frame->data, at_limit));

    EXPECT_EQ(error_or_empty(test::run(io, write_video_frame(pair.a, 9, false, buffer))),
              "binary frame too large: 67108865");
    EXPECT_EQ(pair.b.available(), 0u);
}

}  // namespace
}  // namespace ov::host_ipc
