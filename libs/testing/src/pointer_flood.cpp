/*
 * Sends pointer moves through the caller's sender at a set rate, then one key press and one last
 * move, and measures how long these take to show on the display. One background thread logs the
 * display's input while another samples the host's memory during the flood. run_pointer_flood
 * starts both, fills a FloodReport from them, and print_flood_report writes it out. The delays
 * compare the time before a send with the time the input was read, all on the steady clock.
 */
#include "ov/testing/pointer_flood.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ov/bench_args/bench_args.h"
#include "ov/testing/x11_window_reader.h"

namespace ov::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Input = X11WindowReader::Input;

constexpr unsigned kKeycodeA = 38;  // what the injector posts for the "A" key on Xvfb's keymap
// Lies off the flood's ellipse, which spans 0.1 to 0.9 on both axes, so late flood moves are not
// mistaken for the last one on any display of ordinary size.
constexpr float kLastX = 0.05f, kLastY = 0.05f;
constexpr auto kSeenLimit = 60s;

// The display's input as the window saw it, read on a thread of its own.
class DisplayInputLog {
public:
    // The thread starts in the body, once every member it uses exists; thread_ is declared last
    // for the same reason.
    explicit DisplayInputLog(const std::string& display) : reader_(display) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // The short timeout bounds how long the destructor waits for the thread to notice
                // stop_.
                auto in = reader_.next_input(50ms);
                if (!in) continue;
                std::lock_guard lock(mu_);
                inputs_.push_back(*in);
            }
        });
    }
    ~DisplayInputLog() {
        stop_ = true;
        thread_.join();
    }

    // The first input read at `from` or later that `match` accepts, waiting
    // up to `limit` for it.
    template <class Match>
    std::optional<Input> first(Clock::time_point from, Match match, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        // Kept across passes so that each input is tested once. An index stays valid when the
        // vector grows, and entries are never removed.
        std::size_t scanned = 0;
        do {
            {
                std::lock_guard lock(mu_);
                for (; scanned < inputs_.size(); ++scanned)
                    if (inputs_[scanned].read_at >= from && match(inputs_[scanned])) return inputs_[scanned];
            }
            // Sleeps with the lock released, so the reader can append. The polling step does not
            // blur the measured delay, which is taken from read_at.
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

    std::size_t motions_since(Clock::time_point from) {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& in : inputs_)
            if (in.kind == Input::Kind::motion && in.read_at >= from) ++n;
        return n;
    }

private:
    X11WindowReader reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Input> inputs_;
    std::thread thread_;
};

class PeakRss {
public:
    // Takes the first sample before the thread starts, so a peak exists even for a very short
    // flood. Rises that come and go between two samples 250 ms apart are missed.
    explicit PeakRss(pid_t pid) : pid_(pid), peak_(rss_kb(pid)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long kb = rss_kb(pid_);
                // Only this thread writes peak_ after construction, so the separate test and store
                // cannot lose a larger value.
                if (kb > peak_) peak_ = kb;
                std::this_thread::sleep_for(250ms);
            }
        });
    }
    ~PeakRss() {
        stop_ = true;
        thread_.join();
    }
    long peak_kb() const { return peak_; }

private:
    pid_t pid_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An input that was never seen stays empty rather than becoming a number, and the report words it
// differently.
std::optional<double> ms_between(Clock::time_point from, const std::optional<Input>& seen) {
    if (!seen) return std::nullopt;
    return std::chrono::duration<double, std::milli>(seen->read_at - from).count();
}

}  // namespace

FloodOptions flood_options_or_exit(int argc, char** argv, std::string_view usage) {
    std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    if (args.size() > 2) bench_args::exit_with_usage(usage);
    // Splits the arguments into two slices of at most one each: seconds, then rate. With one
    // argument the rate slice is empty, with none both are, and subspan(first) stays in range in
    // each case.
    const std::size_t first = std::min<std::size_t>(args.size(), 1);
    const FloodOptions defaults;
    auto seconds = bench_args::optional_number(args.first(first), defaults.seconds, 1.0);
    auto rate = bench_args::optional_number(args.subspan(first), defaults.rate, 1.0);
    if (!seconds || !rate) bench_args::exit_with_usage(usage);
    return {*seconds, *rate};
}

FloodReport run_pointer_flood(const std::string& display, int width, int height, pid_t host,
                              const FloodOptions& options, const FloodSender& send) {
    DisplayInputLog log(display);
    FloodReport r;
    r.rss_before_kb = rss_kb(host);
    // Held in an optional so that sampling can end with the flood, before the function returns.
    std::optional<PeakRss> peak(std::in_place, host);

    // Round an ellipse, paced to the rate in steps of a millisecond.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (auto now = start; now < end && !r.send_failed; now = Clock::now()) {
        // Worked out from the time elapsed rather than per step, so a sleep that overruns is made
        // up: at 1000 moves a second, waking after 3 ms makes 3 moves due.
        const auto due = static_cast<std::uint64_t>(options.rate * std::chrono::duration<double>(now - start).count());
        for (; r.moves_sent < due && !r.send_failed; ++r.moves_sent) {
            // A step of 0.01 radian makes a round of about 628 moves, and successive moves have
            // different positions.
            const double a = static_cast<double>(r.moves_sent) * 0.01;
            r.send_failed = !send.move(static_cast<float>(0.5 + 0.4 * std::cos(a)),
                                       static_cast<float>(0.5 + 0.4 * std::sin(a)));
        }
        std::this_thread::sleep_for(1ms);
    }
    // Measured rather than copied from the options, because a failed send ends the flood early and
    // the printed rate divides by this.
    r.flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Must be read before reset, which destroys the sampler after joining its thread.
    r.rss_peak_kb = peak->peak_kb();
    peak.reset();
    r.rss_end_of_flood_kb = rss_kb(host);

    // Key and move are both sent before either is waited for. Waiting for the key first would let
    // the backlog drain and flatter the move's delay.
    const auto key_sent = Clock::now();
    (void)send.key_a(true);
    (void)send.key_a(false);
    const auto move_sent = Clock::now();
    (void)send.move(kLastX, kLastY);
    r.key_ms = ms_between(
        key_sent,
        log.first(key_sent, [](const Input& in) { return in.kind == Input::Kind::key_press && in.keycode == kKeycodeA; },
                  kSeenLimit));
    // The expected place in pixels: 0.05 of a width of 1280 is 64, and a motion from 62 to 66
    // matches, which leaves room for rounding on the way.
    const double last_x = kLastX * width, last_y = kLastY * height;
    r.last_move_ms = ms_between(move_sent, log.first(
                                               move_sent,
                                               [&](const Input& in) {
                                                   return in.kind == Input::Kind::motion &&
                                                          std::abs(in.pointer.x_root - last_x) <= 2 &&
                                                          std::abs(in.pointer.y_root - last_y) <= 2;
                                               },
                                               kSeenLimit));
    // Counted after the waits, so flood moves that reached the display late are included.
    r.moves_on_display = log.motions_since(start);
    // The report's text says "2 s after", so the two must change together.
    std::this_thread::sleep_for(2s);
    r.rss_after_kb = rss_kb(host);
    return r;
}

void print_flood_report(const FloodReport& r, std::string_view host_name) {
    auto mib = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    auto delay = [](const std::optional<double>& ms) {
        char text[64];
        if (ms)
            std::snprintf(text, sizeof text, "%.1f ms", *ms);
        else
            std::snprintf(text, sizeof text, "not within %lld s", static_cast<long long>(kSeenLimit.count()));
        return std::string(text);
    };
    // A string_view need not end in a null character, which %s relies on.
    const std::string name(host_name);
    std::printf("%s under a pointer flood: %llu moves in %.1f s (%.0f a second)%s\n", name.c_str(),
                static_cast<unsigned long long>(r.moves_sent), r.flood_seconds,
                static_cast<double>(r.moves_sent) / r.flood_seconds, r.send_failed ? ", until a send failed" : "");
    std::printf("moves the display received   %zu\n", r.moves_on_display);
    std::printf("%s RSS (VmRSS)  before %.1f MiB, peak during %.1f MiB (%+.1f), end of flood %.1f MiB, 2 s after %.1f "
                "MiB\n",
                name.c_str(), mib(r.rss_before_kb), mib(r.rss_peak_kb), mib(r.rss_peak_kb - r.rss_before_kb),
                mib(r.rss_end_of_flood_kb), mib(r.rss_after_kb));
    std::printf("key after the flood          on the display %s after it was sent\n", delay(r.key_ms).c_str());
    std::printf("last move after the flood    on the display %s after it was sent\n", delay(r.last_move_ms).c_str());
}

// Reads the resident size from the process's status file, in units of 1024 bytes. stol skips the
// blanks after the colon and stops at the unit. The result is 0 when the file cannot be opened or
// has no such line, as for a process that has ended.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace ov::testing
