// Which cursor the host shows and where: the cursor loop asks about 30 times
// a second. Standard cursors are reported as a shape class; any other cursor
// can be had as a PNG picture with its hot spot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ov/platform/cursor/cursor_source.h"
#include "ov/proto/cursor.h"

namespace ov::capture::cursor {

// Usable from any thread; holds no state of its own between calls.
class CursorProbe {
public:
    virtual ~CursorProbe() = default;
    // The shape class of the cursor shown now; default when in doubt (also
    // for every cursor outside the standard table).
    virtual proto::CursorKind current() = 0;
    // The picture of the cursor shown now when it is not a standard one;
    // nothing for a standard cursor or when the picture cannot be had.
    virtual std::optional<proto::CursorImage> current_image() = 0;

    // Both of the above from one look at the cursor, so that a change between
    // two looks cannot pair one cursor's class with another's (missing)
    // picture.
    struct Reading {
        proto::CursorKind kind = proto::CursorKind::Default;
        std::optional<proto::CursorImage> image;
    };
    virtual Reading read() {
        Reading r{.kind = current(), .image = std::nullopt};
        if (r.kind == proto::CursorKind::Default) r.image = current_image();
        return r;
    }
};

// Logs once that the probe is active; cannot fail.
std::unique_ptr<CursorProbe> new_platform_cursor_probe(std::shared_ptr<platform::cursor::CursorSource> source);

struct NormalisedPosition {
    float x = 0;
    float y = 0;
    bool operator==(const NormalisedPosition&) const = default;
};

// The pointer position divided by the main display's size, measured from its
// top-left corner. Not clamped: on another display the values fall outside
// 0 ... 1. Nothing when the pointer cannot be read or the main display has
// no area.
std::optional<NormalisedPosition> cursor_position_normalised(platform::cursor::CursorSource& source);

// A hot-spot coordinate as the picture record carries it: truncated toward
// zero and bounded to 0 ... 65535; not-a-number becomes 0.
std::uint16_t hotspot_coordinate(double value);

}  // namespace ov::capture::cursor
