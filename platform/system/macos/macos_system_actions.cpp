/*
 * Carries out the system actions on macOS by mapping each one to an argv for a command line tool.
 * Restart, shutdown and log off as root return a started child through start_root_tool; the
 * session actions go through run_tool and return a Status. Panels are opened by /usr/bin/open,
 * which receives either a settings URL or an application name.
 */
#include <optional>

#include "ov/base/log.h"
#include "ov/platform/system/system_actions.h"
#include "tool.h"

namespace ov::platform::system {

namespace {

const ov::log::Target kMacosLog{"orvendal_platform_system::macos"};

constexpr const char* kShutdown = "/sbin/shutdown";
constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kPmset = "/usr/bin/pmset";
constexpr const char* kOpen = "/usr/bin/open";
constexpr const char* kScutil = "/usr/sbin/scutil";

// The arguments after /usr/bin/open; nothing for panels without a counterpart.
std::optional<std::vector<std::string>> panel_arguments(proto::SystemPanel panel) {
    using P = proto::SystemPanel;
    switch (panel) {
        case P::DisplaySettings: return {{"x-apple.systempreferences:com.apple.Displays-Settings.extension"}};
        case P::NetworkAdapters: return {{"x-apple.systempreferences:com.apple.Network-Settings.extension"}};
        case P::WindowsUpdate:
            return {{"x-apple.systempreferences:com.apple.Software-Update-Settings.extension"}};
        // After -a, open expects an application name; the name stays a single element although it
        // contains a blank.
        case P::AboutSystem: return {{"-a", "System Information"}};
        case P::EventViewer: return {{"-a", "Console"}};
        case P::TaskManager: return {{"-a", "Activity Monitor"}};
        case P::DiskManagement: return {{"-a", "Disk Utility"}};
        // WifiSettings, which has a pane on Linux, ends here along with the other unmapped panels,
        // and open_panel reports it as unsupported.
        default: return std::nullopt;
    }
}

class MacosSystemActions final : public SystemActions {
public:
    explicit MacosSystemActions(ProcessRunner& runner) : runner_(runner) {}

    Result<StartedTool> restart() override { return detail::start_root_tool(runner_, {kShutdown, "-r", "now"}); }
    Result<StartedTool> shut_down() override { return detail::start_root_tool(runner_, {kShutdown, "-h", "now"}); }
    Result<StartedTool> log_off(uid_t uid) override {
        // launchctl addresses a user's graphical login as gui/<uid>, so uid 501 becomes "gui/501";
        // booting out that domain ends the login.
        return detail::start_root_tool(runner_, {kLaunchctl, "bootout", "gui/" + std::to_string(uid)});
    }

    Status restart_from_session() override {
        // The whole script is one argument after -e. The backslashes belong to the C++ literal, so
        // osascript sees plain double quotes around System Events.
        return detail::run_tool(runner_, {kOsascript, "-e", "tell application \"System Events\" to restart"},
                                "osascript spawn failed: ", "osascript exited ");
    }

    Status display_sleep() override {
        return detail::run_tool(runner_, {kPmset, "displaysleepnow"}, "pmset spawn failed: ",
                                "pmset displaysleepnow exited ");
    }

    Status open_panel(proto::SystemPanel panel) override {
        auto args = panel_arguments(panel);
        if (!args)
            return fail(std::string("open_system_panel: unknown / unsupported panel ") + panel_name(panel) +
                        " on macOS");
        // The program must come first, followed by the panel's arguments: TaskManager gives
        // "/usr/bin/open -a Activity Monitor" in the log, and "open Activity Monitor exited with "
        // starts the text for a failed exit.
        std::vector<std::string> argv{kOpen};
        argv.insert(argv.end(), args->begin(), args->end());
        kMacosLog.info("open_system_panel via /usr/bin/open", "panel", panel_name(panel), "cmd", detail::joined(argv));
        // The URL or the application's name, the last argument, names the pane.
        return detail::run_tool(runner_, argv, "failed to spawn /usr/bin/open for system panel: ",
                                "open " + args->back() + " exited with ");
    }

    Result<std::string> computer_name() override {
        // ComputerName is the user-visible name, which scutil keeps apart from HostName and
        // LocalHostName.
        return detail::read_name(runner_, {kScutil, "--get", "ComputerName"});
    }

private:
    // Not owned; whoever calls the factory keeps the runner alive for as long as the returned
    // object is used.
    ProcessRunner& runner_;
};

}  // namespace

std::unique_ptr<SystemActions> make_macos_system_actions(ProcessRunner& runner) {
    return std::make_unique<MacosSystemActions>(runner);
}

}  // namespace ov::platform::system
