// The video pacer over a real QUIC connection through the lines that
// viewers have, second by second: the rate asked of the source, what the
// source made, what the line carried, the pictures and their age on
// arrival, and the line buffer's drops. The source is a model of the
// encoder (paced_video_line.h), so the figures are the pacer's and the
// transport's, without an encoder's own moods; orvendal_line_bench has the
// real session.
//
//   orvendal_pacer_line_bench [--seconds N] [--runs NAME,...]
//
// Runs: L1 (20 ms one way, 0.5 % loss, 25 Mbit/s), L2 (40 ms, 1 %, 4 Mbit/s
// up and 1 back), L3 (70 +- 20 ms, 3 %, 2 Mbit/s), slow (1 Mbit/s, a
// source that cannot be held), still (L2 with a still screen), L5 (280 ms
// one way, 0.2 %, 10 Mbit/s), move (a 60 ms round trip relay path, then a
// fresh 5 ms direct connection at 4 s) and fallback (the same, the direct
// connection closed by the viewer at 8 s); each with a 64 KiB buffer.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "paced_video_line.h"

namespace {

using namespace std::chrono_literals;
using ov::host_engine::test::PacedLineOptions;
using ov::testing::LineImpairment;

LineImpairment impairment(std::chrono::microseconds delay, std::chrono::microseconds jitter, double loss,
                          double mbps) {
    return {.delay = delay, .jitter = jitter, .loss = loss, .rate_bps = static_cast<std::uint64_t>(mbps * 1e6),
            .buffer_bytes = 64 * 1024};
}

std::map<std::string, PacedLineOptions> runs(std::chrono::milliseconds length) {
    std::map<std::string, PacedLineOptions> r;
    auto both = [&](LineImpairment up, LineImpairment down) {
        PacedLineOptions o;
        o.up = up;
        o.down = down;
        o.length = length;
        return o;
    };
    r["L1"] = both(impairment(20ms, 0ms, 0.005, 25), impairment(20ms, 0ms, 0.005, 25));
    r["L2"] = both(impairment(40ms, 0ms, 0.01, 4), impairment(40ms, 0ms, 0.01, 1));
    r["L3"] = both(impairment(70ms, 20ms, 0.03, 2), impairment(70ms, 20ms, 0.03, 2));
    r["slow"] = both(impairment(20ms, 0ms, 0, 1), impairment(20ms, 0ms, 0, 1));
    r["slow"].holdable = false;
    r["slow"].ceiling_kbps = 700;
    r["slow"].ceiling_key_bytes = 40'000;
    r["still"] = r["L2"];
    r["still"].still_delta_bytes = 600;
    r["L5"] = both(impairment(280ms, 0ms, 0.002, 10), impairment(280ms, 0ms, 0.002, 10));
    r["move"] = both(impairment(30ms, 0ms, 0, 25), impairment(30ms, 0ms, 0, 25));
    r["move"].second = PacedLineOptions::SecondPath{.up = impairment(2500us, 0ms, 0, 25),
                                                    .down = impairment(2500us, 0ms, 0, 25),
                                                    .move_at = 4s};
    r["fallback"] = r["move"];
    r["fallback"].second->close_at = 8s;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The video pacer over a real QUIC connection through impaired lines"};
    double seconds = 15;
    std::string which = "L1,L2,L3,slow,still,L5,move,fallback";
    app.add_option("--seconds", seconds, "seconds a run (default 15)")->check(CLI::Range(2.0, 600.0));
    app.add_option("--runs", which, "the runs, in order");
    double samples_until = 0;
    app.add_option("--samples", samples_until, "print what the sender saw every 50 ms until this second");
    std::uint32_t seed = 1;
    app.add_option("--seed", seed, "seed of the lines' loss and jitter (default 1)");
    CLI11_PARSE(app, argc, argv);

    const auto all = runs(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    std::stringstream names(which);
    int failed = 0;
    for (std::string name; std::getline(names, name, ',');) {
        auto it = all.find(name);
        if (it == all.end()) {
            std::fprintf(stderr, "orvendal_pacer_line_bench: no run \"%s\"\n", name.c_str());
            return 2;
        }
        std::printf("\n--- %s\n", name.c_str());
        auto options = it->second;
        options.seed = seed;
        auto figures = ov::host_engine::test::run_paced_line(options);
        if (!figures) {
            std::printf("failed: %s\n", figures.error().to_string().c_str());
            ++failed;
            continue;
        }
        std::fputs(describe(*figures).c_str(), stdout);
        if (samples_until > 0)
            for (const auto& s : figures->samples) {
                if (s.at_s > samples_until) break;
                std::printf("  %5.2f s asked %5u %s unsent %7llu pacing %7.0f delivery %7.0f srtt %5.1f min %5.1f%s\n",
                            s.at_s, s.asked_kbps, s.held ? "held" : "free", static_cast<unsigned long long>(s.unsent),
                            s.pacing_kbps, s.delivery_kbps, s.srtt_ms, s.min_rtt_ms, s.on_second ? " second" : "");
            }
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}
