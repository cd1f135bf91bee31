#include "run_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace ov::line_bench {

namespace {

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e9; }

std::optional<double> median(std::vector<double> v) {
    auto s = testing::summarise(std::move(v));
    if (!s) return std::nullopt;
    return s->median;
}

// "38 ms", "4.3 s", "-".
std::string time_text(std::optional<double> ms) {
    if (!ms) return "-";
    char t[32];
    if (*ms < 10'000) std::snprintf(t, sizeof t, "%.0f ms", *ms);
    else std::snprintf(t, sizeof t, "%.1f s", *ms / 1000);
    return t;
}

std::string mib_text(long kib) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(kib) / 1024);
    return t;
}

std::string direction_text(const char* name, const testing::LineCounters& c, double seconds) {
    char t[256];
    std::snprintf(t, sizeof t,
                  "%s %.2f Mbit/s carried, lost %llu, buffer full %llu, down %llu, buffer max %.1f KB / %.0f ms, "
                  "sent at most %.2f ms late",
                  name, seconds > 0 ? static_cast<double>(c.bytes_out) * 8 / seconds / 1e6 : 0.0,
                  static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.dropped_full),
                  static_cast<unsigned long long>(c.dropped_down), static_cast<double>(c.max_buffer_bytes) / 1000,
                  static_cast<double>(c.max_queueing.count()) / 1000, static_cast<double>(c.max_late.count()) / 1000);
    std::string out = t;
    const auto other = c.dropped_held_limit + c.dropped_by_system + c.send_failed + c.datagrams_no_client;
    if (other > 0) out += "; other drops " + std::to_string(other) + " (not the line's figures)";
    return out;
}

}  // namespace

std::optional<double> RunFigures::memory_growth_mib() const {
    if (memory_kib.empty()) return std::nullopt;
    long growth = 0;
    for (const auto& [name, samples] : memory_kib) {
        if (samples.size() < 2 || samples.front() == 0 || samples.back() == 0) return std::nullopt;
        growth += samples.back() - samples.front();
    }
    return static_cast<double>(growth) / 1024;
}

RunFigures figures_of(const RunRecord& rec) {
    RunFigures f;
    const std::int64_t start = rec.start_ns;
    const auto end = start + static_cast<std::int64_t>(rec.seconds * 1e9);
    const auto& changes = rec.timeline.changes();
    const auto& pictures = rec.timeline.pictures();

    const int windows = static_cast<int>(std::ceil(rec.seconds / kWindowSeconds));
    for (int w = 0; w < windows; ++w) {
        const auto from = start + static_cast<std::int64_t>(w * kWindowSeconds * 1e9);
        const auto until = std::min(end, from + static_cast<std::int64_t>(kWindowSeconds * 1e9));
        WindowFigures wf;
        wf.from_s = w * kWindowSeconds;
        const auto in = [&](std::int64_t t) { return t >= from && t < until; };
        wf.pictures_per_s = static_cast<double>(std::count_if(pictures.begin(), pictures.end(),
                                                              [&](const auto& p) { return in(p.decoded_ns); })) /
                            seconds_between(from, until);
        std::vector<double> latency, keys;
        for (const auto& c : changes) {
            if (!in(c.at_ns)) continue;
            ++wf.changes;
            if (!c.first_shown_ns) continue;
            ++wf.shown;
            latency.push_back(static_cast<double>(*c.first_shown_ns - c.at_ns) / 1e6);
        }
        for (const auto& k : rec.keys)
            if (in(k.sent_ns) && k.latency_ms) keys.push_back(*k.latency_ms);
        wf.latency_ms = testing::summarise(std::move(latency));
        wf.key_ms = testing::summarise(std::move(keys));
        f.windows.push_back(wf);
    }

    f.pictures_per_s = static_cast<double>(std::count_if(pictures.begin(), pictures.end(), [&](const auto& p) {
                           return p.decoded_ns >= start && p.decoded_ns < end;
                       })) /
                       rec.seconds;
    std::vector<double> latency, keys;
    for (const auto& c : changes) {
        if (c.at_ns < start || c.at_ns >= end) continue;
        ++f.changes;
        if (c.first_shown_ns) latency.push_back(static_cast<double>(*c.first_shown_ns - c.at_ns) / 1e6);
    }
    f.counts = rec.timeline.counts(start, end);
    f.latency_ms = testing::summarise(std::move(latency));
    for (const auto& k : rec.keys) {
        if (k.sent_ns < start || k.sent_ns >= end) continue;
        if (k.latency_ms) keys.push_back(*k.latency_ms);
        else ++f.keys_lost;
    }
    f.key_ms = testing::summarise(std::move(keys));

    std::vector<double> sizes, key_sizes;
    std::uint64_t bytes = 0;
    for (const auto& au : rec.access_units) {
        if (au.arrived_ns < start || au.arrived_ns >= end) continue;
        bytes += au.bytes;
        sizes.push_back(static_cast<double>(au.bytes) / 1000);
        if (au.keyframe) {
            key_sizes.push_back(static_cast<double>(au.bytes) / 1000);
            ++f.keyframes;
        }
    }
    f.video_mbps = static_cast<double>(bytes) * 8 / rec.seconds / 1e6;
    f.au_median_kb = median(std::move(sizes));
    f.key_au_median_kb = median(std::move(key_sizes));

    f.memory_at_s = rec.memory_at_s;
    f.memory_kib = rec.memory_kib;
    f.line_counters = rec.line;
    f.line_log = rec.line_log;
    f.direct_line_counters = rec.direct_line;
    f.ended_on_direct = rec.ended_on_direct;
    f.fallbacks = rec.fallbacks;
    f.viewer_faults = rec.viewer_faults;
    f.decode_errors = rec.decode_errors;

    if (rec.outage_ns) {
        const auto [down, back] = *rec.outage_ns;
        OutageFigures o;
        o.from_s = seconds_between(start, down);
        o.until_s = seconds_between(start, back);
        for (const auto& p : pictures) {
            if (p.decoded_ns <= back || !p.change) continue;
            const auto painted = changes[*p.change].at_ns;
            if (painted < down) ++o.shown_painted_before;
            else if (painted < back) ++o.shown_painted_during;
            else if (!o.first_fresh_ms) o.first_fresh_ms = static_cast<double>(p.decoded_ns - back) / 1e6;
        }
        f.outage = o;
    }
    return f;
}

void print_run(const RunFigures& r, bool with_line_log) {
    std::printf("\n=== %s, %s, %s path (%s): %s\n", road_name(r.road), r.line.c_str(), path_name(r.path),
                r.programs.c_str(), r.line_text.c_str());
    if (r.failure) std::printf("  FAILED: %s\n", r.failure->c_str());
    if (r.windows.empty()) {
        std::fflush(stdout);
        return;
    }
    std::printf("  %-9s %7s %8s %6s %10s %9s %9s\n", "window s", "pics/s", "changes", "shown", "median", "p95",
                "keys");
    for (const auto& w : r.windows) {
        char span[32];
        std::snprintf(span, sizeof span, "%g-%g", w.from_s, w.from_s + kWindowSeconds);
        std::printf("  %-9s %7.1f %8llu %6llu %10s %9s %9s\n", span, w.pictures_per_s,
                    static_cast<unsigned long long>(w.changes), static_cast<unsigned long long>(w.shown),
                    time_text(w.latency_ms ? std::optional(w.latency_ms->median) : std::nullopt).c_str(),
                    time_text(w.latency_ms ? std::optional(w.latency_ms->p95) : std::nullopt).c_str(),
                    time_text(w.key_ms ? std::optional(w.key_ms->median) : std::nullopt).c_str());
    }
    std::printf("  whole run: %.1f pictures/s; picture latency median %s, p95 %s (%llu of %llu changes shown, "
                "%llu missed, %llu never shown; %llu pictures without a readable strip)\n",
                r.pictures_per_s, time_text(r.latency_ms ? std::optional(r.latency_ms->median) : std::nullopt).c_str(),
                time_text(r.latency_ms ? std::optional(r.latency_ms->p95) : std::nullopt).c_str(),
                static_cast<unsigned long long>(r.counts.shown), static_cast<unsigned long long>(r.changes),
                static_cast<unsigned long long>(r.counts.missed), static_cast<unsigned long long>(r.counts.never_shown),
                static_cast<unsigned long long>(r.counts.unreadable_pictures));
    std::printf("  keys: median %s, p95 %s (%zu delivered, %llu not within 15 s)\n",
                time_text(r.key_ms ? std::optional(r.key_ms->median) : std::nullopt).c_str(),
                time_text(r.key_ms ? std::optional(r.key_ms->p95) : std::nullopt).c_str(),
                r.key_ms ? r.key_ms->count : 0, static_cast<unsigned long long>(r.keys_lost));
    std::printf("  video: %.2f Mbit/s, access units median %.1f KB, %llu key frames median %.1f KB; "
                "viewer faults %llu, decode errors %llu\n",
                r.video_mbps, r.au_median_kb.value_or(0), static_cast<unsigned long long>(r.keyframes),
                r.key_au_median_kb.value_or(0), static_cast<unsigned long long>(r.viewer_faults),
                static_cast<unsigned long long>(r.decode_errors));
    if (!r.memory_kib.empty()) {
        std::string at;
        for (double s : r.memory_at_s) at += (at.empty() ? "" : " ") + std::to_string(static_cast<int>(s));
        std::printf("  memory (VmRSS, MiB) at %s s:", at.c_str());
        for (const auto& [name, kib] : r.memory_kib) {
            std::printf(" %s", name.c_str());
            for (long k : kib) std::printf(" %s", mib_text(k).c_str());
            if (kib.size() >= 2 && kib.front() > 0 && kib.back() > 0)
                std::printf(" (%+.1f);", static_cast<double>(kib.back() - kib.front()) / 1024);
        }
        std::printf("\n");
    }
    const double seconds = r.windows.size() * kWindowSeconds;
    if (r.line_counters) {
        std::printf("  line %s\n", direction_text("up", r.line_counters->up, seconds).c_str());
        std::printf("  line %s\n", direction_text("down", r.line_counters->down, seconds).c_str());
    }
    if (r.direct_line_counters) {
        std::printf("  direct line %s\n", direction_text("up", r.direct_line_counters->up, seconds).c_str());
        std::printf("  direct line %s\n", direction_text("down", r.direct_line_counters->down, seconds).c_str());
    }
    if (r.path == Path::direct)
        std::printf("  ended on the %s path; %llu fallbacks to the relay\n", r.ended_on_direct ? "direct" : "relay",
                    static_cast<unsigned long long>(r.fallbacks));
    if (r.outage)
        std::printf("  outage %.1f-%.1f s: first fresh picture %s after the line returned; shown after it: %llu "
                    "pictures painted before it, %llu painted during it\n",
                    r.outage->from_s, r.outage->until_s, time_text(r.outage->first_fresh_ms).c_str(),
                    static_cast<unsigned long long>(r.outage->shown_painted_before),
                    static_cast<unsigned long long>(r.outage->shown_painted_during));
    if (with_line_log)
        for (const auto& s : r.line_log) std::printf("    %s\n", testing::describe(s).c_str());
    std::fflush(stdout);
}

void print_summary(const std::vector<RunFigures>& runs, double seconds) {
    bool with_reference = false;
    for (const auto& r : runs) with_reference |= r.programs != "this build";
    std::printf("\n=== summary, %g s a line%s\n", seconds, with_reference ? "; each figure: this build | reference" : "");
    for (Road road : {Road::daemon, Road::in_app}) {
        // A row a line, in the order first run; this build's run and the reference's side by side.
        std::vector<std::string> order;
        std::map<std::string, std::map<std::string, const RunFigures*>> by_line;
        for (const auto& r : runs) {
            if (r.road != road) continue;
            const std::string row = r.path == Path::relay ? r.line : r.line + " direct";
            if (!by_line.contains(row)) order.push_back(row);
            by_line[row][r.programs] = &r;
        }
        if (order.empty()) continue;
        std::printf("%s\n  %-15s %-15s %-19s %-19s %-19s %-15s %-15s %s\n", road_name(road), "line", "pics/s",
                    "latency median", "latency p95", "missed+never", "keys median", "memory MiB", "first fresh");
        auto cell = [&](const std::map<std::string, const RunFigures*>& of, auto value) {
            std::string out;
            for (const char* who : {"this build", "reference"}) {
                if (!with_reference && std::string(who) == "reference") break;
                if (!out.empty()) out += " | ";
                auto it = of.find(who);
                out += it == of.end() || it->second->failure ? std::string("-") : value(*it->second);
            }
            return out;
        };
        for (const auto& line : order) {
            const auto& of = by_line[line];
            auto fmt = [](const char* f, double v) {
                char t[32];
                std::snprintf(t, sizeof t, f, v);
                return std::string(t);
            };
            std::printf("  %-15s %-15s %-19s %-19s %-19s %-15s %-15s %s\n", line.c_str(),
                        cell(of, [&](const RunFigures& r) { return fmt("%.1f", r.pictures_per_s); }).c_str(),
                        cell(of, [](const RunFigures& r) {
                            return time_text(r.latency_ms ? std::optional(r.latency_ms->median) : std::nullopt);
                        }).c_str(),
                        cell(of, [](const RunFigures& r) {
                            return time_text(r.latency_ms ? std::optional(r.latency_ms->p95) : std::nullopt);
                        }).c_str(),
                        cell(of, [](const RunFigures& r) {
                            return std::to_string(r.counts.missed + r.counts.never_shown) + "/" +
                                   std::to_string(r.changes);
                        }).c_str(),
                        cell(of, [](const RunFigures& r) {
                            return time_text(r.key_ms ? std::optional(r.key_ms->median) : std::nullopt);
                        }).c_str(),
                        cell(of, [&](const RunFigures& r) {
                            const auto g = r.memory_growth_mib();
                            return g ? fmt("%+.1f", *g) : std::string("-");
                        }).c_str(),
                        cell(of, [](const RunFigures& r) {
                            return r.outage ? time_text(r.outage->first_fresh_ms) : std::string("-");
                        }).c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace ov::line_bench
