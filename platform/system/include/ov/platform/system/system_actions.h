// The system tools the product starts: restart, shut down, log a user off,
// put the display to sleep, open a settings pane, read the computer's name.
// Logic above is written once against this interface; each backend only maps
// an action onto its own tools. Every tool runs through the injected process
// runner by absolute path and is waited for, so no child is left unreaped and
// tests see each backend's exact argv without acting on the machine.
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

class SystemActions {
public:
    virtual ~SystemActions() = default;

    // Restart and shut down as the root service does it. A tool that cannot be
    // started fails with the runner's own error unchanged (the caller names the
    // likely cause); one that exits with a failure fails with
    // "<program> <arguments> exited <status>".
    virtual Status restart() = 0;
    virtual Status shut_down() = 0;
    // Ends the graphical login of the user `uid`, as root; errors as restart.
    virtual Status log_off(uid_t uid) = 0;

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
