#include "ov/host_engine/relay_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "engine_test_support.h"
#include "ov/async/task.h"
#include "ov/base/log.h"

namespace ov::host_engine {
namespace {

using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using test::bytes;
using test::run;
using namespace std::chrono_literals;

RelayOut video(std::uint64_t pts, bool key = false) {
    return RelayOut::Event{AgentEvent::Frame{pts, key, bytes("h264-" + std::to_string(pts))}};
}

// A running writer with the viewer's ends of its streams. The viewer keeps
// one key for the primary stream, whichever stream carries it, as the
// counter continues across them.
struct WriterFixture {
    asio::io_context io;
    async::Channel<RelayOut> queue = async::bounded<RelayOut>(kRelayOutCapacity);
    async::Channel<SendStream> handover = async::bounded<SendStream>(kStreamHandOverCapacity);
    async::Channel<AgentBound> agent = async::bounded<AgentBound>(64);
    transport::MemoryPipe relay = transport::make_memory_pipe(io.get_executor(), 64);
    e2e_crypto::AeadKey viewer_key = test::key();
    std::shared_ptr<std::optional<Status>> result = std::make_shared<std::optional<Status>>();

    explicit WriterFixture(ForwardPolicy policy = {}) {
        RelayWriterInputs in{test::key(), std::move(queue.rx), std::move(relay.send), std::move(handover.rx),
                             agent.tx, policy};
        asio::co_spawn(io, [](RelayWriterInputs in, auto out) -> asio::awaitable<void> {
            out->emplace(co_await relay_writer_loop(std::move(in)));
        }(std::move(in), result), asio::detached);
    }

    void push(RelayOut item) { ASSERT_EQ(queue.tx.try_send(std::move(item)), async::TrySend::sent); }
    test::Frame frame_on(transport::RecvHalf& stream) {
        auto f = run(io, test::read_frame(stream, viewer_key), 5s);
        if (!f) throw std::runtime_error(f.error().to_string());
        return std::move(*f);
    }
    test::Frame relay_frame() { return frame_on(*relay.recv); }
    // A direct stream for the writer; the viewer's end is returned.
    std::unique_ptr<transport::MemoryRecvHalf> hand_over_direct() {
        auto pipe = transport::make_memory_pipe(io.get_executor(), 64);
        EXPECT_EQ(handover.tx.try_send(std::move(pipe.send)), async::TrySend::sent);
        return std::move(pipe.recv);
    }
    Status finish() {
        queue.tx.reset();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        io.restart();
        while (!*result && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
        if (!*result) throw std::runtime_error("writer did not end");
        return std::move(**result);
    }
    void settle() { test::settle(io); }
    // Runs the writer until `done` holds, so that what a test checks next
    // does not hang on how far a busy machine got in a fixed time: an item
    // pushed before the writer took the direct stream goes on the relay.
    void run_until(const std::function<bool()>& done) {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
        if (!done()) throw std::runtime_error("the writer did not get there in time");
    }
    void run_until_ended() {
        run_until([this] { return result->has_value(); });
    }
};

constexpr std::string_view kSwapped = "relay_writer: swapped to direct send stream; relay kept as standby";
constexpr std::string_view kFellBack = "direct send failed; falling back to relay (one-shot)";

TEST(RelayWriter, OnTheRelayFramesGoOutInQueueOrder) {
    WriterFixture w;
    w.push(video(1, true));
    w.push(RelayOut::Event{AgentEvent::Heartbeat{}});
    w.push(RelayOut::HostControlResult{"set_quality", std::nullopt});
    w.push(video(2));
    auto f1 = w.relay_frame();
    EXPECT_EQ(f1.header, (FrameHeader{1, VIDEO_FLAG_KEYFRAME, 6}));
    auto f2 = w.relay_frame();
    EXPECT_EQ(f2.header.flags, VIDEO_FLAG_HOST_CONTROL_RESULT);
    EXPECT_EQ(f2.text(), R"({"cmd":"set_quality","error":null})");
    auto f3 = w.relay_frame();
    EXPECT_EQ(f3.header.pts_us, 2u);
    // The heartbeat wrote nothing: three frames used three counter values.
    EXPECT_EQ(w.viewer_key.counter(), 3u);

    // The hand-over closes without a stream: the writer stays on the relay.
    log::Capture capture;
    w.handover.tx.reset();
    w.push(video(3));
    EXPECT_EQ(w.relay_frame().header.pts_us, 3u);
    auto status = w.finish();
    EXPECT_TRUE(status);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(w.agent.rx.try_recv() == std::nullopt);
}

TEST(RelayWriter, SwapMarkerQueuedFramesThenTheDirectStreamWithOneCounter) {
    WriterFixture w;
    log::Capture capture;
    w.push(RelayOut::SwapMarker{});
    w.push(video(10));
    w.push(video(11));
    auto direct = w.hand_over_direct();
    w.run_until([&] { return capture.count(kSwapped) == 1; });
    w.push(video(12));

    auto marker = w.relay_frame();
    EXPECT_EQ(marker.header, (FrameHeader{0, VIDEO_FLAG_SWAP_MARKER, 0}));
    EXPECT_EQ(w.relay_frame().header.pts_us, 10u);
    EXPECT_EQ(w.relay_frame().header.pts_us, 11u);
    auto keepalive = w.frame_on(*direct);
    EXPECT_EQ(keepalive.header, (FrameHeader{0, 0, 0}));
    EXPECT_EQ(w.frame_on(*direct).header.pts_us, 12u);
    EXPECT_EQ(w.viewer_key.counter(), 5u);
    EXPECT_EQ(capture.count("relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)"), 1u);
    EXPECT_EQ(capture.count(kSwapped), 1u);

    // Closing the queue on the direct path finishes the standby relay stream
    // cleanly and releases the direct one.
    EXPECT_TRUE(w.finish());
    std::array<std::uint8_t, 1> b{};
    auto end = run(w.io, w.relay.recv->read_some(b));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
}

TEST(RelayWriter, OneFallbackToTheRelayThenASecondFailureEndsTheWriter) {
    WriterFixture w;
    log::Capture capture;
    auto direct = w.hand_over_direct();
    w.settle();
    EXPECT_EQ(w.frame_on(*direct).header, (FrameHeader{0, 0, 0}));  // keepalive, counter 0
    w.push(video(20));
    EXPECT_EQ(w.frame_on(*direct).header.pts_us, 20u);  // counter 1

    // The direct path breaks: the next frame fails there (and uses counter 2).
    direct.reset();
    w.push(video(21));
    w.run_until([&] { return capture.count(kFellBack) == 1; });
    auto nudge = w.agent.rx.try_recv();
    ASSERT_TRUE(nudge);
    EXPECT_TRUE(std::holds_alternative<AgentBound::ForceKeyframe>(*nudge));

    // Later frames arrive on the relay after a gap of one counter value.
    w.push(video(22, true));
    e2e_crypto::AeadKeyTestPeer::set_counter(w.viewer_key, 3);
    auto resumed = w.relay_frame();
    EXPECT_EQ(resumed.header, (FrameHeader{22, VIDEO_FLAG_KEYFRAME, 7}));

    // No second fallback: a failure on the relay ends the writer with it.
    w.relay.recv.reset();
    w.push(video(23));
    w.run_until_ended();
    ASSERT_FALSE(**w.result);
    EXPECT_EQ((*w.result)->error().to_string(), "stream stopped by peer");
    EXPECT_EQ(capture.count(kFellBack), 1u);
}

TEST(RelayWriter, AFailedKeepaliveOnlyWarnsAndTheNextFailureFallsBack) {
    WriterFixture w;
    log::Capture capture;
    auto direct = w.hand_over_direct();
    direct.reset();  // the viewer's end is gone before the keepalive
    w.run_until([&] { return capture.count(kSwapped) == 1; });
    EXPECT_EQ(capture.count("post-swap keepalive write failed; viewer may sit on accept_bi until first real frame"),
              1u);
    EXPECT_EQ(capture.count(kSwapped), 1u);
    EXPECT_FALSE(*w.result);
    w.push(video(30));
    w.push(video(31));
    w.run_until([&] { return capture.count(kFellBack) == 1; });
    e2e_crypto::AeadKeyTestPeer::set_counter(w.viewer_key, 2);
    EXPECT_EQ(w.relay_frame().header.pts_us, 31u);
    EXPECT_TRUE(w.finish());
}

TEST(RelayWriter, AFailureOnTheRelayBeforeAnySwapEndsAtOnce) {
    WriterFixture w;
    w.relay.recv.reset();
    w.push(video(1));
    w.push(video(2));
    w.run_until_ended();
    ASSERT_FALSE(**w.result);
    // What the writer held is released: the queue refuses further items and
    // the agent queue's sender is gone.
    EXPECT_EQ(w.queue.tx.try_send(video(3)), async::TrySend::closed);
    w.agent.tx.reset();
    EXPECT_TRUE(w.agent.rx.ended());
    EXPECT_EQ(w.handover.tx.try_send(nullptr), async::TrySend::closed);
}

TEST(RelayWriter, TheFallbackNudgeIsDroppedWhenTheAgentQueueIsFull) {
    WriterFixture w;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(w.agent.tx.try_send(AgentBound{AgentBound::HeartbeatPing{}}), async::TrySend::sent);
    log::Capture capture;
    auto direct = w.hand_over_direct();
    w.run_until([&] { return capture.count(kSwapped) == 1; });
    direct.reset();
    w.push(video(1));
    w.push(video(2));
    e2e_crypto::AeadKeyTestPeer::set_counter(w.viewer_key, 2);
    EXPECT_EQ(w.relay_frame().header.pts_us, 2u);
    EXPECT_FALSE(*w.result);  // the writer neither waited nor ended
    EXPECT_EQ(w.agent.rx.size(), 64u);
}

TEST(RelayWriter, AnAbortedWriterEndsAndReleasesItsStreams) {
    asio::io_context io;
    auto queue = async::bounded<RelayOut>(kRelayOutCapacity);
    auto handover = async::bounded<SendStream>(kStreamHandOverCapacity);
    auto agent = async::bounded<AgentBound>(64);
    auto relay = transport::make_memory_pipe(io.get_executor(), 8);
    RelayWriterInputs in{test::key(), std::move(queue.rx), std::move(relay.send), std::move(handover.rx), agent.tx, {}};
    auto task = async::spawn(io.get_executor(), [](RelayWriterInputs in) -> asio::awaitable<void> {
        auto status = co_await relay_writer_loop(std::move(in));
        (void)status;
    }(std::move(in)));
    test::settle(io);
    EXPECT_FALSE(task.finished());
    task.abort();
    test::settle(io);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(queue.tx.try_send(video(1)), async::TrySend::closed);
}

}  // namespace
}  // namespace ov::host_engine
