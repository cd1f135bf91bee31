/*
 * Sets the host up inside the desktop shell and answers window and tray events afterwards. setup
 * installs the tray, loads the saved state and creates the session state before it starts the
 * service link and the bootstrap task, which work on those objects. Later events act on the one
 * main window: tray clicks, menu items, close requests, reopens and repeated launches hide it or
 * bring it back through show_main, and of these only the quit item exits the shell.
 */
#include "ov/host_lib/setup.h"

#include "ov/base/log.h"
#include "ov/host_lib/device_cred.h"
#include "ov/host_lib/service_link.h"
#include "ov/host_lib/session_event.h"
#include "ov/host_lib/sessions.h"
#include "log_target.h"

namespace ov::host_lib {

namespace {

using platform::shell::Shell;
using platform::shell::TrayClick;

}  // namespace

namespace tray {

Status install(Shell& shell) {
    const platform::shell::Image* icon = shell.default_window_icon();
    if (!icon) return fail("asset not found: default window icon");
    platform::shell::TrayConfig config;
    config.id = std::string(kTrayId);
    config.image = *icon;
    config.tooltip = std::string(kTrayTooltip);
    config.menu = {{"show", "Show", true}, {"hide", "Hide", true}, {"quit", "Quit Orvendal Host", true}};
    // Both callbacks keep a reference to the shell, so it has to outlive the tray.
    config.on_menu = [&shell](const std::string& id) { on_menu_item(shell, id); };
    config.on_click = [&shell](const TrayClick& click) { on_click(shell, click); };
    return shell.install_tray(std::move(config));
}

// The results of the three calls are dropped, so a failed show does not keep the window from being
// focused or unminimized.
void show_main(Shell& shell) {
    if (!shell.has_window(kMainWindow)) return;
    (void)shell.show_window(kMainWindow);
    (void)shell.focus_window(kMainWindow);
    (void)shell.unminimize_window(kMainWindow);
}

void on_menu_item(Shell& shell, std::string_view id) {
    if (id == "show") {
        show_main(shell);
    } else if (id == "hide") {
        if (shell.has_window(kMainWindow)) (void)shell.hide_window(kMainWindow);
    } else if (id == "quit") {
        // No session is ended first: a daemon's session goes on without us.
        shell.exit(0);
    }
}

void on_click(Shell& shell, const TrayClick& click) {
    // One click toggles the window once, at the release of button 1; acting on the press as well
    // would hide it and show it again.
    if (click.button != 1 || click.phase != TrayClick::Phase::release) return;
    if (!shell.has_window(kMainWindow)) return;
    auto visible = shell.window_visible(kMainWindow);
    // A failed visibility query counts as hidden, so the click brings the window up.
    if (visible && *visible) (void)shell.hide_window(kMainWindow);
    else show_main(shell);
}

}  // namespace tray

bool on_close_requested(Shell& shell, std::string_view) {
    if (!shell.has_window(kMainWindow)) return true;
    (void)shell.hide_window(kMainWindow);
    return false;
}

void on_run_event(Shell& shell, platform::shell::RunEvent event, bool any_visible) {
    if (event == platform::shell::RunEvent::reopen && !any_visible) tray::show_main(shell);
}

void on_later_launch(Shell& shell, const platform::shell::Activation& activation) {
    if (!activation.show_window) {
        kLog.info("launched again with --tray; main window left as it is");
        return;
    }
    kLog.info("launched again; main window shown");
    tray::show_main(shell);
}

void setup(Shell& shell, Host& host, bool tray) {
    if (auto s = tray::install(shell); !s) kLog.warn("tray install failed; running without tray", "error", s.error());
    if (tray && shell.has_window(kMainWindow)) {
        (void)shell.hide_window(kMainWindow);
        kLog.info("--tray launch; main window hidden to system tray");
    }
    // An unreadable state file yields a fresh record here, so it does not stop the start.
    host.data = std::make_shared<AppData>(load_or_fresh(host.app));
    // Two rules pick the conductor: the override of --conductor and
    // OV_CONDUCTOR_URL reaches only the device-credential calls.
    kLog.info("conductor addresses", "account_and_session", host.data->conductor_url(host.app), "device_credential",
              device_cred::conductor_url(host.app, host.data->snapshot()));
    host.session = std::make_shared<SessionState>();
    follow_device_identity(shell, host);
    emit(shell, host.session->latest, SessionEvent{});
    if (!host.daemon_socket.empty()) {
        // The link is handed this address, and static storage keeps it valid after setup returns.
        static SteadyClock steady;  // for a host made without a clock of its own
        host.daemon_link = service_link::spawn(shell, host.session, {host.daemon_socket, host.clock ? host.clock : &steady});
    }
    // The task holds host by reference and uses host.data, so host must outlive it and the data
    // must be loaded first.
    shell.spawn_task("ov-bootstrap", [&host] { device_cred::run_bootstrap_task(host.app, *host.data); });
}

}  // namespace ov::host_lib
