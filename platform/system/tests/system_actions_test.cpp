/*
 * Checks the macOS and Linux system-action backends by the commands they hand to a process runner
 * that records them and by the error texts callers get back. Each test makes a runner, queues
 * answers in it where the default success will not do, builds a backend on top and calls actions
 * through the shared SystemActions interface. Answers must be queued before the action that
 * consumes them. Restart, shut down and log off return a started child, which a helper waits for
 * so that they fit the same tables as the actions returning a plain status.
 */
#include "ov/platform/system/system_actions.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using ov::ProcessExit;
using ov::ProcessOutput;
using ov::RecordingProcessRunner;
using ov::platform::system::LinuxSystemOptions;
using ov::platform::system::make_linux_system_actions;
using ov::platform::system::make_macos_system_actions;
using ov::platform::system::SystemActions;
using ov::proto::SystemPanel;
using Argv = std::vector<std::string>;
using Action = std::function<ov::Status(SystemActions&)>;

// One action with the exact argument vector each backend must run for it. GCC and Clang predefine
// `linux` as a macro in their GNU modes, so a member with that bare name would not compile there.
struct Case {
    const char* name;
    Action action;
    Argv macos;
    Argv linux_argv;
};

// The panel is captured by value because the returned action is stored in a table and called long
// after this function has returned.
Action panel(SystemPanel p) {
    return [p](SystemActions& a) { return a.open_panel(p); };
}

// A root action as its caller sees it once the child it started is reaped.
ov::Status reaped(ov::Result<ov::platform::system::StartedTool> started) {
    // A failed start passes through unchanged, which is why the failure table expects a bare "No
    // such file or directory" for restart, with no tool named.
    if (!started) return std::unexpected(started.error());
    // The answer has two layers: the outer one fails when the wait itself fails, the inner one is
    // empty when the child is still running after ten seconds.
    auto exit = started->process->wait_for(std::chrono::seconds(10));
    if (!exit) return std::unexpected(exit.error());
    if (!*exit) return ov::fail(started->command + " still runs");
    // The text is built here from the command line kept with the child: "/sbin/shutdown -r now"
    // ending with status 1 gives "/sbin/shutdown -r now exited exit status: 1".
    if (!(*exit)->success()) return ov::fail(started->command + " exited " + (*exit)->to_string());
    return {};
}

// Answers yes for every path, so the Linux results do not depend on which desktop tools the test
// machine has.
LinuxSystemOptions everything_installed() { return {[](const std::filesystem::path&) { return true; }}; }

TEST(SystemActions, EachBackendRunsItsOwnTools) {
    const std::vector<Case> cases = {
        {"restart", [](SystemActions& a) { return reaped(a.restart()); }, {"/sbin/shutdown", "-r", "now"},
         {"/usr/bin/systemctl", "reboot"}},
        {"shut down", [](SystemActions& a) { return reaped(a.shut_down()); }, {"/sbin/shutdown", "-h", "now"},
         {"/usr/bin/systemctl", "poweroff"}},
        {"log off", [](SystemActions& a) { return reaped(a.log_off(501)); }, {"/bin/launchctl", "bootout", "gui/501"},
         {"/usr/bin/loginctl", "terminate-user", "501"}},
        {"restart from session", [](SystemActions& a) { return a.restart_from_session(); },
         {"/usr/bin/osascript", "-e", "tell application \"System Events\" to restart"},
         {"/usr/bin/systemctl", "reboot"}},
        {"display sleep", [](SystemActions& a) { return a.display_sleep(); }, {"/usr/bin/pmset", "displaysleepnow"},
         {"/usr/bin/loginctl", "lock-session"}},
        {"display pane", panel(SystemPanel::DisplaySettings),
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Displays-Settings.extension"},
         {"/usr/bin/gnome-control-center", "display"}},
        {"network pane", panel(SystemPanel::NetworkAdapters),
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Network-Settings.extension"},
         {"/usr/bin/gnome-control-center", "network"}},
        {"updates", panel(SystemPanel::WindowsUpdate),
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
         {"/usr/bin/gnome-software", "--mode=updates"}},
        {"about", panel(SystemPanel::AboutSystem), {"/usr/bin/open", "-a", "System Information"},
         {"/usr/bin/gnome-control-center", "info-overview"}},
        {"logs", panel(SystemPanel::EventViewer), {"/usr/bin/open", "-a", "Console"}, {"/usr/bin/gnome-logs"}},
        {"task manager", panel(SystemPanel::TaskManager), {"/usr/bin/open", "-a", "Activity Monitor"},
         {"/usr/bin/gnome-system-monitor"}},
        {"disks", panel(SystemPanel::DiskManagement), {"/usr/bin/open", "-a", "Disk Utility"},
         {"/usr/bin/gnome-disks"}},
    };
    for (const auto& c : cases) {
        // Fresh runners for each case, so the recorded calls belong to this action alone.
        RecordingProcessRunner mac_runner, linux_runner;
        auto mac = make_macos_system_actions(mac_runner);
        auto lin = make_linux_system_actions(linux_runner, everything_installed());
        // Nothing was queued, so this also relies on the runner answering success by default.
        EXPECT_TRUE(c.action(*mac)) << c.name;
        EXPECT_TRUE(c.action(*lin)) << c.name;
        // Comparing with a list of exactly one command also catches a backend that runs something
        // extra before or after the expected tool.
        EXPECT_EQ(mac_runner.calls(), std::vector<Argv>{c.macos}) << c.name;
        EXPECT_EQ(linux_runner.calls(), std::vector<Argv>{c.linux_argv}) << c.name;
    }
}

TEST(SystemActions, FailureTexts) {
    const ov::Error enoent("No such file or directory");
    const ProcessExit status1{ProcessExit::Kind::exited, 1};
    struct FailCase {
        bool macos;
        Action action;
        // An error here stands for a tool that could not be started, a ProcessExit for one that
        // ran and ended badly; the two give different texts.
        ov::Result<ProcessExit> answer;
        std::string text;
    };
    auto restart = [](SystemActions& a) { return reaped(a.restart()); };
    auto log_off = [](SystemActions& a) { return reaped(a.log_off(501)); };
    // This action and display sleep return a finished status, so their whole text comes from the
    // backend, whereas the two lambdas above get their "exited" text from reaped().
    auto session_restart = [](SystemActions& a) { return a.restart_from_session(); };
    auto sleep = [](SystemActions& a) { return a.display_sleep(); };
    const std::vector<FailCase> cases = {
        {true, restart, std::unexpected(enoent), "No such file or directory"},
        {true, restart, status1, "/sbin/shutdown -r now exited exit status: 1"},
        {true, log_off, ProcessExit{ProcessExit::Kind::exited, 5}, "/bin/launchctl bootout gui/501 exited exit status: 5"},
        {true, session_restart, std::unexpected(enoent), "osascript spawn failed: No such file or directory"},
        {true, session_restart, status1, "osascript exited exit status: 1"},
        {true, sleep, std::unexpected(enoent), "pmset spawn failed: No such file or directory"},
        {true, sleep, ProcessExit{ProcessExit::Kind::signalled, 9}, "pmset displaysleepnow exited signal: 9 (SIGKILL)"},
        {true, panel(SystemPanel::TaskManager), ProcessExit{ProcessExit::Kind::exited, 2},
         "open Activity Monitor exited with exit status: 2"},
        {true, panel(SystemPanel::DisplaySettings), std::unexpected(enoent),
         "failed to spawn /usr/bin/open for system panel: No such file or directory"},
        {false, restart, std::unexpected(enoent), "No such file or directory"},
        {false, log_off, status1, "/usr/bin/loginctl terminate-user 501 exited exit status: 1"},
        {false, session_restart, status1, "systemctl exited exit status: 1"},
        {false, sleep, std::unexpected(enoent), "loginctl spawn failed: No such file or directory"},
        {false, panel(SystemPanel::TaskManager), status1,
         "/usr/bin/gnome-system-monitor exited with exit status: 1"},
    };
    for (const auto& c : cases) {
        RecordingProcessRunner runner;
        runner.push_result(c.answer);
        auto actions = c.macos ? make_macos_system_actions(runner)
                               : make_linux_system_actions(runner, everything_installed());
        auto r = c.action(*actions);
        // Must stop the test on an unexpected success: error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// The root actions hand back their tool still running: the caller is not
// held while it runs, and reaps it itself.
TEST(SystemActions, RootActionsAreStartedNotWaitedFor) {
    using Start = std::function<ov::Result<ov::platform::system::StartedTool>(SystemActions&)>;
    const std::vector<std::pair<Start, std::string>> cases = {
        {[](SystemActions& a) { return a.restart(); }, "/usr/bin/systemctl reboot"},
        {[](SystemActions& a) { return a.shut_down(); }, "/usr/bin/systemctl poweroff"},
        {[](SystemActions& a) { return a.log_off(501); }, "/usr/bin/loginctl terminate-user 501"},
    };
    for (const auto& [start, command] : cases) {
        RecordingProcessRunner runner;
        // Keeps the fake child running until release_children(), so an action that waited for its
        // tool could not pass unnoticed.
        runner.hold_children();
        auto actions = make_linux_system_actions(runner, everything_installed());
        auto started = start(*actions);
        ASSERT_TRUE(started) << command;
        EXPECT_EQ(started->command, command);
        // A zero timeout only asks for the state at this moment; a good outer result with an empty
        // inner one means still running.
        auto running = started->process->wait_for(std::chrono::milliseconds(0));
        ASSERT_TRUE(running);
        EXPECT_FALSE(*running) << command;
        runner.release_children();
        auto ended = started->process->wait_for(std::chrono::seconds(10));
        // Both layers are checked: the wait worked and the child has ended. How it ended is not
        // looked at.
        ASSERT_TRUE(ended && *ended) << command;
    }
}

TEST(SystemActions, PanelsWithoutACounterpartRunNothing) {
    // One runner serves all three backends, so the single check at the end covers every refusal.
    RecordingProcessRunner runner;
    auto mac = make_macos_system_actions(runner);
    auto lin = make_linux_system_actions(runner, everything_installed());
    auto none_installed = make_linux_system_actions(runner, {[](const std::filesystem::path&) { return false; }});
    // The list's element type is deduced from the first entry, so that one has to spell out
    // std::pair; the bare braces after it convert to it.
    for (auto [p, name] : {std::pair{SystemPanel::TaskbarSettings, "TaskbarSettings"},
                           {SystemPanel::GroupPolicy, "GroupPolicy"},
                           {SystemPanel::Unknown, "Unknown"}}) {
        EXPECT_EQ(mac->open_panel(p).error().to_string(),
                  std::string("open_system_panel: unknown / unsupported panel ") + name + " on macOS");
        EXPECT_EQ(lin->open_panel(p).error().to_string(),
                  std::string("open_system_panel: unknown / unsupported panel ") + name + " on Linux");
    }
    EXPECT_EQ(mac->open_panel(SystemPanel::WifiSettings).error().to_string(),
              "open_system_panel: unknown / unsupported panel WifiSettings on macOS");
    // This panel does have a Linux tool, so with nothing installed the error names the missing
    // program instead of calling the panel unsupported.
    EXPECT_EQ(none_installed->open_panel(SystemPanel::DisplaySettings).error().to_string(),
              "open_system_panel: DisplaySettings needs /usr/bin/gnome-control-center, which is not installed");
    EXPECT_TRUE(runner.calls().empty());
}

TEST(SystemActions, ComputerName) {
    RecordingProcessRunner runner;
    // The four outputs are consumed in order, three by the macOS calls and the last by the Linux
    // one, so reordering the calls below breaks the pairing. Surrounding whitespace is trimmed
    // while the inner space stays.
    runner.push_output(ProcessOutput{{}, "  Studio Mac\n"});
    // Only a newline: trimmed to nothing, it must be an error although the tool succeeded.
    runner.push_output(ProcessOutput{{}, "\n"});
    // The output is empty here too, but the expected text reports the exit status, so a failed
    // exit takes precedence over a missing name.
    runner.push_output(ProcessOutput{{ProcessExit::Kind::exited, 1}, ""});
    runner.push_output(ProcessOutput{{}, "build-host\n"});
    auto mac = make_macos_system_actions(runner);
    auto lin = make_linux_system_actions(runner, everything_installed());
    EXPECT_EQ(mac->computer_name().value(), "Studio Mac");
    EXPECT_EQ(mac->computer_name().error().to_string(), "/usr/sbin/scutil --get ComputerName printed no name");
    EXPECT_EQ(mac->computer_name().error().to_string(),
              "/usr/sbin/scutil --get ComputerName exited exit status: 1");
    EXPECT_EQ(lin->computer_name().value(), "build-host");
    EXPECT_EQ(runner.calls().front(), (Argv{"/usr/sbin/scutil", "--get", "ComputerName"}));
    EXPECT_EQ(runner.calls().back(), (Argv{"/usr/bin/hostname"}));
}

}  // namespace
