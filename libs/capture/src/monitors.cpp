/*
 * Builds the monitor list from the displays the platform reports, attaching to each its distinct
 * mode sizes. A failure to read the displays fails the whole call.
 */
#include "ov/capture/monitors.h"

#include "ov/capture/display_resolution.h"

namespace ov::capture {

Result<std::vector<proto::MonitorInfo>> enumerate_monitors(const platform::screen::ScreenServices& services) {
    OV_TRY(auto displays, context(services.displays->displays(), "SCShareableContent::get failed"));
    std::vector<proto::MonitorInfo> out;
    out.reserve(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        proto::MonitorInfo info;
        // The same decimal form that the resolution code parses back into a display id.
        info.id = std::to_string(d.id);
        info.name = "Display " + std::to_string(i + 1);
        info.width = d.width;
        info.height = d.height;
        // Primary is decided by position alone: the first display listed, named "Display 1".
        info.is_primary = i == 0;
        info.is_selected = false;
        // A display whose modes cannot be read still lists, without modes.
        if (auto modes = services.modes->modes(d.id))
            for (const auto& [w, h] : distinct_mode_sizes(*modes)) info.available_modes.push_back({w, h});
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace ov::capture
