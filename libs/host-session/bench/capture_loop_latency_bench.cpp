// End-to-end latency of the capture-and-encode loop at 1920x1080: from an X
// drawing call to the Frame event that shows the change leaving the loop's
// queue. The reference, measured in the same run on the same server, is the
// capture alone: from the drawing call to the picture that shows it coming
// out of next_frame. The difference is what encoding and the queue add. The
// two run in alternating rounds, so a change in the machine's load falls on
// both alike.
//
// Usage: orvendal_host_session_bench [changes]   (default 300, at least 1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "../tests/h264_test_decoder.h"
#include "ov/bench_args/bench_args.h"
#include "ov/host_session/capture_loop.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/latency_samples.h"
#include "../tests/x_screen_painter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ov::testing::change_colour;
using ov::testing::summarise_ms;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

bool shows(const std::array<int, 3>& bgr, std::uint32_t rgb) { return ov::host_session::testing::near_rgb(bgr, rgb, 40); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bench {
    ov::host_session::testing::XScreenPainter& painter;
    ov::platform::screen::ScreenServices& services;
    std::mt19937 rng{12345};
    std::uniform_int_distribution<int> gap_ms{10, 60};  // samples every phase of the capture interval
    int next_colour = 0;

    // The reference: the capture alone, from the drawing call to the picture.
    void capture_only(int changes, std::vector<double>& out) {
        auto capture = ov::capture::new_platform_capture(services, std::nullopt);
        if (!capture->start()) return;
        for (int i = 0; i < changes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
            const std::uint32_t rgb = change_colour(next_colour++);
            const auto t0 = Clock::now();
            painter.fill(0, 0, kWidth, kHeight, rgb);
            const auto deadline = t0 + 2s;
            while (Clock::now() < deadline) {
                auto frame = capture->next_frame();
                if (!frame) continue;
                const auto* p = frame->data().data() + (kHeight / 2) * frame->stride + (kWidth / 2) * 4;
                if (shows({p[0], p[1], p[2]}, rgb)) {
                    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    break;
                }
            }
        }
    }

    // The loop: capture, encode, queue; to the Frame event that shows it.
    void loop(int changes, std::vector<double>& out) {
        auto handles = ov::host_session::CaptureLoopHandles::with_start_values(2, /*paused=*/false);
        auto platform = ov::host_session::platform_capture_loop(services);
        auto [tx, rx] = ov::host_session::make_agent_event_queue();
        auto [itx, irx] = ov::host_session::make_input_cmd_queue();
        std::thread loop([&, tx = std::move(tx), itx = std::move(itx)]() mutable {
            auto r = ov::host_session::capture_encode_loop(handles, std::move(tx), std::move(itx), platform);
            if (!r) std::fprintf(stderr, "loop ended: %s\n", r.error().to_string().c_str());
        });
        ov::host_session::testing::H264TestDecoder decoder;
        // Decodes what arrives until the deadline; returns when a picture
        // shows `rgb` (the arrival time of that access unit in `arrived`).
        auto wait_for = [&](std::uint32_t rgb, Clock::time_point deadline, Clock::time_point& arrived) {
            while (Clock::now() < deadline) {
                auto got = rx.receive_until(deadline);
                if (!got.value) return false;
                const auto at = Clock::now();
                auto* f = std::get_if<ov::host_ipc::AgentEvent::Frame>(&got.value->variant());
                if (f == nullptr) continue;
                for (const auto& pic : decoder.decode(f->data))
                    if (pic.width == kWidth && shows(pic.at(kWidth / 2, kHeight / 2), rgb)) {
                        arrived = at;
                        return true;
                    }
            }
            return false;
        };
        Clock::time_point arrived;
        painter.fill(0, 0, kWidth, kHeight, 0x101010);
        wait_for(0x101010, Clock::now() + 10s, arrived);  // encoder open and warm
        for (int i = 0; i < changes; ++i) {
            // Keep draining while waiting, so the queue never backs up.
            const auto gap_end = Clock::now() + std::chrono::milliseconds(gap_ms(rng));
            while (Clock::now() < gap_end) {
                auto got = rx.receive_until(gap_end);
                if (got.value)
                    if (auto* f = std::get_if<ov::host_ipc::AgentEvent::Frame>(&got.value->variant()))
                        (void)decoder.decode(f->data);
            }
            const std::uint32_t rgb = change_colour(next_colour++);
            const auto t0 = Clock::now();
            painter.fill(0, 0, kWidth, kHeight, rgb);
            if (wait_for(rgb, t0 + 2s, arrived))
                out.push_back(std::chrono::duration<double, std::milli>(arrived - t0).count());
        }
        handles.stop->store(true);
        for (;;) {
            auto got = rx.receive_until(Clock::now() + 5s);
            if (got.ended || !got.value) break;
        }
        loop.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int changes = ov::bench_args::count_or_exit(
        argc, argv, 300, 1, "orvendal_host_session_bench [changes]   (default 300, at least 1)");
    ov::testing::XvfbServer xvfb({.width = kWidth, .height = kHeight, .depth = 24});
    ov::host_session::testing::XScreenPainter painter(xvfb.display());
    auto services = ov::platform::screen::open_screen_services(xvfb.display());
    if (!services) {
        std::fprintf(stderr, "screen services: %s\n", services.error().to_string().c_str());
        return 1;
    }
    Bench bench{painter, *services};
    constexpr int kRounds = 3;
    std::vector<double> capture_ms, loop_ms;
    for (int round = 0; round < kRounds; ++round) {
        const int n = changes / kRounds + (round < changes % kRounds ? 1 : 0);
        bench.capture_only(n, capture_ms);
        bench.loop(n, loop_ms);
    }

    std::printf("changes at %dx%d: %d, in %d alternating rounds\n", kWidth, kHeight, changes, kRounds);
    summarise_ms("capture only (reference)", capture_ms);
    summarise_ms("capture+encode loop", loop_ms);
    const double ref = median(capture_ms);
    std::printf("median ours/reference: %.2f (what encoding and the queue add: %.1f ms)\n",
                ref > 0 ? median(loop_ms) / ref : 0, median(loop_ms) - ref);
    return 0;
}
