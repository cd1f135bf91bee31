// Host-control jobs: each command's result and text, the system tools they
// run, and the input-block jobs strictly in the order they were started with
// the restore last.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <thread>

#include "ov/host_core/host_control.h"
#include "ov/platform/system/system_actions.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using proto::HostControlCmd;

// The pool is declared last and so destroyed first: its destructor joins the threads before the
// runner, the mutex and the lists that jobs use are gone. Four threads let jobs overlap unless
// something keeps them in order.
struct Fixture {
    RecordingProcessRunner runner;
    std::mutex mu;
    std::vector<bool> block_calls;
    std::vector<std::string> pasted;
    asio::thread_pool pool{4};

    // The callbacks hold a pointer to the fixture, so it must outlive every job made with these
    // services.
    HostControlServices services() {
        HostControlServices s;
        s.system = platform::system::make_macos_system_actions(runner);
        s.write_clipboard = [this](const std::string& text) -> Status {
            std::lock_guard lock(mu);
            pasted.push_back(text);
            // The call is recorded and then fails, so a test can see both that it ran and what
            // becomes of its error.
            return fail("pasteboard refused");
        };
        s.set_input_disabled = [this](bool disabled) -> Status {
            // Slow first calls would let a parallel pool reorder them.
            std::this_thread::sleep_for(disabled ? 30ms : 1ms);
            std::lock_guard lock(mu);
            block_calls.push_back(disabled);
            // The size is checked after the push, so only the very first call can fail, and only
            // if it disables input.
            if (disabled && block_calls.size() == 1) return fail("CGEventTapCreate failed — Accessibility not granted?");
            return {};
        };
        return s;
    }
};

TEST(HostControl, EachCommandGivesItsResult) {
    Fixture f;
    // Meant for the reboot: the command before it runs no tool and leaves this answer in place.
    // The later runs have no scripted answer and count as successes.
    f.runner.push_result(ProcessExit{ProcessExit::Kind::exited, 1});  // osascript
    HostControlJobs jobs(f.pool.get_executor(), f.services());
    auto [tx, rx] = async::bounded<proto::HostControlResult>(kHostControlResultCapacity);
    // Each command is paired with the error text its result must carry; nullopt stands for
    // success.
    const std::vector<std::pair<HostControlCmd, std::optional<std::string>>> cases = {
        {HostControlCmd::SendCtrlAltDel{}, "Ctrl+Alt+Del has no equivalent on this platform"},
        {HostControlCmd::Reboot{}, "osascript exited exit status: 1"},
        {HostControlCmd::LockWorkstation{}, std::nullopt},
        {HostControlCmd::OpenSystemPanel{proto::SystemPanel::TaskManager}, std::nullopt},
        {HostControlCmd::OpenSystemPanel{proto::SystemPanel::GroupPolicy},
         "open_system_panel: unknown / unsupported panel GroupPolicy on macOS"},
        {HostControlCmd::Unknown{}, "unknown host-control command (upgrade host)"},
        {HostControlCmd::SetWallpaperRemoved{true}, "set-wallpaper-removed not supported on this platform"},
        {HostControlCmd::SetBlackout{true}, "set_blackout is not supported in the in-app host mode"},
        {HostControlCmd::SetDisplayResolution{1280, 720},
         "set_display_resolution is not supported in the in-app host mode"},
        {HostControlCmd::LogoffActiveSession{}, "logoff_active_session is not supported in the in-app host mode"},
        {HostControlCmd::Shutdown{}, "shutdown is not supported in the in-app host mode"},
    };
    // One at a time, so the runner's scripted answer meets the reboot.
    for (const auto& [cmd, error] : cases) {
        jobs.start_command(cmd, tx);
        auto r = rx.recv_blocking_for(5s);
        ASSERT_TRUE(r);
        // Compares the whole result, while the next check prints the differing text with the
        // command's name.
        EXPECT_EQ(*r, host_control_result_for(cmd, error ? std::optional<Error>(Error(*error)) : std::nullopt));
        EXPECT_EQ(r->error, error) << r->cmd;
    }
    // Three of the eleven commands reach a system tool; the others must be answered without
    // starting a process.
    EXPECT_EQ(f.runner.calls(), (std::vector<std::vector<std::string>>{
                                    {"/usr/bin/osascript", "-e", "tell application \"System Events\" to restart"},
                                    {"/usr/bin/pmset", "displaysleepnow"},
                                    {"/usr/bin/open", "-a", "Activity Monitor"}}));
    // With context added to an error, the result carries only the outermost text and not the inner
    // cause.
    EXPECT_EQ(host_control_result_for(HostControlCmd::Reboot{}, Error("inner").context("outer")).error, "outer");
}

TEST(HostControl, InputBlockJobsRunInOrderAndTheRestoreLast) {
    Fixture f;
    auto jobs = std::make_shared<HostControlJobs>(f.pool.get_executor(), f.services());
    auto [tx, rx] = async::bounded<proto::HostControlResult>(kHostControlResultCapacity);
    // The first job sleeps 30 ms and the second 1 ms, so if they ran in parallel, false would be
    // recorded ahead of true.
    jobs->start_command(HostControlCmd::SetInputDisabled{true}, tx);
    jobs->start_command(HostControlCmd::SetInputDisabled{false}, tx);
    jobs->start_command(HostControlCmd::SetInputDisabled{true}, tx);
    // Takes no result sender, so four calls are recorded but only three results arrive.
    jobs->start_input_restore();
    std::vector<std::optional<std::string>> errors;
    for (int i = 0; i < 3; ++i) errors.push_back(rx.recv_blocking_for(5s).value().error);
    // The restore announces its end to nobody, so joining the pool is how the test waits for it.
    // After that block_calls can be read without the lock.
    f.pool.join();
    // The last false is the restore. The first call's failure does not keep the later jobs from
    // running.
    EXPECT_EQ(f.block_calls, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(errors[0], "CGEventTapCreate failed — Accessibility not granted?");
    EXPECT_EQ(errors[1], std::nullopt);
}

TEST(HostControl, ClipboardWritesSendNothingAndAFullQueueDropsAtTheEnd) {
    Fixture f;
    HostControlJobs jobs(f.pool.get_executor(), f.services());
    // Room for a single result: the first unknown command fills it and the second finds it full.
    auto [tx, rx] = async::bounded<proto::HostControlResult>(1);
    jobs.start_clipboard_write("text");
    jobs.start_command(HostControlCmd::Unknown{}, tx);
    jobs.start_command(HostControlCmd::Unknown{}, tx);  // waits for room
    // Gives both jobs time to reach the queue while its receiver still exists; dropped earlier, it
    // would leave no job waiting for room.
    std::this_thread::sleep_for(100ms);
    rx = {};  // the session has ended: the waiting job's result is dropped
    f.pool.join();
    std::lock_guard lock(f.mu);
    // One entry shows that the refused write was made once and not tried again.
    EXPECT_EQ(f.pasted, std::vector<std::string>{"text"});
}

}  // namespace
}  // namespace ov::host_core
