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
#include "ov/testing/impaired_line.h"
#include "ov/testing/latency_samples.h"
#include "road.h"

namespace ov::line_bench {

// Window length of the per-window figures.
inline constexpr double kWindowSeconds = 5;

struct KeySample {
    std::int64_t sent_ns = 0;          // CLOCK_MONOTONIC
    std::optional<double> latency_ms;  // nothing: not delivered in time
};

struct AccessUnit {
    std::int64_t arrived_ns = 0;
    std::size_t bytes = 0;
    bool keyframe = false;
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
    std::vector<testing::LineSecond> line_log;
    // The direct path's own line, on that path.
    std::optional<testing::ImpairedLine::Counters> direct_line;
    bool ended_on_direct = false;
    std::uint64_t fallbacks = 0;
    // The line's outage as its thread saw it.
    std::optional<std::pair<std::int64_t, std::int64_t>> outage_ns;
    std::uint64_t viewer_faults = 0;
    std::uint64_t decode_errors = 0;
};

struct WindowFigures {
    double from_s = 0;
    double pictures_per_s = 0;
    std::uint64_t changes = 0;
    std::uint64_t shown = 0;
    std::optional<testing::SampleSummary> latency_ms;
    std::optional<testing::SampleSummary> key_ms;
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
    std::string line;         // its name
    std::string line_text;    // what it does
    std::string programs;     // whose programs
    std::optional<std::string> failure;

    std::vector<WindowFigures> windows;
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
    bool ended_on_direct = false;
    std::uint64_t fallbacks = 0;
    std::optional<OutageFigures> outage;
    std::uint64_t viewer_faults = 0;
    std::uint64_t decode_errors = 0;

    // The growth of all the host's processes together, first sample to last.
    std::optional<double> memory_growth_mib() const;
};

RunFigures figures_of(const RunRecord& record);

void print_run(const RunFigures& run, bool with_line_log);
// One table a road: a row a line, the loopback baseline first, each figure
// of this build beside the reference's when there is one.
void print_summary(const std::vector<RunFigures>& runs, double seconds);

}  // namespace ov::line_bench
