// The worked example of the json.h usage guide, compiled and checked, so the
// guide cannot drift from the API.
#include <gtest/gtest.h>

#include "ov/proto/json.h"

namespace ov::proto::guide {

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The members differ in how they treat a missing value; the flags in the schema below, not the C++
// types alone, decide that.
struct MonitorInfo {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> note;
    std::vector<DisplayMode> available_modes;
    std::vector<std::uint8_t> png;
};
constexpr auto json_schema(type_tag<DisplayMode>) {
    return record<DisplayMode>("DisplayMode", field("width", &DisplayMode::width),
                               field("height", &DisplayMode::height));
}
// label has no flag, so it is written as null when empty and may be absent on reading. omit_empty
// leaves note out of the text, defaulted lets the mode list be absent, and ipc_base64 turns the
// bytes into one string instead of an array of numbers.
constexpr auto json_schema(type_tag<MonitorInfo>) {
    return record<MonitorInfo>("MonitorInfo", field("id", &MonitorInfo::id), field("label", &MonitorInfo::label),
                               field("note", &MonitorInfo::note, omit_empty),
                               field("available_modes", &MonitorInfo::available_modes, defaulted),
                               field("png", &MonitorInfo::png, ipc_base64));
}

enum class Quality { low, medium, high };
constexpr auto json_schema(type_tag<Quality>) { return unit_enum<Quality>("Quality", {"low", "medium", "high"}); }
enum class MouseButton { left, right, unknown };
// The third argument makes unknown buttons readable; Quality above has none and stays strict.
constexpr auto json_schema(type_tag<MouseButton>) {
    return unit_enum<MouseButton>("MouseButton", {"left", "right", "unknown"}, "unknown");
}

struct SetQuality {
    Quality quality = Quality::low;
};
struct SetMonitor {
    std::string id;
};
struct Reboot {};
struct UnknownCmd {};
struct HostControlCmd : std::variant<SetQuality, SetMonitor, Reboot, UnknownCmd> {
    using variant::variant;
};
constexpr auto json_schema(type_tag<SetQuality>) {
    return record<SetQuality>("SetQuality", field("quality", &SetQuality::quality));
}
constexpr auto json_schema(type_tag<SetMonitor>) {
    return record<SetMonitor>("SetMonitor", field("id", &SetMonitor::id));
}
// The four names follow the order of the variant's alternatives, so the two lists must change
// together.
constexpr auto json_schema(type_tag<HostControlCmd>) {
    return tagged<HostControlCmd>("HostControlCmd", "kind", {"set_quality", "set_monitor", "reboot", "unknown"},
                                  "unknown");
}

TEST(JsonGuideExample, WritesAndReadsAsDocumented) {
    EXPECT_EQ(to_json(HostControlCmd{SetMonitor{"2"}}), R"({"kind":"set_monitor","id":"2"})");
    // Column 22 is the closing brace, the point where id can no longer come.
    auto missing = from_json<HostControlCmd>(R"({"kind":"set_monitor"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().cause(), "missing field `id` at line 1 column 22");

    // The bytes 1, 2, 3 form the 6-bit groups 0, 16, 8, 3, which spell AQID. Both optionals are
    // empty, yet label shows as null and note not at all.
    MonitorInfo m{"1", std::nullopt, std::nullopt, {{800, 600}}, {1, 2, 3}};
    EXPECT_EQ(to_json(m), R"({"id":"1","label":null,"available_modes":[{"width":800,"height":600}],"png":"AQID"})");
    // label, note and available_modes are all absent here, and png comes before id.
    auto back = from_json<MonitorInfo>(R"({"png":"AQID","id":"1"})");
    ASSERT_TRUE(back) << back.error().cause();
    EXPECT_TRUE(back->available_modes.empty());
    EXPECT_EQ(back->png, (std::vector<std::uint8_t>{1, 2, 3}));

    EXPECT_EQ(to_json(std::vector<MouseButton>{MouseButton::left}), R"(["left"])");
    // An unlisted name is a successful read that yields the catch-all.
    auto b = from_json<MouseButton>(R"("side")");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, MouseButton::unknown);
}

}  // namespace ov::proto::guide
