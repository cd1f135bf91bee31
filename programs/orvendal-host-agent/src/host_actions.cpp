/*
 * Carries out the machine actions by passing each to the input library, the local input block or
 * the display modes, and hands the result back unchanged.
 */
#include "ov/host_agent/host_actions.h"

#include "ov/base/log.h"
#include "ov/input/host_actions.h"
#include "log_target.h"

namespace ov::host_agent {

// The steps are independent: if lifting the block fails, the display mode is still put back. Input
// comes first, so a slow mode change does not keep the user's keyboard and mouse blocked.
void release_local_changes(HostActions& actions) {
    if (auto r = actions.set_input_disabled(false); !r)
        kLog.warn("local input block not lifted", "error", r.error());
    if (auto r = actions.set_display_resolution(std::nullopt, 0, 0); !r)
        kLog.warn("display mode not restored", "error", r.error());
}

PlatformHostActions::PlatformHostActions(platform::system::SystemActions& system, input::control::TapFactory make_tap,
                                         std::unique_ptr<capture::DisplayResolution> displays, std::string no_display)
    : system_(system),
      input_block_(std::move(make_tap)),
      displays_(std::move(displays)),
      no_display_(std::move(no_display)) {}

Status PlatformHostActions::lock_workstation() { return input::control::lock_workstation(system_); }

Status PlatformHostActions::set_input_disabled(bool disabled) { return input_block_.set_disabled(disabled); }

Status PlatformHostActions::open_system_panel(proto::SystemPanel panel) {
    return input::control::open_system_panel(system_, panel);
}

Result<capture::DisplaySize> PlatformHostActions::set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                         std::uint32_t width, std::uint32_t height) {
    // Without a display server every request ends here with the stored text as its error,
    // including the 0 x 0 that restores the mode.
    if (!displays_) return fail(no_display_);
    return displays_->set_display_resolution(monitor_id, width, height);
}

}  // namespace ov::host_agent
