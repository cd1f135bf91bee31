// Change-to-picture latency seen from the viewer: a painter on the host's
// display changes the colour of a small patch and records when each change
// reached the X server; the viewer looks at the patch in every decoded
// picture and, for the first picture that shows a change, takes its decode
// time minus the change's time. Both sides run on one machine and stamp with
// CLOCK_MONOTONIC (std::chrono::steady_clock in libstdc++).
//
// Nothing here talks to X or to the session: the painter and ov-test-viewer
// feed it, the tests feed it tables.
//
// Link the CMake target orvendal_testing_latency.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"

namespace ov::testing {

// One change the painter made: it painted change_colour(colour_index), and
// the X server had done so at `at_ns` (CLOCK_MONOTONIC, nanoseconds).
struct ScreenChange {
    int colour_index = 0;
    std::int64_t at_ns = 0;
    friend bool operator==(const ScreenChange&, const ScreenChange&) = default;
};

// Now on CLOCK_MONOTONIC, in nanoseconds: the clock both sides stamp with.
std::int64_t monotonic_ns();

// The record line of a change: "<colour index> <monotonic ns>\n".
std::string change_record(const ScreenChange& change);
// Reads one record line (without its newline).
Result<ScreenChange> parse_change_record(std::string_view line);

// The mean colour of the 3x3 pixels around the screen point (x, y) in a
// picture of `width` x `height` packed RGB that shows a screen of
// `screen_width` x `screen_height` (scaled as the two sizes say). Nothing when
// the point lies outside the screen or the picture.
std::optional<std::array<std::uint8_t, 3>> patch_colour(std::span<const std::uint8_t> rgb, int width, int height,
                                                         int x, int y, int screen_width, int screen_height);

// Matches the recorded changes to the decoded pictures. Changes are added in
// the order recorded, pictures in the order decoded; the two may come in any
// interleaving, since a picture is matched by time: to the newest change of
// its colour made before it was decoded.
//
// A change is measured only when the viewer was watching the patch as it
// changed: before the first picture, and while the patch shows none of the
// change colours (covered, off the picture), changes are passed over as
// unmeasured, since the picture that reveals the patch says nothing of when
// it changed. A change whose colour no picture showed before a later
// change's did (the host skipped those frames) is counted as missed.
class ChangeLatency {
public:
    explicit ChangeLatency(int tolerance = 40);

    void add_change(const ScreenChange& change);
    // The patch's colour in the picture decoded at `decoded_ns` (nothing when
    // the patch is not in the picture). The latency in milliseconds when this
    // picture is the first to show a change.
    std::optional<double> add_picture(std::optional<std::array<std::uint8_t, 3>> patch, std::int64_t decoded_ns);

    struct Counts {
        std::uint64_t measured = 0;
        std::uint64_t missed = 0;           // changes no picture showed
        std::uint64_t unmeasured = 0;       // shown, but the patch was out of sight as it changed
        std::uint64_t hidden_pictures = 0;  // pictures whose patch shows no change colour
        std::uint64_t pending = 0;          // changes no picture has shown yet
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    Counts counts() const;
    // Every latency measured, in the order measured.
    const std::vector<double>& samples_ms() const { return samples_; }

private:
    struct Blind {
        std::int64_t from_ns;
        std::int64_t until_ns;  // the first picture that showed the patch again
    };
    bool blind_at(std::int64_t at_ns) const;
    void drop(const ScreenChange& change, bool shown);

    int tolerance_;
    std::deque<ScreenChange> pending_;
    std::deque<Blind> blind_;
    std::optional<int> shown_;  // palette position the patch shows now
    std::int64_t newest_change_ns_;
    std::vector<double> samples_;
    Counts counts_;
};

}  // namespace ov::testing
