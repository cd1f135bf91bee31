/*
 * Answers what the cursor looks like and where the pointer is, from a cursor source. A snapshot's
 * name is looked up among the standard cursors first; only a name not found there leads to PNG
 * encoding. Positions and hot spots are brought into the range of their narrower types before
 * conversion.
 */
#include "ov/capture/cursor_probe.h"

#include <cmath>
#include <limits>

#include "ov/base/log.h"
#include "ov/capture/standard_cursors.h"
#include "ov/platform/cursor/cursor_png.h"

namespace ov::capture::cursor {
namespace {

const ov::log::Target kLog{"orvendal_capture::cursor"};

// A double as f32 without leaving float's range (an out-of-range conversion
// is undefined); not-a-number stays not-a-number.
float to_f32(double value) {
    // Every float is exact as a double, so the comparisons lose nothing; infinities end up at the
    // largest finite values.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (value > kMax) return std::numeric_limits<float>::max();
    if (value < -kMax) return std::numeric_limits<float>::lowest();
    return static_cast<float>(value);
}

// Standard cursors travel as their shape class only; any other as a picture.
std::optional<proto::CursorImage> picture_of(const platform::cursor::CursorSnapshot& shot) {
    auto png = platform::cursor::encode_cursor_png(shot.width, shot.height, shot.argb);
    if (!png) {
        // A failed encoding costs only the picture: read() still reports the Default class, with
        // no image.
        kLog.debug("cursor picture not encodable", "error", png.error());
        return std::nullopt;
    }
    return proto::CursorImage{.png = std::move(*png),
                              .hotspot_x = hotspot_coordinate(shot.hotspot_x),
                              .hotspot_y = hotspot_coordinate(shot.hotspot_y)};
}

// Each call takes a fresh snapshot, so separate calls to current() and current_image() may
// describe different cursors.
class NamedCursorProbe final : public CursorProbe {
public:
    explicit NamedCursorProbe(std::shared_ptr<platform::cursor::CursorSource> source) : source_(std::move(source)) {}

    proto::CursorKind current() override {
        auto shot = source_->current_cursor();
        if (!shot) return proto::CursorKind::Default;
        // Default covers both an unreadable cursor and an unlisted name; current_image() tells
        // them apart by trying for a picture.
        return standard_cursor_kind(shot->name).value_or(proto::CursorKind::Default);
    }

    std::optional<proto::CursorImage> current_image() override {
        auto shot = source_->current_cursor();
        if (!shot || standard_cursor_kind(shot->name)) return std::nullopt;
        return picture_of(*shot);
    }

    // Replaces the base version, which would ask the source twice; here class and picture come
    // from the same snapshot.
    Reading read() override {
        auto shot = source_->current_cursor();
        if (!shot) return {};
        if (auto kind = standard_cursor_kind(shot->name)) return {.kind = *kind, .image = std::nullopt};
        return {.kind = proto::CursorKind::Default, .image = picture_of(*shot)};
    }

private:
    std::shared_ptr<platform::cursor::CursorSource> source_;
};

}  // namespace

std::unique_ptr<CursorProbe> new_platform_cursor_probe(std::shared_ptr<platform::cursor::CursorSource> source) {
    kLog.info("X11 cursor-shape probe active (XFixes cursor name match)");
    return std::make_unique<NamedCursorProbe>(std::move(source));
}

std::optional<NormalisedPosition> cursor_position_normalised(platform::cursor::CursorSource& source) {
    auto at = source.pointer_location();
    if (!at) return std::nullopt;
    const auto& main = at->main_display;
    // Also refuses a not-a-number size.
    if (!(main.width > 0) || !(main.height > 0)) return std::nullopt;
    // With a main display 1920 wide starting at x = 0, a pointer at 2400 gives 1.25, and one at
    // -480 gives -0.25. The subtraction and division stay in double; only the result is narrowed.
    return NormalisedPosition{.x = to_f32((at->x - main.x) / main.width),
                              .y = to_f32((at->y - main.y) / main.height)};
}

std::uint16_t hotspot_coordinate(double value) {
    // NaN needs its own test, since it fails both comparisons and would reach the cast, which is
    // undefined for it. A value of 12.9 becomes 12, and -3 becomes 0.
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(value);  // in range: truncates toward zero
}

}  // namespace ov::capture::cursor
