// A whole in-app session over a line slower than what the encoder offers for
// a busy screen: a change on the screen reaches the viewer within the line's
// own time, however long the session has run, because the capture loop is
// held while the path is full and the encoder follows the line's rate.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ov/base/process_runner.h"
#include "ov/host_core/platform_services.h"
#include "ov/host_core/session.h"
#include "ov/platform/system/system_actions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/impaired_line.h"
#include "ov/testing/latency_samples.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "x_screen_painter.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480;
// Where the measured changes are painted, clear of the busy region.
constexpr int kPatchX = 520, kPatchY = 360, kPatch = 100;

bool patch_shows(const testing::Picture& p, std::uint32_t rgb) {
    if (p.width != kWidth || p.height != kHeight) return false;
    return testing::near_colour(p.at(kPatchX + kPatch / 2, kPatchY + kPatch / 2), rgb);
}

TEST(InAppSlowLine, AScreenChangeReachesTheViewerInTheLinesOwnTime) {
    testing::XvfbServer xvfb({kWidth, kHeight, 24});
    auto relay = testing::TestRelay::start(testing::TestRelay::Options{.viewer_info = std::nullopt}).value();
    // 1.5 Mbit/s towards the viewer: a busy screen at the highest quality
    // asks for more than three times that.
    testing::ImpairedLine::Options line_options;
    line_options.far_address = relay->address();
    line_options.up = {.delay = 20ms, .rate_bps = 1'500'000, .buffer_bytes = 64 * 1024};
    line_options.down = {.delay = 20ms};
    auto line = testing::ImpairedLine::start(line_options).value();

    RecordingProcessRunner runner;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(2);
    auto services = platform_services({xvfb.display(), "", pool.get_executor(),
                                       platform::system::make_linux_system_actions(runner),
                                       [](const std::string&) -> Status { return {}; }});
    SessionParams params;
    params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), line->port());
    params.relay_fingerprint = relay->fingerprint();
    params.auth = host_auth::CodeOnly{"abcd2345", std::nullopt};
    params.status = [](const HostStatus&) {};
    asio::co_spawn(io, run_session(std::move(params), services), asio::detached);
    std::thread io_thread([&] { io.run(); });

    auto reg = relay->wait_for_registration(20s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    testing::TestViewer viewer;
    ASSERT_TRUE(viewer.join({.relay_addr = relay->address(), .fingerprint_hex = relay->fingerprint_hex(),
                             .code = reg->assigned_code->display(), .password = "abcd2345", .direct = false,
                             .audio_wake_frame = false},
                            20s));

    // A busy screen: blocks of random colour redrawn some 30 times a second
    // over most of it.
    std::atomic<bool> busy{true};
    std::thread painter_thread([&] {
        host_session::testing::XScreenPainter noise(xvfb.display());
        std::mt19937 rng{7};
        auto next = Clock::now();
        while (busy) {
            for (int y = 0; y < 320; y += 16)
                for (int x = 0; x < kWidth; x += 16) noise.fill(x, y, 16, 16, rng() & 0xFFFFFF);
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    host_session::testing::XScreenPainter painter(xvfb.display());
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, 0x101010);

    // Long enough for a sender that queues what the line cannot carry to be
    // many seconds behind.
    std::this_thread::sleep_for(10s);
    std::vector<double> ms;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t rgb = testing::change_colour(i);
        const auto t0 = Clock::now();
        painter.fill(kPatchX, kPatchY, kPatch, kPatch, rgb);
        auto shown = viewer.wait_for_frame([rgb](const testing::Picture& p) { return patch_shows(p, rgb); }, 20s);
        ASSERT_TRUE(shown) << "change " << i << " never shown";
        ms.push_back(std::chrono::duration<double, std::milli>(shown->arrived - t0).count());
        std::this_thread::sleep_for(300ms);
    }
    busy = false;
    painter_thread.join();
    std::sort(ms.begin(), ms.end());
    std::printf("change to picture over the line: min %.0f ms, median %.0f ms, max %.0f ms\n", ms.front(),
                ms[ms.size() / 2], ms.back());
    // The line alone takes a picture some 100-300 ms; generous for load.
    EXPECT_LT(ms[ms.size() / 2], 2000.0);
    EXPECT_TRUE(viewer.faults().empty()) << viewer.faults().front();

    viewer.close();
    work.reset();
    io_thread.join();
    pool.join();
}

}  // namespace
}  // namespace ov::host_core
