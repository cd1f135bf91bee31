// The machine actions that daemon commands trigger in the agent: the display
// sleep, the local input block, a settings pane and the display mode. Two of
// them leave the machine changed after the command (input blocked, another
// display mode), so the agent puts both back before it exits, whichever way
// it ends: see release_local_changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/base/process_runner.h"
#include "ov/capture/display_resolution.h"
#include "ov/input/local_input_block.h"
#include "ov/proto/host_control.h"

namespace ov::host_agent {

class HostActions {
public:
    virtual ~HostActions() = default;
    virtual Status lock_workstation() = 0;
    virtual Status set_input_disabled(bool disabled) = 0;
    virtual Status open_system_panel(proto::SystemPanel panel) = 0;
    // 0 x 0 puts back the mode in force before the first switch. Gives the
    // size now in force.
    virtual Result<capture::DisplaySize> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                std::uint32_t width, std::uint32_t height) = 0;
};

// Lifts the local input block and puts back any display mode the agent
// changed. Failures are only logged: this runs on the way out.
void release_local_changes(HostActions& actions);

// The actions on this machine: system tools through `runner`, the input
// block and the display modes of the given display server.
class PlatformHostActions final : public HostActions {
public:
    // `displays` is null when no display server was reachable; the display
    // mode commands then fail with `no_display`.
    PlatformHostActions(ProcessRunner& runner, input::control::TapFactory make_tap,
                        std::unique_ptr<capture::DisplayResolution> displays, std::string no_display);

    Status lock_workstation() override;
    Status set_input_disabled(bool disabled) override;
    Status open_system_panel(proto::SystemPanel panel) override;
    Result<capture::DisplaySize> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                        std::uint32_t width, std::uint32_t height) override;

private:
    ProcessRunner& runner_;
    input::control::LocalInputBlock input_block_;
    std::unique_ptr<capture::DisplayResolution> displays_;
    std::string no_display_;
};

}  // namespace ov::host_agent
