// Capture + convert + encode of a changing 1920x1080 screen at 30 pictures a
// second on a private Xvfb, beside ffmpeg's own x11grab + libx264 pipeline on
// the same screen in the same run, told to encode the same 4:2:0 pictures
// (-pix_fmt yuv420p; left alone it picks 4:4:4, which is more work). Reports
// CPU time per encoded picture and peak resident memory for both, and the
// encode latency of ours.
//
//   orvendal_capture_encode_bench [seconds]        (default 15, per side; at least 1)
//   orvendal_capture_encode_bench --paint :N       (internal: the painter)
//   orvendal_capture_encode_bench --peak-rss-of FILE ARGV...
//                                                  (internal: runs ARGV, writes its peak RSS in kB to FILE)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/process_runner.h"
#include "ov/bench_args/bench_args.h"
#include "ov/capture/screen_capture.h"
#include "ov/codec/encoder.h"
#include "ov/testing/fixtures.h"
#include "x_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// A child's peak RSS starts from its parent's at the fork, so ffmpeg is
// started from this small process rather than from the benchmark itself.
int peak_rss_of(const std::string& file, std::vector<std::string> argv) {
    auto exit = ov::make_system_process_runner()->run(argv);
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    std::ofstream(file) << u.ru_maxrss << "\n";
    return exit && exit->success() ? 0 : 1;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Changes the screen 30 times a second: moving coloured rectangles over the
// whole screen and a patch of noise, so every picture differs and the
// encoder has real work.
int paint(const std::string& display) {
    ov::platform::screen::testing::XTestClient client(display);
    std::mt19937 rng(7);
    std::vector<std::uint8_t> noise(256 * 256 * 4);
    auto next = Clock::now();
    for (int frame = 0;; ++frame) {
        client.fill(0, 0, 1920, 1080, 0x203040 + (frame % 64));
        for (int i = 0; i < 24; ++i) {
            const int x = (i * 211 + frame * 7) % 1800, y = (i * 97 + frame * 3) % 1000;
            client.fill(x, y, 120, 80, rng() & 0xFFFFFF);
        }
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        client.put_bgrx((frame * 13) % 1600, 400, 256, 256, noise);
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
}

struct Figures {
    long frames = 0;
    double cpu = 0;
    double peak_rss_mb = 0;
    std::vector<double> latency_ms;
};

Figures run_ours(const std::string& display, double seconds) {
    auto services = ov::platform::screen::open_screen_services(display);
    if (!services) throw std::runtime_error(services.error().to_string());
    auto capture = ov::capture::new_platform_capture(*services, std::nullopt);
    if (auto s = capture->start(); !s) throw std::runtime_error(s.error().to_string());
    // The encoder is opened on the first picture, before the clock starts,
    // as a session opens it once: the figures are those of a running stream.
    auto encoder = [&] {
        auto first = capture->next_frame();  // holds one of the capture's buffers
        while (!first) first = capture->next_frame();
        auto opened = ov::codec::Encoder::open(first->width, first->height, 30, 5000);
        if (!opened) throw std::runtime_error(opened.error().to_string());
        if (auto warm = opened->encode_bgra(first->data(), first->stride); !warm)
            throw std::runtime_error(warm.error().to_string());
        return std::move(*opened);
    }();
    Figures f;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto frame = capture->next_frame();
        if (!frame) continue;
        const auto t0 = Clock::now();
        auto packets = encoder.encode_bgra(frame->data(), frame->stride);
        if (!packets) throw std::runtime_error(packets.error().to_string());
        f.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++f.frames;
    }
    f.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    return f;
}

Figures run_ffmpeg(const std::string& display, double seconds, const std::filesystem::path& progress) {
    auto runner = ov::make_system_process_runner();
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto rss_file = progress.parent_path() / "ffmpeg-rss.txt";
    auto exit = runner->run({"/proc/self/exe", "--peak-rss-of", rss_file.string(), "/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-nostats", "-progress",
                             progress.string(), "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-i",
                             display, "-t", std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                             "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "5000k", "-f", "null", "-"});
    Figures f;
    f.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (!exit || !exit->success()) throw std::runtime_error("ffmpeg failed");
    long rss_kb = 0;
    std::ifstream(rss_file) >> rss_kb;
    f.peak_rss_mb = double(rss_kb) / 1024.0;
    std::ifstream in(progress);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("frame=")) f.frames = std::stol(line.substr(6));
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

constexpr const char* kUsage =
    "orvendal_capture_encode_bench [seconds]   (default 15, per side; at least 1)";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--paint") return paint(argv[2]);
    if (argc > 3 && std::string(argv[1]) == "--peak-rss-of")
        return peak_rss_of(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    const double seconds = ov::bench_args::number_or_exit(argc, argv, 15.0, 1.0, kUsage);

    ov::testing::XvfbServer server;  // 1920 x 1080 x 24
    ov::testing::TempDir temp;
    ov::testing::ChildProcess painter({"/proc/self/exe", "--paint", server.display()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Rounds alternate between the two so that a change in the machine's
    // load falls on both alike.
    constexpr int kRounds = 3;
    Figures ours, ffmpeg;
    for (int round = 0; round < kRounds; ++round) {
        Figures a = run_ours(server.display(), seconds / kRounds);
        Figures b = run_ffmpeg(server.display(), seconds / kRounds, temp.path() / "progress.txt");
        ours.frames += a.frames;
        ours.cpu += a.cpu;
        ours.latency_ms.insert(ours.latency_ms.end(), a.latency_ms.begin(), a.latency_ms.end());
        ffmpeg.frames += b.frames;
        ffmpeg.cpu += b.cpu;
        ffmpeg.peak_rss_mb = std::max(ffmpeg.peak_rss_mb, b.peak_rss_mb);
    }
    painter.stop();

    const double ours_ms = ours.frames ? ours.cpu * 1000 / ours.frames : 0;
    const double ffmpeg_ms = ffmpeg.frames ? ffmpeg.cpu * 1000 / ffmpeg.frames : 0;
    std::printf("changing 1920x1080 screen, 30 fps, libx264 ultrafast/zerolatency 5000 kb/s, %.0f s each in 3 alternating rounds\n", seconds);
    std::printf("ours:   %ld frames, CPU %.2f ms/frame, peak RSS %.0f MB, encode latency median %.2f ms p95 %.2f ms\n",
                ours.frames, ours_ms, peak_rss_mb(), percentile(ours.latency_ms, 0.5),
                percentile(ours.latency_ms, 0.95));
    std::printf("ffmpeg: %ld frames, CPU %.2f ms/frame, peak RSS %.0f MB (x11grab + libx264, -pix_fmt yuv420p)\n",
                ffmpeg.frames, ffmpeg_ms, ffmpeg.peak_rss_mb);
    std::printf("peak RSS ours/ffmpeg: %.2f (target: agent < 100 MB while streaming)\n",
                ffmpeg.peak_rss_mb > 0 ? peak_rss_mb() / ffmpeg.peak_rss_mb : 0);
    std::printf("ratio ours/ffmpeg: %.2f (target <= 0.85)\n", ffmpeg_ms > 0 ? ours_ms / ffmpeg_ms : 0);
    return 0;
}
