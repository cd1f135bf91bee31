// The sender on lines that viewers have: for each line and each congestion
// controller, a bulk stream and video-like bursts from one endpoint to
// another through an impaired line (delay with jitter, random loss both
// ways, a rate cap in front of a 64 KiB drop-tail buffer), with what the
// line carried, the round trip a small probe saw in front of the data, the
// bottleneck buffer's largest fill and how long each access unit took.
//
//   orvendal_transport_line_bench [seconds per run]   (10 by default)
//
// OV_BENCH_CC (cubic, bbr, bbr2) runs one controller only. The loopback bulk
// figure of each controller comes from orvendal_transport_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_congestion.h"
#include "line_transfer.h"
#include "ov/bench_args/bench_args.h"

namespace {

using namespace std::chrono_literals;
using ov::testing::LineImpairment;
using ov::transport::CongestionControl;
namespace bench = ov::transport::bench;
namespace test = ov::transport::test;

struct Line {
    const char* name;
    LineImpairment up;
    LineImpairment down;
};

LineImpairment impairment(std::chrono::milliseconds delay, std::chrono::milliseconds jitter, double loss,
                          double mbps) {
    return {.delay = delay, .jitter = jitter, .loss = loss, .rate_bps = static_cast<std::uint64_t>(mbps * 1e6),
            .buffer_bytes = 64 * 1024};
}

const std::vector<Line>& lines() {
    static const std::vector<Line> kLines = {
        {"20 ms one way, 0.5 % loss, 25 Mbit/s", impairment(20ms, 0ms, 0.005, 25),
         impairment(20ms, 0ms, 0.005, 25)},
        {"40 ms one way, 1 % loss, 4 Mbit/s out, 1 Mbit/s back", impairment(40ms, 0ms, 0.01, 4),
         impairment(40ms, 0ms, 0.01, 1)},
        {"70 +- 20 ms one way, 3 % loss, 2 Mbit/s", impairment(70ms, 20ms, 0.03, 2), impairment(70ms, 20ms, 0.03, 2)},
        {"loss alone: 1 % loss, 25 Mbit/s", impairment(0ms, 0ms, 0.01, 25), impairment(0ms, 0ms, 0.01, 25)},
        {"delay alone: 40 ms one way, 25 Mbit/s", impairment(40ms, 0ms, 0, 25), impairment(40ms, 0ms, 0, 25)},
    };
    return kLines;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The host's video: a 20 KB access unit every 33 ms and a 100 KB key frame
// every 2 s, about 5 Mbit/s; on a line slower than twice that, scaled down to
// half the line's rate, so the bursts stay bursts rather than a bulk backlog.
void video_units(const Line& line, test::LineTransferOptions& o) {
    double scale = std::min(1.0, static_cast<double>(line.up.rate_bps) / 10e6);
    o.unit_bytes = static_cast<std::size_t>(20'000 * scale);
    o.key_bytes = 5 * o.unit_bytes;
    o.key_every = 60;
}

void run(const Line& line, CongestionControl cc, bool bursts, std::chrono::seconds length) {
    test::LineTransferOptions o;
    o.up = line.up;
    o.down = line.down;
    o.congestion = cc;
    o.length = length;
    o.warmup = std::min<std::chrono::milliseconds>(3s, length / 3);
    o.probe_rtt = true;
    if (bursts) video_units(line, o);
    auto r = test::run_line_transfer(o);
    std::string what = bursts ? "bursts " + std::to_string(o.unit_bytes / 1000) + "/" +
                                    std::to_string(o.key_bytes / 1000) + " KB"
                              : "bulk";
    if (!r) {
        std::printf("  %-5s %-16s failed: %s\n", std::string(bench::congestion_name(cc)).c_str(), what.c_str(),
                    r.error().to_string().c_str());
        return;
    }
    const auto& up = r->line.up;
    std::printf("  %-5s %-16s %6.2f Mbit/s  rtt %6.0f/%6.0f ms  fill %5.1f/%5.1f KiB  full %5llu  lost %4llu",
                std::string(bench::congestion_name(cc)).c_str(), what.c_str(), r->carried_bps / 1e6,
                percentile(r->rtt_ms, 0.5), percentile(r->rtt_ms, 0.95), static_cast<double>(up.max_buffer_bytes) / 1024,
                static_cast<double>(r->max_fill_after_warmup) / 1024,
                static_cast<unsigned long long>(up.dropped_full), static_cast<unsigned long long>(up.lost));
    if (bursts)
        std::printf("  unit %6.0f/%6.0f ms (%zu)", percentile(r->unit_ms, 0.5), percentile(r->unit_ms, 0.95),
                    r->unit_ms.size());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int secs = ov::bench_args::count_or_exit(argc, argv, 10, 3, "orvendal_transport_line_bench [seconds per run]");
    std::vector<CongestionControl> ccs(std::begin(bench::kAllCongestionControls),
                                       std::end(bench::kAllCongestionControls));
    if (const char* v = std::getenv("OV_BENCH_CC"); v && *v) ccs = {bench::congestion_from_env()};
    std::printf("each run %d s; carried rate, rtt p50/p95 and the fill after the first %d s\n", secs,
                std::min(3, secs / 3));
    std::printf("columns: controller, load, carried, probe round trip p50/p95, bottleneck fill max/after warm-up,\n"
                "         drops at the full buffer, random losses, access unit written-to-received p50/p95\n");
    for (const auto& line : lines()) {
        std::printf("line: %s, 64 KiB buffer\n", line.name);
        for (bool bursts : {false, true})
            for (auto cc : ccs) run(line, cc, bursts, std::chrono::seconds(secs));
    }
    return 0;
}
