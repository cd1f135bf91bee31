// One copy of the application per user. The first launch runs; a later one
// hands its request to it (show the window; with --tray, leave it as it is)
// and ends with status 0, as the system brings a running application forward
// where it does that itself.
#pragma once

#include <memory>
#include <variant>

#include "ov/platform/machine/machine_info.h"
#include "ov/platform/shell/single_instance.h"

namespace ov::host_app {

// The running copy's end, kept for the life of the process (empty when no
// lock can be kept safely: this copy then runs on its own), or the exit
// status of a launch that ends here.
std::variant<std::unique_ptr<platform::shell::RunningInstance>, int> claim_launch(
    const platform::machine::MachineInfo& machine, bool tray);

}  // namespace ov::host_app
