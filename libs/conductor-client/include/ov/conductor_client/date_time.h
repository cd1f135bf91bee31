// An RFC 3339 date-time with its offset, as the conductor sends them. It is
// written again for the same instant and offset: seconds always, a fraction
// only when it is not zero (no trailing zeros), "Z" for a zero offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::conductor_client {

struct DateTime {
    // The local date and time at the offset.
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // east of UTC

    static std::optional<DateTime> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(const DateTime&) const = default;
};

}  // namespace ov::conductor_client
