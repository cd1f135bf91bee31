// One run of the benchmark: a fresh relay, the line in front of it, the
// host of one road from one build, the screen's activity and the viewer,
// measured for a number of seconds from the viewer's first picture, then
// all of it ended again.
#pragma once

#include "host_roads.h"
#include "line_spec.h"
#include "run_figures.h"

namespace ov::line_bench {

struct RunConfig {
    Road road = Road::in_app;
    LineSpec line;
    Path path = Path::relay;
    ScreenKind screen = ScreenKind::busy;
    HostPrograms programs;
    double seconds = 60;
    std::uint32_t seed = 1;
};

struct Fixture {
    const testing::XvfbServer& xvfb;
    const testing::PulseServer& pulse;
    int width = 0, height = 0;
};

// A run that failed has `failure` set and whatever it measured until then.
RunFigures run_once(const RunConfig& config, const Fixture& fixture);

}  // namespace ov::line_bench
