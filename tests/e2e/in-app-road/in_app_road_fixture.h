// The stage of the in-app road: a private display with a window that reads
// back what it is sent, a private sound server playing a tone, the test
// relay, a fake conductor that hands out that relay, and the application's
// own session start on the program's in-process runner. Every host action
// goes to a recording process runner; every state path sits in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_shell.h"
#include "in_process_host.h"
#include "ov/base/process_runner.h"
#include "ov/host_lib/clock.h"
#include "ov/host_lib/sessions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/latency_samples.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/testing/tone.h"
#include "ov/testing/x11_window_reader.h"
#include "session_fixture.h"
#include "test_support.h"
// X11 headers last.
#include "x_screen_painter.h"

namespace ov::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kWidth = 1280, kHeight = 720;
inline constexpr double kToneHz = 440.0;

// The painted screen: four quadrants of flat colour, 0xRRGGBB.
inline constexpr std::uint32_t kQuadrants[4] = {0xD02020, 0x20C040, 0x2040D0, 0xE0E0E0};

inline double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using testing::near_colour;

// The centre of each quadrant shows its colour.
inline bool shows_quadrants(const testing::Picture& p, int tolerance = 30) {
    if (p.width != kWidth || p.height != kHeight) return false;
    const int xs[2] = {kWidth / 4, 3 * kWidth / 4}, ys[2] = {kHeight / 4, 3 * kHeight / 4};
    for (int i = 0; i < 4; ++i)
        if (!near_colour(p.at(xs[i % 2], ys[i / 2]), kQuadrants[i], tolerance)) return false;
    return true;
}

// The amplitude of the component at `hz` in one channel of interleaved
// stereo at 48 kHz (Goertzel over the whole span).
using testing::tone_amplitude;

// One page event as the application sent it.
struct PageEvent {
    std::string status;
    std::optional<std::string> code;
    std::optional<std::string> password;
};

class InAppRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The in-app host records from the sound server named in its
        // environment, as in the application; with that server's runtime
        // folder as home, the sound library keeps its cookie there too.
        for (const auto& entry : pulse_.environment()) {
            const auto eq = entry.find('=');
            const std::string name = entry.substr(0, eq);
            const char* old = std::getenv(name.c_str());
            saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
        }
        std::string out;
        ASSERT_EQ(testing::run_and_wait({"/usr/bin/pactl", "load-module", "module-sine", "sink=" + pulse_.sink(),
                                         "frequency=" + std::to_string(static_cast<int>(kToneHz))},
                                        pulse_.environment(), &out),
                  0)
            << out;

        testing::TestRelay::Options options;
        options.viewer_info = std::nullopt;  // the in-app host takes no ViewerInfo while it waits
        relay_ = testing::TestRelay::start(options).value();
        app_.conductor.set("GET", "/api/v1/relays/pick",
                           host_lib::testing::Reply::with_status(
                               200, R"({"relay_addr":")" + relay_->address() +
                                        R"(","relay":{"display_name":"Loopback","region":"local","tls_fingerprint":")" +
                                        relay_->fingerprint_hex() + R"("}})"));

        reader_.emplace(xvfb_.display());
        painter_.emplace(xvfb_.display());
        paint_quadrants();

        host_.app = app_.app;
        host_.permissions = &probe_;
        host_.data = std::make_shared<host_lib::AppData>();
        host_.session = std::make_shared<host_lib::SessionState>();
        host_.daemon_socket = app_.dir.path() / "run" / "ui.sock";  // no daemon listens there
        host_.clock = &clock_;
        host_.in_process_runner = host_app::make_in_process_runner(processes_, xvfb_.display());
    }

    // A test that stopped half-way leaves its runner recorded: stop it and
    // wait for it, before the display and the recording runner go.
    void TearDown() override {
        std::optional<host_lib::TaskHandle> runner;
        {
            std::lock_guard lock(host_.session->in_process_mu);
            runner = std::exchange(host_.session->in_process_task, std::nullopt);
        }
        if (runner) {
            runner->abort();
            runner->join();
        }
        for (const auto& [name, value] : saved_env_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void paint_quadrants() {
        painter_->fill(0, 0, kWidth / 2, kHeight / 2, kQuadrants[0]);
        painter_->fill(kWidth / 2, 0, kWidth / 2, kHeight / 2, kQuadrants[1]);
        painter_->fill(0, kHeight / 2, kWidth / 2, kHeight / 2, kQuadrants[2]);
        painter_->fill(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, kQuadrants[3]);
    }

    // "session-event" payloads the page has received so far.
    std::vector<PageEvent> page_events() {
        std::vector<PageEvent> out;
        for (const auto& [name, payload] : shell_.events_now()) {
            if (name != host_lib::kSessionEventName) continue;
            auto j = nlohmann::json::parse(payload);
            PageEvent e;
            e.status = j.at("status").get<std::string>();
            if (j.contains("code") && j["code"].is_string()) e.code = j["code"].get<std::string>();
            if (j.contains("password") && j["password"].is_string()) e.password = j["password"].get<std::string>();
            out.push_back(std::move(e));
        }
        return out;
    }

    // The first page event at or after index `from` that satisfies `pred`,
    // with its index.
    std::optional<std::pair<std::size_t, PageEvent>> wait_for_event(std::function<bool(const PageEvent&)> pred,
                                                                    std::size_t from, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto events = page_events();
            for (std::size_t i = from; i < events.size(); ++i)
                if (pred(events[i])) return std::pair(i, events[i]);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Presses a key on the display's own keyboard until the window sees one.
    bool local_key_reaches_window(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        reader_->drain();
        while (Clock::now() < deadline) {
            reader_->press_local_key(38);  // "a"
            if (reader_->count_key_presses(200ms) > 0) return true;
        }
        return false;
    }

    testing::TestViewer::JoinOptions join_options(const std::string& code, const std::string& password) {
        testing::TestViewer::JoinOptions o;
        o.relay_addr = relay_->address();
        o.fingerprint_hex = relay_->fingerprint_hex();
        o.code = code;
        o.password = password;
        o.audio_wake_frame = false;  // the in-app host opens its audio stream with the first packet
        return o;
    }

    void step(const char* what) {
        std::printf("[ in-app road ] %7.1f s  %s\n", ms_since(started_) / 1000.0, what);
        std::fflush(stdout);
    }

    Clock::time_point started_ = Clock::now();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    RecordingProcessRunner processes_;
    testing::XvfbServer xvfb_{testing::XvfbServer::Options{kWidth, kHeight, 24}};
    testing::PulseServer pulse_;
    std::unique_ptr<testing::TestRelay> relay_;
    host_lib::testing::TestApp app_;
    host_lib::testing::FakeShell shell_;
    host_lib::testing::CountingProbe probe_;
    host_lib::SteadyClock clock_;
    host_lib::Host host_;
    std::optional<testing::X11WindowReader> reader_;
    std::optional<host_session::testing::XScreenPainter> painter_;
};

}  // namespace ov::e2e
