// What one run of the benchmark measured, and how it is told: one road, one
// line, one build's programs, all by the viewer's clock from its first
// picture on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "change_timeline.h"
#include "host_rates.h"
#include "ov/testing/impaired_line.h"
#include "ov/testing/latency_samples.h"
#include "road.h"

namespace ov::line_bench {

// Window length of the per-window figures.
inline constexpr double kWindowSeconds = 5;
// The session's start, told second by second.
inline constexpr double kStartSeconds = 15;
// Around a fall-back to the relay: the seconds told before and after it.
inline constexpr int kBeforeFallbackSeconds = 5;
inline constexpr int kAfterFallbackSeconds = 10;
// The share of its level before a fall-back that the rate is back at.
inline constexpr double kRateBackShare = 0.8;

struct KeySample {
    std::int64_t sent_ns = 0;          // CLOCK_MONOTONIC
    std::optional<double> latency_ms;  // nothing: not delivered in time
};

struct AccessUnit {
    std::int64_t arrived_ns = 0;
    std::size_t bytes = 0;
    bool keyframe = false;
};

// The fine detail's PSNR in one decoded picture (fine_detail.h).
struct QualitySample {
    std::int64_t decoded_ns = 0;
    double db = 0;
};

// A line's per-second log, and when the line started (its seconds count
// from there).
struct LineLog {
    std::int64_t started_ns = 0;
    std::vector<testing::LineSecond> seconds;
};

// The raw record of a run, in CLOCK_MONOTONIC nanoseconds.
struct RunRecord {
    std::int64_t start_ns = 0;  // the viewer's first picture
    double seconds = 0;         // measured from start_ns
    ChangeTimeline timeline;
    std::vector<KeySample> keys;
    std::vector<AccessUnit> access_units;
    // Resident memory (KiB) of each host process, sampled at these seconds.
    std::vector<double> memory_at_s;
    std::vector<std::pair<std::string, std::vector<long>>> memory_kib;
    std::optional<testing::ImpairedLine::Counters> line;
    LineLog line_log;
    // The direct path's own line, on that path.
    std::optional<testing::ImpairedLine::Counters> direct_line;
    LineLog direct_line_log;
    std::vector<QualitySample> quality;
    // What the host's encoder was asked and gave, from its log.
    HostRates host;
    // When the viewer closed its direct connection, on the fallback path.
    std::optional<std::int64_t> fallback_ns;
    bool ended_on_direct = false;
    std::uint64_t fallbacks = 0;
    // The line's outage as its thread saw it.
    std::optional<std::pair<std::int64_t, std::int64_t>> outage_ns;
    std::uint64_t viewer_faults = 0;
    std::uint64_t decode_errors = 0;
};

// One span of the run: a second, a window, a second around a fall-back.
struct WindowFigures {
    double from_s = 0;
    double length_s = 0;
    double pictures_per_s = 0;
    std::uint64_t changes = 0;  // made in the span; their latency below
    std::uint64_t shown = 0;
    std::optional<testing::SampleSummary> latency_ms;
    std::optional<testing::SampleSummary> key_ms;
    // The rate asked of the encoder, the rate it produced (nothing from a
    // build that does not log it), and the video the viewer received.
    std::optional<double> asked_kbps;
    std::optional<double> produced_kbps;
    double carried_kbps = 0;
    std::uint64_t keyframes = 0;  // received
    // Datagrams dropped at the line's full buffer towards the viewer, in the
    // line's seconds that began in the span; nothing without a line.
    std::optional<std::uint64_t> buffer_drops;
    // The fine detail's PSNR over the pictures decoded in the span.
    std::optional<testing::SampleSummary> quality_db;
};

// Around the viewer's closing of its direct connection.
struct FallbackFigures {
    double at_s = 0;
    // Seconds from kBeforeFallbackSeconds before to kAfterFallbackSeconds
    // after, from_s counted from the fall-back.
    std::vector<WindowFigures> seconds;
    double before_kbps = 0;  // received, over the seconds before
    std::optional<double> asked_before_kbps;
    std::optional<double> lowest_after_kbps;  // the lowest second after
    // From the fall-back until the video received over a second (the
    // middle of a second-long span) is back at kRateBackShare of its level
    // before, once it has fallen below it; 0 when it never fell below in the
    // seconds after; nothing when it was not back by the end of the run.
    std::optional<double> back_s;
    // The same for the asked rate, from its steps.
    std::optional<double> asked_back_s;
    std::uint64_t keyframes_after = 0;  // received in the kWindowSeconds after
};

struct OutageFigures {
    double from_s = 0, until_s = 0;
    std::optional<double> first_fresh_ms;  // from the return to the first picture of a change made after it
    std::uint64_t shown_painted_before = 0;  // pictures shown after the return, painted before the outage
    std::uint64_t shown_painted_during = 0;
};

struct RunFigures {
    Road road = Road::in_app;
    Path path = Path::relay;
    ScreenKind screen = ScreenKind::busy;
    std::string line;         // its name
    std::string line_text;    // what it does
    std::string programs;     // whose programs
    std::optional<std::string> failure;

    std::vector<WindowFigures> windows;
    std::vector<WindowFigures> seconds;  // every second of the run
    double pictures_per_s = 0;
    std::uint64_t changes = 0;
    ChangeTimeline::Counts counts;
    std::optional<testing::SampleSummary> latency_ms;
    std::optional<testing::SampleSummary> key_ms;
    std::uint64_t keys_lost = 0;
    double video_mbps = 0;
    std::optional<double> au_median_kb;
    std::optional<double> key_au_median_kb;
    std::uint64_t keyframes = 0;
    std::vector<double> memory_at_s;
    std::vector<std::pair<std::string, std::vector<long>>> memory_kib;
    std::optional<testing::ImpairedLine::Counters> line_counters;
    std::vector<testing::LineSecond> line_log;
    std::optional<testing::ImpairedLine::Counters> direct_line_counters;
    std::optional<testing::SampleSummary> quality_db;  // the whole run's pictures
    std::optional<double> quality_after_db;            // the median of the pictures from 10 s on
    // How many seconds of the host's log said what its encoder gave, and
    // how many steps of the asked rate it logged.
    std::size_t host_seconds = 0;
    std::size_t host_steps = 0;
    std::optional<FallbackFigures> fallback;
    bool ended_on_direct = false;
    std::uint64_t fallbacks = 0;
    std::optional<OutageFigures> outage;
    std::uint64_t viewer_faults = 0;
    std::uint64_t decode_errors = 0;

    // The growth of all the host's processes together, first sample to last.
    std::optional<double> memory_growth_mib() const;

    // What the summary tells of the start and of the steady state.
    struct Digest {
        std::optional<double> second_kbps;  // received in the 2nd second
        std::optional<double> top_kbps;     // the most received in a second after the 1st
        std::optional<double> top_share_of_asked;  // of a second after the 1st
        std::optional<double> top_produced_kbps;   // after the 1st
        // The windows from 10 s on.
        std::optional<double> worst_pictures_per_s;
        std::optional<double> worst_median_ms;
        std::optional<double> worst_p95_ms;
        std::optional<double> quality_after_db;
        std::optional<std::uint64_t> buffer_drops_after;  // in the seconds from 10 s on
    };
    Digest digest() const;
};

RunFigures figures_of(const RunRecord& record);

void print_run(const RunFigures& run, bool with_line_log);
// One table a road: a row a line, the loopback baseline first, each figure
// of this build beside the reference's when there is one.
void print_summary(const std::vector<RunFigures>& runs, double seconds);

}  // namespace ov::line_bench
