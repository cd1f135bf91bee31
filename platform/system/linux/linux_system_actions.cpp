/*
 * Carries out the system actions on Linux by mapping each one to an argv for systemctl, loginctl,
 * hostname or a desktop program. Root actions go through start_root_tool and return a running
 * child; the session actions go through run_tool and return a Status. Opening a panel takes two
 * steps more: a lookup of the argv, then a check that its program is installed.
 */
#include <unistd.h>

#include <optional>

#include "ov/base/log.h"
#include "ov/platform/system/system_actions.h"
#include "tool.h"

namespace ov::platform::system {

namespace {

const ov::log::Target kLog{"orvendal_platform_system::linux"};

constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kLoginctl = "/usr/bin/loginctl";
constexpr const char* kHostname = "/usr/bin/hostname";
constexpr const char* kGnomeSettings = "/usr/bin/gnome-control-center";

// The program and arguments for a panel; nothing for panels without a
// counterpart on a Linux desktop.
std::optional<std::vector<std::string>> panel_argv(proto::SystemPanel panel) {
    using P = proto::SystemPanel;
    switch (panel) {
        case P::DisplaySettings: return {{kGnomeSettings, "display"}};
        case P::NetworkAdapters: return {{kGnomeSettings, "network"}};
        case P::WifiSettings: return {{kGnomeSettings, "wifi"}};
        case P::AboutSystem: return {{kGnomeSettings, "info-overview"}};
        case P::WindowsUpdate: return {{"/usr/bin/gnome-software", "--mode=updates"}};
        case P::EventViewer: return {{"/usr/bin/gnome-logs"}};
        case P::TaskManager: return {{"/usr/bin/gnome-system-monitor"}};
        case P::DiskManagement: return {{"/usr/bin/gnome-disks"}};
        // Panels such as TaskbarSettings or Services end here, and open_panel turns the empty
        // result into an error without starting anything.
        default: return std::nullopt;
    }
}

// Tests execute permission for the calling process's real user; a missing file gives false as
// well.
bool executable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

class LinuxSystemActions final : public SystemActions {
public:
    LinuxSystemActions(ProcessRunner& runner, LinuxSystemOptions options)
        : runner_(runner), options_(std::move(options)) {
        // Calling an empty std::function throws, so default options get the real file check before
        // open_panel can use it.
        if (!options_.is_installed) options_.is_installed = executable;
    }

    Result<StartedTool> restart() override { return detail::start_root_tool(runner_, {kSystemctl, "reboot"}); }
    Result<StartedTool> shut_down() override { return detail::start_root_tool(runner_, {kSystemctl, "poweroff"}); }
    Result<StartedTool> log_off(uid_t uid) override {
        // The uid is passed in decimal: 1000 gives "loginctl terminate-user 1000".
        return detail::start_root_tool(runner_, {kLoginctl, "terminate-user", std::to_string(uid)});
    }

    // logind lets the active session's own user restart without root.
    Status restart_from_session() override {
        // Same argv as restart(), but run to its exit, so a refusal by systemctl comes back as an
        // error Status instead of a child to reap.
        return detail::run_tool(runner_, {kSystemctl, "reboot"}, "systemctl spawn failed: ", "systemctl exited ");
    }

    // Locking blanks the screen and is what every logind session supports; a
    // bare display power-off would leave the desktop open to the next touch.
    Status display_sleep() override {
        return detail::run_tool(runner_, {kLoginctl, "lock-session"}, "loginctl spawn failed: ",
                                "loginctl lock-session exited ");
    }

    Status open_panel(proto::SystemPanel panel) override {
        auto argv = panel_argv(panel);
        if (!argv)
            return fail(std::string("open_system_panel: unknown / unsupported panel ") + panel_name(panel) +
                        " on Linux");
        // Refers into argv, which must stay alive and unchanged until the last message is built.
        // front() is valid because each mapped panel lists at least its program.
        const std::string& program = argv->front();
        // Asked before the spawn so that the error can name the panel and the absent program.
        if (!options_.is_installed(program))
            return fail(std::string("open_system_panel: ") + panel_name(panel) + " needs " + program +
                        ", which is not installed");
        kLog.info("open_system_panel", "panel", panel_name(panel), "cmd", detail::joined(*argv));
        return detail::run_tool(runner_, *argv, "failed to spawn " + program + " for system panel: ",
                                detail::joined(*argv) + " exited with ");
    }

    Result<std::string> computer_name() override { return detail::read_name(runner_, {kHostname}); }

private:
    // Held by reference: the runner must outlive this object.
    ProcessRunner& runner_;
    LinuxSystemOptions options_;
};

}  // namespace

std::unique_ptr<SystemActions> make_linux_system_actions(ProcessRunner& runner, LinuxSystemOptions options) {
    return std::make_unique<LinuxSystemActions>(runner, std::move(options));
}

}  // namespace ov::platform::system
