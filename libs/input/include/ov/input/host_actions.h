// Host-control actions that run a system tool: putting the display to sleep
// and opening a settings pane or utility. Each blocks until the tool exits.
// The tools belong to the platform's system actions, which run them through
// the injected process runner by absolute path.
#pragma once

#include "ov/base/error.h"
#include "ov/platform/system/system_actions.h"
#include "ov/proto/host_control.h"

namespace ov::input::control {

// Puts the display to sleep ("/usr/bin/pmset displaysleepnow" on macOS).
Status lock_workstation(platform::system::SystemActions& system);

// Opens the pane or utility that stands for `panel` ("/usr/bin/open" on
// macOS); panels without a counterpart fail and run nothing.
Status open_system_panel(platform::system::SystemActions& system, proto::SystemPanel panel);

}  // namespace ov::input::control
