// HostActions that record every call and answer from a script.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov/host_agent/host_actions.h"

namespace ov::host_agent::test {

// Each call is recorded before the answer is given, so a test that scripts a failure can still
// check what was asked for.
class FakeHostActions final : public HostActions {
public:
    struct ResolutionCall {
        std::optional<std::string> monitor_id;
        std::uint32_t width, height;
        // Lets a test compare the whole list of calls at once.
        bool operator==(const ResolutionCall&) const = default;
    };

    Status lock_workstation() override {
        ++locks;
        return answer;
    }
    Status set_input_disabled(bool disabled) override {
        input_disabled.push_back(disabled);
        return answer;
    }
    Status open_system_panel(proto::SystemPanel panel) override {
        panels.push_back(panel);
        return answer;
    }
    Result<capture::DisplaySize> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                        std::uint32_t width, std::uint32_t height) override {
        resolutions.push_back({monitor_id, width, height});
        // The scripted Status has no size to give, so only its error is passed on.
        if (!answer) return std::unexpected(answer.error());
        // 0x0 asks for the usual mode back. The fixed size differs from the request, which shows
        // whether a caller reports the answer or its own arguments.
        if (width == 0 && height == 0) return capture::DisplaySize{1920, 1080};
        return capture::DisplaySize{width, height};
    }

    // What every action gives.
    Status answer;
    int locks = 0;
    std::vector<bool> input_disabled;
    std::vector<proto::SystemPanel> panels;
    std::vector<ResolutionCall> resolutions;
};

}  // namespace ov::host_agent::test
