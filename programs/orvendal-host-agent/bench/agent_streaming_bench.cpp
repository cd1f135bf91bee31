// The real agent streaming a changing 1920x1080 screen at 30 pictures a
// second to a fake daemon, on a private Xvfb and PulseAudio: its peak
// resident memory (VmHWM) and its CPU time per picture received. The screen
// is painted by the capture-and-encode benchmark's own painter, so the two
// programs' CPU per picture compare on the same load; run that benchmark in
// the same session for its figures.
//
//   orvendal_host_agent_bench [seconds]        (default 30, at least 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_agent.h"
#include "ov/bench_args/bench_args.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/program_paths.h"

using namespace std::chrono_literals;
using ov::host_agent::testing::is;
using AE = ov::host_ipc::AgentEvent;

int main(int argc, char** argv) {
    const double seconds =
        ov::bench_args::number_or_exit(argc, argv, 30.0, 1.0, "orvendal_host_agent_bench [seconds]   (default 30, at least 1)");
    ov::testing::XvfbServer xvfb({.width = 1920, .height = 1080, .depth = 24});
    ov::testing::PulseServer pulse;
    ov::testing::TempDir dir;
    ov::testing::ChildProcess painter({ov::testing::beside_this_program(OV_PAINTER_BINARY), "--paint", xvfb.display()});

    ov::host_agent::testing::BenchAgent bench(xvfb, pulse, dir, ov::testing::beside_this_program(OV_AGENT_BINARY));
    if (!bench.connected()) return 1;
    auto& daemon = bench.daemon;
    auto& agent = bench.agent;
    // Idle and paused: everything but the encoder is running.
    std::this_thread::sleep_for(3s);
    const long idle_hwm_kb = agent.peak_rss_kb();
    daemon.send(ov::host_ipc::AgentBound::SetPaused{false});
    std::size_t first = 0;
    if (!daemon.wait_event(is<AE::Frame>, 10s, 0, &first)) {
        std::fprintf(stderr, "no pictures\n%s", agent.out().c_str());
        return 1;
    }
    // Measured from the first picture on: the encoder is open and warm.
    const double cpu0 = agent.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = agent.cpu_seconds();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long hwm_kb = agent.peak_rss_kb();
    const long anon_kb = agent.status_kb("RssAnon"), file_kb = agent.status_kb("RssFile"),
               shmem_kb = agent.status_kb("RssShmem"), threads = agent.status_kb("Threads");

    long frames = 0, audio = 0;
    std::size_t bytes = 0;
    for (const auto& e : daemon.events()) {
        if (const auto* f = std::get_if<AE::Frame>(&e.event.variant()); f && e.at >= t0) {
            ++frames;
            bytes += f->data.size();
        }
        if (is<AE::Audio>(e.event) && e.at >= t0) ++audio;
    }
    daemon.close();
    const auto status = agent.wait_exit(5s);

    std::printf("agent streaming 1920x1080 for %.1f s\n", elapsed);
    std::printf("pictures received      %ld (%.1f per second), %.0f kbit/s\n", frames, frames / elapsed,
                bytes * 8.0 / 1000.0 / elapsed);
    std::printf("audio packets          %ld\n", audio);
    std::printf("peak RSS (VmHWM)       %.1f MB (%.1f MB while paused)\n", hwm_kb / 1024.0, idle_hwm_kb / 1024.0);
    std::printf("RSS at the end         anon %.1f MB, file %.1f MB, shmem %.1f MB; %ld threads\n", anon_kb / 1024.0,
                file_kb / 1024.0, shmem_kb / 1024.0, threads);
    std::printf("agent CPU per picture  %.2f ms (%.0f%% of one core)\n",
                frames > 0 ? (cpu1 - cpu0) * 1000.0 / frames : 0.0, (cpu1 - cpu0) * 100.0 / elapsed);
    std::printf("exit status            %d\n", status.value_or(-1));
    return 0;
}
