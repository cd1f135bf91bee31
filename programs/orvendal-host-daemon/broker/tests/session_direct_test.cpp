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

std::size_t direct_video(const ov::testing::TestViewer& viewer) {
    std::size_t n = 0;
    for (const auto& a : viewer.video_arrivals()) n += a.on_direct ? 1 : 0;
    return n;
}

bool has_direct_video(const ov::testing::TestViewer& viewer, std::size_t at_least) {
    return direct_video(viewer) >= at_least;
}

// Until the primary stream and the viewer's input are on the direct path and
// the host reads the input there: a move sent on it reaches the agent.
void reach_direct_input(SessionFixture& s) {
    ASSERT_TRUE(s.viewer().wait_for([](const auto& st) { return st.on_direct && st.input_on_direct; }, 20s,
                                    "primary stream and input on the direct path"));
    const proto::InputEvent move{proto::InputEvent::MouseMove{0.1f, 0.1f}};
    ASSERT_TRUE(s.viewer().send_input(move));
    ASSERT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{move}}));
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

// Once video and input are on the direct path, the relay connection is their
// standby only: a viewer that closes it keeps its session there, and the
// run ends when the viewer leaves the direct path too.
TEST(SessionDirect, OnTheDirectPathTheRunOutlivesTheRelayConnectionAndEndsWhenTheViewerLeaves) {
    SessionFixture s({.direct = true});
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    testing::VideoPump video(s.agent());
    ASSERT_NO_FATAL_FAILURE(reach_direct_input(s));

    viewer.close();
    ASSERT_TRUE(testing::eventually([&] { return viewer.relay_end().has_value(); }))
        << "the viewer's relay connection is still open";
    const std::size_t direct_before = direct_video(viewer);
    EXPECT_TRUE(testing::eventually([&] { return has_direct_video(viewer, direct_before + 3); }))
        << "video stopped with the relay connection";
    const proto::InputEvent move{proto::InputEvent::MouseMove{0.5f, 0.5f}};
    ASSERT_TRUE(viewer.send_input(move));
    EXPECT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{move}}))
        << "input stopped with the relay connection";
    EXPECT_FALSE(s.wait_for_run(0ms)) << "the run ended with the relay connection";

    viewer.close_direct_path();
    auto run = s.wait_for_run(20s);
    ASSERT_TRUE(run) << "the run goes on after the viewer has left";
    EXPECT_TRUE(*run);
}

TEST(SessionDirect, TheEndOfTheRunClosesTheRelayAndTheDirectConnection) {
    SessionFixture s({.direct = true});
    ASSERT_TRUE(s.start());
    auto& viewer = s.viewer();
    {
        testing::VideoPump video(s.agent());
        ASSERT_NO_FATAL_FAILURE(reach_direct_input(s));
    }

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
