#include "ov/platform/input/tapped_device.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace ov::platform::input {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Device types that drivers give tablets, their tools and touch screens.
bool is_tablet_type(std::string_view type) {
    static constexpr std::array<std::string_view, 6> kTablet = {"TABLET", "STYLUS", "ERASER",
                                                                "PAD",    "TOUCHSCREEN", "CURSOR"};
    const std::string t = upper(type);
    return std::find(kTablet.begin(), kTablet.end(), t) != kTablet.end();
}

}  // namespace

bool tap_blocks_device(const InputDeviceTraits& device) {
    if (!device.slave || !device.enabled) return false;
    // XTest devices carry the remote user's injected input.
    if (device.name.find("XTEST") != std::string::npos) return false;
    if (is_tablet_type(device.type_name)) return false;
    if (device.keyboard) return true;
    return !device.absolute_pointer && !device.direct_touch;
}

}  // namespace ov::platform::input
