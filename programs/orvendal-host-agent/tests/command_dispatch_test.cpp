/*
 * These tests apply daemon commands to a CommandDispatcher one at a time and look where the effect
 * lands: in the shared capture cells, on the input command queue, in the calls a FakeHostActions
 * recorded, or in the log. Dispatch ties those pieces to one dispatcher, and its apply() runs the
 * command's coroutine to the end, so a check may follow directly. A log::Capture is created ahead
 * of the commands whose lines are counted. The last two tests cover the clean-up when the link
 * ends.
 */
#include <gtest/gtest.h>

#include "fake_host_actions.h"
#include "link_test_support.h"
#include "ov/base/log.h"
#include "ov/host_agent/command_dispatch.h"

namespace ov::host_agent {
namespace {

using AB = host_ipc::AgentBound;
using test::FakeHostActions;

// Members are initialised in declaration order, so cells, queue and actions must stay above the
// dispatcher that is built from them.
struct Dispatch {
    host_session::CaptureLoopHandles cells = host_session::CaptureLoopHandles::agent_defaults();
    std::pair<host_session::InputCmdSender, host_session::InputCmdReceiver> queue =
        host_session::make_input_cmd_queue();
    FakeHostActions actions;
    CommandDispatcher dispatcher{cells, queue.first, actions};
    asio::io_context io;

    // One command, applied to the end.
    void apply(const AB& command) {
        // The coroutine reaches its captures through the temporary lambda, which lives until this
        // full expression ends. That is long enough because run() returns only once the coroutine
        // is done.
        test::run(io, [&]() -> asio::awaitable<bool> {
            co_await dispatcher.apply(command);
            co_return true;
        }());
    }

    // The deadline is the present moment, so this takes one command that is already queued, or
    // gives an empty optional instead of waiting.
    std::optional<host_session::InputCmd> queued() {
        return queue.second.receive_until(std::chrono::steady_clock::now()).cmd;
    }
};

TEST(CommandDispatch, StartValuesAreThoseOfAPausedAgentAtHighQuality) {
    Dispatch d;
    EXPECT_TRUE(d.cells.paused->load());
    // The cell holds quality as a number: SettingsCells below shows Low as 0 and Medium as 1.
    EXPECT_EQ(d.cells.quality->load(), 2);
    EXPECT_FALSE(d.cells.force_keyframe->load());
    EXPECT_FALSE(d.cells.stop->load());
    EXPECT_EQ(d.cells.selected_monitor->get(), std::nullopt);
    EXPECT_EQ(d.cells.capture_scale->get(), std::nullopt);
    EXPECT_FALSE(d.cells.video_hold->held());
    EXPECT_EQ(d.cells.bitrate_kbps->load(), 0u);
}

TEST(CommandDispatch, PauseOnlyPausesResumeAlsoAsksForAKeyframe) {
    Dispatch d;
    // The cells start out paused, so without this the first check would pass even if the command
    // did nothing.
    d.cells.paused->store(false);
    d.apply(AB::SetPaused{true});
    EXPECT_TRUE(d.cells.paused->load());
    // Has to be checked before the resume, which raises this same flag.
    EXPECT_FALSE(d.cells.force_keyframe->load());
    d.apply(AB::SetPaused{false});
    EXPECT_FALSE(d.cells.paused->load());
    EXPECT_TRUE(d.cells.force_keyframe->load());
}

TEST(CommandDispatch, SettingsCells) {
    Dispatch d;
    d.apply(AB::ForceKeyframe{});
    EXPECT_TRUE(d.cells.force_keyframe->load());
    d.apply(AB::SetQuality{proto::Quality::Low});
    EXPECT_EQ(d.cells.quality->load(), 0);
    d.apply(AB::SetQuality{proto::Quality::Medium});
    EXPECT_EQ(d.cells.quality->load(), 1);

    // The viewer's send path, as the daemon's writer sees it.
    d.apply(AB::SetVideoHeld{true});
    EXPECT_TRUE(d.cells.video_hold->held());
    d.apply(AB::SetVideoHeld{false});
    EXPECT_FALSE(d.cells.video_hold->held());
    d.apply(AB::SetBitrate{1800});
    EXPECT_EQ(d.cells.bitrate_kbps->load(), 1800u);
    // Zero is also the start value, so 1800 goes in first to make the change back visible.
    d.apply(AB::SetBitrate{0});
    EXPECT_EQ(d.cells.bitrate_kbps->load(), 0u);

    // A scale is stored only when both sides are non-zero: 1280x720 is kept, while 1280x0, 0x720
    // and 0x0 each clear the cell.
    const struct {
        std::uint32_t w, h;
        std::optional<host_session::CaptureScale> stored;
    } scales[] = {{1280, 720, host_session::CaptureScale{1280, 720}},
                  {1280, 0, std::nullopt},
                  {0, 720, std::nullopt},
                  {0, 0, std::nullopt}};
    for (const auto& s : scales) {
        // Seeded with a scale that is in no row, so an empty cell afterwards was cleared by the
        // command and not merely left alone.
        d.cells.capture_scale->set(host_session::CaptureScale{1, 1});
        d.apply(AB::SetCaptureScale{s.w, s.h});
        EXPECT_EQ(d.cells.capture_scale->get(), s.stored) << s.w << "x" << s.h;
    }
    // Scaling the capture never touches the display's own mode.
    EXPECT_TRUE(d.actions.resolutions.empty());
}

TEST(CommandDispatch, InputAndMonitorChoiceGoToTheInputThreadInOrder) {
    Dispatch d;
    const proto::InputEvent move = proto::InputEvent::MouseMove{0.25f, 0.75f};
    d.apply(AB::InjectInput{move});
    d.apply(AB::SetMonitor{"42"});
    // An event of an unknown kind is queued like the others; the dispatcher does not filter it
    // out.
    d.apply(AB::InjectInput{proto::InputEvent::Unknown{}});
    // The monitor choice goes two ways: into this cell and, as SetActiveMonitor, onto the queue
    // between the two events.
    EXPECT_EQ(d.cells.selected_monitor->get(), std::optional<std::string>("42"));

    auto first = d.queued();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<host_session::InputCmd::Event>(*first));
    EXPECT_EQ(std::get<host_session::InputCmd::Event>(*first).event, move);
    auto second = d.queued();
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<host_session::InputCmd::SetActiveMonitor>(*second));
    EXPECT_EQ(std::get<host_session::InputCmd::SetActiveMonitor>(*second).monitor_id, std::optional<std::string>("42"));
    auto third = d.queued();
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<host_session::InputCmd::Event>(*third));
}

TEST(CommandDispatch, InputThreadGoneDropsInputButStillStoresTheMonitor) {
    Dispatch d;
    { auto gone = std::move(d.queue.second); }
    // The receiver died with the block above, so nothing can take what is sent. Both commands must
    // still run to their end.
    d.apply(AB::InjectInput{proto::InputEvent::SwapMarker{}});
    d.apply(AB::SetMonitor{"7"});
    EXPECT_EQ(d.cells.selected_monitor->get(), std::optional<std::string>("7"));
}

TEST(CommandDispatch, DisplayResolutionUsesTheSelectedMonitorAndAsksForAKeyframeOnSuccess) {
    Dispatch d;
    log::Capture logs;
    // No monitor is selected yet, so the action gets an empty id; after SetMonitor the next call
    // carries "3".
    d.apply(AB::SetDisplayResolution{1280, 720});
    d.apply(AB::SetMonitor{"3"});
    d.apply(AB::SetDisplayResolution{0, 0});
    using Call = FakeHostActions::ResolutionCall;
    EXPECT_EQ(d.actions.resolutions, (std::vector<Call>{{std::nullopt, 1280, 720}, {"3", 0, 0}}));
    EXPECT_TRUE(d.cells.force_keyframe->load());
    ASSERT_EQ(logs.count("set display resolution"), 2u);
    // The line reports the size the action returned, not the one requested: 0x0 was asked for and
    // the fake answers 1920x1080.
    EXPECT_EQ(logs.lines().back().fields, " w=1920 h=1080");

    // The successes above left the flag up; it is lowered so that the failing call can be seen not
    // to raise it.
    d.cells.force_keyframe->store(false);
    d.actions.answer = fail("no 1x1 display mode available on this monitor");
    d.apply(AB::SetDisplayResolution{1, 1});
    EXPECT_FALSE(d.cells.force_keyframe->load());
    ASSERT_EQ(logs.count("set_display_resolution failed"), 1u);
    EXPECT_EQ(logs.lines().back().fields,
              " error=\"no 1x1 display mode available on this monitor\" width=1 height=1");
}

TEST(CommandDispatch, MachineActionsAndTheirWarnings) {
    Dispatch d;
    log::Capture logs;
    d.apply(AB::LockWorkstation{});
    d.apply(AB::SetInputDisabled{true});
    d.apply(AB::SetInputDisabled{false});
    d.apply(AB::OpenSystemPanel{proto::SystemPanel::DisplaySettings});
    EXPECT_EQ(d.actions.locks, 1);
    EXPECT_EQ(d.actions.input_disabled, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.actions.panels, std::vector<proto::SystemPanel>{proto::SystemPanel::DisplaySettings});
    // Actions that succeed log nothing, so the four lines counted below all come from failures.
    EXPECT_EQ(logs.lines().size(), 0u);

    d.actions.answer = fail("broken");
    d.apply(AB::LockWorkstation{});
    d.apply(AB::SetInputDisabled{true});
    d.apply(AB::OpenSystemPanel{proto::SystemPanel::DisplaySettings});
    d.apply(AB::SetWallpaperRemoved{false});
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "lock_workstation failed");
    EXPECT_EQ(lines[1].message, "set_input_disabled failed");
    EXPECT_EQ(lines[2].message, "open_system_panel failed");
    // A one-word error is logged bare; one with spaces is quoted, as in the wallpaper line.
    EXPECT_EQ(lines[2].fields, " error=broken panel=display_settings");
    EXPECT_EQ(lines[3].message, "set_wallpaper_removed failed");
    // The text is not the scripted "broken", because FakeHostActions has no wallpaper action for
    // the script to reach.
    EXPECT_EQ(lines[3].fields, " error=\"set-wallpaper-removed not supported on this platform\"");
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, log::Level::warn);
        EXPECT_EQ(l.target, "orvendal_host_agent::imp");
    }
}

TEST(CommandDispatch, KindsWithoutEffectOnlyLogAtDebug) {
    ASSERT_TRUE(log::set_filter("info,orvendal_host_agent=debug"));
    Dispatch d;
    log::Capture logs;
    const AB ignored[] = {AB::HeartbeatPing{},
                          AB::SetBlackout{true},
                          AB::SetShowHostCursor{false},
                          AB::SetFileTransferUnrestricted{true},
                          AB::FileOp{},
                          AB::FileTransferChunk{1, 2, {3}},
                          AB::FileTransferDownloadCredit{1, 2},
                          AB::SetBlackoutLists{"Terminal", std::nullopt},
                          AB::SetClipboardFiles{{"/tmp/a"}},
                          AB::SetAudioCapture{false},
                          AB::Shutdown{}};
    for (const auto& c : ignored) d.apply(c);
    // Put back before the checks, because a failing ASSERT leaves the test at once and would leave
    // debug logging on.
    ASSERT_TRUE(log::set_filter("info"));

    // The heartbeat ping is consumed without a line.
    EXPECT_EQ(logs.count("AgentBound not handled in v1"), 10u);
    EXPECT_NE(logs.lines().back().fields.find("shutdown"), std::string::npos) << logs.lines().back().fields;
    EXPECT_EQ(logs.lines().front().level, log::Level::debug);
    auto fresh = host_session::CaptureLoopHandles::agent_defaults();
    EXPECT_EQ(d.cells.paused->load(), fresh.paused->load());
    EXPECT_FALSE(d.cells.force_keyframe->load());
    // Shutdown is only logged, as the last of the ten lines; it does not raise the stop flag.
    // end_of_link() does.
    EXPECT_FALSE(d.cells.stop->load());
    EXPECT_TRUE(d.actions.resolutions.empty());
    EXPECT_FALSE(d.queued());
}

TEST(CommandDispatch, EndOfLinkStopsAndRestoresTheDisplayMode) {
    Dispatch d;
    d.apply(AB::SetMonitor{"3"});
    d.actions.answer = fail("cannot restore");
    d.dispatcher.end_of_link();
    EXPECT_TRUE(d.cells.stop->load());
    using Call = FakeHostActions::ResolutionCall;
    // The mode is restored with no monitor id although "3" was selected, and the stop flag is up
    // even though the restore failed.
    EXPECT_EQ(d.actions.resolutions, (std::vector<Call>{{std::nullopt, 0, 0}}));
}

// Every action fails here, yet both calls are made: the first failure does not cut the second
// short, and each one logs a line.
TEST(ReleaseLocalChanges, LiftsTheBlockAndRestoresTheModeEvenWhenOneFails) {
    FakeHostActions actions;
    actions.answer = fail("gone");
    log::Capture logs;
    release_local_changes(actions);
    EXPECT_EQ(actions.input_disabled, std::vector<bool>{false});
    using Call = FakeHostActions::ResolutionCall;
    EXPECT_EQ(actions.resolutions, (std::vector<Call>{{std::nullopt, 0, 0}}));
    EXPECT_EQ(logs.lines().size(), 2u);
}

}  // namespace
}  // namespace ov::host_agent
