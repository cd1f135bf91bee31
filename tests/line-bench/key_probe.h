// Key latency as a viewer feels it: the viewer sends a key press, and a
// window on the host's display takes the time the X server delivered it.
// One press a second, each waiting for its delivery (or giving up) before
// the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/testing/test_viewer.h"
#include "run_figures.h"
#include "ov/testing/x11_window_reader.h"

namespace ov::line_bench {

class KeyProbe {
public:
    // `reader` is the probe's alone from here on.
    KeyProbe(testing::TestViewer& viewer, std::unique_ptr<testing::X11WindowReader> reader);
    ~KeyProbe();
    KeyProbe(const KeyProbe&) = delete;
    KeyProbe& operator=(const KeyProbe&) = delete;

    // Ends the probe (within the wait of the press under way) and returns
    // every sample.
    std::vector<KeySample> finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::line_bench
