/*
 * These tests run the input router on an io_context of their own, feed it events through a bounded
 * queue, and compare two outcomes: the messages that reach the agent queue and the argv lists that
 * a recording process runner was asked to start. The table test sends one event per run and does
 * so for both the macOS and the Linux actions. The other two tests keep the queues in their own
 * hands, to close the agent side early or to hold started tools running. Dropping the input sender
 * is what lets a router finish.
 */
#include "ov/host_daemon/broker/input_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "broker_test_support.h"
#include "ov/base/process_runner.h"

namespace ov::host_daemon::broker {
namespace {

using host_ipc::AgentBound;
using proto::HostControlCmd;
using proto::InputEvent;
using Argv = std::vector<std::string>;

// Routes `events` through a router and gives what reached the agent queue.
std::vector<AgentBound> route(std::vector<InputEvent> events, host_engine::SessionPolicy policy,
                              platform::system::SystemActions& system) {
    // Nothing is taken from the agent queue until all events are sent, so a list passed in here
    // should stay well below the 64 places of the queues; the table passes one event at a time.
    // The router gets `system` as a plain pointer, so the caller keeps it alive for the whole
    // call.
    asio::io_context io;
    auto [in_tx, in_rx] = async::bounded<InputEvent>(64);
    auto [agent_tx, agent_rx] = async::bounded<AgentBound>(64);
    // The 501 comes back in the logoff rows: as gui/501 for launchctl and as the user given to
    // loginctl terminate-user.
    InputRouterInputs inputs{std::move(in_rx), std::move(agent_tx), 501, policy, &system};
    asio::co_spawn(io, input_router(std::move(inputs)), asio::detached);
    std::vector<AgentBound> out;
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        for (auto& e : events) {
            auto sent = co_await in_tx.send(std::move(e));
            EXPECT_TRUE(sent);
        }
        // Replacing the test's only sender with an empty one closes the input queue. Without it
        // the router would go on waiting for events and the loop below would never see the agent
        // queue end.
        in_tx = {};
        // The router releases its sender once it has drained the input.
        for (;;) {
            auto command = co_await agent_rx.recv();
            if (!command) break;
            out.push_back(std::move(*command));
        }
    });
    return out;
}

InputEvent control(HostControlCmd cmd) { return InputEvent{InputEvent::HostControl{std::move(cmd)}}; }

// The fields are filled by position. An empty agent list means that nothing may be forwarded, an
// empty argv list that no process may be started, and a row without a policy runs with no switch
// set, which forbids nothing.
struct Row {
    const char* name;
    InputEvent event;
    std::vector<AgentBound> agent;  // what the agent is sent
    std::vector<Argv> macos;        // the root action's argv on each backend
    std::vector<Argv> linux_argv;
    host_engine::SessionPolicy policy{};
};

TEST(InputRouter, CommandTable) {
    // Switches left as nullopt count as allowed. The first one governs the clipboard and the
    // second files, so clipboard files need both: {nullopt, false} and {false, nullopt} each stop
    // them.
    const host_engine::SessionPolicy forbid{false, false, false, false, false};
    const InputEvent mouse{InputEvent::MouseMove{}};
    const InputEvent clip{InputEvent::ClipboardText{"hi"}};
    const InputEvent image{InputEvent::ClipboardImage{{1, 2}}};
    const InputEvent files{InputEvent::SetClipboardFiles{{"/tmp/a"}}};
    const InputEvent fileop{InputEvent::FileOp{}};
    auto inject = [](InputEvent e) { return AgentBound{AgentBound::InjectInput{std::move(e)}}; };
    // Under `forbid`, only switching input blocking or blackout on is dropped; switching them off
    // still reaches the agent, so a host can always be given back. An unknown event is forwarded
    // as it is, but an unknown command is not. Reboot, shutdown and logoff start a process and
    // send the agent nothing.
    const std::vector<Row> rows = {
        {"mouse", mouse, {inject(mouse)}, {}, {}},
        {"unknown event", InputEvent{InputEvent::Unknown{}}, {inject(InputEvent{InputEvent::Unknown{}})}, {}, {}},
        {"clipboard text", clip, {inject(clip)}, {}, {}},
        {"clipboard image", image, {inject(image)}, {}, {}},
        {"file op", fileop, {inject(fileop)}, {}, {}},
        {"clipboard files", files, {inject(files)}, {}, {}},
        {"clipboard text forbidden", clip, {}, {}, {}, forbid},
        {"clipboard image forbidden", image, {}, {}, {}, forbid},
        {"clipboard files, files forbidden", files, {}, {}, {}, {std::nullopt, false}},
        {"clipboard files, clipboard forbidden", files, {}, {}, {}, {false, std::nullopt}},
        {"file op forbidden", fileop, {}, {}, {}, {std::nullopt, false}},
        {"ctrl-alt-del", control(HostControlCmd::SendCtrlAltDel{}), {}, {}, {}},
        {"unknown command", control(HostControlCmd::Unknown{}), {}, {}, {}},
        {"force keyframe", control(HostControlCmd::ForceKeyframe{}), {AgentBound{AgentBound::ForceKeyframe{}}}, {}, {}},
        {"lock", control(HostControlCmd::LockWorkstation{}), {AgentBound{AgentBound::LockWorkstation{}}}, {}, {}},
        {"reboot", control(HostControlCmd::Reboot{}), {}, {{"/sbin/shutdown", "-r", "now"}},
         {{"/usr/bin/systemctl", "reboot"}}},
        {"shutdown", control(HostControlCmd::Shutdown{}), {}, {{"/sbin/shutdown", "-h", "now"}},
         {{"/usr/bin/systemctl", "poweroff"}}},
        {"logoff", control(HostControlCmd::LogoffActiveSession{}), {}, {{"/bin/launchctl", "bootout", "gui/501"}},
         {{"/usr/bin/loginctl", "terminate-user", "501"}}},
        {"input disabled", control(HostControlCmd::SetInputDisabled{true}),
         {AgentBound{AgentBound::SetInputDisabled{true}}}, {}, {}},
        {"input disabled, forbidden", control(HostControlCmd::SetInputDisabled{true}), {}, {}, {}, forbid},
        {"input enabled, forbidden", control(HostControlCmd::SetInputDisabled{false}),
         {AgentBound{AgentBound::SetInputDisabled{false}}}, {}, {}, forbid},
        {"blackout", control(HostControlCmd::SetBlackout{true}), {AgentBound{AgentBound::SetBlackout{true}}}, {}, {}},
        {"blackout, forbidden", control(HostControlCmd::SetBlackout{true}), {}, {}, {}, forbid},
        {"blackout off, forbidden", control(HostControlCmd::SetBlackout{false}),
         {AgentBound{AgentBound::SetBlackout{false}}}, {}, {}, forbid},
        {"wallpaper", control(HostControlCmd::SetWallpaperRemoved{true}),
         {AgentBound{AgentBound::SetWallpaperRemoved{true}}}, {}, {}},
        {"cursor", control(HostControlCmd::SetShowHostCursor{true}), {AgentBound{AgentBound::SetShowHostCursor{true}}},
         {}, {}},
        {"quality", control(HostControlCmd::SetQuality{proto::Quality::High}),
         {AgentBound{AgentBound::SetQuality{proto::Quality::High}}}, {}, {}},
        {"paused", control(HostControlCmd::SetPaused{true}), {AgentBound{AgentBound::SetPaused{true}}}, {}, {}},
        {"resolution", control(HostControlCmd::SetDisplayResolution{1920, 1080}),
         {AgentBound{AgentBound::SetDisplayResolution{1920, 1080}}}, {}, {}},
        {"scale", control(HostControlCmd::SetCaptureScale{1280, 720}),
         {AgentBound{AgentBound::SetCaptureScale{1280, 720}}}, {}, {}},
        {"monitor", control(HostControlCmd::SetMonitor{"2"}), {AgentBound{AgentBound::SetMonitor{"2"}}}, {}, {}},
        {"panel", control(HostControlCmd::OpenSystemPanel{proto::SystemPanel::Unknown}),
         {AgentBound{AgentBound::OpenSystemPanel{proto::SystemPanel::Unknown}}}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh recorders for each row keep the calls of one row out of the next one's comparison.
        RecordingProcessRunner mac_runner, linux_runner;
        auto mac = platform::system::make_macos_system_actions(mac_runner);
        auto lin = platform::system::make_linux_system_actions(linux_runner);
        EXPECT_EQ(route({row.event}, row.policy, *mac), row.agent);
        EXPECT_EQ(mac_runner.calls(), row.macos);
        EXPECT_EQ(route({row.event}, row.policy, *lin), row.agent);
        EXPECT_EQ(linux_runner.calls(), row.linux_argv);
    }
}

TEST(InputRouter, FailedRootActionsAndAClosedAgentQueueDoNotStopTheRouter) {
    RecordingProcessRunner runner;
    // Queued before anything is asked for, so the failure falls to the reboot, the first action
    // sent; the shutdown after it must still be started.
    runner.push_result(fail("no such file"));
    auto system = platform::system::make_macos_system_actions(runner);
    asio::io_context io;
    auto [in_tx, in_rx] = async::bounded<InputEvent>(64);
    auto [agent_tx, agent_rx] = async::bounded<AgentBound>(64);
    // Closed before the router starts, so already the first forwarded event finds no receiver.
    agent_rx.close();
    InputRouterInputs inputs{std::move(in_rx), std::move(agent_tx), 501, {}, system.get()};
    bool ended = false;
    // The flag is set however the coroutine finishes; the list of calls checked at the end shows
    // that it got as far as the last event.
    asio::co_spawn(io, input_router(std::move(inputs)), [&](std::exception_ptr) { ended = true; });
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        // 100 events are more than the 64 the queue holds, so these sends can only all complete if
        // the router keeps taking input after its forwards have failed.
        for (int i = 0; i < 100; ++i) {
            InputEvent mouse{InputEvent::MouseMove{}};
            auto sent = co_await in_tx.send(std::move(mouse));
            EXPECT_TRUE(sent);
        }
        InputEvent reboot = control(HostControlCmd::Reboot{});
        auto sent = co_await in_tx.send(std::move(reboot));
        EXPECT_TRUE(sent);
        InputEvent shutdown = control(HostControlCmd::Shutdown{});
        auto sent2 = co_await in_tx.send(std::move(shutdown));
        EXPECT_TRUE(sent2);
        in_tx = {};
        co_return;
    });
    // An io_context that has stopped returns from a run at once until it is restarted. The run
    // after it gives the router up to five seconds to drain the queue and end.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"/sbin/shutdown", "-r", "now"}, {"/sbin/shutdown", "-h", "now"}}));
}

// A viewer that repeats root actions as fast as it can: while an action's
// tool runs, asking for it again starts no further child (nor a thread to
// reap it); the input between goes on to the agent meanwhile, and once the
// tool has been reaped the action can be asked for again.
TEST(InputRouter, ARootActionAskedForAgainWhileItsToolRunsStartsNoOther) {
    RecordingProcessRunner runner;
    // Set before the router starts, so the first tool of each action stays running until
    // release_children.
    runner.hold_children();
    // Declared before io and so destroyed after it: a router coroutine still suspended in io never
    // outlives the actions it points to.
    auto system = platform::system::make_macos_system_actions(runner);
    asio::io_context io;
    auto [in_tx, in_rx] = async::bounded<InputEvent>(64);
    auto [agent_tx, agent_rx] = async::bounded<AgentBound>(64);
    InputRouterInputs inputs{std::move(in_rx), std::move(agent_tx), 501, {}, system.get()};
    asio::co_spawn(io, input_router(std::move(inputs)), asio::detached);
    // `each` and `actions` share their index, and their order is also the order in which the first
    // three calls are expected.
    const std::vector<Argv> each = {
        {"/sbin/shutdown", "-r", "now"}, {"/sbin/shutdown", "-h", "now"}, {"/bin/launchctl", "bootout", "gui/501"}};
    const std::vector<HostControlCmd> actions = {HostControlCmd::Reboot{}, HostControlCmd::Shutdown{},
                                                 HostControlCmd::LogoffActiveSession{}};
    auto started = [&](std::size_t a) {
        const auto calls = runner.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), each[a]));
    };
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        // 300 rounds of three commands make 900 requests for root actions, of which only three may
        // start a child.
        for (int i = 0; i < 300; ++i) {
            for (const auto& cmd : actions) {
                InputEvent event = control(cmd);
                EXPECT_TRUE(co_await in_tx.send(std::move(event)));
            }
            // Every round has its own x, such as 0.5 for i = 150, so a move left over from another
            // round cannot pass for this one.
            const InputEvent move{InputEvent::MouseMove{static_cast<float>(i) / 300.0f, 0.5f}};
            InputEvent sent = move;
            EXPECT_TRUE(co_await in_tx.send(std::move(sent)));
            // The move was queued behind this round's three commands, so its arrival shows that
            // the router got past them without waiting for the held tools. After the last round,
            // all 900 requests have therefore been taken from the queue before the calls are
            // compared.
            auto forwarded = co_await agent_rx.recv();
            EXPECT_EQ(forwarded, AgentBound{AgentBound::InjectInput{move}}) << "input held up by the root actions";
        }
        EXPECT_EQ(runner.calls(), each) << "one child per action while its tool runs";

        // The tools end; each action, reaped, starts again when asked.
        runner.release_children();
        asio::steady_timer pause(io);
        // Reaping goes on beside the test, and a request that comes before it is finished starts
        // nothing. So each pass asks again for the actions still below two starts, for 15 seconds
        // at most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            bool all = true;
            for (std::size_t a = 0; a < actions.size(); ++a) {
                if (started(a) >= 2) continue;
                all = false;
                InputEvent event = control(actions[a]);
                EXPECT_TRUE(co_await in_tx.send(std::move(event)));
            }
            if (all) break;
            // The pause is an awaited timer because the router shares this io_context; blocking
            // the thread would stop the router as well.
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Exactly two: one start while the tools were held and one after their release, since an
        // action is no longer asked for once its second start is seen.
        for (std::size_t a = 0; a < actions.size(); ++a) EXPECT_EQ(started(a), 2u) << each[a][0];
        in_tx = {};
    }, std::chrono::seconds(40));
}

}  // namespace
}  // namespace ov::host_daemon::broker
