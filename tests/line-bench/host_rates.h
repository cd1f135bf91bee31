// The rate the host's encoder was asked and the rate it produced, read from
// the host's own log, on the viewer's clock.
//
// A build whose capture loop says each second what its encoder was asked and
// gave ("encoder second" at debug, under orvendal_host_session::capture_loop
// ::rate) gives both; an older build gives only the asked rate, as its steps:
// "encoder initialised" (bitrate_kbps) as each encoder opens and "encoder bit
// rate changed" (to_kbps) as the running one takes a new rate.
//
// The log stamps each line with the wall clock (UTC, microseconds); the
// viewer stamps with CLOCK_MONOTONIC. Both are the same machine's, so a line
// is put on the viewer's clock by the difference of the two clocks, read
// once by the benchmark as the run starts.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>
#include <vector>

namespace ov::line_bench {

// What the log level of the host's programs must let through for these lines.
inline constexpr const char* kHostRateLogFilter = "warn,orvendal_host_session::capture_loop=debug";

struct EncoderSecond {
    std::int64_t until_ns = 0;  // CLOCK_MONOTONIC: the end of the span
    std::int64_t span_ns = 0;
    std::uint32_t asked_kbps = 0;
    std::uint64_t produced_kbps = 0;
    std::uint64_t pictures = 0;
    std::uint64_t keyframes = 0;
};

struct RateStep {
    std::int64_t at_ns = 0;  // CLOCK_MONOTONIC
    std::uint32_t kbps = 0;
};

struct HostRates {
    std::vector<EncoderSecond> seconds;  // in the order logged
    std::vector<RateStep> steps;         // in the order logged

    // The asked rate's mean over [from, until), as its steps say; nothing
    // before the first step.
    std::optional<double> asked_kbps(std::int64_t from_ns, std::int64_t until_ns) const;
    // The produced rate over [from, until): each logged second's bytes
    // shared out evenly over its span; nothing when the logged seconds cover
    // less than half of it.
    std::optional<double> produced_kbps(std::int64_t from_ns, std::int64_t until_ns) const;
};

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in nanoseconds, now.
std::int64_t wall_minus_monotonic_ns();

// The wall-clock stamp of a log line ("2026-05-01T12:00:00.250000Z ..."),
// nanoseconds since the epoch; nothing for a line without one.
std::optional<std::int64_t> log_line_wall_ns(std::string_view line);

// The rate lines of one host program's log.
HostRates read_host_rates(std::istream& log, std::int64_t wall_minus_monotonic_ns);

}  // namespace ov::line_bench
