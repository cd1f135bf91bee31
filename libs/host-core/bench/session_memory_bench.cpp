// What the in-app road keeps from one session to the next: sessions one
// after another in this process, as the application's runner hosts them (the
// code carried over, audio on), on a 1920x1080 display, each paired by a
// viewer that watches about two seconds of pictures and leaves. The relay and
// the viewers are programs of their own, so that the resident set measured is
// the host's alone; it is read once each session has ended, threads and all.
//
// Prints the resident set after the first session and after the last; exits
// with 1 when the last is more than 8 MiB above the first, so that a short
// run serves as a check (CTest runs it with a few sessions).
//
// Usage: orvendal_host_core_memory_bench [sessions]   (default 30, at least 2)
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench_host.h"
#include "ov/bench_args/bench_args.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/program_paths.h"
#include "ov/transport/fingerprint.h"
#include "x_screen_painter.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string kRelayProgram = ov::testing::beside_this_program(OV_TEST_RELAY_PROGRAM);
const std::string kViewerProgram = ov::testing::beside_this_program(OV_TEST_VIEWER_PROGRAM);
constexpr const char* kPassword = "abcd2345";
constexpr long kBoundKib = 8 * 1024;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The relay program with its output in `out`; its first line is "ADDRESS FINGERPRINT".
ov::testing::ChildProcess start_relay(const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{kRelayProgram, "--listen", "127.0.0.1:0", "--no-viewer-info"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    return ov::testing::ChildProcess::adopt(pid);
}

bool read_relay_line(const std::filesystem::path& out, std::string& address, std::string& fingerprint) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && in.good()) {
            std::istringstream words(line);
            if (words >> address >> fingerprint) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// What the host's task tells the driver of the viewers.
struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    int registered = 0;
    int ended = 0;
    std::optional<ov::proto::SessionCode> code;
    std::vector<long> rss_after;
    std::vector<std::string> failures;
};

asio::awaitable<void> host_sessions(int sessions, asio::ip::udp::endpoint relay,
                                    std::array<std::uint8_t, 32> fingerprint,
                                    std::shared_ptr<ov::host_core::HostCoreServices> services, Progress& progress) {
    std::optional<ov::proto::SessionCode> desired;
    for (int i = 0; i < sessions; ++i) {
        ov::host_core::SessionParams params;
        params.relay_addr = relay;
        params.relay_fingerprint = fingerprint;
        params.auth = ov::host_core::host_auth::CodeOnly{kPassword, desired};
        params.audio = true;
        params.status = [&progress](const ov::host_core::HostStatus& s) {
            if (const auto* r = std::get_if<ov::host_core::host_status::Registered>(&s)) {
                std::lock_guard lock(progress.mu);
                progress.code = r->code;
                ++progress.registered;
                progress.cv.notify_all();
            }
        };
        auto ended = co_await ov::host_core::run_session(std::move(params), services);
        if (ended && *ended) desired = **ended;
        const long rss = rss_kib();
        std::lock_guard lock(progress.mu);
        if (!ended) progress.failures.push_back(ended.error().to_string());
        progress.rss_after.push_back(rss);
        ++progress.ended;
        progress.cv.notify_all();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = ov::bench_args::count_or_exit(
        argc, argv, 30, 2, "orvendal_host_core_memory_bench [sessions]   (default 30, at least 2)");
    ov::testing::XvfbServer xvfb;
    ov::testing::PulseServer pulse;
    ov::testing::TempDir dir;
    auto relay_process = start_relay(dir.path() / "relay.out");
    std::string relay_address, relay_fingerprint;
    if (!relay_process.running() || !read_relay_line(dir.path() / "relay.out", relay_address, relay_fingerprint)) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    const auto colon = relay_address.rfind(':');
    const asio::ip::udp::endpoint relay(asio::ip::make_address(relay_address.substr(0, colon)),
                                        static_cast<unsigned short>(std::stoi(relay_address.substr(colon + 1))));
    auto fingerprint = ov::transport::parse_fingerprint_hex(relay_fingerprint);
    if (!fingerprint) return 1;

    ov::host_core::bench::BenchHost host(xvfb.display(), pulse.server());
    auto& services = host.services;
    asio::io_context io;
    Progress progress;
    asio::cancellation_signal stop;
    asio::co_spawn(io, host_sessions(sessions, relay, *fingerprint, services, progress),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    std::thread io_thread([&] { io.run(); });
    ov::host_session::testing::XScreenPainter painter(xvfb.display());

    bool failed = false;
    for (int i = 0; i < sessions && !failed; ++i) {
        std::string code;
        {
            std::unique_lock lock(progress.mu);
            if (!progress.cv.wait_for(lock, 60s, [&] { return progress.registered > i; })) {
                std::fprintf(stderr, "session %d did not register\n", i + 1);
                failed = true;
                break;
            }
            code = progress.code ? progress.code->display() : "";
        }
        painter.fill(0, 0, 1920, 1080, 0x203040 + static_cast<std::uint32_t>(i) * 0x010203);
        const int status = ov::testing::run_and_wait({kViewerProgram, "--relay", relay_address, "--fingerprint",
                                                     relay_fingerprint, "--code", code, "--password", kPassword,
                                                     "--seconds", "2", "--no-wake-frame"});
        if (status != 0) std::fprintf(stderr, "session %d: the viewer exited with %d\n", i + 1, status);
        std::unique_lock lock(progress.mu);
        failed = status != 0 || !progress.cv.wait_for(lock, 60s, [&] { return progress.ended > i; });
        if (!failed) std::fprintf(stderr, "session %d ended: RSS %ld KiB\n", i + 1, progress.rss_after.back());
    }
    // A session left waiting for its viewer is aborted, and ends after its teardown.
    if (failed) asio::post(io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    io_thread.join();
    host.pool.join();
    relay_process.stop();
    std::lock_guard lock(progress.mu);
    for (const auto& f : progress.failures) std::fprintf(stderr, "a session failed: %s\n", f.c_str());
    if (failed || !progress.failures.empty()) return 1;
    const long first = progress.rss_after.front(), last = progress.rss_after.back();
    std::printf("in-app road, %d sessions in a row: RSS after the first %.1f MiB, after the last %.1f MiB (%+.1f MiB)\n",
                sessions, first / 1024.0, last / 1024.0, (last - first) / 1024.0);
    if (last - first > kBoundKib) {
        std::printf("more than %ld MiB above the first\n", kBoundKib / 1024);
        return 1;
    }
    return 0;
}
