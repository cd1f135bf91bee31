// The setup step that runs once the shell's loop is ready, and the handlers
// of the window "main" and the menu-bar icon for the rest of the process's
// life: closing the window hides it, the icon toggles it, its menu shows,
// hides or quits.
#pragma once

#include <string_view>

#include "ov/host_lib/host.h"
#include "ov/platform/shell/shell.h"
#include "ov/platform/shell/single_instance.h"

namespace ov::host_lib {

inline constexpr std::string_view kMainWindow = "main";

namespace tray {
// Builds the icon "orvendal-host-tray" with its menu and click handler.
Status install(platform::shell::Shell& shell);
// Shows, focuses and un-minimises "main"; each failure is passed over.
void show_main(platform::shell::Shell& shell);
void on_menu_item(platform::shell::Shell& shell, std::string_view id);
void on_click(platform::shell::Shell& shell, const platform::shell::TrayClick& click);
}  // namespace tray

// The close handler: hides "main" and refuses the close (true lets it go
// ahead, only when there is no "main").
bool on_close_requested(platform::shell::Shell& shell, std::string_view label);

// The run-event handler: a reopen with no visible window shows "main".
void on_run_event(platform::shell::Shell& shell, platform::shell::RunEvent event, bool any_visible);

// A later launch, which handed this over and ended: one of the window brings
// "main" forward as the show procedure does, visible or not; one of the
// menu bar (--tray) leaves it as it is.
void on_later_launch(platform::shell::Shell& shell, const platform::shell::Activation& activation);

// The setup step: menu-bar icon, hiding with `tray`, the persisted state, the
// managed state, the first idle event and the deployment-file bootstrap.
// Nothing in it stops the application.
void setup(platform::shell::Shell& shell, Host& host, bool tray);

}  // namespace ov::host_lib
