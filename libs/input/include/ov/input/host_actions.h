// Host-control actions that run a system tool: putting the display to sleep
// and opening a settings pane or utility. Each blocks until the tool exits.
// The tools run through the injected process runner, by absolute path.
#pragma once

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/proto/host_control.h"

namespace ov::input::control {

inline constexpr const char* kPmsetPath = "/usr/bin/pmset";
inline constexpr const char* kOpenPath = "/usr/bin/open";

// Runs "/usr/bin/pmset displaysleepnow".
Status lock_workstation(ProcessRunner& runner);

// Opens the pane or utility that stands for `panel` with "/usr/bin/open";
// panels without a counterpart here fail and run nothing.
Status open_system_panel(ProcessRunner& runner, proto::SystemPanel panel);

}  // namespace ov::input::control
