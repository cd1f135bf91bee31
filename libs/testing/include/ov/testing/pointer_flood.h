// What the pointer-flood benchmarks of both roads share: a viewer that moves
// the pointer as fast as it can for a while, then presses a key and moves the
// pointer once more, measured on the host's display and in the host
// process's memory.
//
//     auto options = ov::testing::flood_options_or_exit(argc, argv, usage);
//     ... start the display, the host (process `pid`) and its viewer ...
//     auto report = ov::testing::run_pointer_flood(display, pid, options, {
//         .move = [&](float x, float y) { return viewer_send_move(x, y); },
//         .key_a = [&](bool pressed) { return viewer_send_key_a(pressed); }});
//     ov::testing::print_flood_report(report, "agent");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov::testing {

struct FloodOptions {
    double seconds = 20;
    double rate = 20000;  // moves a second
};

// `[seconds] [rate]` after the program's name; the usage and exit status 2
// for anything else.
FloodOptions flood_options_or_exit(int argc, char** argv, std::string_view usage);

// How the viewer's input reaches the host; each call returns once the event
// is on its way (false: it cannot be sent, which ends the flood).
struct FloodSender {
    std::function<bool(float x, float y)> move;
    std::function<bool(bool pressed)> key_a;  // the "A" key
};

struct FloodReport {
    std::uint64_t moves_sent = 0;
    double flood_seconds = 0;
    bool send_failed = false;
    std::size_t moves_on_display = 0;  // from the flood's start until the last move was seen
    long rss_before_kb = 0;
    long rss_peak_kb = 0;  // sampled every 250 ms during the flood
    long rss_end_of_flood_kb = 0;
    long rss_after_kb = 0;  // 2 s after the last move was seen (or given up)
    // From the send to the window's reading of it; absent when not seen
    // within 60 s.
    std::optional<double> key_ms;
    std::optional<double> last_move_ms;
};

// Runs the flood against the host on `display` (whose screen is `width` by
// `height`): a full-screen window there records what the display delivers.
FloodReport run_pointer_flood(const std::string& display, int width, int height, pid_t host,
                              const FloodOptions& options, const FloodSender& send);

void print_flood_report(const FloodReport& report, std::string_view host_name);

// VmRSS of a process in kB; 0 once it is gone.
long rss_kb(pid_t pid);

}  // namespace ov::testing
