// A direct path that dies under backed-up video: pictures far larger than a
// frame interval of the line are still unsent when the connection ends,
// closed by the viewer or timed out on a cut line. The writer falls back to
// the relay once and pictures go on there, without a core spinning.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "ov/base/log.h"
#include "ov/host_engine/p2p_upgrade.h"
#include "ov/testing/direct_path_end.h"
#include "ov/testing/impaired_line.h"
#include "ov/testing/quic_timeouts.h"
#include "ov/testing/thread_busy.h"
#include "session_harness.h"

namespace ov::host_engine::loopback {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFellBack = "direct send failed; falling back to relay (one-shot)";

// A session on the direct path, which goes through a line of 2 Mbit/s
// towards the viewer; the test plays the agent with pictures sized, not
// coded (the viewer times them without decoding).
struct DirectOverLine {
    // A short idle time-out, with a keep-alive well within it for the paths
    // left whole.
    testing::QuicTimeouts timeouts{"1", "3"};
    Session s;
    log::Capture capture;
    std::unique_ptr<testing::ImpairedLine> line =
        testing::ImpairedLine::start({.up = {.delay = 10ms, .rate_bps = 2'000'000, .buffer_bytes = 64 * 1024},
                                      .down = {.delay = 10ms}})
            .value();
    async::Channel<SendStream> audio = async::bounded<SendStream>(1);
    std::mt19937 rng{3};
    std::uint64_t pts = 0;

    void start_on_direct() {
        s.register_host();
        ASSERT_TRUE(s.registration_seen());
        auto join = s.join_options(/*direct=*/true);
        join.dial_host = false;  // only the host's dial, through the line
        join.decode_video = false;
        Status joined;
        ASSERT_TRUE(s.pair(join, &joined));
        ASSERT_TRUE(joined) << joined.error().to_string();
        ASSERT_TRUE(line->set_far_address(s.relay->joins().at(0).observed_addr));
        s.start_tasks();
        P2pUpgradeInputs in{{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), line->port())},
                            s.conn->endpoint,
                            s.out.tx,
                            std::move(s.send_handover.tx),
                            std::move(s.recv_handover.tx),
                            std::move(audio.tx),
                            {}};
        asio::co_spawn(s.io, run_p2p_upgrade(std::move(in)), asio::detached);
        ASSERT_TRUE(s.poll(
            [&]() -> std::optional<bool> {
                if (capture.count("relay_writer: swapped to direct send stream; relay kept as standby") == 0)
                    return std::nullopt;
                return true;
            },
            15s));
        send(2000, true);
        ASSERT_TRUE(
            s.eventually([](const testing::ViewerStats& st) { return st.on_direct && st.frames >= 1; }, 10s));
    }

    // One picture from the agent. A full queue drops it: the agent's own
    // writer would wait there instead, and the test goes on.
    void send(std::size_t bytes, bool key) {
        std::vector<std::uint8_t> data(bytes);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        pts += 33'333;
        (void)s.out.tx.try_send(RelayOut::Event{AgentEvent{AgentEvent::Frame{pts, key, std::move(data)}}});
    }

    std::size_t relay_frames_since(Clock::time_point t) const {
        std::size_t n = 0;
        for (const auto& a : s.viewer.video_arrivals())
            if (!a.on_direct && a.arrived >= t) ++n;
        return n;
    }
};

using testing::DirectPathEnd;

class DeadDirectPath : public ::testing::TestWithParam<DirectPathEnd> {};

TEST_P(DeadDirectPath, TheWriterFallsBackOnceAndPicturesGoOnOverTheRelay) {
    DirectOverLine f;
    ASSERT_NO_FATAL_FAILURE(f.start_on_direct());

    // A key frame of 400 KB takes the line 1.6 s: long after it has been
    // written, most of it is still unsent when the path ends.
    const auto carried_before = f.line->counters().up.bytes_in;
    f.send(400'000, true);
    ASSERT_TRUE(f.s.poll(
        [&]() -> std::optional<bool> {
            if (f.line->counters().up.bytes_in < carried_before + 32 * 1024) return std::nullopt;
            return true;
        },
        10s))
        << "the key frame never went out on the direct path";
    if (GetParam() == DirectPathEnd::closed_by_viewer)
        f.s.viewer.close_direct_path();
    else
        f.line->set_down(true);

    // The agent goes on at 30 pictures a second, each larger than a frame
    // interval of the line, and answers the writer's key-frame requests,
    // until a dozen pictures have come over the relay, for a second at least.
    const auto ended_at = Clock::now();
    // The host's loop runs on this thread.
    const testing::ThreadBusy host_thread;
    bool key_next = false;
    auto next_picture = ended_at;
    while ((f.relay_frames_since(ended_at) < 12 || Clock::now() < ended_at + 1s) &&
           Clock::now() < ended_at + 30s) {
        while (auto command = f.s.agent.rx.try_recv())
            if (std::holds_alternative<AgentBound::ForceKeyframe>(*command)) key_next = true;
        if (Clock::now() >= next_picture) {
            f.send(key_next ? 40'000 : 12'000, key_next);
            key_next = false;
            next_picture += 33ms;
        }
        test::settle(f.s.io, 5ms);
    }
    std::printf("after the direct path ended: %zu pictures over the relay, the host's thread %s\n",
                f.relay_frames_since(ended_at), host_thread.describe().c_str());

    EXPECT_GE(f.relay_frames_since(ended_at), 12u) << "pictures stopped with the direct path";
    EXPECT_EQ(f.capture.count(kFellBack), 1u);
    EXPECT_EQ(f.s.viewer.stats().fallbacks, 1u);
    EXPECT_FALSE(*f.s.writer_result) << "the writer ended";
    // A writer that loops without waiting takes all of its thread.
    EXPECT_LT(host_thread.share(), 0.5) << host_thread.describe();
}

INSTANTIATE_TEST_SUITE_P(Ends, DeadDirectPath,
                         ::testing::Values(DirectPathEnd::closed_by_viewer,
                                           DirectPathEnd::timed_out_on_a_cut_line),
                         [](const auto& info) { return testing::name_of(info.param); });

}  // namespace
}  // namespace ov::host_engine::loopback
