// The system tools the product starts: restart, shut down, log a user off,
// put the display to sleep, open a settings pane, read the computer's name.
// Logic above is written once against this interface; each backend only maps
// an action onto its own tools. Every tool runs through the injected process
// runner by absolute path and is waited for, so no child is left unreaped and
// tests see each backend's exact argv without acting on the machine. The
// root service's actions are only started; their callers reap them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/proto/host_control.h"

namespace ov::platform::system {

// A root action's child, started and not yet reaped.
struct StartedTool {
    std::string command;  // "<program> <arguments>", for texts
    std::unique_ptr<StartedProcess> process;
};

class SystemActions {
public:
    virtual ~SystemActions() = default;

    // Restart and shut down as the root service does it. The tool is started
    // and not waited for: the caller reaps the child (a root service that
    // waited here would hold up whatever else it serves while the tool runs).
    // A tool that cannot be started fails with the runner's own error
    // unchanged (the caller names the likely cause).
    virtual Result<StartedTool> restart() = 0;
    virtual Result<StartedTool> shut_down() = 0;
    // Ends the graphical login of the user `uid`, as root; as restart.
    virtual Result<StartedTool> log_off(uid_t uid) = 0;

    // Restart asked for from inside the user's own session, without root.
    virtual Status restart_from_session() = 0;
    // Puts the display to sleep (or locks the screen where that is the
    // system's nearest action).
    virtual Status display_sleep() = 0;
    // Opens the pane or utility that stands for `panel`; panels without a
    // counterpart fail and run nothing.
    virtual Status open_panel(proto::SystemPanel panel) = 0;

    // The computer's name as the system holds it, trimmed; an error when the
    // tool fails or prints nothing.
    virtual Result<std::string> computer_name() = 0;
};

// The PascalCase name of a panel, as it appears in texts.
const char* panel_name(proto::SystemPanel panel);

// macOS: shutdown, launchctl, osascript, pmset, open and scutil.
std::unique_ptr<SystemActions> make_macos_system_actions(ProcessRunner& runner);

struct LinuxSystemOptions {
    // Whether a settings program is installed; settings panes are opened only
    // with programs that are. Tests hand in a fixed answer.
    std::function<bool(const std::filesystem::path&)> is_installed;
};

// Linux with systemd: systemctl, loginctl, hostname and the desktop's settings
// programs where installed.
std::unique_ptr<SystemActions> make_linux_system_actions(ProcessRunner& runner, LinuxSystemOptions options = {});

}  // namespace ov::platform::system
