// The viewer's host-control commands through a whole brokered session: each
// becomes its agent command or a root action, and what the agent reports
// back reaches the viewer. The daemon itself answers nothing.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ov::host_daemon::broker {
namespace {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using proto::HostControlCmd;
using testing::FakeAgent;
using testing::SessionFixture;

using Argv = std::vector<std::string>;

struct ControlCase {
    HostControlCmd cmd;
    std::optional<AgentBound> to_agent;  // none: nothing reaches the agent
    std::optional<Argv> root_action;
};

// The agent's own reports after the commands that change what it shows.
std::vector<FakeAgent::Outgoing> agent_reports(const AgentBound& command) {
    if (std::holds_alternative<AgentBound::LockWorkstation>(command))
        return {AgentEvent{host_ipc::agent_event::HostLocked{true}}};
    if (const auto* m = std::get_if<AgentBound::SetMonitor>(&command)) {
        proto::MonitorList list;
        proto::MonitorInfo info;
        info.id = m->id;
        info.name = "Display " + m->id;
        info.width = 1920;
        info.height = 1080;
        info.is_selected = true;
        list.monitors.push_back(info);
        return {AgentEvent{host_ipc::agent_event::MonitorsChanged{list}}};
    }
    if (std::holds_alternative<AgentBound::SetQuality>(command))
        return {AgentEvent{host_ipc::agent_event::EncoderInfo{"libx264", false}}};
    return {};
}

TEST(SessionHostControl, CommandsBecomeAgentCommandsOrRootActionsAndTheAgentsReportsReachTheViewer) {
    SessionFixture s({.agent_uid = 501, .agent_answer = agent_reports});
    ASSERT_TRUE(s.start());
    // The three key-frame nudges first, so that the command's own
    // force_keyframe can be told from them.
    const AgentBound keyframe{AgentBound::ForceKeyframe{}};
    ASSERT_TRUE(s.agent().wait_for_command(keyframe, 3, 20s));

    const std::vector<ControlCase> cases{
        {HostControlCmd{HostControlCmd::ForceKeyframe{}}, keyframe, {}},
        {HostControlCmd{HostControlCmd::LockWorkstation{}}, AgentBound{AgentBound::LockWorkstation{}}, {}},
        {HostControlCmd{HostControlCmd::SetInputDisabled{true}}, AgentBound{AgentBound::SetInputDisabled{true}}, {}},
        {HostControlCmd{HostControlCmd::SetBlackout{true}}, AgentBound{AgentBound::SetBlackout{true}}, {}},
        {HostControlCmd{HostControlCmd::SetWallpaperRemoved{true}}, AgentBound{AgentBound::SetWallpaperRemoved{true}},
         {}},
        {HostControlCmd{HostControlCmd::SetShowHostCursor{false}}, AgentBound{AgentBound::SetShowHostCursor{false}},
         {}},
        {HostControlCmd{HostControlCmd::SetQuality{proto::Quality::High}},
         AgentBound{AgentBound::SetQuality{proto::Quality::High}},
         {}},
        {HostControlCmd{HostControlCmd::SetPaused{true}}, AgentBound{AgentBound::SetPaused{true}}, {}},
        {HostControlCmd{HostControlCmd::SetDisplayResolution{1920, 1080}},
         AgentBound{AgentBound::SetDisplayResolution{1920, 1080}},
         {}},
        {HostControlCmd{HostControlCmd::SetCaptureScale{1280, 720}}, AgentBound{AgentBound::SetCaptureScale{1280, 720}},
         {}},
        {HostControlCmd{HostControlCmd::SetMonitor{"2"}}, AgentBound{AgentBound::SetMonitor{"2"}}, {}},
        {HostControlCmd{HostControlCmd::OpenSystemPanel{proto::SystemPanel::DisplaySettings}},
         AgentBound{AgentBound::OpenSystemPanel{proto::SystemPanel::DisplaySettings}},
         {}},
        {HostControlCmd{HostControlCmd::SendCtrlAltDel{}}, {}, {}},
        {HostControlCmd{HostControlCmd::Unknown{}}, {}, {}},
        {HostControlCmd{HostControlCmd::Reboot{}}, {}, Argv{"/sbin/shutdown", "-r", "now"}},
        {HostControlCmd{HostControlCmd::Shutdown{}}, {}, Argv{"/sbin/shutdown", "-h", "now"}},
        {HostControlCmd{HostControlCmd::LogoffActiveSession{}}, {}, Argv{"/bin/launchctl", "bootout", "gui/501"}},
    };
    std::vector<AgentBound> expected_commands;
    std::vector<Argv> expected_argv;
    for (const auto& c : cases) {
        ASSERT_TRUE(s.viewer().send_host_control(c.cmd));
        if (c.to_agent) expected_commands.push_back(*c.to_agent);
        if (c.root_action) expected_argv.push_back(*c.root_action);
    }
    // Input is handled in order: once this one has arrived, so has every
    // command before it.
    const proto::InputEvent last{proto::InputEvent::MouseMove{0.5f, 0.5f}};
    const AgentBound last_command{AgentBound::InjectInput{last}};
    ASSERT_TRUE(s.viewer().send_input(last));
    expected_commands.push_back(last_command);
    ASSERT_TRUE(s.agent().wait_for_command(last_command));

    auto commands = s.agent().commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), AgentBound{AgentBound::SetPaused{false}});
    std::vector<AgentBound> after_nudges;
    std::size_t nudges = 0;
    for (std::size_t i = 1; i < commands.size(); ++i) {
        if (nudges < 3 && commands[i] == keyframe) {
            ++nudges;
            continue;
        }
        after_nudges.push_back(commands[i]);
    }
    EXPECT_EQ(after_nudges, expected_commands);
    EXPECT_EQ(s.runner().calls(), expected_argv);

    // What the agent reported after lock, monitor and quality reaches the
    // viewer on the primary stream; no result record comes from the daemon.
    ASSERT_TRUE(s.viewer().wait_for(
        [](const auto& st) { return st.lock_states >= 1 && st.monitor_lists >= 1 && st.encoder_infos >= 1; }, 10s));
    EXPECT_EQ(s.viewer().host_locked(), std::optional<bool>(true));
    ASSERT_TRUE(s.viewer().monitors());
    ASSERT_EQ(s.viewer().monitors()->monitors.size(), 1u);
    EXPECT_EQ(s.viewer().monitors()->monitors[0].id, "2");
    ASSERT_TRUE(s.viewer().encoder_info());
    EXPECT_EQ(s.viewer().encoder_info()->backend, "libx264");
    EXPECT_EQ(s.viewer().stats().host_control_results, 0u);
    EXPECT_TRUE(s.viewer().faults().empty());

    s.signal_shutdown();
    auto run = s.wait_for_run();
    ASSERT_TRUE(run);
    EXPECT_TRUE(*run);
}

// Blocking local input and blacking out the screen are refused when the plan
// forbids them; releasing both always goes through.
TEST(SessionHostControl, PolicySwitchesRefuseOnlyTheBlockingForms) {
    SessionFixture s({.plan = [](selfinit::SessionPlan& p) {
        p.allow_input_blocking = false;
        p.allow_blackout = false;
    }});
    ASSERT_TRUE(s.start());
    for (const HostControlCmd& cmd :
         {HostControlCmd{HostControlCmd::SetInputDisabled{true}}, HostControlCmd{HostControlCmd::SetBlackout{true}},
          HostControlCmd{HostControlCmd::SetInputDisabled{false}}, HostControlCmd{HostControlCmd::SetBlackout{false}}})
        ASSERT_TRUE(s.viewer().send_host_control(cmd));
    const AgentBound blackout_off{AgentBound::SetBlackout{false}};
    ASSERT_TRUE(s.agent().wait_for_command(blackout_off));
    EXPECT_EQ(s.agent().count(AgentBound{AgentBound::SetInputDisabled{true}}), 0u);
    EXPECT_EQ(s.agent().count(AgentBound{AgentBound::SetBlackout{true}}), 0u);
    EXPECT_EQ(s.agent().count(AgentBound{AgentBound::SetInputDisabled{false}}), 1u);
    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

// Lets held tools end however the test leaves, so that nothing waits on
// them when the session is taken down.
struct ReleaseTools {
    RecordingProcessRunner& runner;
    ~ReleaseTools() { runner.release_children(); }
};

bool logged(const SessionFixture& s, std::string_view message, std::chrono::milliseconds limit = 20s) {
    return testing::eventually([&] { return s.log().count(message) >= 1; }, limit);
}

// A root action's tool may take its time: the router starts it and goes on,
// so pictures and input keep flowing while it runs, and the tool's failed
// exit is logged as that exit once it comes.
TEST(SessionHostControl, ASlowRootActionHoldsUpNeitherPicturesNorInput) {
    SessionFixture s;
    ReleaseTools release{s.runner()};
    s.runner().hold_children();
    s.runner().push_result(ProcessExit{ProcessExit::Kind::exited, 1});
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.agent().write_video(1, true));
    ASSERT_TRUE(s.viewer().wait_for([](const auto& st) { return st.frames >= 1; }, 10s));

    ASSERT_TRUE(s.viewer().send_host_control(HostControlCmd{HostControlCmd::Reboot{}}));
    EXPECT_TRUE(logged(s, "/sbin/shutdown -r now spawned")) << "the tool's start waits for the tool";

    // The tool still runs: input reaches the agent and pictures the viewer.
    const proto::InputEvent move{proto::InputEvent::MouseMove{0.25f, 0.75f}};
    ASSERT_TRUE(s.viewer().send_input(move));
    EXPECT_TRUE(s.agent().wait_for_command(AgentBound{AgentBound::InjectInput{move}}))
        << "input stopped while the tool runs";
    ASSERT_TRUE(s.agent().write_video(2, false));
    EXPECT_TRUE(s.viewer().wait_for([](const auto& st) { return st.frames >= 2; }, 10s))
        << "pictures stopped while the tool runs";
    EXPECT_EQ(s.log().count("/sbin/shutdown -r now exited with a failure"), 0u);

    s.runner().release_children();
    ASSERT_TRUE(logged(s, "/sbin/shutdown -r now exited with a failure"));
    for (const auto& line : s.log().lines())
        if (line.message == "/sbin/shutdown -r now exited with a failure") {
            EXPECT_NE(line.fields.find("status=\"exit status: 1\""), std::string::npos) << line.fields;
        }
    EXPECT_EQ(s.log().count("failed to spawn /sbin/shutdown — daemon not root?"), 0u);
    EXPECT_EQ(s.runner().calls(), (std::vector<Argv>{{"/sbin/shutdown", "-r", "now"}}));

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

// A tool that never ends is killed at its time limit; one that cannot be
// started is the only "failed to spawn".
TEST(SessionHostControl, AHungRootActionIsKilledAndAFailedStartIsTheOnlySpawnFailure) {
    SessionFixture s({.root_action_limit = 200ms});
    ReleaseTools release{s.runner()};
    s.runner().hold_children();
    s.runner().push_result(ProcessExit{});
    s.runner().push_result(std::unexpected(Error("No such file or directory")));
    ASSERT_TRUE(s.start());

    ASSERT_TRUE(s.viewer().send_host_control(HostControlCmd{HostControlCmd::LogoffActiveSession{}}));
    ASSERT_TRUE(logged(s, "launchctl bootout gui/<uid> still running at its time limit; killed"));
    EXPECT_EQ(s.runner().killed(), 1u);
    EXPECT_EQ(s.log().count("launchctl bootout gui/<uid> spawned"), 1u);

    ASSERT_TRUE(s.viewer().send_host_control(HostControlCmd{HostControlCmd::Shutdown{}}));
    ASSERT_TRUE(logged(s, "failed to spawn /sbin/shutdown — daemon not root?"));
    EXPECT_EQ(s.log().count("/sbin/shutdown -h now spawned"), 0u);

    s.signal_shutdown();
    ASSERT_TRUE(s.wait_for_run());
}

}  // namespace
}  // namespace ov::host_daemon::broker
