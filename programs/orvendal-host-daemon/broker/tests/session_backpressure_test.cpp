// Back-pressure through a whole brokered session: a viewer that stops
// reading holds the agent's writes back with bounded buffering on the way,
// and the session goes on once it reads again.
#include <gtest/gtest.h>

#include <cstdio>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using testing::SessionFixture;

// Until the agent's written bytes have not moved for `quiet`.
std::uint64_t wait_for_stall(const testing::FakeAgent& agent, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto last = agent.written_bytes();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const auto now = agent.written_bytes();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            return now;
        }
    }
    return 0;
}

TEST(SessionBackpressure, AViewerThatStopsReadingStallsTheAgentAndTheSessionRecovers) {
    SessionFixture s;
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    ASSERT_TRUE(s.agent().write_video(1, true));
    ASSERT_TRUE(viewer.wait_for([](const auto& st) { return st.frames >= 1; }, 10s));

    viewer.pause_reading();
    constexpr std::size_t kFrame = 64 * 1024;
    std::optional<testing::VideoPump> video(std::in_place, s.agent(), kFrame, 0ms);
    const auto stalled = wait_for_stall(s.agent(), 2s, 60s);
    ASSERT_GT(stalled, 0u) << "the agent's writes never stalled";
    // What may sit between the agent and the paused viewer: the socket
    // buffers, the relay-out queue (32 frames), the frame being written, and
    // the QUIC windows and send buffers of the host and the relay.
    constexpr std::uint64_t kBound = 48ull << 20;
    EXPECT_LT(stalled, kBound);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.agent().written_bytes(), stalled) << "the agent's writes went on while the viewer read nothing";
    std::printf("agent stalled after %llu bytes\n", static_cast<unsigned long long>(stalled));

    viewer.resume_reading();
    ASSERT_TRUE(testing::eventually([&] { return s.agent().written_bytes() > stalled + 4 * kFrame; }, 20s))
        << "the agent stayed stalled after the viewer read again";
    video.reset();
    // The agent wrote nothing but video: every frame the socket took must
    // reach the viewer.
    const auto written = s.agent().written_items();
    const auto drain_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(viewer.wait_for([&](const auto& st) { return st.frames >= written; }, 60s,
                                "every frame the agent wrote"))
        << viewer.stats().frames << " of " << written << " frames arrived";
    std::printf("drained in %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - drain_from)
                                                                 .count()));
    EXPECT_TRUE(viewer.faults().empty()) << viewer.faults().front();

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

}  // namespace
}  // namespace ov::host_daemon::broker
