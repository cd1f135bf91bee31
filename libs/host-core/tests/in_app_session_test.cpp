// A whole in-app session on loopback: the test relay between the host and the
// test viewer, a private Xvfb and PulseAudio under the host. The viewer
// decodes the painted screen and receives audio, its pointer and typing reach
// a window on the display, host-control commands get their results, and the
// session ends cleanly when the viewer leaves.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "ov/base/log.h"
#include "ov/host_core/platform_services.h"
#include "ov/host_core/session.h"
#include "ov/platform/system/system_actions.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "ov/testing/x11_window_reader.h"
#include "input_flood.h"
#include "x_screen_painter.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using proto::HostControlCmd;
using proto::InputEvent;
using SessionResult = Result<std::optional<proto::SessionCode>>;

// Held shut by a test; opening it twice is harmless.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Sets the flag under the lock before notifying, so a waiter between its check and its sleep
    // cannot miss the change. The flag is never cleared: a wait that begins after the release
    // returns at once.
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    // Returns when the gate is open or the limit has passed, without telling which. The predicate
    // covers spurious wake-ups and a gate opened before the wait began.
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [this] { return open; });
    }
};

// What the session hands to its callbacks. They write from the session's side while the test's
// thread reads, so both take the lock for every access.
struct Recorded {
    std::mutex mu;
    std::vector<std::string> clipboard;
    std::vector<HostStatus> statuses;
};

// Fixture for whole sessions: start() spawns run_session on io_, which io_thread_ runs, and
// result_ delivers how it ended. The test's own thread plays the viewer and the user at the
// display, and talks to the session only through the relay, the display, the recorded callbacks
// and posted work.
class InAppSession : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestRelay::Options options;
        options.viewer_info = std::nullopt;
        relay_ = testing::TestRelay::start(options).value();
        // System actions run their programs through runner_, so a reboot asked for by a viewer is
        // a recorded call with a scripted exit, which the test can check.
        system_ = platform::system::make_linux_system_actions(
            runner_, {[](const std::filesystem::path&) { return false; }});
    }
    // Also runs after a failed assertion, when a session may still be going, so the order matters:
    // the gate opens first to let a held cursor loop return, closing the viewer makes the session
    // end, and dropping the work guard then lets io_.run() return. Joining the thread before that
    // would wait forever. The pool is joined last, as the session may use it until its end.
    void TearDown() override {
        gate_->release();
        viewer_.close();
        work_.reset();
        if (io_thread_.joinable()) io_thread_.join();
        pool_.join();
    }

    // Compares with an empty list instead of testing for emptiness, so a failure prints the faults
    // themselves.
    void expect_no_faults() { EXPECT_EQ(viewer_.faults(), std::vector<std::string>{}); }

    // Starts one session and returns at once; its outcome arrives in result_. A test may call it
    // again for a next session once the one before has ended, and adjust_ is then applied afresh
    // to new services.
    void start(HostAuth auth, bool audio) {
        PlatformConfig config{xvfb_.display(), pulse_.server(), pool_.get_executor(), system_,
                              [this](const std::string& text) -> Status {
                                  // Clipboard text from the viewer is only recorded here, so a
                                  // test can check exactly what would have been written.
                                  std::lock_guard lock(recorded_.mu);
                                  recorded_.clipboard.push_back(text);
                                  return {};
                              }};
        auto services = platform_services(std::move(config));
        // Fixes the environment the session sees, so the name it registers does not depend on the
        // machine: with only HOSTNAME set, the relay is told "build-host".
        services->getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOSTNAME") return "build-host";
            return std::nullopt;
        };
        // Runs after the platform's services are filled in and before the session takes them, so a
        // test can capture a real loop and put a wrapper around it in its place.
        if (adjust_) adjust_(*services);
        SessionParams params;
        params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay_->port());
        params.relay_fingerprint = relay_->fingerprint();
        params.auth = std::move(auth);
        params.audio = audio;
        // The session reports each change of state here; the order of the entries is the order of
        // the reports.
        params.status = [this](const HostStatus& s) {
            std::lock_guard lock(recorded_.mu);
            recorded_.statuses.push_back(s);
        };
        // Shared, because the completion handler needs the promise long after start() has
        // returned.
        auto promise = std::make_shared<std::promise<SessionResult>>();
        // Replaces the future of any earlier session, so that result must have been taken before
        // the next start.
        result_ = promise->get_future();
        // The slot ties the session's task to abort_, so emitting that signal cancels the
        // coroutine. An exception that leaves the task becomes an ordinary error: "aborted" for a
        // cancellation, "session threw" for anything else. Tests can then read every ending
        // through result_ without catching.
        asio::co_spawn(io_, run_session(std::move(params), services),
                       asio::bind_cancellation_slot(abort_.slot(), [promise](std::exception_ptr e, SessionResult r) {
                           if (e) r = fail(ended_by_abort(e) ? "aborted" : "session threw");
                           promise->set_value(std::move(r));
                       }));
        // A later start runs the next session on the same thread.
        if (!io_thread_.joinable()) io_thread_ = std::thread([this] { io_.run(); });
    }

    // Joins the session that start() began as a viewer would: the code the
    // relay registered, the password, no direct path.
    Status join(testing::TestViewer& viewer) {
        // The code is known only once the host has registered, so joining has to wait for that
        // first. Whichever step fails, its error goes back to the caller.
        auto reg = relay_->wait_for_registration(10s);
        if (!reg) return std::unexpected(reg.error());
        return viewer.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                            .code = reg->assigned_code->display(), .password = "abcd2345", .direct = false,
                            .audio_wake_frame = false},
                           10s);
    }

    // As the application's runner is aborted: the session's task is cancelled.
    void abort() {
        // Posted to the session's loop because a cancellation signal may not be emitted from
        // another thread while the task is running. The call returns before the abort has taken
        // effect.
        asio::post(io_, [this] { abort_.emit(asio::cancellation_type::terminal); });
    }

    // An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, which
    // the caller checks first; any exception other than asio's operation_aborted gives false.
    static bool ended_by_abort(std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& error) {
            return error.code() == asio::error::operation_aborted;
        } catch (...) {
        }
        return false;
    }

    std::function<void(HostCoreServices&)> adjust_;  // applied to the services before the session starts
    // Shared so that a loop wrapper on a session thread can keep its own hold on the gate while it
    // waits there.
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    // The pointer checks depend on this size: a viewer's position is a fraction of the screen, so
    // 0.5 across is x = 320 and 0.25 down is y = 120.
    testing::XvfbServer xvfb_{testing::XvfbServer::Options{640, 480, 24}};
    testing::PulseServer pulse_;
    std::unique_ptr<testing::TestRelay> relay_;
    RecordingProcessRunner runner_;
    std::shared_ptr<platform::system::SystemActions> system_;
    // Declared before work_, which takes its executor when the fixture is constructed.
    asio::io_context io_;
    // Keeps the session thread for a next session.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    asio::cancellation_signal abort_;
    asio::thread_pool pool_{2};
    // Started by the first start() and kept for later ones; TearDown joins it.
    std::thread io_thread_;
    std::future<SessionResult> result_;
    Recorded recorded_;
    testing::TestViewer viewer_;
};

// Walks one session through registration, pictures, input, host control, audio and a clean end.
// The steps build on each other, so a failed ASSERT stops the test where later checks would mean
// nothing.
TEST_F(InAppSession, RegistersPairsStreamsAndTakesInput) {
    // The code the host asks to get back. The relay assigns it again, so the same value is
    // expected in the registration, in the Registered status as a reuse, and as the session's
    // result.
    auto desired = proto::SessionCode::parse("123456789");
    start(host_auth::CodeOnly{"abcd2345", desired}, /*audio=*/true);
    auto reg = relay_->wait_for_registration(10s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    EXPECT_EQ(reg->protocol_version, 4u);
    EXPECT_EQ(reg->password, "abcd2345");
    EXPECT_EQ(reg->display_name, "build-host");
    EXPECT_EQ(reg->owner_device_id, std::nullopt);
    ASSERT_TRUE(reg->assigned_code);
    EXPECT_EQ(*reg->assigned_code, *desired);

    // The screen is red before the viewer joins, so the first pictures it decodes should already
    // show it.
    host_session::testing::XScreenPainter painter(xvfb_.display());
    painter.fill(0, 0, 640, 480, 0xff0000);
    // This host sends no audio wake frame: its stream starts with the first packet.
    auto joined = viewer_.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                                .code = reg->assigned_code->display(), .password = "abcd2345", .direct = false,
                                .audio_wake_frame = false},
                               10s);
    ASSERT_TRUE(joined) << joined.error().to_string();

    // Checks the middle pixel against a threshold and not an exact value, since video encoding
    // shifts colours slightly. Channels are in the order red, green, blue: 0xff0000 raises index 0
    // and 0x0000ff raises index 2.
    auto red = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[0] > 200; }, 20s);
    ASSERT_TRUE(red) << red.error().to_string();
    painter.fill(0, 0, 640, 480, 0x0000ff);
    auto blue = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[2] > 200; }, 10s);
    ASSERT_TRUE(blue) << blue.error().to_string();

    testing::X11WindowReader reader(xvfb_.display());
    // Throws away events that are already waiting, so the next motion read is the one the viewer
    // sends.
    reader.drain();
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::MouseMove{0.5f, 0.25f}}));
    auto motion = reader.next_motion(5s);
    ASSERT_TRUE(motion);
    // 0.5 of 640 is 320 and 0.25 of 480 is 120; two pixels of slack allow for rounding on the way.
    EXPECT_NEAR(motion->x_root, 320, 2);
    EXPECT_NEAR(motion->y_root, 120, 2);
    // Not a number never reaches the injector; the session goes on.
    ASSERT_TRUE(viewer_.send_raw_input(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(R"({"kind":"MouseMove","x":1e999,"y":0})"), 36)));
    // One event with two characters must arrive as two key strokes in order. It follows the
    // malformed move on the input path, so its arrival also shows that the stream is still being
    // read.
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::TypeChar{"hi"}}));
    EXPECT_EQ(reader.typed(5s), "h");
    EXPECT_EQ(reader.typed(5s), "i");

    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::ClipboardText{"pasted"}}));
    // Scripts the exit status of the next program run. It has to be in place before the reboot
    // command is sent, and status 1 is what turns that command's result into an error.
    runner_.push_result(ProcessExit{ProcessExit::Kind::exited, 1});
    // Six commands that cover acceptance, a failing program, refusal in this host mode, no
    // equivalent on the platform, and a command the host does not know. Each one must be answered,
    // which is why the wait below is for six results.
    for (auto cmd : {HostControlCmd{HostControlCmd::SetQuality{proto::Quality::Low}},
                     HostControlCmd{HostControlCmd::Reboot{}}, HostControlCmd{HostControlCmd::SetBlackout{true}},
                     HostControlCmd{HostControlCmd::SendCtrlAltDel{}}, HostControlCmd{HostControlCmd::Unknown{}},
                     HostControlCmd{HostControlCmd::Shutdown{}}})
        ASSERT_TRUE(viewer_.send_host_control(cmd));
    ASSERT_TRUE(viewer_.wait_for([](const testing::ViewerStats& s) { return s.host_control_results >= 6; }, 10s));
    std::map<std::string, std::optional<std::string>> results;
    // Keyed by command name, so the comparison does not depend on the order in which the answers
    // come back.
    for (const auto& r : viewer_.host_control_results()) results[r.cmd] = r.error;
    const std::map<std::string, std::optional<std::string>> expected = {
        {"set_quality", std::nullopt},
        {"reboot", "systemctl exited exit status: 1"},
        {"set_blackout", "set_blackout is not supported in the in-app host mode"},
        {"send_ctrl_alt_del", "Ctrl+Alt+Del has no equivalent on this platform"},
        {"unknown", "unknown host-control command (upgrade host)"},
        {"shutdown", "shutdown is not supported in the in-app host mode"},
    };
    EXPECT_EQ(results, expected);
    // The reboot alone may start a program; the refused shutdown must leave no call behind.
    EXPECT_EQ(runner_.calls(), (std::vector<std::vector<std::string>>{{"/usr/bin/systemctl", "reboot"}}));

    auto audio = viewer_.wait_for_audio(10, 10s);
    EXPECT_TRUE(audio) << audio.error().to_string();
    EXPECT_TRUE(viewer_.monitors());
    EXPECT_TRUE(viewer_.encoder_info());
    EXPECT_GE(viewer_.file_stream_messages().size(), 1u);
    {
        std::lock_guard lock(recorded_.mu);
        EXPECT_EQ(recorded_.clipboard, std::vector<std::string>{"pasted"});
    }

    viewer_.close();
    // With no direct path in use, closing the viewer leaves the session no connection, so it has
    // to finish by itself. The future's limit turns a hang into a failure.
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    auto result = result_.get();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, desired);
    expect_no_faults();

    // Held to the end of the test because registered points into the vector, which a further
    // report could reallocate.
    std::lock_guard lock(recorded_.mu);
    // Only the first three reports have a fixed place; later ones are allowed and not looked at.
    ASSERT_GE(recorded_.statuses.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<host_status::Connecting>(recorded_.statuses[0]));
    auto* registered = std::get_if<host_status::Registered>(&recorded_.statuses[1]);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->is_reuse);
    EXPECT_TRUE(std::holds_alternative<host_status::ViewerConnected>(recorded_.statuses[2]));
}

// Leaves the viewer's direct option at its default, unlike the tests that turn it off, so the
// session starts on the relay and then moves.
TEST_F(InAppSession, MovesToTheDirectPathAndFallsBackWithAKeyFrame) {
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/true);
    auto reg = relay_->wait_for_registration(10s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    ASSERT_TRUE(viewer_.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                              .code = reg->assigned_code->display(), .password = "abcd2345",
                              .audio_wake_frame = false},
                             10s));
    auto direct = viewer_.wait_for_direct(15s);
    ASSERT_TRUE(direct) << direct.error().to_string();
    // Input changes path separately from pictures, so being on the direct path is not enough: the
    // input sent below must go there too.
    ASSERT_TRUE(viewer_.wait_for([](const testing::ViewerStats& s) { return s.input_on_direct; }, 5s));

    // Input now comes over the direct path, and blocking it there works.
    testing::X11WindowReader reader(xvfb_.display());
    reader.drain();
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::MouseMove{0.25f, 0.5f}}));
    auto motion = reader.next_motion(5s);
    ASSERT_TRUE(motion);
    // 0.25 of 640 is 160.
    EXPECT_NEAR(motion->x_root, 160, 2);
    ASSERT_TRUE(viewer_.send_host_control(HostControlCmd{HostControlCmd::SetInputDisabled{true}}));
    // The command takes effect asynchronously. Its result has to be in before a local key is
    // pressed, or the key could arrive before the block does.
    ASSERT_TRUE(viewer_.wait_for([](const testing::ViewerStats& s) { return s.host_control_results >= 1; }, 10s));
    EXPECT_EQ(viewer_.host_control_results().front().error, std::nullopt);
    reader.drain();
    reader.press_local_key(38);
    // Proving that nothing comes needs a period of watching, here half a second after the press.
    EXPECT_EQ(reader.count_key_presses(500ms), 0) << "local input is blocked";

    // Counts taken before the path closes, so the checks below see only what arrives after this
    // point.
    const auto audio_before = viewer_.stats().audio_packets;
    const auto keyframes_before = viewer_.stats().keyframes;
    viewer_.close_direct_path();
    const auto closed_at = std::chrono::steady_clock::now();
    // All three must hold together: the fallback was counted, the viewer is off the direct path,
    // and a new key frame has come. The decoder needs that key frame to go on without the pictures
    // that were lost with the old path.
    ASSERT_TRUE(viewer_.wait_for(
        [keyframes_before](const testing::ViewerStats& s) {
            return s.fallbacks >= 1 && !s.on_direct && s.keyframes > keyframes_before;
        },
        5s));
    // The wait above allows 5 s so that a slow recovery still completes and is measured here
    // against the real limit of 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
    // Asks for more than ten packets after the path closed: with 200 counted before, the wait ends
    // at 211.
    ASSERT_TRUE(viewer_.wait_for([audio_before](const testing::ViewerStats& s) { return s.audio_packets > audio_before + 10; }, 5s))
        << "audio stays on the relay throughout";

    viewer_.close();
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(result_.get());
    expect_no_faults();
    // The block is lifted at the session's end.
    reader.drain();
    // The block may be lifted a moment after the result is in, so one press is not a fair check.
    // Up to 50 presses, each given 200 ms to show, allow about 10 s; the first one seen ends the
    // test.
    for (int i = 0; i < 50 && reader.count_key_presses(0ms) == 0; ++i) {
        reader.press_local_key(38);
        if (reader.count_key_presses(200ms) > 0) return;
    }
    ADD_FAILURE() << "local input still blocked after the session";
}

// Once pictures and input are on the direct path, the relay connection is
// their standby only (audio aside): a viewer that closes it keeps its
// session there, and the session ends when the viewer leaves the direct
// path too.
TEST_F(InAppSession, OnTheDirectPathTheSessionOutlivesTheRelayConnectionAndEndsWhenTheViewerLeaves) {
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/true);
    auto reg = relay_->wait_for_registration(10s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    host_session::testing::XScreenPainter painter(xvfb_.display());
    painter.fill(0, 0, 640, 480, 0xff0000);
    ASSERT_TRUE(viewer_.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                              .code = reg->assigned_code->display(), .password = "abcd2345",
                              .audio_wake_frame = false},
                             10s));
    // Both pictures and input must have moved, or closing the relay connection would still end the
    // session.
    ASSERT_TRUE(viewer_.wait_for([](const testing::ViewerStats& s) { return s.on_direct && s.input_on_direct; }, 15s));
    // Input sent on the direct path is applied once the host reads there.
    testing::X11WindowReader reader(xvfb_.display());
    reader.drain();
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::MouseMove{0.75f, 0.5f}}));
    ASSERT_TRUE(reader.next_motion(10s)) << "input on the direct path";

    // Closes the viewer's side of the relay connection; the direct path stays up until
    // close_direct_path() below.
    viewer_.close();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!viewer_.relay_end() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // The end of the connection is asynchronous and has to be confirmed before painting. Otherwise
    // the blue picture could have come over the relay and would prove nothing.
    ASSERT_TRUE(viewer_.relay_end()) << "the viewer's relay connection is still open";
    painter.fill(0, 0, 640, 480, 0x0000ff);
    auto blue = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[2] > 200; }, 20s);
    ASSERT_TRUE(blue) << "pictures stopped with the relay connection: " << blue.error().to_string();
    EXPECT_TRUE(viewer_.stats().on_direct);
    reader.drain();
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::MouseMove{0.25f, 0.5f}}));
    EXPECT_TRUE(reader.next_motion(10s)) << "input stopped with the relay connection";
    // A wait of zero only asks for the state: timeout means that no result has been set and the
    // session is still running.
    EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout) << "the session ended with the relay connection";

    // Takes away the last path, after which the session has nothing left to serve and must end
    // without an error.
    viewer_.close_direct_path();
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready) << "the session goes on after the viewer has left";
    ASSERT_TRUE(result_.get());
    expect_no_faults();
}

// A direct connection whose peer never grants a stream: the open gives up
// at its limit and the session stays on the relay. The open waits beside the
// session's loop, which goes on serving pictures and input over the relay
// while it waits, and after it has given up.
TEST_F(InAppSession, ADirectPeerThatGrantsNoStreamLeavesTheSessionOnTheRelay) {
    // Created before the session starts, as the test follows the session's progress by counting
    // its log lines.
    log::Capture log;
    // The probe's own line tells when the open begins.
    if (log::level_for("orvendal_transport::p2p_probe") > log::Level::info) (void)log::set_filter("info");
    // Long beside a picture's way to the viewer, however loaded the machine.
    adjust_ = [](HostCoreServices& services) { services.direct_open_limit = 8s; };
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/false);
    auto reg = relay_->wait_for_registration(10s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    host_session::testing::XScreenPainter painter(xvfb_.display());
    painter.fill(0, 0, 640, 480, 0xff0000);
    // The viewer does not dial, so the one direct connection is the one the host makes. It is
    // accepted, but the viewer grants no streams on it, which leaves the host's open waiting.
    ASSERT_TRUE(viewer_.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                              .code = reg->assigned_code->display(), .password = "abcd2345", .dial_host = false,
                              .direct_grants_streams = false, .audio_wake_frame = false},
                             10s));
    auto red = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[0] > 200; }, 20s);
    ASSERT_TRUE(red) << red.error().to_string();

    // Polls every 20 ms for up to 30 s. The count is read once more at the end, so a line that
    // arrives just at the deadline still counts.
    const auto wait_for_line = [&](const char* line) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (log.count(line) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        return log.count(line) >= 1;
    };
    // From here the host's open is pending until its limit of 8 s, and the green picture has to
    // arrive within that time.
    ASSERT_TRUE(wait_for_line("direct QUIC path established (multi-candidate)")) << "no direct connection";
    painter.fill(0, 0, 640, 480, 0x00ff00);
    auto green = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[1] > 200; }, 20s);
    ASSERT_TRUE(green) << "the session stopped serving pictures: " << green.error().to_string();
    // Still no sign of the open giving up, so the green picture was served while it was pending
    // and not after it.
    EXPECT_EQ(log.count("open_bi on direct conn failed; staying on relay"), 0u)
        << "the picture waited for the open on the direct connection";

    ASSERT_TRUE(wait_for_line("open_bi on direct conn failed; staying on relay"))
        << "the open on the direct connection never ended";
    // The same check again after the open has failed: pictures and then input must both still work
    // on the relay.
    painter.fill(0, 0, 640, 480, 0x0000ff);
    auto blue = viewer_.wait_for_frame([](const testing::Picture& p) { return p.at(320, 240)[2] > 200; }, 20s);
    ASSERT_TRUE(blue) << "the session stopped serving pictures: " << blue.error().to_string();
    testing::X11WindowReader reader(xvfb_.display());
    reader.drain();
    ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::MouseMove{0.5f, 0.25f}}));
    auto motion = reader.next_motion(10s);
    ASSERT_TRUE(motion) << "input stopped";
    EXPECT_FALSE(viewer_.stats().on_direct);
    // The session never moved to the direct path, so there was nothing to fall back from; a count
    // above zero would mean that it had switched and come back.
    EXPECT_EQ(viewer_.stats().fallbacks, 0u);

    viewer_.close();
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(result_.get());
    expect_no_faults();
}

// The session's threads use the display's libraries until they have ended,
// and a program may exit as soon as its session has: the session ends only
// once they have, whether the viewer left or the session's task was aborted
// (the application quits, or the page ends the session), also when the
// abort comes while the session is already ending.
enum class Ending { viewer_leaves, aborted, aborted_while_ending };
// Gives the names that appear in the test listing, so they may hold only letters, digits and
// underscores. A new ending needs a case here and a place in the instantiation below.
const char* name_of(Ending e) {
    switch (e) {
        case Ending::viewer_leaves: return "ViewerLeaves";
        case Ending::aborted: return "Aborted";
        case Ending::aborted_while_ending: return "AbortedWhileEnding";
    }
    // Reached only by a value outside the enumerators; it keeps a return on every path.
    return "";
}
// GoogleTest finds this by overload lookup and prints the ending's name in failure messages
// instead of a bare value.
void PrintTo(Ending e, std::ostream* os) { *os << name_of(e); }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class InAppSessionEnd : public InAppSession, public ::testing::WithParamInterface<Ending> {};

// Holds the cursor thread at the gate after its loop is done, which makes the moment "teardown
// begun, thread not yet ended" last as long as the test needs. The session must give no result
// during that time.
TEST_P(InAppSessionEnd, EndsOnlyOnceItsThreadsHaveEnded) {
    // Shared with the wrapped loop, which lives in the services and runs on a session thread. The
    // future is taken here, before the wrapper can set the promise.
    auto reached = std::make_shared<std::promise<void>>();
    auto reached_end = reached->get_future();
    adjust_ = [gate = gate_, reached](HostCoreServices& services) {
        // The initialiser copies the real loop before the assignment replaces it, so the wrapper
        // calls the original and not itself. The promise can be set only once, so this suits a
        // single session in which the loop runs once.
        services.cursor_loop = [loop = services.cursor_loop, gate, reached](auto events, auto stop, auto rect) {
            loop(std::move(events), std::move(stop), std::move(rect));
            reached->set_value();
            gate->wait(60s);  // a hang guard: the test opens it
        };
    };
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/true);
    auto reg = relay_->wait_for_registration(10s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    ASSERT_TRUE(viewer_.join({.relay_addr = relay_->address(), .fingerprint_hex = relay_->fingerprint_hex(),
                              .code = reg->assigned_code->display(), .password = "abcd2345", .direct = false,
                              .audio_wake_frame = false},
                             10s));
    ASSERT_TRUE(viewer_.wait_for([](const testing::ViewerStats& s) { return s.pictures >= 1; }, 20s));

    // The third ending starts like the first, with the viewer leaving; its abort comes only after
    // the cursor loop has returned.
    if (GetParam() == Ending::aborted) abort();
    else viewer_.close();
    ASSERT_EQ(reached_end.wait_for(20s), std::future_status::ready) << "the cursor loop never ended";
    // The cursor thread ends once the teardown has told it to stop.
    if (GetParam() == Ending::aborted_while_ending) abort();
    // The thread is still at the gate, so a result within these 3 s would mean that the session
    // did not wait for it.
    EXPECT_EQ(result_.wait_for(3s), std::future_status::timeout) << "the session ended before its cursor thread";
    gate_->release();
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    auto result = result_.get();
    // Both aborted endings must report the abort, even when the session had already begun to end
    // because the viewer left.
    if (GetParam() != Ending::viewer_leaves) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "aborted") << "the caller sees the abort, after the teardown";
    } else {
        EXPECT_TRUE(result) << result.error().to_string();
    }
}

// A viewer's pointer flood with an injector that cannot keep up: the moves
// it is behind with are merged, everything else arrives in order, and the
// viewer's stream is read no further ahead of the injector than the input
// queue holds.
TEST_F(InAppSession, AFloodOfMovesIsMergedAndTheStreamIsReadOnlyAsFastAsInputIsApplied) {
    using host_session::testing::InputFlood;
    using host_session::testing::SlowInjector;
    const InputFlood flood;
    // Filled by the injector on a session thread and read by the test under its lock.
    auto record = std::make_shared<SlowInjector::Record>();
    // Keeps the injector on hold until the test has seen the input queue fill up.
    std::promise<void> go_on;
    // Holds a copy of the input queue's sender, through which the queue's length can be read from
    // outside. The length reads as 0 before the capture loop has started and after the test has
    // dropped the copy.
    struct Probe {
        std::mutex mu;
        std::optional<host_session::InputCmdSender> sender;
        std::size_t queued() {
            std::lock_guard lock(mu);
            return sender ? sender->queued() : 0;
        }
    };
    auto probe = std::make_shared<Probe>();
    auto pasted = std::make_shared<std::atomic<bool>>(false);
    // The future is shared so that the sink factory, which must be copyable, can hold it and pass
    // it to the injector.
    adjust_ = [&, go = go_on.get_future().share()](HostCoreServices& services) {
        // The capture loop is where the queue's sender passes by: the wrapper keeps a copy for the
        // probe and hands everything on to the real loop.
        services.capture_loop = [loop = services.capture_loop, probe](auto cells, auto events, auto input) {
            {
                std::lock_guard lock(probe->mu);
                probe->sender = input;
            }
            return loop(std::move(cells), std::move(events), std::move(input));
        };
        // Besides the record and the hold, the injector gets two questions it can ask while
        // applying an event: how many commands are queued, and whether the marker text has reached
        // the clipboard.
        services.input_sink = [record, go, probe, pasted]() -> Result<std::unique_ptr<input::InputSink>> {
            return std::make_unique<SlowInjector>(
                record, go, [probe] { return probe->queued(); }, [pasted] { return pasted->load(); });
        };
        // The clipboard text is the marker in the flood. Setting a flag when it arrives shows how
        // far the stream has been read while the injector is still behind.
        services.control.write_clipboard = [pasted](const std::string&) -> Status {
            pasted->store(true);
            return {};
        };
    };
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/false);
    ASSERT_TRUE(join(viewer_));
    // Sent as fast as the stream takes it; the clipboard text is the marker.
    auto sender = std::async(std::launch::async, [&]() -> Status {
        for (const auto& e : flood.before_marker) OV_CHECK(viewer_.send_input(e));
        OV_CHECK(viewer_.send_input(InputEvent{InputEvent::ClipboardText{"marker"}}));
        for (const auto& e : flood.after_marker) OV_CHECK(viewer_.send_input(e));
        return {};
    });

    // Waits until the injector is really holding an event; only then can the queue behind it fill.
    ASSERT_TRUE(SlowInjector::wait(*record, 20s, [](const auto& r) { return r.held; }));
    const auto full_by = std::chrono::steady_clock::now() + 20s;
    while (probe->queued() < host_session::kInputCmdQueueCapacity && std::chrono::steady_clock::now() < full_by)
        std::this_thread::sleep_for(1ms);
    // With the injector on hold nothing leaves the queue, so it must reach exactly its capacity
    // and stay there.
    ASSERT_EQ(probe->queued(), host_session::kInputCmdQueueCapacity);
    go_on.set_value();
    ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(sender.get());
    // The flood's closing event comes last, so once it has been applied everything before it has
    // been applied or merged. The test for emptiness has to come before back().
    ASSERT_TRUE(SlowInjector::wait(*record, 30s, [](const auto& r) {
        return !r.applied.empty() && InputFlood::is_closing(r.applied.back());
    }));
    {
        // Gives up the test's copy of the sender before the session shuts down, so the test holds
        // no end of the queue during the teardown.
        std::lock_guard lock(probe->mu);
        probe->sender.reset();
    }
    viewer_.close();
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(result_.get());

    std::lock_guard lock(record->mu);
    // The flood knows which moves may be merged and checks the rest for order and completeness;
    // the next check bounds how far reading had run ahead at the marker.
    flood.expect_applied(record->applied);
    host_session::testing::expect_bounded_at_marker(flood, *record);
    EXPECT_EQ(record->released, 1);
    expect_no_faults();
}

// A session that ends with the viewer's input queued behind a slow display:
// what is queued is dropped with the session, what it holds is let go, and
// the next session's display receives nothing until its own viewer sends.
TEST_F(InAppSession, TheNextSessionReceivesNoneOfTheInputOfTheSessionBefore) {
    // Shared by the displays of both sessions. Every event carries the number of its session, so
    // input left over from the first would show even while the second is running.
    struct Injected {
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::pair<int, InputEvent>> applied;  // session, event
        std::vector<int> released;
        std::chrono::steady_clock::time_point first_ended = std::chrono::steady_clock::time_point::max();
        std::size_t applied_when_first_ended = 0;
    };
    auto injected = std::make_shared<Injected>();
    // A display slow enough that the first session's backlog would keep it
    // busy long after the session's end.
    class SlowDisplay final : public input::InputSink {
    public:
        SlowDisplay(std::shared_ptr<Injected> to, int session) : to_(std::move(to)), session_(session) {}
        // Records the event before the delay, so the test learns of it as soon as it is applied.
        // The delay is outside the lock, which leaves the record readable meanwhile.
        Status apply(InputEvent e) override {
            {
                std::lock_guard lock(to_->mu);
                to_->applied.emplace_back(session_, std::move(e));
            }
            to_->changed.notify_all();
            std::this_thread::sleep_for(200ms);
            return {};
        }
        Status release_held() override {
            std::lock_guard lock(to_->mu);
            to_->released.push_back(session_);
            return {};
        }

    private:
        std::shared_ptr<Injected> to_;
        int session_;
    };
    // Read by adjust_ on each start and copied into the sink factory, so the first session's
    // display keeps number 1 when this changes to 2.
    int session = 1;
    adjust_ = [&](HostCoreServices& services) {
        services.input_sink = [injected, n = session]() -> Result<std::unique_ptr<input::InputSink>> {
            return std::make_unique<SlowDisplay>(injected, n);
        };
    };
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/false);
    ASSERT_TRUE(join(viewer_));
    // At 200 ms each, a hundred key presses would take the display 20 s, far longer than the
    // session lives once the viewer closes.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(viewer_.send_input(InputEvent{InputEvent::Key{proto::Key::KeyA, true, {}, false}}));
    {
        std::unique_lock lock(injected->mu);
        // Waits for the first event to be applied, so the session ends with one key held and
        // others still to come.
        ASSERT_TRUE(injected->changed.wait_for(lock, 20s, [&] { return !injected->applied.empty(); }));
    }
    viewer_.close();
    ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(result_.get());
    {
        std::lock_guard lock(injected->mu);
        injected->first_ended = std::chrono::steady_clock::now();
        // The count to compare with later: if 3 events had been applied by now, exactly 4 must be
        // there after the next viewer's single key.
        injected->applied_when_first_ended = injected->applied.size();
        EXPECT_EQ(injected->released, std::vector<int>{1}) << "the key the viewer held is let go with its session";
    }

    // Must change before start(), which calls adjust_ at once. The new session runs on the same
    // loop and thread as the first.
    session = 2;
    start(host_auth::CodeOnly{"abcd2345", std::nullopt}, /*audio=*/false);
    testing::TestViewer next;
    ASSERT_TRUE(join(next));
    // A picture shows that the second session is fully running before its viewer sends, which also
    // gives any leftover input time to appear.
    ASSERT_TRUE(next.wait_for([](const testing::ViewerStats& s) { return s.pictures >= 1; }, 20s));
    const InputEvent own = InputEvent::Key{proto::Key::KeyB, true, {}, false};
    ASSERT_TRUE(next.send_input(own));
    {
        std::unique_lock lock(injected->mu);
        // Looks for an event with the second session's number, so a late one from the first cannot
        // end the wait.
        ASSERT_TRUE(injected->changed.wait_for(lock, 20s, [&] {
            return !injected->applied.empty() && injected->applied.back().first == 2;
        }));
        EXPECT_EQ(injected->applied.size(), injected->applied_when_first_ended + 1)
            << "nothing of the first session's input was applied after it ended";
        EXPECT_EQ(injected->applied.back().second, own) << "the next session's first input is its viewer's own";
        EXPECT_LT(injected->applied_when_first_ended, 100u) << "the first session's backlog was dropped";
    }
    next.close();
    ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(result_.get());
    EXPECT_EQ(next.faults(), std::vector<std::string>{});
}

// Runs the test once for each ending, with the ending's name as the suffix, such as
// EndsOnlyOnceItsThreadsHaveEnded/Aborted.
INSTANTIATE_TEST_SUITE_P(Endings, InAppSessionEnd,
                         ::testing::Values(Ending::viewer_leaves, Ending::aborted, Ending::aborted_while_ending),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(name_of(info.param)); });

// Needs no display: the session must stop before it uses any service but getenv, so the others are
// left unset.
TEST(InAppSessionErrors, NoRelayFingerprintEndsTheAttemptBeforeAnyTraffic) {
    auto relay = testing::TestRelay::start().value();
    asio::io_context io;
    auto services = std::make_shared<HostCoreServices>();
    services->getenv = [](const char*) { return std::optional<std::string>(); };
    SessionParams params;
    // relay_fingerprint is deliberately left at its default here; everything else needed to reach
    // the relay is given.
    params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
    params.auth = host_auth::CodeOnly{};
    int reports = 0;
    params.status = [&](const HostStatus&) { ++reports; };
    std::optional<SessionResult> result;
    asio::co_spawn(io, run_session(std::move(params), services), [&](std::exception_ptr, SessionResult r) {
        result = std::move(r);
    });
    // Runs the attempt on the test's own thread and returns when no work is left. The handler's
    // references to locals therefore stay valid, and the result is set by the next line.
    io.run();
    ASSERT_TRUE(result);
    // The outer optional says that the handler ran; the Result inside it must hold an error.
    EXPECT_FALSE(*result);
    EXPECT_EQ(reports, 1) << "Connecting only";
    EXPECT_TRUE(relay->registrations().empty());
}

TEST(InAppSessionErrors, ARelayErrorEndsTheAttemptWithItsMessage) {
    auto relay = testing::TestRelay::start().value();
    // Set before the session starts, so that its first registration already gets this answer.
    relay->answer_register_with_error("code taken");
    asio::io_context io;
    auto services = std::make_shared<HostCoreServices>();
    services->getenv = [](const char*) { return std::optional<std::string>(); };
    SessionParams params;
    params.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
    params.relay_fingerprint = relay->fingerprint();
    // The fields reappear in the registration checked below: "f00d" as the host fingerprint,
    // "open" as the access mode and the last string as the owner's device id.
    params.auth = host_auth::Configured{"pw", "f00d", "open", "8d3c1b1e-0000-4000-8000-000000000001", std::nullopt};
    params.status = [](const HostStatus&) {};
    std::optional<SessionResult> result;
    asio::co_spawn(io, run_session(std::move(params), services), [&](std::exception_ptr, SessionResult r) {
        result = std::move(r);
    });
    io.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // The full text carries a prefix, while cause() gives the relay's words alone, so they can be
    // shown without taking the text apart.
    EXPECT_EQ(result->error().to_string(), "relay error: code taken");
    EXPECT_EQ(result->error().kind(), kRelayRefusedKind) << "a refusal the user can be told of";
    EXPECT_EQ(result->error().cause(), "code taken");
    auto regs = relay->registrations();
    // Exactly one registration: a refusal ends the attempt and is not tried again.
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].owner_device_id, "8d3c1b1e-0000-4000-8000-000000000001");
    EXPECT_EQ(regs[0].host_fingerprint, "f00d");
    EXPECT_EQ(regs[0].code_mode_access, "open");
    // The environment given above is empty, so no name is sent, rather than an empty one.
    EXPECT_EQ(regs[0].display_name, std::nullopt);
}

TEST(InAppSessionErrors, DisplayNameFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    // COMPUTERNAME wins when both variables are set, a name is used as it stands ("studio.local"
    // keeps its suffix), and with neither there is no name.
    const std::vector<std::pair<Env, std::optional<std::string>>> cases = {
        {{{"COMPUTERNAME", "Studio"}, {"HOSTNAME", "studio.local"}}, "Studio"},
        {{{"HOSTNAME", "studio.local"}}, "studio.local"},
        {{}, std::nullopt},
    };
    for (const auto& [env, expected] : cases) {
        // Holds a reference to the case's map, which is enough because it is used only within this
        // pass of the loop.
        auto getenv = [&env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(display_name(getenv), expected);
    }
}

}  // namespace
}  // namespace ov::host_core
