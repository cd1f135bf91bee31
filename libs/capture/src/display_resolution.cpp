/*
 * Switches displays between modes and remembers the mode a display had before its first change, so
 * that the change can be undone. A request's monitor id is parsed to a display, with the main
 * display as the fallback; size 0x0 then goes to restore, other sizes go to change. These two
 * share a map of original modes guarded by a mutex: change fills it, restore empties it and puts
 * back the modes it could not apply. The listing of distinct mode sizes is a separate helper that
 * touches no shared state.
 */
#include "ov/capture/display_resolution.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace ov::capture {
namespace {

// Length of the Unicode white-space character (UTF-8) at the front or the
// back of `s`, 0 when there is none.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Counts the bytes of one white-space character, so that the trim loop removes whole UTF-8
// characters: a no-break space gives 2, a tab 1.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    if (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')) return 1;
    for (auto w : kWideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    if (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')) return 1;
    // A match must include the lead byte, so the tail of some other UTF-8 character is not
    // mistaken for a space.
    for (auto w : kWideSpaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // from_chars accepts no plus sign, so a single one is dropped first: "+7" gives 7, while "++7"
    // is still refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: ec catches missing digits and values above 4294967295, ptr catches
    // trailing text as in "12a".
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<DisplaySize> distinct_mode_sizes(const std::vector<platform::screen::DisplayMode>& modes) {
    std::vector<DisplaySize> sizes;
    for (const auto& m : modes) {
        if (m.width == 0 || m.height == 0) continue;
        const DisplaySize size{m.width, m.height};
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    }
    std::stable_sort(sizes.begin(), sizes.end(), [](const DisplaySize& a, const DisplaySize& b) {
        // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
        const std::uint64_t area_a = std::uint64_t{a.first} * a.second;
        const std::uint64_t area_b = std::uint64_t{b.first} * b.second;
        // Equal areas are ordered by width: 1440x1000 and 1600x900 both cover 1440000 pixels, and
        // the narrower comes first.
        if (area_a != area_b) return area_a < area_b;
        return a.first < b.first;
    });
    return sizes;
}

std::uint32_t DisplayResolution::choose_display(const std::optional<std::string>& monitor_id) {
    if (monitor_id) {
        // Id 0 and text that does not parse fall through to the main display without an error.
        if (auto id = parse_u32(trim_unicode(*monitor_id)); id && *id != 0) return *id;
    }
    return displays_->main_display_id();
}

Result<DisplaySize> DisplayResolution::set_display_resolution(const std::optional<std::string>& monitor_id,
                                                              std::uint32_t width, std::uint32_t height) {
    const std::uint32_t display = choose_display(monitor_id);
    if (width == 0 && height == 0) return restore(display);
    return change(display, width, height);
}

Result<DisplaySize> DisplayResolution::restore(std::uint32_t chosen) {
    std::map<std::uint32_t, platform::screen::DisplayMode> taken;
    {
        std::lock_guard lock(mu_);
        // Takes the modes of every recorded display, not just the chosen one; with the map swapped
        // out, set_mode runs without the lock.
        taken.swap(original_);
    }
    if (taken.empty()) {
        auto current = modes_->current_mode(chosen);
        // With nothing to restore, an unreadable current mode is reported as a successful 0x0.
        if (!current || !*current) return DisplaySize{0, 0};
        return DisplaySize{(*current)->width, (*current)->height};
    }

    std::optional<Error> first_error;
    std::optional<DisplaySize> chosen_size, first_size;
    std::map<std::uint32_t, platform::screen::DisplayMode> failed;
    for (const auto& [id, mode] : taken) {
        if (auto set = modes_->set_mode(id, mode); !set) {
            // The whole chain: the backend's own context says which step refused.
            if (!first_error) first_error = std::move(set.error()).context("restore CGDisplaySetDisplayMode failed");
            failed.emplace(id, mode);
            continue;
        }
        const DisplaySize size{mode.width, mode.height};
        if (!first_size) first_size = size;
        if (id == chosen) chosen_size = size;
    }
    if (!failed.empty()) {
        // Kept so a later restore can try again; a mode recorded meanwhile is
        // newer only in time, not more original, so it gives way.
        std::lock_guard lock(mu_);
        for (auto& [id, mode] : failed) original_[id] = mode;
    }
    if (first_error) return fail(std::move(*first_error));
    // Nothing failed if we get here, so first_size is set. It belongs to the lowest recorded id
    // and is used when the chosen display had no recorded mode.
    return chosen_size ? *chosen_size : *first_size;
}

Result<DisplaySize> DisplayResolution::change(std::uint32_t display, std::uint32_t width, std::uint32_t height) {
    {
        // Recorded before the new mode is looked up: even a refused first
        // request leaves the mode that was in force to come back to.
        std::lock_guard lock(mu_);
        // Going from mode A to B to C keeps A: later changes find the entry and leave it alone
        // until a restore removes it.
        if (!original_.contains(display)) {
            if (auto current = modes_->current_mode(display); current && *current) original_.emplace(display, **current);
        }
    }
    auto modes = modes_->modes(display);
    if (!modes) return fail(std::move(modes.error()).context("CGDisplayCopyAllDisplayModes returned null"));
    // Only the size is compared, so among several modes of the same size the first listed is used.
    auto it = std::find_if(modes->begin(), modes->end(),
                           [&](const platform::screen::DisplayMode& m) { return m.width == width && m.height == height; });
    if (it == modes->end())
        return fail("no " + std::to_string(width) + "x" + std::to_string(height) +
                    " display mode available on this monitor");
    if (auto set = modes_->set_mode(display, *it); !set)
        return fail(std::move(set.error()).context("CGDisplaySetDisplayMode failed"));
    return DisplaySize{width, height};
}

}  // namespace ov::capture
