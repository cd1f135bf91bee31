/*
 * Walks the backend table in order, handing each index and size to the caller's try_open until one
 * succeeds. Opening, and keeping what was opened, stays with the callback; only the index and size
 * that worked come back. Sizes are checked before the first attempt.
 */
#include "ov/codec/backend_search.h"

#include <optional>
#include <string>

#include "ov/base/log.h"

namespace ov::codec {
namespace {
const ov::log::Target kSearchLog{"orvendal_codec"};

std::string dims(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }
}  // namespace

Result<OpenedAt> open_first_backend(std::span<const Backend> table, std::uint32_t width, std::uint32_t height,
                                    const std::function<Status(std::size_t, std::uint32_t, std::uint32_t)>& try_open) {
    const std::uint32_t even_w = width & ~1u, even_h = height & ~1u;
    const std::uint32_t w16 = width & ~15u, h16 = height & ~15u;
    const std::string last_name = table.empty() ? std::string() : std::string(table.back().name);
    if (width < 16 || height < 16)
        return fail("encoder dims too small: " + dims(even_w, even_h) + " (" + last_name + ")");
    if (width > kMaxSide || height > kMaxSide || std::uint64_t{width} * height > kMaxPixels)
        return fail("encoder dims too large: " + dims(width, height) + " (" + last_name + ")");

    std::optional<Error> last_error;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string name(table[i].name);
        auto opened = try_open(i, even_w, even_h);
        if (opened) return OpenedAt{i, even_w, even_h};
        // One differing side is enough: 1920 x 1080 is retried at 1920 x 1072, while 1280 x 720 is
        // already aligned and gets a single attempt.
        if (w16 != even_w || h16 != even_h) {
            kSearchLog.warn("open at even dims " + dims(even_w, even_h) + " failed; retrying /16 " + dims(w16, h16),
                      "backend", name);
            opened = try_open(i, w16, h16);
            if (opened) return OpenedAt{i, w16, h16};
        }
        kSearchLog.warn("encoder init failed, trying next", "backend", name, "error", opened.error());
        last_error = std::move(opened.error());
    }
    // Each pass above returns or stores an error, so this is empty only for an empty table.
    if (!last_error) return fail("no encoder backend configured");
    return fail(std::move(*last_error));
}

}  // namespace ov::codec
