// Video paced by a VideoPacer over a real QUIC connection through an
// impaired line, with a model of the encoder in front of it: what the pacer
// asks of the source, what the source makes of it, what the line carries
// and how old each picture is when it arrives. The moments that matter are
// the ones a fake path cannot show: the connection's own start-up, a move
// to a fresh connection, a fall-back to the one before, a long round trip.
//
// The source is a model, not an encoder: a picture every frame interval
// that it is not held, of the size the rate it has reached gives (it meets
// a new rate over a few hundred milliseconds, as a real encoder does), a key
// frame first, every two seconds and whenever one is asked for. Its key
// frames are of a fixed size at the quality's ceiling and a quarter second
// of the rate below it.
//
// Everything runs on the calling thread's io_context but the lines, which
// have threads of their own. Shared by the tests and the pacer's line bench.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ov/base/error.h"
#include "ov/testing/impaired_line.h"

namespace ov::host_engine::test {

struct PacedLineOptions {
    // The first path (the relay's, say): the sender's direction and back.
    testing::LineImpairment up{};
    testing::LineImpairment down{};
    std::chrono::milliseconds length{10'000};

    // A second path (a direct one), through a line of its own.
    struct SecondPath {
        testing::LineImpairment up{};
        testing::LineImpairment down{};
        // The video moves to a fresh connection on it at this time.
        std::chrono::milliseconds move_at{0};
        // Then the receiver closes that connection at this time, if set, and
        // the video falls back to the first path.
        std::optional<std::chrono::milliseconds> close_at{};
    };
    std::optional<SecondPath> second{};

    // The first line goes down both ways for a while.
    struct Outage {
        std::chrono::milliseconds at{0};
        std::chrono::milliseconds length{0};
    };
    std::optional<Outage> outage{};

    // The source.
    std::uint32_t ceiling_kbps = 5000;
    std::size_t ceiling_key_bytes = 200'000;
    // A screen that hardly changes: deltas of this size whatever the rate
    // (the key frames keep theirs).
    std::optional<std::size_t> still_delta_bytes{};
    // A source that cannot be held (it keeps sending at its rate).
    bool holdable = true;
    // How long the source takes to meet a new rate (a time constant).
    std::chrono::milliseconds encoder_lag{150};
    std::uint32_t seed = 1;
};

// One picture as the receiver saw it.
struct PacedArrival {
    double made_s = 0;     // since the start
    double arrived_s = 0;
    std::size_t bytes = 0;
    bool keyframe = false;
};

// What the sender saw, every 50 ms.
struct PacedSample {
    double at_s = 0;
    std::uint32_t asked_kbps = 0;
    bool held = false;
    std::uint64_t unsent = 0;
    double pacing_kbps = 0;
    double delivery_kbps = 0;
    double srtt_ms = 0;
    double min_rtt_ms = 0;
    bool on_second = false;
};

// One second: [second, second + 1).
struct PacedSecond {
    std::uint32_t second = 0;
    double asked_kbps = 0;     // the mean of the samples
    double produced_kbps = 0;  // what the source made
    double carried_kbps = 0;   // what arrived
    std::uint32_t pictures = 0;  // arrived
    std::uint32_t keyframes = 0;  // made
    std::optional<double> age_median_ms;
    std::optional<double> age_max_ms;
};

struct PacedLineFigures {
    std::vector<PacedSample> samples;
    std::vector<PacedArrival> arrivals;
    std::vector<PacedSecond> seconds;
    std::uint64_t pictures_made = 0;
    std::uint64_t keyframes_made = 0;
    std::uint64_t keyframe_requests = 0;
    std::uint64_t dropped = 0;  // by the pacer
    std::uint64_t fallbacks = 0;
    testing::ImpairedLine::Counters line;
    std::optional<testing::ImpairedLine::Counters> second_line;
    // Per second of the first line's own log, counted from the start.
    std::vector<testing::LineSecond> line_log;

    // The carried rate over [from_s, until_s), kbit/s.
    double carried_kbps(double from_s, double until_s) const;
    // The arrivals' ages over pictures made in [from_s, until_s).
    std::vector<double> ages_ms(double from_s, double until_s) const;
    // Key frames made in [from_s, until_s).
    std::uint32_t keyframes_in(double from_s, double until_s) const;
};

Result<PacedLineFigures> run_paced_line(const PacedLineOptions& options);

// A table a second, for a bench or a failing test's message.
std::string describe(const PacedLineFigures& figures);

}  // namespace ov::host_engine::test
