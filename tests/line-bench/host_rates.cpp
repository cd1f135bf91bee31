/*
 * Collects encoder rates from a log and averages them over a window of time. The reader moves each
 * stamped line onto the monotonic clock with an offset measured beforehand, then files it as a
 * logged second or as a rate step. The two averages weight those entries by their overlap with the
 * window. Lines with no stamp, or without the numbers they need, are skipped, so a damaged log
 * gives fewer entries and no error.
 */
#include "host_rates.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

namespace ov::line_bench {

namespace {

constexpr std::string_view kRateTarget = "orvendal_host_session::capture_loop::rate: ";
// The colon and space at the end keep this from matching lines of the rate target, where
// "capture_loop" is followed by "::rate".
constexpr std::string_view kLoopTarget = "orvendal_host_session::capture_loop: ";

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must fill the whole text: "12ms", "-1", an empty value and one too large for 64
    // bits all give nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The value of " name=value" among a line's fields (unquoted numbers only).
std::optional<std::uint64_t> field(std::string_view fields, std::string_view name) {
    // The leading space keeps a search for "kbps" from stopping inside "asked_kbps=".
    const std::string key = " " + std::string(name) + "=";
    const auto at = fields.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto value = fields.substr(at + key.size());
    value = value.substr(0, value.find(' '));
    return whole_number(value);
}

// What follows "<target>: <message>" in a line: its fields, or nothing when
// the line is not that message.
std::optional<std::string_view> fields_of(std::string_view line, std::string_view target,
                                          std::string_view message) {
    const auto at = line.find(target);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + target.size());
    if (!rest.starts_with(message)) return std::nullopt;
    rest.remove_prefix(message.size());
    // The message has to end here, so a longer word that merely starts the same way is not taken
    // for it.
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    return rest;
}

std::int64_t clock_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The length two half-open spans share: [0, 10) and [6, 20) give 4, and spans that do not meet
// give 0, not a negative length.
double overlap_ns(std::int64_t a_from, std::int64_t a_until, std::int64_t b_from, std::int64_t b_until) {
    return static_cast<double>(
        std::max<std::int64_t>(0, std::min(a_until, b_until) - std::max(a_from, b_from)));
}

}  // namespace

std::optional<double> HostRates::asked_kbps(std::int64_t from_ns, std::int64_t until_ns) const {
    if (until_ns <= from_ns || steps.empty() || steps.front().at_ns >= until_ns) return std::nullopt;
    // Before the first step there is no rate: the mean is over what has one.
    const std::int64_t from = std::max(from_ns, steps.front().at_ns);
    double weighted = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A step holds until the next one, the last until the window ends. With 1000 kbit/s from 0
        // s and 3000 from 6 s, the window [0 s, 10 s) averages (6 * 1000 + 4 * 3000) / 10 = 1800.
        // A step later than its successor or than the window's end is clamped to an empty span.
        const std::int64_t next = i + 1 < steps.size() ? steps[i + 1].at_ns : until_ns;
        weighted +=
            overlap_ns(steps[i].at_ns, std::max(next, steps[i].at_ns), from, until_ns) * steps[i].kbps;
    }
    return weighted / static_cast<double>(until_ns - from);
}

std::optional<double> HostRates::produced_kbps(std::int64_t from_ns, std::int64_t until_ns) const {
    if (until_ns <= from_ns) return std::nullopt;
    double bits = 0, covered = 0;
    for (const auto& s : seconds) {
        const std::int64_t start = s.until_ns - s.span_ns;
        const double shared = overlap_ns(start, s.until_ns, from_ns, until_ns);
        if (shared <= 0 || s.span_ns <= 0) continue;
        // kbit/s times seconds: kbit.
        bits += static_cast<double>(s.produced_kbps) * static_cast<double>(s.span_ns) / 1e9 * shared /
                static_cast<double>(s.span_ns);
        covered += shared;
    }
    // Exactly half covered is enough; 4 s logged out of 10 s is not. The division below is by the
    // covered time, so gaps in the log do not count as a rate of zero.
    if (covered * 2 < static_cast<double>(until_ns - from_ns)) return std::nullopt;
    return bits / (covered / 1e9);
}

std::int64_t wall_minus_monotonic_ns() {
    // The pair read closest together of a few: a read between the two may
    // be preempted.
    std::int64_t best_gap = INT64_MAX, offset = 0;
    for (int i = 0; i < 5; ++i) {
        const auto m0 = clock_ns(CLOCK_MONOTONIC);
        const auto w = clock_ns(CLOCK_REALTIME);
        const auto m1 = clock_ns(CLOCK_MONOTONIC);
        if (m1 - m0 < best_gap) {
            best_gap = m1 - m0;
            // The wall read is paired with the midpoint of the two monotonic reads, so it is off
            // by at most half the gap: reads of 100, 1000 and 104 give 1000 - 102 = 898.
            offset = w - (m0 + (m1 - m0) / 2);
        }
    }
    return offset;
}

std::optional<std::int64_t> log_line_wall_ns(std::string_view line) {
    // 2026-05-01T12:00:00.250000Z
    if (line.size() < 27 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' ||
        line[16] != ':' || line[19] != '.' || line[26] != 'Z')
        return std::nullopt;
    auto part = [&](std::size_t at, std::size_t n) { return whole_number(line.substr(at, n)); };
    const auto year = part(0, 4), month = part(5, 2), day = part(8, 2), hour = part(11, 2),
               minute = part(14, 2), second = part(17, 2), micro = part(20, 6);
    if (!year || !month || !day || !hour || !minute || !second || !micro) return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*year) - 1900;
    tm.tm_mon = static_cast<int>(*month) - 1;
    tm.tm_mday = static_cast<int>(*day);
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = static_cast<int>(*second);
    // The stamp is in UTC, so timegm is needed; mktime would apply the machine's time zone.
    const time_t t = timegm(&tm);
    return static_cast<std::int64_t>(t) * 1'000'000'000 + static_cast<std::int64_t>(*micro) * 1000;
}

HostRates read_host_rates(std::istream& log, std::int64_t wall_minus_monotonic) {
    HostRates out;
    for (std::string line; std::getline(log, line);) {
        const auto wall = log_line_wall_ns(line);
        if (!wall) continue;
        // The offset is wall minus monotonic, so subtracting it leaves monotonic time, comparable
        // with the windows the averages are asked for.
        const std::int64_t at = *wall - wall_minus_monotonic;
        if (auto f = fields_of(line, kRateTarget, "encoder second")) {
            const auto span = field(*f, "span_ms"), asked = field(*f, "asked_kbps"),
                       produced = field(*f, "produced_kbps"), pictures = field(*f, "pictures"),
                       keyframes = field(*f, "keyframes");
            // A second counts only with all five fields; filling a gap with zero would pull the
            // averages down.
            if (!span || !asked || !produced || !pictures || !keyframes) continue;
            out.seconds.push_back({at, static_cast<std::int64_t>(*span) * 1'000'000,
                                   static_cast<std::uint32_t>(*asked), *produced, *pictures, *keyframes});
        } else if (auto f = fields_of(line, kLoopTarget, "encoder initialised")) {
            if (auto kbps = field(*f, "bitrate_kbps"))
                out.steps.push_back({at, static_cast<std::uint32_t>(*kbps)});
        } else if (auto f = fields_of(line, kLoopTarget, "encoder bit rate changed")) {
            if (auto kbps = field(*f, "to_kbps"))
                out.steps.push_back({at, static_cast<std::uint32_t>(*kbps)});
        }
    }
    return out;
}

}  // namespace ov::line_bench
