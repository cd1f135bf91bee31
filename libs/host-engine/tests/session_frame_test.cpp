/*
 * Pins the bytes of the frames a host sends to a viewer and the way agent events turn into them.
 * The first tests build and parse plain frames without a key or a stream. The event tests then
 * pass events through forwarding, where a frame is sealed under the host's key and written to a
 * stream, and read it back at the viewer's end. Stream, key and sealing buffer are shared by
 * successive calls on one connection, so the key's counter shows how many records were sealed.
 * Frames must be read in the order they were written.
 */
#include "ov/host_engine/session_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_support.h"
#include "ov/base/log.h"
#include "ov/host_engine/event_forwarding.h"

namespace ov::host_engine {
namespace {

using host_ipc::AgentEvent;
using test::bytes;
using V = std::vector<std::uint8_t>;

// Takes the first part by value, so a braced byte list can be passed straight in and extended
// without touching anything the caller holds.
V cat(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SessionFrame, HeaderBytesOfTheKnownFrames) {
    struct Case {
        const char* name;
        std::uint64_t pts;
        std::uint32_t flags;
        V payload;
        V expected;
    };
    // The expected bytes are 8 of timestamp, 4 of flags and 4 of payload length, each low byte
    // first, then the payload. For the delta frame 33'333 is 0x8235, so it starts 0x35, 0x82, and
    // its length field reads 1, 0, 0, 0 ahead of the single byte 0xAA. The arrays are written out
    // by hand, so a change of field order or width fails here even if building and parsing still
    // agree with each other.
    const std::vector<Case> cases = {
        {"key frame", 1'000'000, VIDEO_FLAG_KEYFRAME, bytes("abc"),
         cat({0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, bytes("abc"))},
        {"delta frame", 33'333, VIDEO_FLAG_DELTA, {0xAA}, {0x35, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xAA}},
        {"cursor position", 0, VIDEO_FLAG_CURSOR_POSITION, {0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 8, 0, 0, 0, 0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0}},
        {"cursor kind text", 0, VIDEO_FLAG_CURSOR_KIND, {2}, {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"swap marker", 0, VIDEO_FLAG_SWAP_MARKER, {}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"empty clipboard text", 0, VIDEO_FLAG_CLIPBOARD_TEXT, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = build_frame(c.pts, c.flags, c.payload);
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, c.expected);
        EXPECT_EQ(frame->capacity(), frame->size());  // one buffer of exactly payload + 16
        auto back = parse_frame(*frame);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->header, (FrameHeader{c.pts, c.flags, static_cast<std::uint32_t>(c.payload.size())}));
        EXPECT_EQ(V(back->payload.begin(), back->payload.end()), c.payload);
    }
    // Unlike the header fields, the two floats go high byte first: 0.5f is 0x3F000000 and 0.25f is
    // 0x3E800000, with x ahead of y.
    const auto position = cursor_position_payload(0.5f, 0.25f);
    EXPECT_EQ(V(position.begin(), position.end()), (V{0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0}));
    // The wake frame is a bare header: byte 9 holds 1, which makes the flags 0x100, the value
    // audio frames carry, and the length is zero.
    const auto wake = audio_wake_frame();
    EXPECT_EQ(V(wake.begin(), wake.end()), (V{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    const auto keepalive = keepalive_frame();
    EXPECT_EQ(V(keepalive.begin(), keepalive.end()), V(16, 0));
}

// The frame is 16 header bytes plus 4 of payload, 20 in all. A cut to 15 leaves the header
// incomplete, a cut to 19 lacks the last payload byte, and the added byte makes 21. Surplus bytes
// are refused just like missing ones, so a buffer must hold exactly one frame.
TEST(SessionFrame, ReadingRefusesALengthThatDisagreesWithTheBytes) {
    auto frame = *build_frame(5, VIDEO_FLAG_AUDIO, bytes("opus"));
    EXPECT_FALSE(parse_frame(std::span(frame).first(15)));
    EXPECT_FALSE(parse_frame(std::span(frame).first(19)));
    frame.push_back(0);
    EXPECT_FALSE(parse_frame(frame));
}

// One agent event through forward_agent_event, read back by a viewer.
struct Forwarded {
    Status status;
    // Stays empty when the viewer reads no frame, which is how a dropped event shows.
    std::optional<test::Frame> frame;
    // The host key's counter after the event: 1 if a record was sealed, 0 if none was.
    std::uint64_t counter = 0;
};

Forwarded forward(AgentEvent event, ForwardPolicy policy = {}) {
    asio::io_context io;
    auto stream = test::host_stream(io);
    auto key = test::key();
    transport::SealBuffer sealing;
    Forwarded out;
    out.status = test::run(io, forward_agent_event(std::move(event), *stream.send, key, sealing, policy));
    out.counter = key.counter();
    (void)test::run(io, stream.send->finish());
    // The stream was finished before this read, so an event that wrote nothing gives the viewer an
    // end of stream instead of a frame to wait for.
    auto frame = test::run(io, test::next_frame(stream.viewer));
    if (frame) out.frame = std::move(*frame);
    return out;
}

TEST(EventForwarding, EveryFramedKindWithItsFlagsAndPayload) {
    proto::MonitorList monitors{{proto::MonitorInfo{"1", "Built-in", 1920, 1080, true, true, {}}}};
    struct Case {
        const char* name;
        AgentEvent event;
        std::uint64_t pts;
        std::uint32_t flags;
        V payload;
    };
    // Flags are plain numbers here rather than the named constants, so renumbering a constant
    // breaks the test. JSON payloads are compared byte for byte, which fixes key order and spacing
    // too. The length counts bytes, not characters: "héllo" has five letters but six bytes in
    // UTF-8. Empty clipboard text still produces a frame, with length 0.
    const std::vector<Case> cases = {
        {"key frame", AgentEvent::Frame{1'000'000, true, bytes("abc")}, 1'000'000, 0x1, bytes("abc")},
        {"delta frame", AgentEvent::Frame{33'333, false, {9}}, 33'333, 0x0, {9}},
        {"audio", AgentEvent::Audio{20'000, V(120, 0x55)}, 20'000, 0x100, V(120, 0x55)},
        {"cursor kind hidden", AgentEvent::CursorChanged{proto::CursorKind::Hidden}, 0, 0x4, {0x0D}},
        {"cursor position", AgentEvent::CursorPosition{0.5f, 0.25f}, 0, 0x20, {0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0}},
        {"monitors", AgentEvent::MonitorsChanged{monitors}, 0, 0x10,
         bytes(R"({"monitors":[{"id":"1","name":"Built-in","width":1920,"height":1080,"is_primary":true,)"
               R"("is_selected":true,"available_modes":[]}]})")},
        {"encoder info", AgentEvent::EncoderInfo{"libx264", false}, 0, 0x200,
         bytes(R"({"backend":"libx264","hardware":false})")},
        {"host locked", AgentEvent::HostLocked{true}, 0, 0x800, bytes(R"({"locked":true})")},
        {"cursor image", AgentEvent::CursorImage{{137, 80}, 3, 4}, 0, 0x1000,
         bytes(R"({"png":[137,80],"hotspot_x":3,"hotspot_y":4})")},
        {"clipboard text", AgentEvent::ClipboardChanged{"héllo"}, 0, 0x40, bytes("héllo")},
        {"empty clipboard text", AgentEvent::ClipboardChanged{""}, 0, 0x40, {}},
        {"clipboard image", AgentEvent::ClipboardImageChanged{{0x89, 'P', 'N', 'G'}}, 0, 0x400, {0x89, 'P', 'N', 'G'}},
        {"no clipboard files", AgentEvent::ClipboardFileList{}, 0, 0x80, bytes("[]")},
        {"clipboard files", AgentEvent::ClipboardFileList{{{"a.txt", "/tmp/a.txt", 3}}}, 0, 0x80,
         bytes(R"([{"name":"a.txt","path":"/tmp/a.txt","size":3}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = forward(c.event);
        ASSERT_TRUE(got.status) << got.status.error().to_string();
        ASSERT_TRUE(got.frame);
        EXPECT_EQ(got.frame->header, (FrameHeader{c.pts, c.flags, static_cast<std::uint32_t>(c.payload.size())}));
        EXPECT_EQ(got.frame->payload, c.payload) << got.frame->text();
        // One event costs exactly one counter value, even with an empty payload. The viewer counts
        // along, so an extra record would put the two ends out of step.
        EXPECT_EQ(got.counter, 1u);
    }
}

TEST(EventForwarding, KindsWithoutAFrameAndThePolicySwitches) {
    using host_ipc::agent_event::FileOpResponse;
    struct Case {
        const char* name;
        AgentEvent event;
        ForwardPolicy policy;
        bool framed;
        const char* log_line;
    };
    // The policy pair is clipboard first, file transfer second, and a switch left as {} does not
    // forbid. File lists obey only the second: {false, {}} still sends one, while {{}, false}
    // drops it.
    const std::vector<Case> cases = {
        {"heartbeat", AgentEvent::Heartbeat{}, {}, false, "agent heartbeat / exiting noted"},
        {"exiting", AgentEvent::Exiting{}, {}, false, "agent heartbeat / exiting noted"},
        {"file op response", FileOpResponse{}, {}, false,
         "forward_agent_event: FileOpResponse hit primary-stream path; dropping"},
        {"file transfer ack", AgentEvent::FileTransferAck{4, 5}, {}, false,
         "forward_agent_event: FileTransferAck hit primary-stream path; dropping"},
        {"file transfer chunk", AgentEvent::FileTransferChunk{4, 0, {1}, true}, {}, false,
         "forward_agent_event: FileTransferChunk hit primary-stream path; dropping"},
        {"clipboard text forbidden", AgentEvent::ClipboardChanged{"x"}, {false, {}}, false,
         "host clipboard change dropped (allow_clipboard=false policy)"},
        {"clipboard image forbidden", AgentEvent::ClipboardImageChanged{{1}}, {false, true}, false,
         "host clipboard image dropped (allow_clipboard=false policy)"},
        {"file list with clipboard forbidden", AgentEvent::ClipboardFileList{}, {false, {}}, true,
         "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_FILES frame (host→viewer)"},
        {"file list forbidden", AgentEvent::ClipboardFileList{{{"a", "/a", 1}, {"b", "/b", 2}, {"c", "/c", 3}}},
         {{}, false}, false, "host clipboard file list dropped (allow_file_transfer=false policy)"},
        {"clipboard image allowed", AgentEvent::ClipboardImageChanged{{1}}, {true, true}, true,
         "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_IMAGE frame (host→viewer)"},
    };
    // Lets the engine's debug lines through, since a line below the filter's level would not reach
    // the capture and its count would be 0.
    ASSERT_TRUE(log::set_filter("info,orvendal_host_engine=debug"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps lines of earlier cases out of the count.
        log::Capture capture;
        auto got = forward(c.event, c.policy);
        ASSERT_TRUE(got.status);
        EXPECT_EQ(got.frame.has_value(), c.framed);
        // A dropped event must leave the counter at 0. The drop therefore has to come before
        // sealing, or the viewer would miss a counter value and fail to open the next frame.
        EXPECT_EQ(got.counter, c.framed ? 1u : 0u);
        EXPECT_EQ(capture.count(c.log_line), 1u);
    }
    {
        log::Capture capture;
        forward(AgentEvent::ClipboardFileList{{{"a", "/a", 1}, {"b", "/b", 2}, {"c", "/c", 3}}}, {{}, false});
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The whole field text is compared, so the line may report how many files were dropped but
        // not their names or paths.
        EXPECT_EQ(lines[0].fields, " n=3");
    }
    // Puts the plain level back so that later tests in the same process do not run with debug
    // lines on.
    ASSERT_TRUE(log::set_filter("info"));
}

TEST(EventForwarding, HostControlResultAndAFailedWrite) {
    asio::io_context io;
    auto stream = test::host_stream(io);
    auto key = test::key();
    transport::SealBuffer sealing;
    ASSERT_TRUE(
        test::run(io, forward_host_control_result("set_quality", std::nullopt, *stream.send, key, sealing)));
    ASSERT_TRUE(
        test::run(io, forward_host_control_result("reboot", "not allowed", *stream.send, key, sealing)));
    auto first = test::run(io, test::next_frame(stream.viewer));
    auto second = test::run(io, test::next_frame(stream.viewer));
    // Both results were written before either was read, so this also checks that they arrive in
    // order. A missing error becomes a JSON null, not an absent key.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header.flags, VIDEO_FLAG_HOST_CONTROL_RESULT);
    EXPECT_EQ(first->text(), R"({"cmd":"set_quality","error":null})");
    EXPECT_EQ(second->text(), R"({"cmd":"reboot","error":"not allowed"})");

    // The viewer is gone: the write fails, and the record has used its counter.
    stream.viewer.recv.reset();
    auto failed = test::run(
        io, forward_agent_event(AgentEvent::Frame{1, true, {1, 2}}, *stream.send, key, sealing, {}));
    ASSERT_FALSE(failed);
    // The two results used counters 0 and 1 and the failed frame used 2, which leaves 3. The value
    // is not handed back after a failed write, because a counter must not serve twice under one
    // key.
    EXPECT_EQ(key.counter(), 3u);
}

// The writer seals every frame into the one buffer it keeps: a small frame
// after a large one carries nothing of it, and a frame beyond the kept size
// (a key frame of a busy screen) goes through and is given back afterwards.
TEST(EventForwarding, FramesOfAnySizeShareTheWritersSealingBuffer) {
    asio::io_context io;
    auto stream = test::host_stream(io, 512);  // room for every frame before the viewer reads
    auto key = test::key();
    transport::SealBuffer sealing;
    const std::size_t sizes[] = {100'000, 3, 0, 2'500'000, 40'000, 1};
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<std::uint8_t> data(sizes[i]);
        // Adding the index gives each frame its own pattern: frame 0 starts 0, 7, 14 and frame 1
        // starts 1, 8, 15, so bytes left over from the previous frame would be noticed.
        for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<std::uint8_t>(b * 7 + i);
        // Copied before the move below empties the vector, as the comparison at the end needs the
        // original bytes.
        sent.push_back(data);
        ASSERT_TRUE(test::run(io, forward_agent_event(AgentEvent::Frame{33'333 * i, i == 0, std::move(data)},
                                                      *stream.send, key, sealing, {})));
    }
    // Only the addresses are compared. Equal ones after the 2'500'000 byte frame show that small
    // requests share one allocation again.
    const auto kept = sealing.take(16).data();
    EXPECT_EQ(sealing.take(1000).data(), kept) << "a buffer within the kept size is reused";
    (void)test::run(io, stream.send->finish());
    // Reading starts only after the last write, so an earlier record that still depended on the
    // shared buffer would have been overwritten by now and would not match.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(i);
        auto frame = test::run(io, test::next_frame(stream.viewer));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->header.pts_us, 33'333 * i);
        EXPECT_EQ(frame->header.flags, i == 0 ? VIDEO_FLAG_KEYFRAME : VIDEO_FLAG_DELTA);
        EXPECT_EQ(frame->payload, sent[i]);
    }
}

}  // namespace
}  // namespace ov::host_engine
