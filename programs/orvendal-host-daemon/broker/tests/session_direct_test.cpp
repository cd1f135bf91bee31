// The direct path through a whole brokered session: the move of video and
// input to a direct connection, the way back to the relay when the viewer
// closes it, and the close of every connection at the end of the run.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using testing::SessionFixture;

bool has_direct_video(const ov::testing::TestViewer& viewer, std::size_t at_least) {
    std::size_t n = 0;
    for (const auto& a : viewer.video_arrivals()) n += a.on_direct ? 1 : 0;
    return n >= at_least;
}

void move_and_fall_back(std::chrono::milliseconds pace);

TEST(SessionDirect, VideoAndInputMoveToTheDirectPathAndBackToTheRelayWithAKeyFrame) {
    struct Case {
        const char* name;
        // How fast the agent writes while the stream moves: flat out, frames
        // queue behind the swap marker and still leave on the relay.
        std::chrono::milliseconds pace;
    };
    for (const Case c : {Case{"steady video", 30ms}, Case{"video queued behind the marker", 0ms}}) {
        SCOPED_TRACE(c.name);
        move_and_fall_back(c.pace);
    }
}

void move_and_fall_back(std::chrono::milliseconds pace) {
    SessionFixture s({.direct = true, .agent_answer = testing::answer_keyframes});
    ASSERT_TRUE(s.start());
    std::optional<testing::VideoPump> video(std::in_place, s.agent(), 1000, pace);

    auto& viewer = s.viewer();
    ASSERT_TRUE(viewer.wait_for([](const auto& st) { return st.on_direct && st.input_on_direct; }, 20s,
                                "primary stream and input on the direct path"));
    ASSERT_TRUE(testing::eventually([&] { return has_direct_video(viewer, 3); }));
    video.emplace(s.agent());
    {
        const auto st = viewer.stats();
        EXPECT_EQ(st.swap_markers, 1u);
        EXPECT_EQ(st.keepalives, 1u);
        EXPECT_EQ(st.fallbacks, 0u);
    }
    const proto::InputEvent direct_move{proto::InputEvent::MouseMove{0.25f, 0.75f}};
    ASSERT_TRUE(viewer.send_input(direct_move));
    ASSERT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{direct_move}}));
    EXPECT_EQ(s.log().count("relay_reader: swapping recv to direct stream"), 1u);

    // Past the three nudges, a key frame can only come from the fallback.
    const AgentBound keyframe{AgentBound::ForceKeyframe{}};
    ASSERT_TRUE(s.agent().wait_for_command(keyframe, 3, 20s));
    const auto requests_before = s.agent().count(keyframe);
    const auto closed_at = std::chrono::steady_clock::now();
    viewer.close_direct_path();

    std::optional<ov::testing::VideoArrival> repair;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& a : viewer.video_arrivals())
            if (!a.on_direct && a.keyframe && a.arrived > closed_at) {
                repair = a;
                return true;
            }
        return false;
    }));
    EXPECT_LT(repair->arrived - closed_at, 2s) << "the key frame after the fallback came late";
    EXPECT_EQ(s.agent().count(keyframe), requests_before + 1);
    EXPECT_EQ(s.log().count("direct send failed; falling back to relay (one-shot)"), 1u);
    EXPECT_EQ(viewer.stats().fallbacks, 1u);

    // Input goes back to the relay too; the reader takes it from there.
    ASSERT_TRUE(viewer.wait_for([](const auto& st) { return !st.input_on_direct; }, 10s));
    const proto::InputEvent relay_move{proto::InputEvent::MouseMove{0.75f, 0.25f}};
    ASSERT_TRUE(viewer.send_input(relay_move));
    ASSERT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{relay_move}}));
    EXPECT_TRUE(viewer.faults().empty()) << viewer.faults().front();

    s.signal_shutdown();
    auto run = s.wait_for_run();
    ASSERT_TRUE(run);
    EXPECT_TRUE(*run);
}

TEST(SessionDirect, TheEndOfTheRunClosesTheRelayAndTheDirectConnection) {
    SessionFixture s({.direct = true});
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    {
        testing::VideoPump video(s.agent());
        ASSERT_TRUE(viewer.wait_for([](const auto& st) { return st.on_direct && st.input_on_direct; }, 20s,
                                    "primary stream and input on the direct path"));
    }
    const proto::InputEvent before{proto::InputEvent::MouseMove{0.1f, 0.1f}};
    ASSERT_TRUE(viewer.send_input(before));
    ASSERT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{before}}));

    s.signal_shutdown();
    auto run = s.wait_for_run();
    ASSERT_TRUE(run);
    EXPECT_TRUE(*run);

    // Both connections end with an application close from the host.
    ASSERT_TRUE(testing::eventually([&] { return !viewer.direct_ends().empty(); }))
        << "the direct connection is still open";
    EXPECT_EQ(viewer.direct_ends().front().rfind("connection closed by peer: code 0", 0), 0u)
        << viewer.direct_ends().front();
    const auto relay_end = s.relay_connection_end();
    ASSERT_TRUE(relay_end) << "the relay connection is still open";
    EXPECT_EQ(relay_end->rfind("connection closed by peer: code 0", 0), 0u) << *relay_end;

    // What the viewer sends afterwards reaches no agent.
    const proto::InputEvent after{proto::InputEvent::MouseMove{0.9f, 0.9f}};
    (void)viewer.send_input(after, 2s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.agent().count(AgentBound{AgentBound::InjectInput{after}}), 0u);
}

}  // namespace
}  // namespace ov::host_daemon::broker
