// The application's two log outputs: standard output and "orvendal-host.log".
#pragma once

#include <filesystem>
#include <optional>

#include "ov/base/error.h"
#include "ov/platform/machine/machine_info.h"

namespace ov::host_app {

// LOCALAPPDATA joined with "Orvendal" when it is set; else
// $XDG_STATE_HOME/orvendal (an absolute one), else ~/.local/state/orvendal;
// none without a home folder.
std::optional<std::filesystem::path> log_folder(const platform::machine::MachineInfo& machine);

// The filter from OV_LOG when every directive in it parses, else "info";
// both outputs without colour codes. The log file is left out, silently,
// when its folder or file cannot be made. Fails only when logging itself
// cannot be installed.
Status setup_logging(const platform::machine::MachineInfo& machine);

}  // namespace ov::host_app
