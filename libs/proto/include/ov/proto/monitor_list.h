// The host's displays as the viewer sees them: the list it picks a monitor
// from (set_monitor selects by `id`) and the resolutions it may switch to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/proto/json_schema.h"

namespace ov::proto {

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

constexpr auto json_schema(type_tag<DisplayMode>) {
    return record<DisplayMode>("DisplayMode", field("width", &DisplayMode::width),
                               field("height", &DisplayMode::height));
}

struct MonitorInfo {
    std::string id;    // the decimal display number; what set_monitor selects
    std::string name;  // shown to the viewer
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_primary = false;
    bool is_selected = false;                  // the display being captured
    std::vector<DisplayMode> available_modes;  // distinct resolutions; may be empty
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

constexpr auto json_schema(type_tag<MonitorInfo>) {
    return record<MonitorInfo>(
        "MonitorInfo", field("id", &MonitorInfo::id), field("name", &MonitorInfo::name),
        field("width", &MonitorInfo::width), field("height", &MonitorInfo::height),
        field("is_primary", &MonitorInfo::is_primary), field("is_selected", &MonitorInfo::is_selected),
        field("available_modes", &MonitorInfo::available_modes, defaulted));
}

struct MonitorList {
    std::vector<MonitorInfo> monitors;  // in the order the capture side enumerates them
    friend bool operator==(const MonitorList&, const MonitorList&) = default;
};

constexpr auto json_schema(type_tag<MonitorList>) {
    return record<MonitorList>("MonitorList", field("monitors", &MonitorList::monitors));
}

}  // namespace ov::proto
