/*
 * Turns the command line's text for a line into a LineSpec, holds the built-in lines, and writes a
 * spec back as words for people. parse_line() cuts the text into settings and hands a direction's
 * setting through apply_directions() to apply(), which picks the field and has duration(),
 * fraction() or scaled() read the value; all three start from number(). A bad value comes back as
 * an error, to which parse_line() adds the line's name. Settings take effect in the order written,
 * except the direct path's, which wait until the others are known.
 */
#include "line_spec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ov::line_bench {

namespace {

using namespace std::chrono_literals;

// A number and what follows it.
Result<std::pair<double, std::string_view>> number(std::string_view text) {
    // strtod needs a terminated string, which a view into the middle of the command line is not.
    // The offset where it stopped then cuts the original view, so the unit returned does not point
    // into this local copy: "40ms" gives 40 and "ms".
    std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(v) || v < 0) return fail("not a number: \"" + s + "\"");
    return std::pair{v, text.substr(static_cast<std::size_t>(end - s.c_str()))};
}

Result<std::chrono::microseconds> duration(std::string_view text) {
    OV_TRY(auto parsed, number(text));
    const auto [v, unit] = parsed;
    double us = 0;
    if (unit == "us") us = v;
    else if (unit == "ms") us = v * 1e3;
    else if (unit == "s") us = v * 1e6;
    else return fail("a duration wants us, ms or s: \"" + std::string(text) + "\"");
    // Rounded to the nearest microsecond, so "2.5ms" is 2500 us and "0.4us" becomes 0.
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(us)));
}

Result<double> fraction(std::string_view text) {
    OV_TRY(auto parsed, number(text));
    const auto [v, unit] = parsed;
    // An unknown unit becomes -1 and so fails the range check below along with real excesses such
    // as "150%". "1%" and "0.01" mean the same, while a bare "1" loses everything.
    const double p = unit == "%" ? v / 100 : unit.empty() ? v : -1;
    if (p < 0 || p > 1) return fail("a loss is a fraction or a percentage up to 100: \"" + std::string(text) + "\"");
    return p;
}

// `k` is the step between units, since rates count in 1000s and buffers in 1024s: "4M" as a rate
// is 4000000, "64K" as a buffer is 65536. `what` only words the error.
Result<std::uint64_t> scaled(std::string_view text, double k, std::string_view what) {
    OV_TRY(auto parsed, number(text));
    const auto [v, unit] = parsed;
    double scale = 1;
    if (unit == "k" || unit == "K") scale = k;
    else if (unit == "M") scale = k * k;
    else if (unit == "G") scale = k * k * k;
    else if (!unit.empty()) return fail(std::string(what) + " wants k, M or G: \"" + std::string(text) + "\"");
    return static_cast<std::uint64_t>(std::llround(v * scale));
}

// Sets one field of one direction. A setting added here also needs a place in same() and
// describe(), or the printed description will pass over it.
Status apply(testing::LineImpairment& dir, std::string_view key, std::string_view value) {
    if (key == "delay") {
        OV_TRY(dir.delay, duration(value));
    } else if (key == "jitter") {
        OV_TRY(dir.jitter, duration(value));
    } else if (key == "loss") {
        OV_TRY(dir.loss, fraction(value));
    } else if (key == "rate") {
        OV_TRY(dir.rate_bps, scaled(value, 1000, "a rate"));
    } else if (key == "buffer") {
        OV_TRY(auto bytes, scaled(value, 1024, "a buffer"));
        dir.buffer_bytes = static_cast<std::size_t>(bytes);
    } else {
        return fail("unknown line setting \"" + std::string(key) + "\"");
    }
    return {};
}

// KEY for both directions, up.KEY or down.KEY for one.
Status apply_directions(testing::LineImpairment& up, testing::LineImpairment& down, std::string_view key,
                        std::string_view value) {
    if (key.starts_with("up.")) return apply(up, key.substr(3), value);
    if (key.starts_with("down.")) return apply(down, key.substr(5), value);
    // A key without a prefix overwrites both directions, so order matters: "rate=4M,down.rate=1M"
    // leaves 1M down, while "down.rate=1M,rate=4M" ends with 4M both ways.
    OV_CHECK(apply(up, key, value));
    return apply(down, key, value);
}

Status apply_outage(LineSpec& line, std::string_view value) {
    const auto at = value.find('@');
    // Without an '@' the position is npos and substr takes the whole value.
    OV_TRY(auto length, duration(value.substr(0, at)));
    LineSpec::Outage o{std::chrono::duration_cast<std::chrono::milliseconds>(length), std::nullopt};
    if (at != std::string_view::npos) {
        OV_TRY(auto when, duration(value.substr(at + 1)));
        o.at = std::chrono::duration_cast<std::chrono::milliseconds>(when);
    }
    // Tested after the cast to milliseconds, which drops the remainder: "500us" has become 0 by
    // now and is refused too.
    if (o.length <= 0ms) return fail("an outage needs a length");
    line.outage = o;
    return {};
}

std::string format_ms(std::chrono::microseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", static_cast<double>(d.count()) / 1000);
    return text;
}

std::string format_rate(std::uint64_t bps) {
    char text[32];
    if (bps >= 1'000'000) std::snprintf(text, sizeof text, "%g Mbit/s", static_cast<double>(bps) / 1e6);
    else std::snprintf(text, sizeof text, "%g kbit/s", static_cast<double>(bps) / 1e3);
    return text;
}

// One direction's part of the description ("" when it has nothing).
std::vector<std::string> describe(const testing::LineImpairment& d) {
    std::vector<std::string> parts;
    if (d.delay.count() > 0 || d.jitter.count() > 0) {
        std::string delay = format_ms(d.delay);
        // Cuts the " ms" off the first figure so the unit is written once: "70 +- 20 ms one way".
        if (d.jitter.count() > 0) delay = delay.substr(0, delay.size() - 3) + " +- " + format_ms(d.jitter);
        parts.push_back(delay + " one way");
    }
    if (d.loss > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%g %% loss", d.loss * 100);
        parts.push_back(text);
    }
    // The buffer is named only beside a rate; without a rate it is left out even when it was set.
    if (d.rate_bps > 0) {
        parts.push_back(format_rate(d.rate_bps));
        char text[32];
        std::snprintf(text, sizeof text, "%g KiB buffer", static_cast<double>(d.buffer_bytes) / 1024);
        parts.push_back(text);
    }
    return parts;
}

bool same(const testing::LineImpairment& a, const testing::LineImpairment& b) {
    return a.delay == b.delay && a.jitter == b.jitter && a.loss == b.loss && a.rate_bps == b.rate_bps &&
           a.buffer_bytes == b.buffer_bytes;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

std::string LineSpec::describe() const {
    if (!through_line) return "no line: the host dials the relay on loopback";
    std::string text;
    if (same(up, down)) {
        // The qualifier is needed because inside this member the plain name finds
        // LineSpec::describe() and not the helper for one direction.
        text = joined(line_bench::describe(up));
    } else {
        const auto u = joined(line_bench::describe(up)), d = joined(line_bench::describe(down));
        text = "up " + (u.empty() ? std::string("unimpaired") : u) + "; down " +
               (d.empty() ? std::string("unimpaired") : d);
    }
    if (text.empty()) text = "through the line, no impairment";
    if (direct) {
        // This spec has no direct path or outage of its own, so the call below goes one level deep
        // and ends.
        LineSpec own{.up = direct->up, .down = direct->down};
        text += "; direct path " + own.describe();
    }
    if (outage) {
        char o[64];
        std::snprintf(o, sizeof o, "; a %g s outage", static_cast<double>(outage->length.count()) / 1000);
        text += o;
        if (outage->at) {
            std::snprintf(o, sizeof o, " at %g s", static_cast<double>(outage->at->count()) / 1000);
            text += o;
        } else {
            text += " in the middle";
        }
    }
    return text;
}

std::vector<LineSpec> default_lines() {
    auto both = [](LineSpec l, testing::LineImpairment d) {
        l.up = l.down = d;
        return l;
    };
    std::vector<LineSpec> lines;
    lines.push_back({.name = "loopback", .through_line = false});
    lines.push_back({.name = "line"});
    lines.push_back(both({.name = "L1"}, {.delay = 20ms, .loss = 0.005, .rate_bps = 25'000'000}));
    LineSpec l2{.name = "L2"};
    l2.up = {.delay = 40ms, .loss = 0.01, .rate_bps = 4'000'000};
    l2.down = {.delay = 40ms, .loss = 0.01, .rate_bps = 1'000'000};
    lines.push_back(l2);
    lines.push_back(both({.name = "L3"}, {.delay = 70ms, .jitter = 20ms, .loss = 0.03, .rate_bps = 2'000'000}));
    // Index 2 is L1, so L4 is L1 with an outage added. A line put in ahead of L1 would change what
    // L4 is built from.
    LineSpec l4 = lines[2];
    l4.name = "L4";
    l4.outage = LineSpec::Outage{5000ms, std::nullopt};
    lines.push_back(l4);
    // A round trip of a satellite's.
    lines.push_back(both({.name = "L5"}, {.delay = 280ms, .loss = 0.002, .rate_bps = 10'000'000}));
    // A little faster than the highest quality's 5 Mbit/s, and twice as fast:
    // what the encoder gives above its ceiling shows at the line.
    lines.push_back(both({.name = "L6"}, {.delay = 20ms, .rate_bps = 6'000'000}));
    lines.push_back(both({.name = "L7"}, {.delay = 20ms, .rate_bps = 10'000'000}));
    // A relay 60 ms away and a direct path of 5 ms, both faster than the
    // ceiling, for a fall-back from one to the other.
    LineSpec lf = both({.name = "LF"}, {.delay = 30ms, .rate_bps = 25'000'000});
    const testing::LineImpairment near{.delay = 2500us, .rate_bps = 25'000'000};
    lf.direct = LineSpec::Directions{near, near};
    lines.push_back(lf);
    return lines;
}

Result<LineSpec> parse_line(std::string_view text) {
    // Only the first '=' parts the name from the settings; the later ones belong to the KEY=VALUE
    // items. An empty name is refused.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("a line is NAME=SPEC: \"" + std::string(text) + "\"");
    LineSpec line{.name = std::string(text.substr(0, eq))};
    std::string_view rest = text.substr(eq + 1);
    if (rest == "loopback") {
        line.through_line = false;
        return line;
    }
    // The direct path's keys go over a copy of the relay line's, once all of
    // those are known.
    std::vector<std::pair<std::string_view, std::string_view>> direct_keys;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Stray commas are harmless, and "NAME=none" defines a line without impairment that the
        // host still goes through.
        if (item.empty() || item == "none") continue;
        const auto kv = item.find('=');
        if (kv == std::string_view::npos) return fail("a line setting is KEY=VALUE: \"" + std::string(item) + "\"");
        std::string_view key = item.substr(0, kv), value = item.substr(kv + 1);
        Status applied;
        // Must be tested before the other keys, since apply() knows no "direct." prefix. An outage
        // cannot be given this way: "direct.outage=5s" reaches apply() as "outage" and is refused.
        if (key.starts_with("direct.")) direct_keys.emplace_back(key.substr(7), value);
        else if (key == "outage") applied = apply_outage(line, value);
        else applied = apply_directions(line.up, line.down, key, value);
        if (!applied) return fail(std::move(applied.error()).context("line " + line.name));
    }
    if (!direct_keys.empty()) {
        // Because the copy is made after the loop, "direct.delay=2ms,delay=40ms,rate=4M" gives the
        // direct path 2 ms and 4M, whatever the order of the items. With no direct keys the field
        // stays empty and direct_line() answers with the relay line's own directions.
        LineSpec::Directions d{line.up, line.down};
        for (const auto& [key, value] : direct_keys) {
            Status applied = apply_directions(d.up, d.down, key, value);
            if (!applied) return fail(std::move(applied.error()).context("line " + line.name + ", direct path"));
        }
        line.direct = d;
    }
    return line;
}

}  // namespace ov::line_bench
