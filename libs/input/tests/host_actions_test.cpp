/*
 * Checks both host-control actions against the macOS system actions, with a recording runner
 * standing in for real processes. The tests call the public functions, then compare the recorded
 * argument vectors or the error texts. Those texts are matched whole, so any rewording in the
 * platform code shows up here.
 */
#include "ov/input/host_actions.h"

#include <gtest/gtest.h>

namespace {

using ov::ProcessExit;
using ov::RecordingProcessRunner;
using ov::input::control::lock_workstation;
using ov::input::control::open_system_panel;
using ov::platform::system::make_macos_system_actions;
using ov::proto::SystemPanel;
using Argv = std::vector<std::string>;

TEST(HostActions, PanelsRunOpenWithTheirArguments) {
    const std::vector<std::pair<SystemPanel, Argv>> cases = {
        {SystemPanel::DisplaySettings,
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Displays-Settings.extension"}},
        {SystemPanel::NetworkAdapters,
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Network-Settings.extension"}},
        {SystemPanel::WindowsUpdate,
         {"/usr/bin/open", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"}},
        {SystemPanel::AboutSystem, {"/usr/bin/open", "-a", "System Information"}},
        {SystemPanel::EventViewer, {"/usr/bin/open", "-a", "Console"}},
        {SystemPanel::TaskManager, {"/usr/bin/open", "-a", "Activity Monitor"}},
        {SystemPanel::DiskManagement, {"/usr/bin/open", "-a", "Disk Utility"}},
    };
    for (const auto& [panel, argv] : cases) {
        // A fresh runner for each panel, so the recorded calls must be exactly this one command.
        // It is declared before the actions built on it and therefore outlives them.
        RecordingProcessRunner runner;
        auto system = make_macos_system_actions(runner);
        ASSERT_TRUE(open_system_panel(*system, panel));
        EXPECT_EQ(runner.calls(), std::vector<Argv>{argv});
    }
}

TEST(HostActions, UnsupportedPanelsRunNothing) {
    // The second member is the panel name expected inside the error text.
    const std::vector<std::pair<SystemPanel, std::string>> cases = {
        {SystemPanel::WifiSettings, "WifiSettings"},   {SystemPanel::TaskbarSettings, "TaskbarSettings"},
        {SystemPanel::GroupPolicy, "GroupPolicy"},     {SystemPanel::ProgramsAndFeatures, "ProgramsAndFeatures"},
        {SystemPanel::Unknown, "Unknown"},
    };
    for (const auto& [panel, name] : cases) {
        RecordingProcessRunner runner;
        auto system = make_macos_system_actions(runner);
        auto r = open_system_panel(*system, panel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "open_system_panel: unknown / unsupported panel " + name + " on macOS");
        // An error alone is not enough: the refusal must also come without starting a process.
        EXPECT_TRUE(runner.calls().empty());
    }
}

TEST(HostActions, ExitStatusesAndSpawnFailures) {
    RecordingProcessRunner runner;
    // Results are handed out in the order pushed, one for each call: the first three go to the
    // display-sleep calls, the last two to the panel calls.
    runner.push_result(ProcessExit{ProcessExit::Kind::exited, 1});
    runner.push_result(ProcessExit{ProcessExit::Kind::signalled, 9});
    runner.push_result(std::unexpected(ov::Error("No such file or directory")));
    runner.push_result(ProcessExit{ProcessExit::Kind::exited, 2});
    runner.push_result(std::unexpected(ov::Error("No such file or directory")));
    auto system = make_macos_system_actions(runner);

    auto a = lock_workstation(*system);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().to_string(), "pmset displaysleepnow exited exit status: 1");
    auto b = lock_workstation(*system);
    EXPECT_EQ(b.error().to_string(), "pmset displaysleepnow exited signal: 9 (SIGKILL)");
    auto c = lock_workstation(*system);
    EXPECT_EQ(c.error().to_string(), "pmset spawn failed: No such file or directory");
    auto d = open_system_panel(*system, SystemPanel::TaskManager);
    // The two actions word an exit differently, "exited" for pmset and "exited with" for open.
    EXPECT_EQ(d.error().to_string(), "open Activity Monitor exited with exit status: 2");
    auto e = open_system_panel(*system, SystemPanel::DisplaySettings);
    EXPECT_EQ(e.error().to_string(), "failed to spawn /usr/bin/open for system panel: No such file or directory");
    // The first call is recorded although its result was a failure.
    EXPECT_EQ(runner.calls().front(), (Argv{"/usr/bin/pmset", "displaysleepnow"}));
    // The five queued results are used up, so this sixth call gets the runner's default, the same
    // success the panel test relies on.
    EXPECT_TRUE(lock_workstation(*system)) << "exit status 0 is success";
}

}  // namespace
