// Audio through a whole brokered session: the audio stream opens with the
// wake frame and carries the agent's packets, unless the plan forbids audio.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentEvent;
using testing::SessionFixture;

TEST(SessionAudio, AgentPacketsFollowTheWakeFrameUnlessThePlanForbidsAudio) {
    struct Case {
        const char* name;
        std::optional<bool> allow_audio;
        std::uint64_t packets_seen;
    };
    constexpr std::uint64_t kPackets = 5;
    constexpr std::size_t kPacketBytes = 120;
    for (const Case c : {Case{"switch absent", std::nullopt, kPackets}, Case{"allowed", true, kPackets},
                         Case{"forbidden", false, 0}}) {
        SCOPED_TRACE(c.name);
        SessionFixture s({.plan = [&](selfinit::SessionPlan& p) { p.allow_audio = c.allow_audio; }});
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.viewer().wait_for([](const auto& st) { return st.wake_frames == 1; }, 10s));

        for (std::uint64_t i = 0; i < kPackets; ++i) {
            AgentEvent packet{host_ipc::agent_event::Audio{20000 * (i + 1), std::vector<std::uint8_t>(kPacketBytes, 0x5a)}};
            ASSERT_TRUE(s.agent().write_event(std::move(packet)));
        }
        // A video frame behind the packets: the agent reader has handed every
        // packet to the audio writer once the viewer holds the frame.
        ASSERT_TRUE(s.agent().write_video(1, true));
        ASSERT_TRUE(s.viewer().wait_for([](const auto& st) { return st.frames >= 1; }, 10s));
        if (c.packets_seen > 0) {
            ASSERT_TRUE(s.viewer().wait_for_audio(c.packets_seen, 10s));
        } else {
            // Nothing is due; give a stray packet time to show up.
            std::this_thread::sleep_for(500ms);
        }
        const auto st = s.viewer().stats();
        EXPECT_EQ(st.wake_frames, 1u);
        EXPECT_EQ(st.audio_packets, c.packets_seen);
        EXPECT_EQ(st.audio_bytes, c.packets_seen * kPacketBytes);
        EXPECT_TRUE(s.viewer().faults().empty()) << s.viewer().faults().front();

        s.signal_shutdown();
        ASSERT_TRUE(s.wait_for_run());
    }
}

}  // namespace
}  // namespace ov::host_daemon::broker
