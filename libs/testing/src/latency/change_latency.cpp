/*
 * Turns the recorded times of colour changes and the decoded pictures that show them into
 * latencies in milliseconds. Parsed changes wait in a queue; patch_colour samples the painted spot
 * of a picture, and add_picture matches its palette colour to the newest waiting change made no
 * later than the picture. Spans without a recognised colour are kept as blind intervals, and a
 * change made inside one counts as unmeasured, not as missed. Change and picture times are
 * subtracted, so both must come from one clock.
 */
#include "ov/testing/change_latency.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "ov/testing/latency_samples.h"

namespace ov::testing {

namespace {

// As an end, kNever marks a blind interval that is still running; as a start, kAlways covers all
// earlier times.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::min();
// A painter changing twice a second for a half-hour run, never seen.
constexpr std::size_t kMaxPending = 4096;

// The palette size is added because % keeps the sign of its left side: were there 8 colours, -3
// would give -3 + 8 = 5.
int palette_position(int colour_index) {
    return ((colour_index % kChangeColours) + kChangeColours) % kChangeColours;
}

// Takes the number off the front of `text`, so the next field follows; on failure, overflow
// included, `text` stays as it was.
template <class T>
bool read_number(std::string_view& text, T& value) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    return true;
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string change_record(const ScreenChange& change) {
    return std::to_string(change.colour_index) + " " + std::to_string(change.at_ns) + "\n";
}

Result<ScreenChange> parse_change_record(std::string_view line) {
    auto bad = [&](std::string_view why) {
        return fail("change record \"" + std::string(line) + "\": " + std::string(why));
    };
    std::string_view rest = line;
    ScreenChange change;
    if (!read_number(rest, change.colour_index)) return bad("no colour index");
    // One space is the whole separator: from_chars skips no blanks, so a second space makes the
    // time fail to parse.
    if (rest.empty() || rest.front() != ' ') return bad("no time after the colour index");
    rest.remove_prefix(1);
    if (!read_number(rest, change.at_ns)) return bad("no time after the colour index");
    if (!rest.empty()) return bad("text after the time");
    if (change.colour_index < 0 || change.at_ns < 0) return bad("negative number");
    return change;
}

std::optional<std::array<std::uint8_t, 3>> patch_colour(std::span<const std::uint8_t> rgb, int width, int height,
                                                         int x, int y, int screen_width, int screen_height) {
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    if (screen_width <= 0 || screen_height <= 0) {
        screen_width = width;
        screen_height = height;
    }
    if (x < 0 || y < 0 || x >= screen_width || y >= screen_height) return std::nullopt;
    // The picture pixel whose area holds the centre of the screen pixel.
    const int px = static_cast<int>((2 * static_cast<std::int64_t>(x) + 1) * width / (2 * static_cast<std::int64_t>(screen_width)));
    // A 1080 row screen in a 720 row picture maps y = 100 to 201 * 720 / 2160 = 67, and the last
    // row, 1079, to 719, still inside the picture.
    const int py = static_cast<int>((2 * static_cast<std::int64_t>(y) + 1) * height / (2 * static_cast<std::int64_t>(screen_height)));
    std::array<int, 3> sum{};
    int n = 0;
    // Clamping at the borders leaves fewer than nine pixels there, but at least the centre one, so
    // n is never zero.
    for (int row = std::max(0, py - 1); row <= std::min(height - 1, py + 1); ++row)
        for (int col = std::max(0, px - 1); col <= std::min(width - 1, px + 1); ++col) {
            const auto* p = rgb.data() + (static_cast<std::size_t>(row) * width + col) * 3;
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
            ++n;
        }
    // Adding n / 2 rounds to nearest: a sum of 1004 over 9 pixels gives 1008 / 9 = 112, where
    // plain division gives 111.
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((sum[0] + n / 2) / n),
                                       static_cast<std::uint8_t>((sum[1] + n / 2) / n),
                                       static_cast<std::uint8_t>((sum[2] + n / 2) / n)};
}

// The viewer has not seen the patch until its first picture.
ChangeLatency::ChangeLatency(int tolerance)
    : tolerance_(tolerance), blind_{{kAlways, kNever}}, newest_change_ns_(kAlways) {}

// Changes must arrive in time order: add_picture takes the front as the oldest and ends its scan
// at the first change later than the picture.
void ChangeLatency::add_change(const ScreenChange& change) {
    pending_.push_back(change);
    newest_change_ns_ = std::max(newest_change_ns_, change.at_ns);
    if (pending_.size() > kMaxPending) {
        drop(pending_.front(), false);
        pending_.pop_front();
    }
}

// Intervals are half open, so a change made at the very time of the picture that ended a blind
// interval is not blind.
bool ChangeLatency::blind_at(std::int64_t at_ns) const {
    return std::any_of(blind_.begin(), blind_.end(),
                       [&](const Blind& b) { return b.from_ns <= at_ns && at_ns < b.until_ns; });
}

void ChangeLatency::drop(const ScreenChange& change, bool shown) {
    if (blind_at(change.at_ns))
        ++counts_.unmeasured;
    else if (!shown)
        ++counts_.missed;
}

std::optional<double> ChangeLatency::add_picture(std::optional<std::array<std::uint8_t, 3>> patch,
                                                 std::int64_t decoded_ns) {
    std::optional<int> seen;
    if (patch)
        for (int k = 0; k < kChangeColours && !seen; ++k)
            if (near_colour(*patch, change_colour(k), tolerance_)) seen = k;

    if (!seen) {
        ++counts_.hidden_pictures;
        // Further hidden pictures fall into the interval already open, so just the last one can be
        // open.
        if (blind_.empty() || blind_.back().until_ns != kNever) blind_.push_back({decoded_ns, kNever});
        return std::nullopt;
    }
    if (!blind_.empty() && blind_.back().until_ns == kNever) blind_.back().until_ns = decoded_ns;

    // Runs that no change recorded now or later can fall into.
    const std::int64_t oldest = pending_.empty() ? newest_change_ns_ : pending_.front().at_ns;
    while (!blind_.empty() && blind_.front().until_ns <= oldest) blind_.pop_front();

    // The patch still shows the change it showed: consecutive changes differ
    // in colour, so a change of the same colour would need every one between
    // them missed, and matching it here would measure next to nothing.
    if (seen == shown_) return std::nullopt;

    // The last match wins: with positions 0, 1, 0 waiting and 0 seen, the third change is taken
    // and the first two are dropped as overtaken.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < pending_.size() && pending_[i].at_ns <= decoded_ns; ++i)
        if (palette_position(pending_[i].colour_index) == *seen) match = i;
    // A colour with no change behind it: a record not read yet, or a picture
    // of something else. Left for a later picture.
    if (!match) return std::nullopt;

    for (std::size_t i = 0; i < *match; ++i) drop(pending_[i], false);
    const ScreenChange change = pending_[*match];
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*match) + 1);
    // Set even if no sample follows, so later pictures of this colour are not matched again.
    shown_ = seen;
    // The patch came into view with this change already made, so the difference would include time
    // when nothing could be seen.
    if (blind_at(change.at_ns)) {
        drop(change, true);
        return std::nullopt;
    }
    const double ms = static_cast<double>(decoded_ns - change.at_ns) / 1e6;
    samples_.push_back(ms);
    ++counts_.measured;
    return ms;
}

ChangeLatency::Counts ChangeLatency::counts() const {
    Counts c = counts_;
    c.pending = pending_.size();
    return c;
}

}  // namespace ov::testing
