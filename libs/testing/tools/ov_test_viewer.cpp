// ov-test-viewer: the test viewer as a program. Pairs with a host through a
// relay, shows a one-line status every second and, with --out, writes the
// decoded pictures as PNG files and the H.264 stream as it came. With
// --changes and --patch it measures the latency from a screen change made by
// ov-test-painter to the decoded picture that first shows it.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "ov/testing/change_latency.h"
#include "ov/testing/change_log.h"
#include "ov/testing/latency_samples.h"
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

// Follows the painter's change records and the patch in each decoded picture.
// The picture callback only samples the patch and stamps the time; matching
// runs on the main thread after it has read the records written so far, so
// that no picture is matched before the record of the change it shows is in.
class LatencyProbe {
public:
    LatencyProbe(std::filesystem::path changes, int x, int y) : reader_(std::move(changes)), x_(x), y_(y) {}

    // On the viewer's thread, right after the picture was decoded.
    void on_picture(const ov::testing::Picture& p) {
        const std::int64_t now = ov::testing::monotonic_ns();
        const auto colour =
            ov::testing::patch_colour(p.rgb, p.width, p.height, x_, y_, screen_width_.load(), screen_height_.load());
        std::lock_guard lock(mu_);
        if (decoded_.size() < kMaxQueued) decoded_.push_back({colour, now});
    }

    // The size of the captured screen, which --patch is given in; until the
    // host has said, pictures are taken to be unscaled.
    void set_screen(int width, int height) {
        screen_width_ = width;
        screen_height_ = height;
    }

    void update() {
        if (!failed_) {
            if (auto changes = reader_.read_new(); !changes) {
                std::cerr << "ov-test-viewer: " << changes.error().to_string() << "; latency not measured further\n";
                failed_ = true;
            } else {
                for (const auto& c : *changes) latency_.add_change(c);
            }
        }
        std::vector<Decoded> decoded;
        {
            std::lock_guard lock(mu_);
            decoded.swap(decoded_);
        }
        for (const auto& d : decoded)
            if (auto ms = latency_.add_picture(d.colour, d.at_ns)) latest_ms_ = *ms;
    }

    // "latency 48.2 ms (median 47.9)", or "latency -" before the first.
    std::string live() const {
        const auto s = ov::testing::summarise(latency_.samples_ms());
        if (!s || !latest_ms_) return "latency -";
        char buf[64];
        std::snprintf(buf, sizeof buf, "latency %.1f ms (median %.1f)", *latest_ms_, s->median);
        return buf;
    }

    void summarise() const {
        ov::testing::summarise_ms("change to decoded picture", latency_.samples_ms());
        const auto c = latency_.counts();
        std::printf("changes missed %llu, not measured %llu (patch out of sight), not shown yet %llu; "
                    "pictures without the patch %llu\n",
                    static_cast<unsigned long long>(c.missed), static_cast<unsigned long long>(c.unmeasured),
                    static_cast<unsigned long long>(c.pending), static_cast<unsigned long long>(c.hidden_pictures));
        if (reader_.malformed() > 0)
            std::printf("change records passed over: %llu (first: %s)\n",
                        static_cast<unsigned long long>(reader_.malformed()),
                        reader_.first_malformed()->to_string().c_str());
    }

private:
    struct Decoded {
        std::optional<std::array<std::uint8_t, 3>> colour;
        std::int64_t at_ns;
    };
    // Pictures between two updates, a second apart.
    static constexpr std::size_t kMaxQueued = 4096;

    ov::testing::ChangeLogReader reader_;
    ov::testing::ChangeLatency latency_;
    const int x_, y_;
    std::atomic<int> screen_width_{0}, screen_height_{0};
    std::mutex mu_;
    std::vector<Decoded> decoded_;
    std::optional<double> latest_ms_;
    bool failed_ = false;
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
    bool no_wake_frame = false;
    app.add_flag("--no-wake-frame", no_wake_frame,
                 "the host opens its audio stream with the first packet (the in-app host)");
    std::string changes;
    std::vector<int> patch;
    auto* changes_opt =
        app.add_option("--changes", changes, "ov-test-painter's change records: measure change-to-picture latency");
    auto* patch_opt = app.add_option("--patch", patch, "X,Y in screen pixels inside the painter's patch (its centre)")
                          ->delimiter(',')
                          ->expected(2);
    changes_opt->needs(patch_opt);
    patch_opt->needs(changes_opt);
    CLI11_PARSE(app, argc, argv);
    join.password = password;
    join.audio_wake_frame = !no_wake_frame;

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
        callbacks.on_video = [&](std::span<const std::uint8_t> au, bool) {
            h264.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
        };
    }

    std::unique_ptr<LatencyProbe> probe;
    if (!changes.empty()) probe = std::make_unique<LatencyProbe>(changes, patch[0], patch[1]);
    if (pngs || probe)
        callbacks.on_picture = [&](const ov::testing::Picture& p) {
            if (probe) probe->on_picture(p);
            if (pngs) pngs->push(p);
        };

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
        std::string latency;
        if (probe) {
            if (auto monitors = viewer.monitors())
                for (const auto& m : monitors->monitors)
                    if (m.is_selected) probe->set_screen(static_cast<int>(m.width), static_cast<int>(m.height));
            probe->update();
            latency = "  " + probe->live();
        }
        char line[320];
        std::snprintf(line, sizeof line,
                      "phase %s  %4llu fps  %7.1f kbit/s  keyframes %llu  audio %llu pkt/s  lost %llu%s  faults %llu",
                      now.primary_ended ? "ended" : now.on_direct ? "paired/direct" : "paired/relay",
                      static_cast<unsigned long long>(now.frames - last.frames),
                      static_cast<double>(now.video_bytes - last.video_bytes) * 8 / 1000,
                      static_cast<unsigned long long>(now.keyframes),
                      static_cast<unsigned long long>(now.audio_packets - last.audio_packets),
                      static_cast<unsigned long long>(now.lost_records), latency.c_str(),
                      static_cast<unsigned long long>(now.faults));
        // On a terminal the line is rewritten in place, cleared to its end
        // since it may come out shorter than the one before.
        std::cout << (tty ? "\r\033[K" : "") << line << (tty ? "" : "\n") << std::flush;
        last = now;
        if (now.primary_ended) break;
    }
    if (tty) std::cout << "\n";
    if (probe) {
        probe->update();
        std::cout << std::flush;
        probe->summarise();
        std::fflush(stdout);
    }
    if (auto end = viewer.primary_end()) std::cout << "primary stream ended: " << *end << "\n";
    for (const auto& f : viewer.faults()) std::cout << "fault: " << f << "\n";
    if (pngs && pngs->skipped() > 0) std::cout << "pictures not written (writer behind): " << pngs->skipped() << "\n";
    return viewer.faults().empty() ? 0 : 3;
}
