#include "ov/host_agent/host_actions.h"

#include "ov/base/log.h"
#include "ov/input/host_actions.h"

namespace ov::host_agent {
namespace {
const log::Target kLog{"orvendal_host_agent::imp"};
}

void release_local_changes(HostActions& actions) {
    if (auto r = actions.set_input_disabled(false); !r)
        kLog.warn("local input block not lifted", "error", r.error());
    if (auto r = actions.set_display_resolution(std::nullopt, 0, 0); !r)
        kLog.warn("display mode not restored", "error", r.error());
}

PlatformHostActions::PlatformHostActions(ProcessRunner& runner, input::control::TapFactory make_tap,
                                         std::unique_ptr<capture::DisplayResolution> displays, std::string no_display)
    : runner_(runner),
      input_block_(std::move(make_tap)),
      displays_(std::move(displays)),
      no_display_(std::move(no_display)) {}

Status PlatformHostActions::lock_workstation() { return input::control::lock_workstation(runner_); }

Status PlatformHostActions::set_input_disabled(bool disabled) { return input_block_.set_disabled(disabled); }

Status PlatformHostActions::open_system_panel(proto::SystemPanel panel) {
    return input::control::open_system_panel(runner_, panel);
}

Result<capture::DisplaySize> PlatformHostActions::set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                         std::uint32_t width, std::uint32_t height) {
    if (!displays_) return fail(no_display_);
    return displays_->set_display_resolution(monitor_id, width, height);
}

}  // namespace ov::host_agent
