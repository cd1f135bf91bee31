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
#include <memory>
#include <mutex>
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

// An in-app session on a private screen, its relay connection through an
// impairing line, and a viewer at the relay.
struct InAppOverLine {
    testing::XvfbServer xvfb{{kWidth, kHeight, 24}};
    std::unique_ptr<testing::TestRelay> relay =
        testing::TestRelay::start(testing::TestRelay::Options{.viewer_info = std::nullopt}).value();
    std::unique_ptr<testing::ImpairedLine> line;
    RecordingProcessRunner runner;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool pool{2};
    std::thread io_thread;
    testing::TestViewer viewer;

    explicit InAppOverLine(testing::ImpairedLine::Options line_options,
                           testing::TestViewer::Callbacks callbacks = {})
        : viewer(std::move(callbacks)) {
        line_options.far_address = relay->address();
        line = testing::ImpairedLine::start(line_options).value();
    }

    // Starts the session and joins the viewer.
    void start() {
        auto services = platform_services({xvfb.display(), "", pool.get_executor(),
                                           platform::system::make_linux_system_actions(runner),
                                           [](const std::string&) -> Status { return {}; }});
        SessionParams params;
        params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), line->port());
        params.relay_fingerprint = relay->fingerprint();
        params.auth = host_auth::CodeOnly{"abcd2345", std::nullopt};
        params.status = [](const HostStatus&) {};
        asio::co_spawn(io, run_session(std::move(params), services), asio::detached);
        io_thread = std::thread([this] { io.run(); });

        auto reg = relay->wait_for_registration(20s);
        ASSERT_TRUE(reg) << reg.error().to_string();
        ASSERT_TRUE(viewer.join({.relay_addr = relay->address(), .fingerprint_hex = relay->fingerprint_hex(),
                                 .code = reg->assigned_code->display(), .password = "abcd2345", .direct = false,
                                 .audio_wake_frame = false},
                                20s));
    }

    ~InAppOverLine() {
        viewer.close();
        work.reset();
        if (io_thread.joinable()) io_thread.join();
        pool.join();
    }
};

TEST(InAppSlowLine, AScreenChangeReachesTheViewerInTheLinesOwnTime) {
    // 1.5 Mbit/s towards the viewer: a busy screen at the highest quality
    // asks for more than three times that.
    testing::ImpairedLine::Options line_options;
    line_options.up = {.delay = 20ms, .rate_bps = 1'500'000, .buffer_bytes = 64 * 1024};
    line_options.down = {.delay = 20ms};
    InAppOverLine s(line_options);
    ASSERT_NO_FATAL_FAILURE(s.start());

    // A busy screen: blocks of random colour redrawn some 30 times a second
    // over most of it.
    std::atomic<bool> busy{true};
    std::thread painter_thread([&] {
        host_session::testing::XScreenPainter noise(s.xvfb.display());
        std::mt19937 rng{7};
        auto next = Clock::now();
        while (busy) {
            for (int y = 0; y < 320; y += 16)
                for (int x = 0; x < kWidth; x += 16) noise.fill(x, y, 16, 16, rng() & 0xFFFFFF);
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    host_session::testing::XScreenPainter painter(s.xvfb.display());
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, 0x101010);

    // Long enough for a sender that queues what the line cannot carry to be
    // many seconds behind.
    std::this_thread::sleep_for(10s);
    std::vector<double> ms;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t rgb = testing::change_colour(i);
        const auto t0 = Clock::now();
        painter.fill(kPatchX, kPatchY, kPatch, kPatch, rgb);
        auto shown = s.viewer.wait_for_frame([rgb](const testing::Picture& p) { return patch_shows(p, rgb); }, 20s);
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
    EXPECT_TRUE(s.viewer.faults().empty()) << s.viewer.faults().front();
}

// The line goes down for five seconds while the screen keeps changing. When
// it is back, the viewer sees the screen as it is then, soon, and nothing
// painted before the outage after that.
TEST(InAppSlowLine, AfterAnOutageTheViewerSeesThePresent) {
    // What each decoded picture showed in the patch, and when.
    struct Shown {
        std::uint32_t rgb;
        Clock::time_point arrived;
    };
    std::mutex shown_mutex;
    std::vector<Shown> shown;
    const std::uint32_t kColours[] = {0xC02020, 0x20C020, 0x2020C0, 0xC0C020, 0xC020C0, 0x20C0C0, 0xF0F0F0};
    testing::TestViewer::Callbacks callbacks;
    callbacks.on_picture = [&](const testing::Picture& p) {
        for (auto rgb : kColours)
            if (patch_shows(p, rgb)) {
                std::lock_guard lock(shown_mutex);
                shown.push_back({rgb, p.arrived});
            }
    };
    testing::ImpairedLine::Options line_options;
    line_options.up = {.delay = 20ms, .loss = 0.005, .rate_bps = 25'000'000};
    line_options.down = {.delay = 20ms, .loss = 0.005};
    InAppOverLine s(line_options, callbacks);
    ASSERT_NO_FATAL_FAILURE(s.start());

    // A colour a second before and during the outage; the last one is
    // painted as the line comes back.
    host_session::testing::XScreenPainter painter(s.xvfb.display());
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[0]);
    ASSERT_TRUE(s.viewer.wait_for_frame([&](const testing::Picture& p) { return patch_shows(p, kColours[0]); }, 20s));
    s.line->set_down(true);
    for (int i = 1; i <= 5; ++i) {
        std::this_thread::sleep_for(1s);
        painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[i]);
    }
    s.line->set_down(false);
    const auto returned = Clock::now();
    painter.fill(kPatchX, kPatchY, kPatch, kPatch, kColours[6]);
    auto present = s.viewer.wait_for_frame([&](const testing::Picture& p) { return patch_shows(p, kColours[6]); }, 20s);
    ASSERT_TRUE(present) << "the screen as it is after the outage never shown";
    const double after_ms = std::chrono::duration<double, std::milli>(present->arrived - returned).count();
    std::printf("after the outage: the present shown %.0f ms after the line returned\n", after_ms);
    // A second, and half again for a loaded machine; the old sender first
    // sent what the outage had queued, seconds of it.
    EXPECT_LT(after_ms, 1500.0);
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(shown_mutex);
    for (const auto& p : shown) {
        if (p.arrived > present->arrived) {
            EXPECT_EQ(p.rgb, kColours[6]) << "an older screen shown after the present";
        }
    }
    EXPECT_TRUE(s.viewer.faults().empty()) << s.viewer.faults().front();
}

}  // namespace
}  // namespace ov::host_core
