// Back-pressure through a whole brokered session: a viewer that stops
// reading costs the host no backlog of stale pictures, and the session goes
// on with the present once it reads again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using testing::SessionFixture;

// A viewer that stops reading: the daemon keeps reading the agent (whose
// cursor and other events must not wait behind video), keeps no backlog of
// stale pictures for the viewer, and once the viewer reads again it gets a
// key frame of the screen as it is, not the pictures it missed.
TEST(SessionBackpressure, AViewerThatStopsReadingGetsThePresentOnceItReadsAgain) {
    SessionFixture s(testing::SessionOptions{.agent_answer = testing::answer_keyframes});
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    ASSERT_TRUE(s.agent().write_video(1, true));
    ASSERT_TRUE(viewer.wait_for([](const auto& st) { return st.frames >= 1; }, 10s));

    viewer.pause_reading();
    constexpr std::size_t kFrame = 64 * 1024;
    std::optional<testing::VideoPump> video(std::in_place, s.agent(), kFrame, 5ms);
    // Far more than the transport's windows and buffers between the daemon
    // and the viewer hold (some 20 MiB): had the daemon kept it all, the
    // agent's writes would have stalled long before.
    constexpr std::uint64_t kMissed = 64ull << 20;
    ASSERT_TRUE(testing::eventually([&] { return s.agent().written_bytes() > kMissed; }, 90s))
        << "the agent's writes stalled at " << s.agent().written_bytes() << " bytes";
    const auto written_while_paused = s.agent().written_items();

    const auto before = viewer.stats();
    viewer.resume_reading();
    ASSERT_TRUE(viewer.wait_for([&](const auto& st) { return st.keyframes > before.keyframes && st.frames > st.keyframes + 10; },
                                60s, "a key frame and the pictures after it"))
        << viewer.stats().keyframes << " key frames, " << viewer.stats().frames << " frames";
    video.reset();
    const auto after = viewer.stats();
    EXPECT_LT(after.frames, written_while_paused / 2)
        << "the viewer was sent the pictures it had missed: " << after.frames << " of " << written_while_paused;
    std::printf("frames written while the viewer read nothing: %llu; frames it got: %llu\n",
                static_cast<unsigned long long>(written_while_paused), static_cast<unsigned long long>(after.frames));
    EXPECT_TRUE(viewer.faults().empty()) << viewer.faults().front();
    // This agent did not offer video flow control: it is never sent the
    // commands it does not know.
    for (const auto& command : s.agent().commands()) {
        EXPECT_FALSE(std::holds_alternative<host_ipc::AgentBound::SetVideoHeld>(command));
        EXPECT_FALSE(std::holds_alternative<host_ipc::AgentBound::SetBitrate>(command));
    }

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

// An agent that offered video flow control is held while the viewer reads
// nothing, so it encodes nothing that would only go stale, and is let go
// once the viewer reads again.
TEST(SessionBackpressure, AnAgentThatCanBeHeldEncodesNothingWhileTheViewerReadsNothing) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    testing::SessionOptions options{.video_flow_control = true};
    options.agent_answer = [held](const host_ipc::AgentBound& command) {
        if (auto* h = std::get_if<host_ipc::AgentBound::SetVideoHeld>(&command)) held->store(h->held);
        return testing::answer_keyframes(command);
    };
    SessionFixture s(options);
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    ASSERT_TRUE(s.agent().write_video(1, true));
    ASSERT_TRUE(viewer.wait_for([](const auto& st) { return st.frames >= 1; }, 10s));

    // The agent's capture loop: a picture whenever it is not held.
    std::atomic<bool> running{true};
    std::thread source([&] {
        for (std::uint64_t pts = 1000; running; pts += 1000) {
            if (!held->load() && s.agent().write_video(pts, false, 64 * 1024, 200ms))
                std::this_thread::sleep_for(5ms);
            else
                std::this_thread::sleep_for(1ms);
        }
    });
    viewer.pause_reading();
    const auto held_at = [&] {
        return s.agent().count(host_ipc::AgentBound{host_ipc::AgentBound::SetVideoHeld{true}});
    };
    ASSERT_TRUE(testing::eventually([&] { return held_at() >= 1 && held->load(); }, 60s)) << "the agent was never held";
    // Held for good while the viewer reads nothing: its writes stop.
    const auto settled = s.agent().written_bytes();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(s.agent().written_bytes(), settled + 4 * 64 * 1024) << "the held agent went on writing";

    viewer.resume_reading();
    ASSERT_TRUE(s.agent().wait_for_command(host_ipc::AgentBound{host_ipc::AgentBound::SetVideoHeld{false}}, 1, 30s))
        << "the agent was never let go";
    const auto frames_back = viewer.stats().frames;
    EXPECT_TRUE(viewer.wait_for([&](const auto& st) { return st.frames > frames_back + 20; }, 30s,
                                "pictures after the viewer read again"));
    running = false;
    source.join();
    EXPECT_TRUE(viewer.faults().empty()) << viewer.faults().front();

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

}  // namespace
}  // namespace ov::host_daemon::broker
