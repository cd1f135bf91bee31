/*
 * Turns the raw record of one benchmark run into figures, and prints them run by run or as tables
 * that set runs side by side. figures_of cuts the run into windows and seconds, hands each span to
 * span_figures, and works out the whole-run figures from the same record. These spans are half
 * open in nanoseconds of one clock, so an event on a boundary falls into the later span and counts
 * once. A figure that could not be measured travels as an empty optional and turns into text such
 * as "-" when it is printed. figures_of leaves the road, path, screen, line name, programs and
 * failure at their defaults, so its caller has to set them before print_run or print_summary reads
 * them.
 */
#include "run_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace ov::line_bench {

namespace {

// The subtraction is done in integers before the conversion, so large clock readings lose no
// precision. The result is negative when `to_ns` comes first.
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
    // The unit changes at 10 000 ms: 9400 gives "9400 ms" and 12 340 gives "12.3 s".
    if (*ms < 10'000) std::snprintf(t, sizeof t, "%.0f ms", *ms);
    else std::snprintf(t, sizeof t, "%.1f s", *ms / 1000);
    return t;
}

// `v` in `format`, or `none`.
std::string figure_text(std::optional<double> v, const char* format, const char* none = "-") {
    if (!v) return none;
    char t[32];
    // `format` must take exactly one double. A text longer than 31 characters is cut, not overrun.
    std::snprintf(t, sizeof t, format, *v);
    return t;
}

std::string kbps_text(std::optional<double> kbps) { return figure_text(kbps, "%.0f"); }
std::string db_text(std::optional<double> db) { return figure_text(db, "%.1f"); }
std::string seconds_text(std::optional<double> s) { return figure_text(s, "%.1f s", "not by the end"); }

// A row a span: the strip's pictures and latency, the keys, the rates asked,
// produced and received, the key frames received, the line's drops at its
// buffer, the fine detail's PSNR.
template <class Keep>
void print_spans(const char* what, const std::vector<WindowFigures>& spans, Keep keep) {
    // The widths here repeat those of the row format below, so a column changed in one must be
    // changed in the other.
    std::printf("  %-9s %6s %7s %5s %8s %8s %8s | %6s %8s %8s %3s %5s | %5s %5s\n", what, "pics/s", "changes", "shown",
                "median", "p95", "keys", "asked", "produced", "received", "kf", "drops", "dB", "low");
    for (const auto& w : spans) {
        if (!keep(w)) continue;
        char span[32];
        // %g drops needless decimals: a window from 5 lasting 5 reads "5-10", and the second that
        // starts 5 s before a fall-back reads "-5--4".
        std::snprintf(span, sizeof span, "%g-%g", w.from_s, w.from_s + w.length_s);
        // The strings behind these c_str() calls are temporaries that live until the whole printf
        // call has ended. Moving one into a pointer variable first would leave that pointer
        // dangling. The casts are there because std::uint64_t need not be the type that %llu
        // expects.
        std::printf("  %-9s %6.1f %7llu %5llu %8s %8s %8s | %6s %8s %8.0f %3llu %5s | %5s %5s\n", span,
                    w.pictures_per_s, static_cast<unsigned long long>(w.changes),
                    static_cast<unsigned long long>(w.shown),
                    time_text(w.latency_ms ? std::optional(w.latency_ms->median) : std::nullopt).c_str(),
                    time_text(w.latency_ms ? std::optional(w.latency_ms->p95) : std::nullopt).c_str(),
                    time_text(w.key_ms ? std::optional(w.key_ms->median) : std::nullopt).c_str(),
                    kbps_text(w.asked_kbps).c_str(), kbps_text(w.produced_kbps).c_str(), w.carried_kbps,
                    static_cast<unsigned long long>(w.keyframes),
                    w.buffer_drops ? std::to_string(*w.buffer_drops).c_str() : "-",
                    db_text(w.quality_db ? std::optional(w.quality_db->median) : std::nullopt).c_str(),
                    db_text(w.quality_db ? std::optional(w.quality_db->min) : std::nullopt).c_str());
    }
}

std::string mib_text(long kib) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(kib) / 1024);
    return t;
}

// Rates and sizes are decimal: 7 500 000 bytes over 60 s print as 1.00 Mbit/s. With `seconds` at
// zero the rate prints as 0.00 instead of being divided by zero.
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
    // These four causes are missing from the loss, buffer and down counts above. They are added up
    // and mentioned when there are some, because they make the other figures of the line less
    // telling.
    const auto other = c.dropped_held_limit + c.dropped_by_system + c.send_failed + c.datagrams_no_client;
    if (other > 0) out += "; other drops " + std::to_string(other) + " (not the line's figures)";
    return out;
}

}  // namespace

// Adds up last sample minus first over the processes. With one going from 20480 to 21504 KiB and
// another from 10240 to 10752, the growth is 1536 KiB, or 1.5 MiB. A process that shrank counts
// against the others.
std::optional<double> RunFigures::memory_growth_mib() const {
    if (memory_kib.empty()) return std::nullopt;
    long growth = 0;
    for (const auto& [name, samples] : memory_kib) {
        // A sample of 0 counts as one that could not be taken. One such process voids the whole
        // sum, since a total without it would pass for that of all processes.
        if (samples.size() < 2 || samples.front() == 0 || samples.back() == 0) return std::nullopt;
        growth += samples.back() - samples.front();
    }
    return static_cast<double>(growth) / 1024;
}

namespace {

// Rounds to the nearest nanosecond instead of cutting, so a fraction that a double holds slightly
// too low still lands on the intended value. Negative offsets work too; fallback_figures passes
// them.
std::int64_t ns_of(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

// Adds the drops of the `up` direction. A logged second goes whole to the span in which it begins,
// and is not shared out: if the line started 0.3 s before the run, its second 1 begins at 0.7 s
// and counts in the run's first second, though it lasts until 1.7 s.
std::uint64_t buffer_drops(const LineLog& log, std::int64_t from, std::int64_t until) {
    std::uint64_t drops = 0;
    for (const auto& s : log.seconds) {
        // The cast comes before the multiplication so that the product is formed in 64 bits; in 32
        // bits it would overflow from the third second on.
        const auto begun = log.started_ns + static_cast<std::int64_t>(s.second) * 1'000'000'000;
        if (begun >= from && begun < until) drops += s.up.dropped_full;
    }
    return drops;
}

// The figures of [from, until); `from_s` names the span.
WindowFigures span_figures(const RunRecord& rec, std::int64_t from, std::int64_t until, double from_s) {
    // Each kind of event belongs to the span of its own first instant: a change by when it was
    // made, a key by when it was sent, a picture by its decoding, an access unit by its arrival. A
    // change made at 4.9 s and first shown at 5.3 s therefore gives its 400 ms to the window 0-5,
    // not to the next one.
    WindowFigures wf;
    wf.from_s = from_s;
    // The true length, which the rates below divide by. The last window of a run may be shorter
    // than the others, and `until` must lie after `from`.
    wf.length_s = seconds_between(from, until);
    const auto in = [&](std::int64_t t) { return t >= from && t < until; };
    const auto& pictures = rec.timeline.pictures();
    wf.pictures_per_s =
        static_cast<double>(std::count_if(pictures.begin(), pictures.end(),
                                          [&](const auto& p) { return in(p.decoded_ns); })) /
        wf.length_s;
    std::vector<double> latency, keys, quality;
    for (const auto& c : rec.timeline.changes()) {
        if (!in(c.at_ns)) continue;
        ++wf.changes;
        // A change that was not shown counts in `changes` but adds no latency. With 10 changes and
        // 7 shown, the latency summary covers 7, so a good median means little unless it is read
        // beside `shown`.
        if (!c.first_shown_ns) continue;
        ++wf.shown;
        latency.push_back(static_cast<double>(*c.first_shown_ns - c.at_ns) / 1e6);
    }
    // Keys without a latency are passed over here; figures_of counts them for the whole run in
    // keys_lost.
    for (const auto& k : rec.keys)
        if (in(k.sent_ns) && k.latency_ms) keys.push_back(*k.latency_ms);
    wf.latency_ms = testing::summarise(std::move(latency));
    wf.key_ms = testing::summarise(std::move(keys));
    std::uint64_t bytes = 0;
    for (const auto& au : rec.access_units) {
        if (!in(au.arrived_ns)) continue;
        bytes += au.bytes;
        if (au.keyframe) ++wf.keyframes;
    }
    // For example, 250 000 bytes over a 5 s window are 2000 kbit, which gives 400 kbit/s.
    wf.carried_kbps = static_cast<double>(bytes) * 8 / 1000 / wf.length_s;
    wf.asked_kbps = rec.host.asked_kbps(from, until);
    wf.produced_kbps = rec.host.produced_kbps(from, until);
    // Without a line the figure stays empty, which prints as "-" and not as a measured 0. The
    // direct path's line is added because the video may have gone over either; an empty log adds
    // 0.
    if (rec.line)
        wf.buffer_drops = buffer_drops(rec.line_log, from, until) + buffer_drops(rec.direct_line_log, from, until);
    for (const auto& q : rec.quality)
        if (in(q.decoded_ns)) quality.push_back(q.db);
    wf.quality_db = testing::summarise(std::move(quality));
    return wf;
}

// The video received over (t - 1 s, t], in kbit/s.
double received_in_the_second_to(const std::vector<AccessUnit>& units, std::int64_t t) {
    // Goes through all the units on each call and so needs no order among them. The span is closed
    // at `t`, unlike those of span_figures, because it looks back from a moment.
    std::uint64_t bytes = 0;
    for (const auto& au : units)
        if (au.arrived_ns > t - 1'000'000'000 && au.arrived_ns <= t) bytes += au.bytes;
    return static_cast<double>(bytes) * 8 / 1000;
}

// Works in three passes: the whole seconds around the fall-back, the level received before it, and
// then how long the received and the asked rate took to return to kRateBackShare of that level.
// `at` is the fall-back and `end` the end of the run, both on the record's clock.
FallbackFigures fallback_figures(const RunRecord& rec, std::int64_t at, std::int64_t end) {
    FallbackFigures o;
    o.at_s = seconds_between(rec.start_ns, at);
    for (int s = -kBeforeFallbackSeconds; s < kAfterFallbackSeconds; ++s) {
        const auto from = at + ns_of(s);
        // A second that is not wholly inside the run is left out, as its rate would look too low.
        // For a fall-back at 3.2 s the seconds -5 and -4 are skipped and the first one kept is -3,
        // which begins at 0.2 s.
        if (from < rec.start_ns || from + ns_of(1) > end) continue;
        o.seconds.push_back(span_figures(rec, from, from + ns_of(1), s));
    }
    // Takes as many seconds before the fall-back as the run has, up to kBeforeFallbackSeconds.
    const auto before_from = std::max(rec.start_ns, at - ns_of(kBeforeFallbackSeconds));
    // Keeps span_figures from dividing by a length of zero when the fall-back comes at the very
    // start. before_kbps then stays 0, no rate lies below the threshold of 0, and back_s ends up
    // 0.
    if (at > before_from) {
        o.before_kbps = span_figures(rec, before_from, at, 0).carried_kbps;
        o.asked_before_kbps = rec.host.asked_kbps(before_from, at);
    }
    // from_s is the offset from the fall-back here, so this picks the seconds that begin at or
    // after it. value_or lets the first of them set the minimum.
    for (const auto& s : o.seconds)
        if (s.from_s >= 0) o.lowest_after_kbps = std::min(o.lowest_after_kbps.value_or(s.carried_kbps), s.carried_kbps);
    for (const auto& au : rec.access_units)
        if (au.keyframe && au.arrived_ns >= at && au.arrived_ns < at + ns_of(kWindowSeconds)) ++o.keyframes_after;

    // A dip must begin within the seconds told after the fall-back; the
    // way back may take to the end of the run.
    const double threshold = kRateBackShare * o.before_kbps;
    // The second-long span moves on in steps of 100 ms, which is also how finely back_s is told.
    constexpr std::int64_t kStep = 100'000'000;
    std::optional<std::int64_t> dipped;
    // The first spans still hold traffic from before the fall-back, so a dip shows gradually. With
    // a steady 2000 kbit/s before and silence after, the span ending 0.3 s past the fall-back
    // still holds 1400, which is below the threshold of 1600 and marks the dip.
    for (std::int64_t t = at + kStep; t <= end; t += kStep) {
        const bool low = received_in_the_second_to(rec.access_units, t) < threshold;
        if (!dipped) {
            // A dip that begins later than this is not put down to the fall-back, so the search
            // ends with 0.
            if (t > at + ns_of(kAfterFallbackSeconds)) {
                o.back_s = 0;
                break;
            }
            if (low) dipped = t;
        } else if (!low) {
            // Half a second is taken off to reach the middle of the span: a rate found back in the
            // span ending 3.2 s after the fall-back gives 2.7 s. A return within the first half
            // second would come out negative, hence the floor of 0.
            o.back_s = std::max(0.0, seconds_between(at, t) - 0.5);
            break;
        }
    }
    // Covers a run that ended before the seconds for a dip were over. If there was a dip and no
    // return, back_s stays empty and prints as "not by the end".
    if (!dipped) o.back_s = 0;
    if (o.asked_before_kbps) {
        const double asked_threshold = kRateBackShare * *o.asked_before_kbps;
        std::optional<std::int64_t> asked_dip;
        // The asked rate holds from one step to the next, so the steps themselves give the moments
        // and no averaging span is needed. This relies on the steps being in time order. With 2000
        // kbit/s asked before, the threshold is 1600; steps to 1200 at 1 s, 1500 at 3 s and 1700
        // at 6 s after the fall-back give 6 s.
        for (const auto& step : rec.host.steps) {
            if (step.at_ns < at) continue;
            if (!asked_dip) {
                if (step.at_ns > at + ns_of(kAfterFallbackSeconds)) break;
                if (step.kbps < asked_threshold) asked_dip = step.at_ns;
            } else if (step.kbps >= asked_threshold) {
                o.asked_back_s = seconds_between(at, step.at_ns);
                break;
            }
        }
        if (!asked_dip) o.asked_back_s = 0;
    }
    return o;
}

}  // namespace

// Works from `seconds`, `windows` and quality_after_db alone and keeps nothing between calls;
// print_summary calls it anew for each cell that needs it.
RunFigures::Digest RunFigures::digest() const {
    Digest d;
    // figures_of adds the seconds in order from 0, so index 1 is the run's 2nd second.
    if (seconds.size() >= 2) d.second_kbps = seconds[1].carried_kbps;
    // Keeps the largest or the smallest value seen. The first value is taken whatever it is, so a
    // figure stays empty if there was nothing to compare.
    auto keep = [](std::optional<double>& v, double x, bool larger) {
        if (!v || (larger ? x > *v : x < *v)) v = x;
    };
    for (std::size_t i = 1; i < seconds.size(); ++i) {
        const auto& s = seconds[i];
        keep(d.top_kbps, s.carried_kbps, true);
        // Each second is set against the rate asked in that same second, so the best share may
        // come from another second than top_kbps: 1800 of 2000 is 0.90, while 900 of 800 is 1.125.
        // The test for more than 0 guards the division.
        if (s.asked_kbps && *s.asked_kbps > 0) keep(d.top_share_of_asked, s.carried_kbps / *s.asked_kbps, true);
        if (s.produced_kbps) keep(d.top_produced_kbps, *s.produced_kbps, true);
    }
    for (const auto& w : windows) {
        // The windows start at multiples of kWindowSeconds, so the first one taken is 10-15. A run
        // of 10 s or less leaves these figures empty.
        if (w.from_s < 10) continue;
        keep(d.worst_pictures_per_s, w.pictures_per_s, false);
        // A window in which no change was shown has no latency to compare, yet it still counts for
        // the worst picture rate above.
        if (w.latency_ms) {
            keep(d.worst_median_ms, w.latency_ms->median, true);
            keep(d.worst_p95_ms, w.latency_ms->p95, true);
        }
    }
    for (const auto& s : seconds) {
        // The sum becomes a number once a second has a drop count, even one of 0. Without a line
        // it stays empty.
        if (s.from_s < 10 || !s.buffer_drops) continue;
        d.buffer_drops_after = d.buffer_drops_after.value_or(0) + *s.buffer_drops;
    }
    d.quality_after_db = quality_after_db;
    return d;
}

// rec.seconds must be more than 0, since the whole-run rates divide by it.
RunFigures figures_of(const RunRecord& rec) {
    RunFigures f;
    const std::int64_t start = rec.start_ns;
    const auto end = start + static_cast<std::int64_t>(rec.seconds * 1e9);
    const auto& changes = rec.timeline.changes();
    const auto& pictures = rec.timeline.pictures();

    // Rounded up so that the rest of the run gets a window of its own: 42 s give 9 windows, and
    // the std::min below cuts the last one to 40-42.
    const int windows = static_cast<int>(std::ceil(rec.seconds / kWindowSeconds));
    for (int w = 0; w < windows; ++w) {
        const auto from = start + static_cast<std::int64_t>(w * kWindowSeconds * 1e9);
        f.windows.push_back(span_figures(rec, from, std::min(end, from + ns_of(kWindowSeconds)), w * kWindowSeconds));
    }
    // Whole seconds alone are kept: a run of 42.7 s gives 42 of them, and its last 0.7 s appear in
    // the last window but in no second.
    for (int s = 0; start + ns_of(s + 1) <= end; ++s)
        f.seconds.push_back(span_figures(rec, start + ns_of(s), start + ns_of(s + 1), s));

    f.pictures_per_s = static_cast<double>(std::count_if(pictures.begin(), pictures.end(), [&](const auto& p) {
                           return p.decoded_ns >= start && p.decoded_ns < end;
                       })) /
                       rec.seconds;
    // The whole-run medians are taken from the samples again, because they cannot be derived from
    // the medians of the windows.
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

    // Sizes are in units of 1000 bytes. A key frame goes into both lists, so the median over all
    // units includes the key frames.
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
    // This is the log that print_run can list. The direct line's log is not carried over; it
    // serves span_figures for the drop counts.
    f.line_log = rec.line_log.seconds;
    f.direct_line_counters = rec.direct_line;
    f.ended_on_direct = rec.ended_on_direct;
    f.fallbacks = rec.fallbacks;
    f.viewer_faults = rec.viewer_faults;
    f.decode_errors = rec.decode_errors;
    std::vector<double> quality;
    for (const auto& q : rec.quality)
        if (q.decoded_ns >= start && q.decoded_ns < end) quality.push_back(q.db);
    f.quality_db = testing::summarise(std::move(quality));
    std::vector<double> later;
    // The same 10 s limit as in RunFigures::digest, which passes this median on unchanged. Change
    // both places together.
    for (const auto& q : rec.quality)
        if (q.decoded_ns >= start + ns_of(10) && q.decoded_ns < end) later.push_back(q.db);
    if (auto later_summary = testing::summarise(std::move(later))) f.quality_after_db = later_summary->median;
    f.host_seconds = rec.host.seconds.size();
    f.host_steps = rec.host.steps.size();
    if (rec.fallback_ns) f.fallback = fallback_figures(rec, *rec.fallback_ns, end);

    // Sorts the pictures decoded after the line's return by when the change they show was made.
    // For an outage of 20-23 s, a picture of a change made at 19.9 s counts as painted before, one
    // made at 21 s as painted during, and the first picture of a change made at 23.1 s, if decoded
    // at 23.9 s, gives 900 ms. That time runs from the return, not from the change.
    if (rec.outage_ns) {
        const auto [down, back] = *rec.outage_ns;
        OutageFigures o;
        o.from_s = seconds_between(start, down);
        o.until_s = seconds_between(start, back);
        for (const auto& p : pictures) {
            // Pictures that are tied to no change cannot be placed and are skipped. What is
            // counted is pictures, so one change shown in three pictures counts three times.
            if (p.decoded_ns <= back || !p.change) continue;
            // `change` is an index into the changes of the same timeline.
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
    std::printf("\n=== %s, %s, %s path, %s screen (%s): %s\n", road_name(r.road), r.line.c_str(), path_name(r.path),
                screen_name(r.screen), r.programs.c_str(), r.line_text.c_str());
    if (r.failure) std::printf("  FAILED: %s\n", r.failure->c_str());
    // A run without windows measured nothing, so the heading and the failure are all there is to
    // tell. The flush matters when stdout is a file or a pipe, where the text would otherwise wait
    // in the buffer.
    if (r.windows.empty()) {
        std::fflush(stdout);
        return;
    }
    // `seconds` holds the whole run; the filter prints those that begin within the first
    // kStartSeconds.
    print_spans("second", r.seconds, [](const WindowFigures& w) { return w.from_s < kStartSeconds; });
    print_spans("window s", r.windows, [](const WindowFigures&) { return true; });
    std::printf("  whole run: %.1f pictures/s; picture latency median %s, p95 %s (%llu of %llu changes shown, "
                "%llu missed, %llu never shown; %llu pictures without a readable strip)\n",
                r.pictures_per_s, time_text(r.latency_ms ? std::optional(r.latency_ms->median) : std::nullopt).c_str(),
                time_text(r.latency_ms ? std::optional(r.latency_ms->p95) : std::nullopt).c_str(),
                static_cast<unsigned long long>(r.counts.shown), static_cast<unsigned long long>(r.changes),
                static_cast<unsigned long long>(r.counts.missed), static_cast<unsigned long long>(r.counts.never_shown),
                static_cast<unsigned long long>(r.counts.unreadable_pictures));
    // The 15 s is fixed text and nothing here applies it: keys_lost counts the keys that were
    // recorded without a latency.
    std::printf("  keys: median %s, p95 %s (%zu delivered, %llu not within 15 s)\n",
                time_text(r.key_ms ? std::optional(r.key_ms->median) : std::nullopt).c_str(),
                time_text(r.key_ms ? std::optional(r.key_ms->p95) : std::nullopt).c_str(),
                r.key_ms ? r.key_ms->count : 0, static_cast<unsigned long long>(r.keys_lost));
    std::printf("  picture quality (PSNR of the fine detail): median %s, lowest %s, %zu pictures measured; the "
                "host's log: %zu seconds of what the encoder gave, %zu steps of the rate asked\n",
                db_text(r.quality_db ? std::optional(r.quality_db->median) : std::nullopt).c_str(),
                db_text(r.quality_db ? std::optional(r.quality_db->min) : std::nullopt).c_str(),
                r.quality_db ? r.quality_db->count : 0, r.host_seconds, r.host_steps);
    // Medians that are missing because no unit arrived print as 0.0 here, not as "-".
    std::printf("  video: %.2f Mbit/s, access units median %.1f KB, %llu key frames median %.1f KB; "
                "viewer faults %llu, decode errors %llu\n",
                r.video_mbps, r.au_median_kb.value_or(0), static_cast<unsigned long long>(r.keyframes),
                r.key_au_median_kb.value_or(0), static_cast<unsigned long long>(r.viewer_faults),
                static_cast<unsigned long long>(r.decode_errors));
    if (!r.memory_kib.empty()) {
        std::string at;
        // The sample times are cut to whole seconds, so 30.8 reads 30.
        for (double s : r.memory_at_s) at += (at.empty() ? "" : " ") + std::to_string(static_cast<int>(s));
        std::printf("  memory (VmRSS, MiB) at %s s:", at.c_str());
        for (const auto& [name, kib] : r.memory_kib) {
            std::printf(" %s", name.c_str());
            for (long k : kib) std::printf(" %s", mib_text(k).c_str());
            // The same test as in memory_growth_mib, but applied to each process alone: a missing
            // sample hides the growth of that process and leaves the others' in place.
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
    if (r.fallback) {
        const auto& fb = *r.fallback;
        std::printf("  fall-back to the relay at %.1f s (the viewer closed its direct connection):\n", fb.at_s);
        print_spans("s after", fb.seconds, [](const WindowFigures&) { return true; });
        std::printf("  before it %.0f kbit/s received (asked %s); the lowest second after %s; back at %.0f %% of it "
                    "in %s (asked: %s); %llu key frames in the %g s after\n",
                    fb.before_kbps, kbps_text(fb.asked_before_kbps).c_str(), kbps_text(fb.lowest_after_kbps).c_str(),
                    kRateBackShare * 100, seconds_text(fb.back_s).c_str(), seconds_text(fb.asked_back_s).c_str(),
                    static_cast<unsigned long long>(fb.keyframes_after), kWindowSeconds);
    }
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

namespace {

// `header` is not owned and has to outlive the column; the tables below use string literals.
// `value` is called for runs that did not fail, so it need not check for that.
struct Column {
    const char* header;
    std::function<std::string(const RunFigures&)> value;
};

// The relay path and the busy screen are the usual case and go unmentioned. The name is also the
// key by which print_table brings two builds' runs into one row, so whatever sets scenarios apart
// must show in it.
std::string row_name(const RunFigures& r) {
    std::string row = r.line;
    if (r.path != Path::relay) row += std::string(" ") + path_name(r.path);
    if (r.screen != ScreenKind::busy) row += std::string(" ") + screen_name(r.screen);
    return row;
}

// A row a scenario of one road, in the order first run; this build's
// figure and the reference's side by side in each cell. Rows without `keep`
// are left out, and the table with them.
void print_table(const char* title, const std::vector<RunFigures>& runs, Road road, bool with_reference,
                 const std::vector<Column>& columns, const std::function<bool(const RunFigures&)>& keep) {
    // The map sorts its rows by name, so this list keeps the order in which they were first run.
    // The map points into `runs`, which must stay unchanged while the table is built.
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, const RunFigures*>> by_row;
    for (const auto& r : runs) {
        if (r.road != road || !keep(r)) continue;
        const std::string row = row_name(r);
        // Has to come before the next line, whose operator[] creates the row. When a scenario was
        // run twice with the same programs, the later run replaces the earlier one.
        if (!by_row.contains(row)) order.push_back(row);
        by_row[row][r.programs] = &r;
    }
    if (order.empty()) return;
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"line"});
    for (const auto& c : columns) cells.front().push_back(c.header);
    for (const auto& row : order) {
        const auto& of = by_row[row];
        std::vector<std::string> line{row};
        for (const auto& c : columns) {
            std::string out;
            // These are the exact values looked up from RunFigures::programs. A run under another
            // name gets a row but fills no cell.
            for (const char* who : {"this build", "reference"}) {
                if (!with_reference && std::string(who) == "reference") break;
                if (!out.empty()) out += " | ";
                auto it = of.find(who);
                // A run that failed and one that is not there look the same, so a cell can read
                // "38 ms | -".
                out += it == of.end() || it->second->failure ? std::string("-") : c.value(*it->second);
            }
            line.push_back(out);
        }
        cells.push_back(std::move(line));
    }
    // One width for the row names and one for each column. Widths count bytes, so text outside
    // ASCII would shift the columns.
    std::vector<std::size_t> widths(columns.size() + 1, 0);
    for (const auto& line : cells)
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    std::printf("%s\n", title);
    for (const auto& line : cells) {
        std::string text = " ";
        for (std::size_t i = 0; i < line.size(); ++i)
            text += " " + line[i] + std::string(widths[i] - line[i].size() + 1, ' ');
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
    }
}

std::string median_of(const std::optional<testing::SampleSummary>& s) {
    return time_text(s ? std::optional(s->median) : std::nullopt);
}

std::string p95_of(const std::optional<testing::SampleSummary>& s) {
    return time_text(s ? std::optional(s->p95) : std::nullopt);
}

}  // namespace

void print_summary(const std::vector<RunFigures>& runs, double seconds) {
    bool with_reference = false;
    // One run by other programs is enough to put both figures into each cell of all the tables.
    for (const auto& r : runs) with_reference |= r.programs != "this build";
    std::printf("\n=== summary, %g s a line%s\n", seconds,
                with_reference ? "; each figure: this build | reference" : "");
    const auto all = [](const RunFigures&) { return true; };
    const std::vector<Column> whole{
        {"pics/s", [](const RunFigures& r) { return figure_text(r.pictures_per_s, "%.1f"); }},
        {"latency median", [](const RunFigures& r) { return median_of(r.latency_ms); }},
        {"latency p95", [](const RunFigures& r) { return p95_of(r.latency_ms); }},
        {"missed+never",
         [](const RunFigures& r) {
             // Reads as changes not seen out of changes made: 3 missed and 2 never shown out of
             // 120 give "5/120".
             return std::to_string(r.counts.missed + r.counts.never_shown) + "/" + std::to_string(r.changes);
         }},
        {"keys median", [](const RunFigures& r) { return median_of(r.key_ms); }},
        {"memory MiB",
         [](const RunFigures& r) { return figure_text(r.memory_growth_mib(), "%+.1f"); }},
        {"first fresh",
         [](const RunFigures& r) { return r.outage ? time_text(r.outage->first_fresh_ms) : std::string("-"); }},
    };
    // Makes a column function out of one that takes a window. `value` is captured by copy because
    // the returned lambda outlives this call.
    const auto on_first_window = [](auto value) {
        return [value](const RunFigures& r) { return r.windows.empty() ? std::string("-") : value(r.windows.front()); };
    };
    // The "0-5 s" in these headers repeats kWindowSeconds as plain text and has to follow if that
    // constant changes.
    const std::vector<Column> start{
        {"2nd s kbit/s", [](const RunFigures& r) { return kbps_text(r.digest().second_kbps); }},
        {"0-5 s pics/s", on_first_window([](const WindowFigures& w) { return figure_text(w.pictures_per_s, "%.1f"); })},
        // At a fraction of a megabit a second the strip may be too blurred
        // to read, and a change never read is no latency.
        {"0-5 s shown", on_first_window([](const WindowFigures& w) {
             return std::to_string(w.shown) + "/" + std::to_string(w.changes);
         })},
        {"0-5 s median", on_first_window([](const WindowFigures& w) { return median_of(w.latency_ms); })},
        {"0-5 s p95", on_first_window([](const WindowFigures& w) { return p95_of(w.latency_ms); })},
        {"0-5 s dB", on_first_window([](const WindowFigures& w) {
             return db_text(w.quality_db ? std::optional(w.quality_db->median) : std::nullopt);
         })},
        {"0-5 s low dB", on_first_window([](const WindowFigures& w) {
             return db_text(w.quality_db ? std::optional(w.quality_db->min) : std::nullopt);
         })},
    };
    const std::vector<Column> steady{
        {"top s kbit/s", [](const RunFigures& r) { return kbps_text(r.digest().top_kbps); }},
        {"top s x asked",
         [](const RunFigures& r) { return figure_text(r.digest().top_share_of_asked, "%.2f"); }},
        {"top produced", [](const RunFigures& r) { return kbps_text(r.digest().top_produced_kbps); }},
        {"worst pics/s",
         [](const RunFigures& r) { return figure_text(r.digest().worst_pictures_per_s, "%.1f"); }},
        {"worst median", [](const RunFigures& r) { return time_text(r.digest().worst_median_ms); }},
        {"worst p95", [](const RunFigures& r) { return time_text(r.digest().worst_p95_ms); }},
        {"dB", [](const RunFigures& r) { return db_text(r.digest().quality_after_db); }},
        {"drops",
         [](const RunFigures& r) {
             const auto d = r.digest().buffer_drops_after;
             return d ? std::to_string(*d) : std::string("-");
         }},
    };
    // The counterpart of on_first_window for the fall-back figures, with "-" for a run that had
    // none.
    const auto on_fallback = [](auto value) {
        return [value](const RunFigures& r) { return r.fallback ? value(*r.fallback) : std::string("-"); };
    };
    // The "80 %" and "5 s" are plain text here, while the figures come from kRateBackShare and
    // kWindowSeconds; they have to be changed together.
    const std::vector<Column> fallback{
        {"at s", on_fallback([](const FallbackFigures& f) { return figure_text(f.at_s, "%.1f"); })},
        {"before kbit/s", on_fallback([](const FallbackFigures& f) { return kbps_text(f.before_kbps); })},
        {"lowest after", on_fallback([](const FallbackFigures& f) { return kbps_text(f.lowest_after_kbps); })},
        {"back at 80 %", on_fallback([](const FallbackFigures& f) { return seconds_text(f.back_s); })},
        {"asked back", on_fallback([](const FallbackFigures& f) { return seconds_text(f.asked_back_s); })},
        {"key frames 5 s after",
         on_fallback([](const FallbackFigures& f) { return std::to_string(f.keyframes_after); })},
        {"ended on", [](const RunFigures& r) { return std::string(r.ended_on_direct ? "direct" : "relay"); }},
    };
    // A road without runs prints nothing, since print_table leaves out an empty table together
    // with its title. In the fall-back table a row stays if either build fell back, and the other
    // build then shows "-".
    for (Road road : {Road::daemon, Road::in_app}) {
        print_table(road_name(road), runs, road, with_reference, whole, all);
        print_table("  the start (the video received in the 2nd second; the changes made, and shown, and the "
                    "pictures decoded in the first 5 s)",
                    runs, road, with_reference, start, all);
        print_table("  after the start (the most video received in a second after the 1st, and as a share of the "
                    "rate asked; the windows from 10 s on; the line's drops at its buffer from 10 s on)",
                    runs, road, with_reference, steady, all);
        print_table("  the fall-back to the relay (video received; back at 80 %: of the level before)", runs, road,
                    with_reference, fallback, [](const RunFigures& r) { return r.fallback.has_value(); });
    }
    std::fflush(stdout);
}

}  // namespace ov::line_bench
