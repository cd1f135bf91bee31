/*
 * Exercises send_framed, recv_framed and recv_json through exact wire bytes and exact error texts.
 * Most tests use a socket pair: the code under test works on one end, while the raw end writes
 * hand-built frames, ends the stream early or reads back what was sent. Each coroutine goes
 * through run(), which drives the io_context until no work is left, so a read needs its bytes or
 * an end of stream to arrive or the test hangs. The frame too large to allocate is tested on a
 * memory pipe instead.
 */
#include "ov/transport/stream_framing.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "ov/transport/memory_stream.h"
#include "stream_test_support.h"

namespace ov::transport {
namespace {

using stream_test::bytes;
using stream_test::frame_bytes;
using stream_test::run;
using stream_test::SocketPair;

TEST(StreamFraming, WireFormatIsBigEndianLengthThenPayload) {
    SocketPair s;
    ASSERT_TRUE(run(s.io, send_framed(s.stream->send(), bytes("abc"))));
    ASSERT_TRUE(run(s.io, send_framed(s.stream->send(), {})));
    // The raw read below blocks until end of stream, so the sending side has to be finished first.
    ASSERT_TRUE(run(s.io, s.stream->send().finish()));
    // An empty payload still makes a frame: "abc" gives the prefix 0, 0, 0, 3 and three bytes, the
    // empty one just four zeros.
    EXPECT_EQ(s.read_raw_to_end(), (std::vector<std::uint8_t>{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}));
}

TEST(StreamFraming, FramesBackToBackReadAsSeparatePayloads) {
    // Larger than the socket's buffer, so writer and reader must interleave
    // and the reader sees partial reads.
    const std::vector<std::vector<std::uint8_t>> payloads = {
        bytes("first"), {}, std::vector<std::uint8_t>(3 << 20, 0xab), bytes("last")};
    SocketPair s;
    // The peer end also has to be asynchronous here, since a blocking write of the 3 MiB payload
    // would stop the only thread that could read it. After the move s.raw must not be used again.
    asio::local::stream_protocol::socket peer_socket = std::move(s.raw);
    SocketStream peer(std::move(peer_socket));

    auto writer = [&]() -> asio::awaitable<Status> {
        for (const auto& p : payloads)
            if (auto r = co_await send_framed(peer.send(), p); !r) co_return r;
        co_return co_await peer.send().finish();
    };
    auto reader = [&]() -> asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> {
        std::vector<std::vector<std::uint8_t>> got;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            // The limit of 4 << 20 (4194304) leaves room for the largest payload, 3 << 20
            // (3145728).
            auto p = co_await recv_framed(s.stream->recv(), 4 << 20);
            if (!p) co_return std::unexpected(std::move(p).error());
            got.push_back(std::move(*p));
        }
        co_return got;
    };
    using namespace asio::experimental::awaitable_operators;
    // The closure is a temporary, but it lives until the end of this full expression, after run()
    // has returned, so the coroutine's captured references stay valid throughout.
    auto [sent, received] = run(s.io, [&]() -> asio::awaitable<std::tuple<Status, Result<std::vector<std::vector<std::uint8_t>>>>> {
        co_return co_await (writer() && reader());
    }());
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_TRUE(received) << received.error().to_string();
    EXPECT_EQ(*received, payloads);

    // After the last frame the stream stands at its end.
    auto after = run(s.io, recv_framed(s.stream->recv(), 16));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "read length prefix: stream finished early (0 bytes read)");
    // The kind is still there beneath the added "read length prefix" text, so a caller can
    // recognise the end of the stream without comparing messages.
    EXPECT_EQ(after.error().kind(), kStreamFinishedKind);
}

TEST(StreamFraming, MaximumIsInclusiveAndAnOversizeFrameIsNotConsumed) {
    SocketPair s;
    const std::vector<std::uint8_t> exact(65536, 1);
    const std::vector<std::uint8_t> over(65537, 2);
    s.write_raw(frame_bytes(65536, exact));
    // Nothing reads until both frames are written, so all 131081 bytes, prefixes included, have to
    // fit in the socket's buffers.
    s.write_raw(frame_bytes(65537, over));
    s.end_raw();

    auto first = run(s.io, recv_framed(s.stream->recv(), 65536));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, exact);

    auto refused = run(s.io, recv_framed(s.stream->recv(), 65536));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "frame exceeds max_len: 65537 > 65536");
    // The payload is still unread on the stream.
    std::vector<std::uint8_t> rest(over.size());
    // The refusal used up only the four prefix bytes, so the next 65537 bytes are exactly the
    // payload.
    ASSERT_TRUE(run(s.io, s.stream->recv().read_exact(rest)));
    EXPECT_EQ(rest, over);
}

TEST(StreamFraming, StreamEndingInsideAFrame) {
    struct Case {
        std::vector<std::uint8_t> wire;
        const char* error;
    };
    // frame_bytes takes the announced length apart from the payload: announcing 5 and passing
    // "abcd" leaves the reader one byte short. An end exactly between frames is an error too, with
    // 0 bytes read.
    const Case cases[] = {
        {{}, "read length prefix: stream finished early (0 bytes read)"},
        {{0, 0}, "read length prefix: stream finished early (2 bytes read)"},
        {frame_bytes(5, bytes("abcd")), "read payload (5 bytes): stream finished early (4 bytes read)"},
        {frame_bytes(70000, {}), "read payload (70000 bytes): stream finished early (0 bytes read)"},
    };
    for (const auto& c : cases) {
        SocketPair s;
        s.write_raw(c.wire);
        s.end_raw();
        // The limit of 1048576 lies above the announced 70000, so that case fails on the missing
        // payload and not on the size check.
        auto r = run(s.io, recv_framed(s.stream->recv(), 1 << 20));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(StreamFraming, WriteErrorsPassUpUnchanged) {
    SocketPair s;
    s.raw.close();
    auto r = run(s.io, send_framed(s.stream->send(), bytes("to nobody")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Broken pipe");
}

TEST(StreamFraming, PayloadBeyondTheLengthFieldIsRefusedBeforeWriting) {
    asio::io_context io;
    auto pipe = make_memory_pipe(io.get_executor());
    // Only the length is looked at; the bytes behind it are never touched.
    static const std::uint8_t anchor = 0;
    // The sum is 4294967296, one more than four bytes can hold. Cut to 32 bits it would become 0
    // and pass for an empty frame.
    const std::span<const std::uint8_t> huge(&anchor, kMaxFramePayload + 1);
    auto r = run(io, send_framed(*pipe.send, huge));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "frame too large: 4294967296");

    // Finishing the empty pipe makes the read below return 0 for end of stream instead of waiting
    // for data.
    ASSERT_TRUE(run(io, pipe.send->finish()));
    std::uint8_t byte;
    auto n = run(io, pipe.recv->read_some(std::span(&byte, 1)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << "nothing was written";
}

TEST(StreamFraming, RecvJsonTakesOneDocumentAndWhiteSpace) {
    struct Case {
        std::vector<std::uint8_t> payload;
        const char* error;  // nullptr: reads as the Ping
    };
    const std::string doc = R"({"seq":7,"note":"hi"})";
    // Columns count from 1: the document is 21 characters long, so the stray x stands at column
    // 22, and the object without a note closes at column 9.
    const Case cases[] = {
        {bytes(doc), nullptr},
        {bytes(doc + " \t\r\n  "), nullptr},
        {bytes(doc + "x"), "trailing characters at line 1 column 22"},
        {bytes(R"({"seq":7})"), "missing field `note` at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SocketPair s;
        // The raw end stays open, so recv_json has to stop at the announced length and not wait
        // for the end of the stream.
        s.write_raw(frame_bytes(static_cast<std::uint32_t>(c.payload.size()), c.payload));
        auto r = run(s.io, recv_json<stream_test::Ping>(s.stream->recv()));
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, (stream_test::Ping{7, "hi"}));
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(StreamFraming, RecvJsonRefusesFramesAbove64KiB) {
    SocketPair s;
    // The payload is all spaces and no document, so getting the size error shows that the limit is
    // applied before any parsing.
    s.write_raw(frame_bytes(65537, std::vector<std::uint8_t>(65537, ' ')));
    s.end_raw();
    auto r = run(s.io, recv_json<stream_test::Ping>(s.stream->recv()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "frame exceeds max_len: 65537 > 65536");
}

}  // namespace
}  // namespace ov::transport
