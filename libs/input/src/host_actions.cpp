/*
 * Forwards both host-control actions to the injected platform system actions and returns their
 * status unchanged.
 */
#include "ov/input/host_actions.h"

namespace ov::input::control {

Status lock_workstation(platform::system::SystemActions& system) { return system.display_sleep(); }

Status open_system_panel(platform::system::SystemActions& system, proto::SystemPanel panel) {
    return system.open_panel(panel);
}

}  // namespace ov::input::control
