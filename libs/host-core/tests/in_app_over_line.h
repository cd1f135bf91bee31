// A whole in-app session on a private screen whose paths go through
// impairing lines: the relay connection, the direct path to the viewer, or
// both; a viewer at the relay; and a painter that keeps most of the screen
// busy, as a user's video or scrolling does.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "ov/base/process_runner.h"
#include "ov/host_core/platform_services.h"
#include "ov/host_core/session.h"
#include "ov/platform/system/system_actions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/impaired_line.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "x_screen_painter.h"

namespace ov::host_core::line_test {

using namespace std::chrono_literals;

inline constexpr int kScreenWidth = 640, kScreenHeight = 480;

struct InAppOverLine {
    struct Paths {
        // Between the host and the relay; none: straight to the relay.
        std::optional<testing::ImpairedLine::Options> relay{};
        // The host's direct path to the viewer; none: the viewer takes no
        // direct path.
        std::optional<testing::ImpairedLine::Options> direct{};
    };

    testing::XvfbServer xvfb{{kScreenWidth, kScreenHeight, 24}};
    // Started before the relay, which names it to the host as the viewer's
    // address; it learns the viewer's endpoint once the viewer has joined.
    std::unique_ptr<testing::ImpairedLine> direct_line;
    std::unique_ptr<testing::TestRelay> relay;
    std::unique_ptr<testing::ImpairedLine> line;
    RecordingProcessRunner runner;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool pool{2};
    std::thread io_thread;  // the session's loop runs here
    testing::TestViewer viewer;

    explicit InAppOverLine(Paths paths, testing::TestViewer::Callbacks callbacks = {})
        : viewer(std::move(callbacks)) {
        testing::TestRelay::Options relay_options{.viewer_info = std::nullopt};
        if (paths.direct) {
            direct_line = testing::ImpairedLine::start(*paths.direct).value();
            relay_options.viewer_addr_for_host = direct_line->address();
        }
        relay = testing::TestRelay::start(relay_options).value();
        if (paths.relay) {
            paths.relay->far_address = relay->address();
            line = testing::ImpairedLine::start(*paths.relay).value();
        }
    }

    // Starts the session and joins the viewer.
    void start() {
        auto services = platform_services({xvfb.display(), "", pool.get_executor(),
                                           platform::system::make_linux_system_actions(runner),
                                           [](const std::string&) -> Status { return {}; }});
        SessionParams params;
        params.relay_addr =
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), line ? line->port() : relay->port());
        params.relay_fingerprint = relay->fingerprint();
        params.auth = host_auth::CodeOnly{"abcd2345", std::nullopt};
        params.status = [](const HostStatus&) {};
        asio::co_spawn(io, run_session(std::move(params), services), asio::detached);
        io_thread = std::thread([this] { io.run(); });

        auto reg = relay->wait_for_registration(20s);
        ASSERT_TRUE(reg) << reg.error().to_string();
        ASSERT_TRUE(viewer.join({.relay_addr = relay->address(),
                                 .fingerprint_hex = relay->fingerprint_hex(),
                                 .code = reg->assigned_code->display(),
                                 .password = "abcd2345",
                                 .direct = direct_line != nullptr,
                                 // Only the host's dial, through the direct line.
                                 .dial_host = false,
                                 .audio_wake_frame = false},
                                20s));
        // The host may have dialled already; what it sent until now is
        // dropped and sent again.
        if (direct_line) {
            ASSERT_TRUE(direct_line->set_far_address(relay->joins().at(0).observed_addr));
        }
    }

    ~InAppOverLine() {
        viewer.close();
        work.reset();
        if (io_thread.joinable()) io_thread.join();
        pool.join();
    }
};

// Blocks of random colour redrawn some 30 times a second over the top two
// thirds of the screen, while it lives.
class BusyScreen {
public:
    explicit BusyScreen(const std::string& display)
        : thread_([this, display] {
              host_session::testing::XScreenPainter noise(display);
              std::mt19937 rng{7};
              auto next = std::chrono::steady_clock::now();
              while (busy_) {
                  for (int y = 0; y < 320; y += 16)
                      for (int x = 0; x < kScreenWidth; x += 16) noise.fill(x, y, 16, 16, rng() & 0xFFFFFF);
                  next += 33ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~BusyScreen() {
        busy_ = false;
        thread_.join();
    }
    BusyScreen(const BusyScreen&) = delete;
    BusyScreen& operator=(const BusyScreen&) = delete;

private:
    std::atomic<bool> busy_{true};
    std::thread thread_;
};

}  // namespace ov::host_core::line_test
