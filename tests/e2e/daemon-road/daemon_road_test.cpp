// The daemon road end to end, in one process: the application's session
// start hands its plan to the daemon over the UI socket, the daemon brokers
// the session between the capture agent and the test relay, and the test
// viewer checks what a viewer gets: the painted screen, the tone, input that
// reaches a window, host control, the direct path and its fallback, the end
// of the session and the next one.
//
// The daemon and the agent run here rather than as their programs so that
// every machine action they take (restart, shut down, log off, screen lock)
// goes to a recording process runner and is only written down. Everything
// else is real: the X server and the sound server are private ones, the
// sockets live under OV_SYSTEM_DIR in a temporary folder, the network is
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../../../programs/orvendal-host-daemon/tests/test_support.h"
#include "../../../programs/orvendal-host/native/tests/session_fixture.h"
#include "ov/base/process_runner.h"
#include "ov/host_agent/agent_run.h"
#include "ov/host_agent/agent_settings.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_daemon/provision.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_lib/service_link.h"
#include "ov/platform/system/system_actions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/testing/tone.h"
#include "ov/testing/x11_window_reader.h"
#include "x_test_client.h"

namespace ov::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ov::testing::Picture;
using ov::testing::TestViewer;
using ov::testing::ViewerStats;
using HC = proto::HostControlCmd;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The screen as painted for the picture check: two halves in known colours.
constexpr std::uint32_t kLeftColour = 0x2050C0;
constexpr std::uint32_t kRightColour = 0xC05020;
constexpr double kToneHz = 1000.0;
// Longer than the test takes to reach its sound check on a loaded machine.
constexpr int kToneSeconds = 90;
constexpr const char* kPassword = "e2epass7";
constexpr unsigned kLocalKeyA = 38;  // "a" in Xvfb's default map

void step(const std::string& text) { std::cout << "[daemon road] " << text << std::endl; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool near(const std::array<std::uint8_t, 3>& rgb, std::uint32_t want, int tolerance = 40) {
    const int r = (want >> 16) & 0xff, g = (want >> 8) & 0xff, b = want & 0xff;
    return std::abs(rgb[0] - r) < tolerance && std::abs(rgb[1] - g) < tolerance && std::abs(rgb[2] - b) < tolerance;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += double{v} * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

std::string proc_status_field(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return line.substr(key.size() + 1);
    return "?";
}

// A tone played into the private server's null sink: a raw file of float
// stereo at 48 kHz, long enough for the whole test, fed to pacat.
class Tone {
public:
    Tone(const ov::testing::PulseServer& pulse, const std::filesystem::path& folder) {
        const auto file = folder / "tone.raw";
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<float> second(48000 * 2);
            for (int i = 0; i < 48000; ++i) {
                const float v = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * i / 48000.0));
                second[2 * i] = second[2 * i + 1] = v;
            }
            for (int s = 0; s < kToneSeconds; ++s)
                out.write(reinterpret_cast<const char*>(second.data()),
                          static_cast<std::streamsize>(second.size() * sizeof(float)));
        }
        player_ = ov::testing::ChildProcess({"/usr/bin/pacat", "--playback", "--device=" + pulse.sink(),
                                             "--format=float32le", "--rate=48000", "--channels=2", file.string()},
                                            pulse.environment());
    }

private:
    ov::testing::ChildProcess player_;
};

// One agent run on a thread of its own, as one agent process would be. The
// run ends when its daemon link does; the fixture sees to that before the
// run is destroyed.
class AgentRun {
public:
    AgentRun(host_agent::AgentSettings settings, ProcessRunner& runner)
        : done_(std::async(std::launch::async, [settings = std::move(settings), &runner] {
              return host_agent::run(settings, runner);
          })) {}

    bool ended_within(std::chrono::milliseconds limit) {
        return !done_.valid() || done_.wait_for(limit) == std::future_status::ready;
    }
    // Once it has ended; only once.
    Result<host_agent::RunOutcome> outcome() { return done_.get(); }

private:
    std::future<Result<host_agent::RunOutcome>> done_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class DaemonRoad : public ::testing::Test {
protected:
    DaemonRoad() {
        // The one system folder of the three sides; the agent and the
        // application find the sockets through it as the programs would.
        ::setenv("OV_SYSTEM_DIR", daemon.dir.path().c_str(), 1);
        // A loaded machine may take a while between connect and hello.
        daemon.env.periods.hello_timeout = 10s;
        // Nothing here is provisioned, so there is nothing to beat for.
        daemon.env.periods.heartbeat = 30s;
    }
    ~DaemonRoad() override {
        launcher_ = {};  // stops and joins
        end_agent_runs();
        app.host.daemon_link.abort();
        app.host.daemon_link.join();
        daemon.rt.stop();
        ::unsetenv("OV_SYSTEM_DIR");
    }

    void SetUp() override {
        // The programs' log lines at the level OV_LOG asks for; warnings
        // and errors by default.
        (void)ov::log::set_filter(std::getenv("OV_LOG") ? std::getenv("OV_LOG") : "warn");
        // The window reader covers the screen and holds the focus; the
        // painter draws on the root window through it.
        painter.fill(0, 0, kWidth / 2, kHeight, kLeftColour);
        painter.fill(kWidth / 2, 0, kWidth / 2, kHeight, kRightColour);

        app.t.conductor.set("GET", "/api/v1/relays/pick",
                            conductor_client::testing::Reply::with_status(
                                200, R"({"relay_addr":")" + relay->address() +
                                         R"(","relay":{"display_name":"Loopback","region":"lo","tls_fingerprint":")" +
                                         relay->fingerprint_hex() + R"("}})"));
        app.host.daemon_socket = host_ipc::socket_path_ui(host_ipc::socket_dir());
    }

    void start_daemon() {
        auto system = platform::system::make_linux_system_actions(
            daemon_runner, {.is_installed = [](const std::filesystem::path&) { return false; }});
        host_daemon::broker::BrokerEnv env{system.get(), host_daemon::provision::display_name(daemon.machine),
                                           host_daemon::provision::stable_fingerprint(daemon.machine), {},
                                           host_daemon::broker::kRootActionLimit};
        daemon_system_ = std::move(system);
        asio::co_spawn(daemon.rt.executor(),
                       host_daemon::imp::run(daemon.env, access, host_daemon::broker::session_run(std::move(env))),
                       [](std::exception_ptr failure, Status result) {
                           if (failure || !result)
                               std::cerr << "daemon ended: "
                                         << (failure ? "exception" : result.error().to_string()) << std::endl;
                       });
    }

    // The daemon up, the application's link to it up, and the application's
    // plan (code 123-456-789 with the test's password) stored in the daemon.
    void start_daemon_and_hand_it_the_plan() {
    start_daemon();
    ASSERT_TRUE(eventually([] { return std::filesystem::exists(host_ipc::socket_path_ui(host_ipc::socket_dir())); },
                           10s));
    app.host.daemon_link = host_lib::service_link::spawn(app.shell, app.host.session,
                                                         {.socket = app.host.daemon_socket, .clock = &link_clock});
    ASSERT_TRUE(eventually([&] { return app.host.session->service_connected.load(); }, 20s))
        << "the application's daemon link did not come up";
    auto started = app.anonymous(std::string(kPassword), std::string("123456789"));
    ASSERT_TRUE(started) << started.error();
    }

    AgentRun& start_agent() {
        std::lock_guard lock(agents_mu_);
        agents_.push_back(std::make_unique<AgentRun>(agent_settings(), agent_runner));
        return *agents_.back();
    }

    // The daemon and the application's link to it up, an agent kept
    // running, and the anonymous session of the card (code 268-579-070)
    // waiting for its viewer; `waiting` is its status event.
    void anonymous_session_waits(std::optional<nlohmann::json>& waiting) {
        start_daemon();
        ASSERT_TRUE(eventually(
            [] { return std::filesystem::exists(host_ipc::socket_path_ui(host_ipc::socket_dir())); }, 10s));
        app.host.daemon_link = host_lib::service_link::spawn(app.shell, app.host.session,
                                                             {.socket = app.host.daemon_socket, .clock = &link_clock});
        ASSERT_TRUE(eventually([&] { return app.host.session->service_connected.load(); }, 20s));
        keep_an_agent_running();
        auto started = app.anonymous(std::string("old7pass"), std::string("268579070"));
        ASSERT_TRUE(started) << started.error();
        waiting = session_event("waiting", 0, nullptr);
        ASSERT_TRUE(waiting) << "the anonymous session did not wait for its viewer: " << events_text();
        ASSERT_EQ((*waiting)["code"], "268-579-070");
        ASSERT_FALSE(relay->registrations().empty());
        step("the anonymous session waits under 268-579-070");
    }

    // What a sign-in leaves: the machine registered for the user (public ID
    // 123456789), its relay-connect naming the test relay.
    void signed_in_machine() {
        app.enrol("");
        app.t.conductor.set(
            "POST", "/api/v1/devices/self/relay-connect",
            conductor_client::testing::Reply::with_status(
                200, R"({"relay_addr":")" + relay->address() +
                         R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z","relay":{"display_name":"Loopback","region":"lo","tls_fingerprint":")" +
                         relay->fingerprint_hex() + R"("}})"));
    }

    // As the user's session does for the agent: a new agent whenever the
    // last one has ended, since each serves one daemon link.
    void keep_an_agent_running() {
        launcher_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                AgentRun& agent = start_agent();
                while (!stop.stop_requested() && !agent.ended_within(100ms)) {
                }
            }
        });
    }

    // A failed step can leave an agent run linked to a session that waits for
    // a viewer who never comes. A newer agent's hello supersedes that session,
    // which closes the old link; the plan is cleared first so that the
    // newcomer gets no session of its own.
    void end_agent_runs() {
        const auto running = [this] {
            return std::any_of(agents_.begin(), agents_.end(), [](auto& a) { return !a->ended_within(0ms); });
        };
        if (!running()) return;
        (void)host_lib::service_link::request(app.host.daemon_socket,
                                              host_ipc::UiBound{host_ipc::UiBound::StopSession{}});
        host_daemon::testing::Client newcomer(host_ipc::socket_path_agent(host_ipc::socket_dir()));
        newcomer.send(host_ipc::Hello{host_ipc::Hello::Agent{host_ipc::kProtocolVersion,
                                                             static_cast<std::uint32_t>(::getuid())}});
        (void)newcomer.read_frame();
        for (auto& a : agents_) {
            if (a->ended_within(30s)) continue;
            // Nothing else would end it, and its thread cannot be left behind.
            std::fprintf(stderr, "an agent run did not end with its link; ending the test process\n");
            std::_Exit(1);
        }
    }

    host_agent::AgentSettings agent_settings() const {
        auto settings = host_agent::AgentSettings::from_environment(
            [this](const char* name) -> std::optional<std::string> {
                const std::string key = name;
                if (key == "DISPLAY") return xvfb.display();
                if (key == "OV_AGENT_CONNECT_DELAY_MS") return "100";
                if (const char* v = std::getenv(name); v && key.starts_with("OV_")) return std::string(v);
                return std::nullopt;
            });
        settings.audio_server = pulse.server();
        return settings;
    }

    // The next "session-event" at or after `from` with this status and a
    // code; `at` receives its index.
    std::optional<nlohmann::json> session_event(std::string_view status, std::size_t from, std::size_t* at,
                                                std::chrono::milliseconds limit = 60s) {
        std::optional<nlohmann::json> found;
        eventually(
            [&] {
                auto events = app.shell.events_now();
                for (std::size_t i = from; i < events.size(); ++i) {
                    if (events[i].first != host_lib::kSessionEventName) continue;
                    auto json = nlohmann::json::parse(events[i].second, nullptr, false);
                    if (json.is_discarded() || json.value("status", "") != status) continue;
                    if (status == "waiting" && !json["code"].is_string()) continue;
                    found = std::move(json);
                    if (at) *at = i;
                    return true;
                }
                return false;
            },
            limit);
        return found;
    }

    std::string events_text() {
        std::string out;
        for (const auto& [name, payload] : app.shell.events_now()) out += "\n  " + name + " " + payload;
        return out;
    }

    // Whether a key pressed on the server's own keyboard reaches the window.
    bool local_key_arrives() {
        reader.drain();
        reader.press_local_key(kLocalKeyA);
        return reader.typed(1s) == "a";
    }

    TestViewer::JoinOptions join_options(const nlohmann::json& waiting) const {
        TestViewer::JoinOptions o;
        o.relay_addr = relay->address();
        o.fingerprint_hex = relay->fingerprint_hex();
        o.code = waiting["code"].get<std::string>();
        o.password = waiting.value("password", "");
        return o;
    }

    // Fixtures first: they outlive everything that uses them.
    ov::testing::XvfbServer xvfb{{.width = kWidth, .height = kHeight, .depth = 24}};
    ov::testing::PulseServer pulse;
    ov::testing::TempDir scratch;
    Tone tone{pulse, scratch.path()};
    ov::testing::X11WindowReader reader{xvfb.display()};
    platform::screen::testing::XTestClient painter{xvfb.display()};
    std::unique_ptr<ov::testing::TestRelay> relay = ov::testing::TestRelay::start().value();

    // The daemon's side: its system folder, runtime and recording runner.
    host_daemon::testing::TestEnv daemon;
    host_daemon::PeerAccess access{daemon.console};
    RecordingProcessRunner daemon_runner;
    std::unique_ptr<platform::system::SystemActions> daemon_system_;

    // The agent's runner; the agent runs themselves are made in the test.
    RecordingProcessRunner agent_runner;

    // The application: its fake shell and conductor, its daemon link.
    host_lib::SteadyClock link_clock;
    host_lib::testing::SessionHost app;

    std::mutex agents_mu_;
    std::vector<std::unique_ptr<AgentRun>> agents_;
    std::jthread launcher_;
};

TEST_F(DaemonRoad, AViewerGetsTheSessionTheApplicationHandedToTheDaemon) {
    std::vector<std::string> skipped;
    // ---- the application hands its plan to the daemon -----------------------
    ASSERT_NO_FATAL_FAILURE(start_daemon_and_hand_it_the_plan());
    step("the application handed its plan to the daemon over ui.sock");

    AgentRun& agent = start_agent();
    std::size_t waiting_at = 0;
    auto waiting = session_event("waiting", 0, &waiting_at);
    ASSERT_TRUE(waiting) << "no Waiting status with a code reached the application: " << events_text();
    EXPECT_EQ(waiting->value("password", ""), kPassword);
    step("status: waiting with code " + (*waiting)["code"].get<std::string>());

    // ---- pairing -----------------------------------------------------------
    std::mutex decoded_mu;
    std::map<std::uint64_t, Clock::time_point> decoded_at;
    TestViewer viewer(TestViewer::Callbacks{.on_picture =
                                                [&](const Picture& p) {
                                                    std::lock_guard lock(decoded_mu);
                                                    decoded_at[p.index] = Clock::now();
                                                },
                                            .on_video = {}});
    const auto join_start = Clock::now();
    auto joined = viewer.join(join_options(*waiting), 20s);
    ASSERT_TRUE(joined) << joined.error().to_string();
    const auto paired_after = Clock::now() - join_start;
    ASSERT_TRUE(session_event("paired", waiting_at, nullptr, 20s)) << "the application never saw the viewer paired";

    // ---- the painted screen --------------------------------------------------
    auto painted = viewer.wait_for_frame(
        [](const Picture& p) {
            return p.width == kWidth && p.height == kHeight && near(p.at(kWidth / 4, kHeight / 4), kLeftColour) &&
                   near(p.at(3 * kWidth / 4, kHeight / 4), kRightColour);
        },
        60s);
    ASSERT_TRUE(painted) << painted.error().to_string();
    const auto first_picture_after = Clock::now() - join_start;
    step("paired in " + std::to_string(ms(paired_after)) + " ms; the painted screen decoded " +
         std::to_string(ms(first_picture_after)) + " ms after the join began");

    // ---- the tone --------------------------------------------------------------
    ASSERT_TRUE(viewer.wait_for_audio(100, 30s));
    ASSERT_TRUE(eventually([&] { return viewer.recent_audio().size() >= 48000 * 2; }, 30s));
    {
        const auto pcm = viewer.recent_audio();
        const auto stats = viewer.stats();
        const double at_tone = std::pow(testing::tone_amplitude(pcm, kToneHz), 2),
                     off_tone = std::pow(testing::tone_amplitude(pcm, kToneHz * 1.37), 2);
        EXPECT_GT(rms(pcm), 0.05) << "the viewer hears silence";
        EXPECT_GT(at_tone, 50 * off_tone) << "no energy at the tone's frequency";
        EXPECT_EQ(stats.audio_decode_errors, 0u);
        step("audio: " + std::to_string(stats.audio_packets) + " packets, " +
             std::to_string(stats.audio_samples / std::max<std::uint64_t>(stats.audio_packets, 1)) +
             " samples a packet, rms " + std::to_string(rms(pcm)) + ", tone/off-tone power " +
             std::to_string(at_tone / std::max(off_tone, 1e-12)));
    }

    // ---- pointer and keys ------------------------------------------------------
    reader.drain();
    ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::MouseMove{0.25f, 0.5f}}));
    bool moved = eventually(
        [&] {
            auto m = reader.next_motion(200ms);
            return m && std::abs(m->x_root - kWidth / 4) <= 2 && std::abs(m->y_root - kHeight / 2) <= 2;
        },
        20s);
    EXPECT_TRUE(moved) << "the pointer did not arrive at the quarter point";
    std::string typed;
    for (const char* ch : {"e", "2", "e"}) {
        ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::TypeChar{ch}}));
        typed += reader.typed(20s);
    }
    EXPECT_EQ(typed, "e2e");
    step("pointer moved and \"" + typed + "\" typed into the test window");

    // ---- host control -----------------------------------------------------------
    for (const HC& cmd : {HC{HC::LockWorkstation{}}, HC{HC::Reboot{}}, HC{HC::Shutdown{}},
                          HC{HC::LogoffActiveSession{}}})
        ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::HostControl{cmd}}));
    const std::vector<std::vector<std::string>> root_actions = {
        {"/usr/bin/systemctl", "reboot"},
        {"/usr/bin/systemctl", "poweroff"},
        {"/usr/bin/loginctl", "terminate-user", std::to_string(::getuid())},
    };
    EXPECT_TRUE(eventually([&] { return daemon_runner.calls().size() >= root_actions.size(); }, 20s));
    EXPECT_EQ(daemon_runner.calls(), root_actions);
    const std::vector<std::string> lock = {"/usr/bin/loginctl", "lock-session"};
    EXPECT_TRUE(eventually(
        [&] {
            auto calls = agent_runner.calls();
            return std::find(calls.begin(), calls.end(), lock) != calls.end();
        },
        20s))
        << "the screen lock did not reach the agent's runner";
    step("host control: the daemon recorded " + std::to_string(daemon_runner.calls().size()) +
         " root actions, the agent recorded the screen lock");

    // The viewer blocks the host's own input: local keys stop, the viewer's
    // keys still arrive.
    ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::HostControl{HC{HC::SetInputDisabled{true}}}}));
    EXPECT_TRUE(eventually([&] { return !local_key_arrives(); }, 20s)) << "local input was never blocked";
    ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::TypeChar{"k"}}));
    EXPECT_EQ(reader.typed(20s), "k");
    step("local input blocked; the viewer's keys still arrive");

    // ---- direct path and one fallback ---------------------------------------------
    if (auto direct = viewer.wait_for_direct(30s); !direct) {
        skipped.push_back("direct path: " + direct.error().to_string());
        step("SKIPPED the direct path: " + direct.error().to_string());
    } else {
        step("the primary stream moved to the direct path");
        const auto closed = Clock::now();
        viewer.close_direct_path();
        auto back = viewer.wait_for([](const ViewerStats& s) { return s.fallbacks >= 1 && !s.on_direct; }, 20s,
                                    "fall back to the relay");
        EXPECT_TRUE(back) << back.error().to_string();
        std::optional<Clock::duration> key_after;
        eventually(
            [&] {
                for (const auto& a : viewer.video_arrivals())
                    if (a.arrived > closed && !a.on_direct && a.keyframe) {
                        key_after = a.arrived - closed;
                        return true;
                    }
                return false;
            },
            10s);
        ASSERT_TRUE(key_after) << "no key frame on the relay after the direct path closed";
        EXPECT_LT(*key_after, 2s) << "the key frame on the relay came " << ms(*key_after) << " ms after the fallback";
        const auto before = viewer.stats().pictures;
        EXPECT_TRUE(viewer.wait_for([before](const ViewerStats& s) { return s.pictures > before; }, 20s));
        step("fell back to the relay; key frame " + std::to_string(ms(*key_after)) +
             " ms after the direct path closed; audio records on the direct path: " +
             std::to_string(viewer.stats().direct_audio_records));
    }

    // ---- figures: frames a second and change-to-picture latency ----------------
    double fps = 0;
    {
        const auto before = viewer.stats().pictures;
        const auto t0 = Clock::now();
        for (int i = 0; Clock::now() - t0 < 3s; ++i) {
            painter.fill(0, 0, kWidth, kHeight, i % 2 ? 0x30A040 : 0xA03040);
            std::this_thread::sleep_for(16ms);
        }
        const std::chrono::duration<double> took = Clock::now() - t0;
        fps = static_cast<double>(viewer.stats().pictures - before) / took.count();
    }
    std::vector<double> latencies;
    {
        const std::uint32_t palette[] = {0xE0E020, 0x20E0E0, 0xE020E0, 0x202020, 0xF0F0F0};
        for (int i = 0; i < 20; ++i) {
            const std::uint32_t colour = palette[i % std::size(palette)];
            // A pause first, as between a user's actions: a change right
            // behind the last picture would wait for the capture's next
            // slot and measure the frame rate instead.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * (i % 5)));
            const auto t0 = Clock::now();
            painter.fill(0, 0, kWidth, kHeight, colour);
            auto shown = viewer.wait_for_frame(
                [colour](const Picture& p) { return near(p.at(kWidth / 2, kHeight / 4), colour, 30); }, 20s);
            ASSERT_TRUE(shown) << "change " << i << " never showed: " << shown.error().to_string();
            std::lock_guard lock(decoded_mu);
            const auto it = decoded_at.find(shown->index);
            latencies.push_back(ms((it != decoded_at.end() ? it->second : Clock::now()) - t0));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double p95 = latencies[std::min(latencies.size() - 1, (latencies.size() * 95 + 99) / 100 - 1)];

    // ---- the viewer leaves ------------------------------------------------------------
    const auto leaving_events = app.shell.events_now().size();
    viewer.close();
    EXPECT_TRUE(session_event("reconnecting", leaving_events, nullptr, 30s)) << "the session did not end";
    ASSERT_TRUE(agent.ended_within(30s)) << "the agent's link did not end with the session";
    auto outcome = agent.outcome();
    EXPECT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(eventually([&] { return local_key_arrives(); }, 10s)) << "the host's input stayed blocked";
    EXPECT_THAT(viewer.faults(), ::testing::IsEmpty());
    step("the viewer left: the session ended, the agent's link closed, local input works again");

    // ---- the next session, under the same rules ------------------------------------------
    std::size_t rewaiting_at = 0;
    const auto after_first = app.shell.events_now().size();
    AgentRun& second_agent = start_agent();
    auto rewaiting = session_event("waiting", after_first, &rewaiting_at);
    ASSERT_TRUE(rewaiting) << "the daemon did not start the next session";
    EXPECT_EQ(rewaiting->value("password", ""), kPassword);
    {
        TestViewer next;
        auto next_joined = next.join(join_options(*rewaiting), 20s);
        ASSERT_TRUE(next_joined) << next_joined.error().to_string();
        EXPECT_TRUE(next.wait_for([](const ViewerStats& s) { return s.pictures >= 2; }, 60s));
        painter.fill(0, 0, kWidth, kHeight, kLeftColour);
        EXPECT_TRUE(next.wait_for_frame(
            [](const Picture& p) { return near(p.at(kWidth / 2, kHeight / 2), kLeftColour); }, 30s));
        EXPECT_THAT(next.faults(), ::testing::IsEmpty());
        next.close();
    }
    EXPECT_TRUE(second_agent.ended_within(30s));
    step("a second viewer paired with code " + (*rewaiting)["code"].get<std::string>() + " and saw the screen");

    std::cout << "\n[daemon road] figures\n"
              << "  pairing (join to PeerCandidate): " << ms(paired_after) << " ms\n"
              << "  join to the painted screen decoded: " << ms(first_picture_after) << " ms\n"
              << "  frames a second while the screen changes: " << fps << "\n"
              << "  change to decoded picture (" << latencies.size() << " changes): median " << median
              << " ms, p95 " << p95 << " ms\n"
              << "  peak RSS of the test process (daemon and agent share it, with the relay and viewer): "
              << proc_status_field("VmHWM:") << std::endl;

    // Nothing but the screen lock ever reached the agent's runner.
    EXPECT_EQ(agent_runner.calls(), std::vector<std::vector<std::string>>{lock});
    EXPECT_EQ(daemon_runner.calls(), root_actions);

    // The agent runs' worker threads stop on their own; give them the moment
    // they need before the display goes.
    std::this_thread::sleep_for(1s);
    if (!skipped.empty()) GTEST_SKIP() << "steps skipped: " << ::testing::PrintToString(skipped);
}

// A viewer that pauses the picture and then leaves: the paused agent sends
// nothing that could reach a task of the ended session, yet its link must
// close with the session, so that the next agent takes its place and the
// next viewer pairs with the same code.
TEST_F(DaemonRoad, AViewerWhoPausedAndLeftLeavesTheHostToTheNextViewer) {
    ASSERT_NO_FATAL_FAILURE(start_daemon_and_hand_it_the_plan());

    AgentRun& agent = start_agent();
    std::size_t waiting_at = 0;
    auto waiting = session_event("waiting", 0, &waiting_at);
    ASSERT_TRUE(waiting) << "no Waiting status with a code reached the application: " << events_text();
    const std::string code = (*waiting)["code"].get<std::string>();
    {
        TestViewer viewer;
        ASSERT_TRUE(viewer.join(join_options(*waiting), 20s));
        ASSERT_TRUE(viewer.wait_for([](const ViewerStats& s) { return s.pictures >= 1; }, 60s));
        // Commands reach the agent in order: once the pointer has moved, the
        // agent has paused.
        reader.drain();
        ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::HostControl{HC{HC::SetPaused{true}}}}));
        ASSERT_TRUE(viewer.send_input(proto::InputEvent{proto::InputEvent::MouseMove{0.75f, 0.5f}}));
        ASSERT_TRUE(eventually(
            [&] {
                auto m = reader.next_motion(200ms);
                return m && std::abs(m->x_root - 3 * kWidth / 4) <= 2;
            },
            20s))
            << "the commands after the pause did not reach the agent";
        step("the viewer paused the picture");
        viewer.close();
    }
    ASSERT_TRUE(agent.ended_within(15s)) << "the paused agent is still linked to the session that ended";
    EXPECT_TRUE(agent.outcome());
    step("the viewer left: the paused agent's link closed");

    const auto after_first = app.shell.events_now().size();
    start_agent();
    auto rewaiting = session_event("waiting", after_first, nullptr);
    ASSERT_TRUE(rewaiting) << "the daemon did not start the next session: " << events_text();
    EXPECT_EQ((*rewaiting)["code"].get<std::string>(), code);
    TestViewer next;
    auto next_joined = next.join(join_options(*rewaiting), 20s);
    ASSERT_TRUE(next_joined) << next_joined.error().to_string();
    EXPECT_TRUE(next.wait_for([](const ViewerStats& s) { return s.pictures >= 1; }, 60s));
    next.close();
    step("a second viewer paired with the same code " + code);
    std::this_thread::sleep_for(1s);
}

// A sign-in on a machine whose anonymous session no viewer has joined yet:
// the page ends that session and, once it hears that it has ended, starts
// the signed-in one, as the main page does. The anonymous code and password
// must open nothing from then on, and the code the page is then shown must
// pair.
TEST_F(DaemonRoad, ASignInEndsTheAnonymousSessionNoViewerJoinedAndTheCodeShownPairs) {
    std::optional<nlohmann::json> anonymous;
    ASSERT_NO_FATAL_FAILURE(anonymous_session_waits(anonymous));
    const std::size_t old_registration = relay->registrations().size() - 1;
    signed_in_machine();
    const auto from = app.shell.events_now().size();
    const auto signed_in = Clock::now();
    ASSERT_TRUE(host_lib::end_session(app.shell, app.host));
    ASSERT_TRUE(session_event("idle", from, nullptr, 30s)) << "the page heard no end: " << events_text();
    auto ticket = app.ticket(std::string(kPassword));
    ASSERT_TRUE(ticket) << ticket.error();

    // The anonymous registration goes with its relay connection.
    ASSERT_TRUE(eventually([&] { return relay->registrations().at(old_registration).connection_end.has_value(); },
                           10s))
        << "the anonymous session is still registered";
    const auto closed_after = Clock::now() - signed_in;
    EXPECT_LT(closed_after, 2s) << "the anonymous session ended " << ms(closed_after) << " ms after the sign-in";
    {
        TestViewer old_viewer;
        auto joined = old_viewer.join(join_options(*anonymous), 10s);
        EXPECT_FALSE(joined) << "a viewer with the anonymous code and password paired after the sign-in";
        step("the anonymous code closed " + std::to_string(ms(closed_after)) +
             " ms after the sign-in; a viewer with it: " + (joined ? "paired" : joined.error().to_string()));
    }

    // The code the page is shown once the signed-in session waits pairs.
    auto waiting = session_event("waiting", from, nullptr, 60s);
    ASSERT_TRUE(waiting) << "the signed-in session did not wait for its viewer: " << events_text();
    EXPECT_EQ((*waiting)["code"].get<std::string>(), "123-456-789");
    EXPECT_EQ(waiting->value("password", ""), kPassword);
    TestViewer viewer;
    auto joined = viewer.join(join_options(*waiting), 20s);
    ASSERT_TRUE(joined) << "a viewer with the code shown: " << joined.error().to_string();
    EXPECT_TRUE(viewer.wait_for([](const ViewerStats& s) { return s.pictures >= 1; }, 60s));
    step("a viewer paired with the code shown, " + (*waiting)["code"].get<std::string>());
    viewer.close();
    std::this_thread::sleep_for(1s);
}

// The same sign-in while a viewer is paired with the anonymous session: that
// session runs on until the viewer leaves, and the page is shown it as it is
// (paired, under its code), never an idle while it serves; then the
// signed-in session takes its place.
TEST_F(DaemonRoad, ASignInLeavesAPairedViewerItsSessionAndThePageShowsIt) {
    std::optional<nlohmann::json> anonymous;
    ASSERT_NO_FATAL_FAILURE(anonymous_session_waits(anonymous));
    auto viewer = std::make_unique<TestViewer>();
    // On the relay only: the test viewer leaves by closing its relay
    // connection, and a direct one would carry the session on.
    auto on_relay = join_options(*anonymous);
    on_relay.direct = false;
    ASSERT_TRUE(viewer->join(on_relay, 20s));
    ASSERT_TRUE(session_event("paired", 0, nullptr, 20s)) << "the application never saw the viewer paired";
    ASSERT_TRUE(viewer->wait_for([](const ViewerStats& s) { return s.pictures >= 1; }, 60s));
    signed_in_machine();
    const auto from = app.shell.events_now().size();
    ASSERT_TRUE(host_lib::end_session(app.shell, app.host));

    // Whatever the application has been told since is the daemon's: the
    // paired session goes on, so nothing says idle.
    const auto pictures = viewer->stats().pictures;
    ASSERT_TRUE(viewer->wait_for([pictures](const ViewerStats& s) { return s.pictures >= pictures + 3; }, 60s))
        << "the paired viewer's pictures stopped";
    ASSERT_TRUE(app.host.session->service_connected.load());
    std::vector<std::string> told;
    for (const auto& [name, payload] : app.shell.events_now())
        if (name == host_lib::kSessionEventName) told.push_back(payload);
    ASSERT_FALSE(told.empty());
    EXPECT_THAT(std::vector<std::string>(told.begin() + static_cast<std::ptrdiff_t>(std::min(from, told.size())),
                                         told.end()),
                ::testing::Each(::testing::Not(::testing::HasSubstr(R"("status":"idle")"))));
    EXPECT_THAT(told.back(), ::testing::HasSubstr(R"("status":"paired","code":"268-579-070")"));
    EXPECT_TRUE(viewer->faults().empty());
    step("the paired viewer kept the anonymous session; the page is shown it paired");

    // Once the viewer leaves, the page hears the end and starts the
    // signed-in session, whose code pairs.
    const auto left = app.shell.events_now().size();
    viewer->close();
    ASSERT_TRUE(session_event("idle", left, nullptr, 60s)) << "the page heard no end: " << events_text();
    auto ticket = app.ticket(std::string(kPassword));
    ASSERT_TRUE(ticket) << ticket.error();
    auto waiting = session_event("waiting", left, nullptr, 60s);
    ASSERT_TRUE(waiting) << "the signed-in session did not wait for its viewer: " << events_text();
    EXPECT_EQ((*waiting)["code"], "123-456-789");
    TestViewer next;
    auto joined = next.join(join_options(*waiting), 20s);
    ASSERT_TRUE(joined) << joined.error().to_string();
    next.close();
    step("after the viewer left, a viewer paired with the signed-in code 123-456-789");
    std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace ov::e2e
