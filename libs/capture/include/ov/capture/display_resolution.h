// The viewer's resolution command: switch a display to a size it offers, and
// put back what was in force before. The mode in force before this process
// first changed a display is remembered per display until it is restored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/error.h"
#include "ov/platform/screen/display.h"

namespace ov::capture {

using DisplaySize = std::pair<std::uint32_t, std::uint32_t>;

// The distinct sizes of a mode list, smallest area first (equal areas by
// width), without zero sizes; the first occurrence of a size is kept.
std::vector<DisplaySize> distinct_mode_sizes(const std::vector<platform::screen::DisplayMode>& modes);

// One per process (the agent's); safe to call from any thread.
class DisplayResolution {
public:
    DisplayResolution(std::shared_ptr<platform::screen::DisplaySource> displays,
                      std::shared_ptr<platform::screen::DisplayModeControl> modes)
        : displays_(std::move(displays)), modes_(std::move(modes)) {}

    // `monitor_id`: a display id in decimal, white space around it ignored;
    // absent, unreadable or 0 choose the main display. 0 x 0 restores every
    // display this object changed and returns the chosen display's size.
    // Returns the size now in force.
    Result<DisplaySize> set_display_resolution(const std::optional<std::string>& monitor_id, std::uint32_t width,
                                               std::uint32_t height);

private:
    std::uint32_t choose_display(const std::optional<std::string>& monitor_id);
    Result<DisplaySize> restore(std::uint32_t chosen);
    Result<DisplaySize> change(std::uint32_t display, std::uint32_t width, std::uint32_t height);

    std::shared_ptr<platform::screen::DisplaySource> displays_;
    std::shared_ptr<platform::screen::DisplayModeControl> modes_;
    std::mutex mu_;  // guards original_ only
    std::map<std::uint32_t, platform::screen::DisplayMode> original_;
};

}  // namespace ov::capture
