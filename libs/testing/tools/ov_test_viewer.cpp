// ov-test-viewer: the test viewer as a program. Pairs with a host through a
// relay, shows a one-line status every second and, with --out, writes the
// decoded pictures as PNG files and the H.264 stream as it came.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "ov/testing/test_viewer.h"

namespace {

// Writes pictures on a thread of its own so that PNG compression never holds
// up the viewer; when it falls behind, pictures are skipped and counted.
class PngWriter {
public:
    explicit PngWriter(std::filesystem::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
    ~PngWriter() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void push(const ov::testing::Picture& p) {
        std::lock_guard lock(mu_);
        if (queue_.size() >= 8) {
            ++skipped_;
            return;
        }
        queue_.push_back(p);
        cv_.notify_all();
    }
    std::uint64_t skipped() const {
        std::lock_guard lock(mu_);
        return skipped_;
    }

private:
    void run() {
        for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto p = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            char name[32];
            std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(p.index));
            if (auto s = ov::testing::write_png(p, dir_ / name); !s) std::cerr << s.error().to_string() << "\n";
        }
    }

    std::filesystem::path dir_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ov::testing::Picture> queue_;
    std::uint64_t skipped_ = 0;
    bool done_ = false;
    std::thread thread_;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Test viewer: pairs with a host through a relay and shows what arrives"};
    ov::testing::TestViewer::JoinOptions join;
    std::string password, out;
    int seconds = 0;
    app.add_option("--relay", join.relay_addr, "relay IP:PORT")->required();
    app.add_option("--fingerprint", join.fingerprint_hex, "relay certificate SHA-256, 64 hex digits")->required();
    app.add_option("--code", join.code, "session code (nine digits)")->required();
    app.add_option("--password", password, "session password")->required();
    app.add_option("--out", out, "folder for frame-NNNNNN.png and stream.h264");
    app.add_option("--seconds", seconds, "stop after this many seconds (0: at SIGINT/SIGTERM)");
    CLI11_PARSE(app, argc, argv);
    join.password = password;

    std::unique_ptr<PngWriter> pngs;
    std::ofstream h264;
    ov::testing::TestViewer::Callbacks callbacks;
    if (!out.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(out, ec);
        if (ec) {
            std::cerr << "ov-test-viewer: cannot create " << out << ": " << ec.message() << "\n";
            return 1;
        }
        h264.open(std::filesystem::path(out) / "stream.h264", std::ios::binary);
        if (!h264) {
            std::cerr << "ov-test-viewer: cannot write " << out << "/stream.h264\n";
            return 1;
        }
        pngs = std::make_unique<PngWriter>(out);
        callbacks.on_picture = [&](const ov::testing::Picture& p) { pngs->push(p); };
        callbacks.on_video = [&](std::span<const std::uint8_t> au, bool) {
            h264.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
        };
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    ov::testing::TestViewer viewer(callbacks);
    if (auto joined = viewer.join(join, std::chrono::seconds(10)); !joined) {
        std::cerr << "ov-test-viewer: " << joined.error().to_string() << "\n";
        return 1;
    }
    std::cout << "paired" << std::endl;

    const bool tty = isatty(STDOUT_FILENO) != 0;
    auto last = viewer.stats();
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 1; !g_stop && (seconds == 0 || tick <= seconds); ++tick) {
        std::this_thread::sleep_until(start + std::chrono::seconds(tick));
        const auto now = viewer.stats();
        // pts counts from the host's first frame; how far arrival has fallen
        // behind it since then is the lag a viewer feels.
        std::string lag = "-";
        auto arrivals = viewer.video_arrivals();
        if (arrivals.size() >= 2) {
            const auto& a = arrivals.front();
            const auto& b = arrivals.back();
            const double wall_ms = std::chrono::duration<double, std::milli>(b.arrived - a.arrived).count();
            const double pts_ms = (static_cast<double>(b.pts_us) - static_cast<double>(a.pts_us)) / 1000.0;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f ms", wall_ms - pts_ms);
            lag = buf;
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "%4llu fps  %7.1f kbit/s  keyframes %llu  audio %llu pkt/s  %s  lost %llu  lag %s  faults %llu",
                      static_cast<unsigned long long>(now.frames - last.frames),
                      static_cast<double>(now.video_bytes - last.video_bytes) * 8 / 1000,
                      static_cast<unsigned long long>(now.keyframes),
                      static_cast<unsigned long long>(now.audio_packets - last.audio_packets),
                      now.on_direct ? "direct" : "relay", static_cast<unsigned long long>(now.lost_records), lag.c_str(),
                      static_cast<unsigned long long>(now.faults));
        std::cout << (tty ? "\r" : "") << line << (tty ? "" : "\n") << std::flush;
        last = now;
        if (now.primary_ended) break;
    }
    if (tty) std::cout << "\n";
    if (auto end = viewer.primary_end()) std::cout << "primary stream ended: " << *end << "\n";
    for (const auto& f : viewer.faults()) std::cout << "fault: " << f << "\n";
    if (pngs && pngs->skipped() > 0) std::cout << "pictures not written (writer behind): " << pngs->skipped() << "\n";
    return viewer.faults().empty() ? 0 : 3;
}
