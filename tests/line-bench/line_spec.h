// The lines the benchmark runs a session over, and their text form on the
// command line:
//
//     NAME=KEY=VALUE,KEY=VALUE,...
//
// KEY is delay, jitter, loss, rate or buffer for both directions, or the
// same after "up." (host to relay) or "down." (relay to host) for one;
// "outage=LENGTH" cuts the line both ways for LENGTH in the middle of the
// run, "outage=LENGTH@AT" from AT after the measurement began. The same keys
// after "direct." give the direct path's line impairments of its own, over
// a copy of the relay line's: "direct.delay=2.5ms", "direct.up.rate=10M".
// Values:
// durations in us, ms or s; loss as a fraction or in %; rates in bits a
// second with k, M or G (1000s); buffers in bytes with K or M (1024s).
// "NAME=loopback" is no line at all: the host dials the relay itself.
//
//     L2=delay=40ms,loss=1%,up.rate=4M,down.rate=1M,buffer=64K
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"
#include "ov/testing/impaired_line.h"

namespace ov::line_bench {

struct LineSpec {
    std::string name{};
    bool through_line = true;  // false: loopback, no line
    testing::LineImpairment up{};
    testing::LineImpairment down{};
    struct Outage {
        std::chrono::milliseconds length{0};
        std::optional<std::chrono::milliseconds> at;  // nothing: the middle of the run
    };
    std::optional<Outage> outage{};
    // The direct path's line when it is not the same as this one.
    struct Directions {
        testing::LineImpairment up{};
        testing::LineImpairment down{};
    };
    std::optional<Directions> direct{};

    Directions direct_line() const { return direct.value_or(Directions{up, down}); }

    // "40 ms one way, 1 % loss, 4 Mbit/s up, 1 Mbit/s down, 64 KiB buffer"
    std::string describe() const;
};

// loopback, line (no impairment), L1 to L7 and LF.
std::vector<LineSpec> default_lines();

// One NAME=SPEC text.
Result<LineSpec> parse_line(std::string_view text);

}  // namespace ov::line_bench
