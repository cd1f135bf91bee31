#include "ov/input/host_actions.h"

#include <optional>
#include <string>
#include <vector>

#include "ov/base/log.h"

namespace ov::input::control {

namespace {

const ov::log::Target kLog{"orvendal_input::control"};

// The PascalCase name of a panel, as it appears in texts.
const char* panel_name(proto::SystemPanel panel) {
    using P = proto::SystemPanel;
    switch (panel) {
        case P::DisplaySettings: return "DisplaySettings";
        case P::TaskbarSettings: return "TaskbarSettings";
        case P::NetworkAdapters: return "NetworkAdapters";
        case P::NetworkAdvanced: return "NetworkAdvanced";
        case P::WifiSettings: return "WifiSettings";
        case P::SystemProperties: return "SystemProperties";
        case P::DeviceManager: return "DeviceManager";
        case P::AboutSystem: return "AboutSystem";
        case P::ComputerManagement: return "ComputerManagement";
        case P::Services: return "Services";
        case P::EventViewer: return "EventViewer";
        case P::TaskManager: return "TaskManager";
        case P::DiskManagement: return "DiskManagement";
        case P::ProgramsAndFeatures: return "ProgramsAndFeatures";
        case P::WindowsUpdate: return "WindowsUpdate";
        case P::WorkOrSchool: return "WorkOrSchool";
        case P::GroupPolicy: return "GroupPolicy";
        case P::Unknown: return "Unknown";
    }
    return "Unknown";
}

// The arguments after /usr/bin/open; nothing for panels without a counterpart.
std::optional<std::vector<std::string>> panel_arguments(proto::SystemPanel panel) {
    using P = proto::SystemPanel;
    switch (panel) {
        case P::DisplaySettings: return {{"x-apple.systempreferences:com.apple.Displays-Settings.extension"}};
        case P::NetworkAdapters: return {{"x-apple.systempreferences:com.apple.Network-Settings.extension"}};
        case P::WindowsUpdate:
            return {{"x-apple.systempreferences:com.apple.Software-Update-Settings.extension"}};
        case P::AboutSystem: return {{"-a", "System Information"}};
        case P::EventViewer: return {{"-a", "Console"}};
        case P::TaskManager: return {{"-a", "Activity Monitor"}};
        case P::DiskManagement: return {{"-a", "Disk Utility"}};
        default: return std::nullopt;
    }
}

}  // namespace

Status lock_workstation(ProcessRunner& runner) {
    auto exit = runner.run({kPmsetPath, "displaysleepnow"});
    if (!exit) return fail("pmset spawn failed: " + exit.error().to_string());
    if (!exit->success()) return fail("pmset displaysleepnow exited " + exit->to_string());
    return {};
}

Status open_system_panel(ProcessRunner& runner, proto::SystemPanel panel) {
    auto args = panel_arguments(panel);
    if (!args)
        return fail(std::string("open_system_panel: unknown / unsupported panel ") + panel_name(panel) +
                    " on macOS");
    std::vector<std::string> argv{kOpenPath};
    argv.insert(argv.end(), args->begin(), args->end());
    std::string cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd += ' ';
        cmd += a;
    }
    kLog.info("open_system_panel via /usr/bin/open", "panel", panel_name(panel), "cmd", cmd);
    auto exit = runner.run(argv);
    if (!exit) return fail("failed to spawn /usr/bin/open for system panel: " + exit.error().to_string());
    // The URL or the application's name: the last argument.
    if (!exit->success()) return fail("open " + args->back() + " exited with " + exit->to_string());
    return {};
}

}  // namespace ov::input::control
