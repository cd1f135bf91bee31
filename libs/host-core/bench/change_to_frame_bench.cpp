// Change-to-frame latency of the whole in-app road at 1920x1080: from an X
// drawing call to the moment the test viewer has opened, decoded and shown
// the picture with the change, through capture, encoding, the session frame,
// QUIC through the test relay (or the direct path, once the session moves
// there) and the viewer's decoder. Compare with orvendal_host_session_bench,
// run beside it: the capture-and-encode loop alone.
//
// Usage: orvendal_host_core_bench [changes]   (default 200, at least 1)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "ov/bench_args/bench_args.h"
#include "ov/host_core/platform_services.h"
#include "ov/platform/system/system_actions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/latency_samples.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "x_screen_painter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ov::testing::change_colour;
using ov::testing::summarise_ms;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

bool shows(const ov::testing::Picture& p, std::uint32_t rgb) {
    if (p.width < 16 || p.height < 16) return false;
    return ov::testing::near_colour(p.at(p.width / 2, p.height / 2), rgb);
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = ov::bench_args::count_or_exit(
        argc, argv, 200, 1, "orvendal_host_core_bench [changes]   (default 200, at least 1)");
    ov::testing::XvfbServer xvfb({kWidth, kHeight, 24});
    auto relay = ov::testing::TestRelay::start(ov::testing::TestRelay::Options{.viewer_info = std::nullopt}).value();
    ov::RecordingProcessRunner runner;
    asio::io_context io;
    asio::thread_pool pool(2);
    auto services = ov::host_core::platform_services(
        {xvfb.display(), "", pool.get_executor(), ov::platform::system::make_linux_system_actions(runner),
         [](const std::string&) -> ov::Status { return {}; }});
    ov::host_core::SessionParams params;
    params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
    params.relay_fingerprint = relay->fingerprint();
    params.auth = ov::host_core::host_auth::CodeOnly{"abcd2345", std::nullopt};
    params.status = [](const ov::host_core::HostStatus&) {};
    asio::co_spawn(io, ov::host_core::run_session(std::move(params), services), asio::detached);
    std::thread io_thread([&] { io.run(); });

    auto reg = relay->wait_for_registration(10s);
    if (!reg) return 1;
    ov::testing::TestViewer viewer;
    if (!viewer.join({.relay_addr = relay->address(), .fingerprint_hex = relay->fingerprint_hex(),
                      .code = reg->assigned_code->display(), .password = "abcd2345"},
                     10s))
        return 1;
    ov::host_session::testing::XScreenPainter painter(xvfb.display());
    painter.fill(0, 0, kWidth, kHeight, 0x101010);
    auto first = viewer.wait_for_frame([](const ov::testing::Picture& p) { return p.width > 0; }, 20s);
    if (!first) {
        std::fprintf(stderr, "no picture: %s\n", first.error().to_string().c_str());
        return 1;
    }
    std::fprintf(stderr, "first picture %dx%d\n", first->width, first->height);
    std::this_thread::sleep_for(3s);  // past the direct-path switch and its key frame

    std::mt19937 rng{12345};
    std::uniform_int_distribution<int> gap_ms{10, 60};
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
        const std::uint32_t rgb = change_colour(i);
        const auto t0 = Clock::now();
        painter.fill(0, 0, kWidth, kHeight, rgb);
        auto pic = viewer.wait_for_frame([rgb](const ov::testing::Picture& p) { return shows(p, rgb); }, 2s);
        if (pic) ms.push_back(std::chrono::duration<double, std::milli>(pic->arrived - t0).count());
        else if (auto last = viewer.latest_picture())
            std::fprintf(stderr, "change %d not seen; last picture %dx%d\n", i, last->width, last->height);
    }
    const auto stats = viewer.stats();
    std::printf("in-app road, 1920x1080, %s\n", stats.on_direct ? "direct path" : "relay");
    summarise_ms("change to viewer's picture", ms);
    std::fflush(stdout);
    // Both paths, or the session goes on over the one left.
    viewer.close_direct_path();
    viewer.close();
    io_thread.join();
    pool.join();
    return 0;
}
