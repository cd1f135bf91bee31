/*
 * Drives the background link loop and the one-shot requests of service_link against a fake daemon
 * on a socket in a temporary folder. LinkFixture runs the loop on a manual clock; what the loop
 * reads from the daemon shows up in the shared SessionState, in the fake shell's events and in the
 * captured log, and the tests check all three. An offline service-status opens each attempt, so
 * attempts are counted by that event. A test must let the link fall asleep before it advances the
 * clock. RequestFixture has no loop and checks what request() returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_daemon.h"
#include "fake_shell.h"
#include "ov/base/log.h"
#include "ov/host_lib/service_link.h"
#include "ov/testing/fixtures.h"

namespace ov::host_lib {
namespace {

using namespace std::chrono_literals;
using service_link::ServiceStatus;
using testing::DaemonConn;
using testing::FakeDaemon;
using testing::FakeShell;

// Opens an attempt, before its outcome is known. Its "connected":false sets it apart from whatever
// status_json() builds, so counting this payload counts attempts and not linked statuses.
constexpr const char* kOffline =
    R"({"connected":false,"connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null})";
constexpr const char* kHello = R"({"kind":"ui","protocol_version":5})";

std::string status_json(bool relay, bool paired) {
    return std::string(R"({"connected":true,"connected_to_relay":)") + (relay ? "true" : "false") +
           R"(,"paired_with_viewer":)" + (paired ? "true" : "false") + R"(,"active_user_session":null})";
}

// Each match overwrites the one before, so the newest cycle's fields come back even when one
// capture spans several cycles; empty when no cycle has ended.
std::string last_debug_error(const ov::log::Capture& capture) {
    std::string out;
    for (const auto& line : capture.lines())
        if (line.message == "daemon link cycle ended; retrying") out = line.fields;
    return out;
}

// How long a test waits in real time for the link to do what it must: a
// guard against a hang, not a measure; a loaded machine takes many times
// longer than an idle one.
constexpr std::chrono::milliseconds kPatience = 60s;

// The link loop on a manual clock against a socket in a test folder.
struct LinkFixture : ::testing::Test {
    ov::testing::TempDir dir;
    std::filesystem::path socket = dir.path() / "run" / "ui.sock";
    FakeShell shell;
    ManualClock clock;
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>();
    // Declared after the shell, clock and state it is given; TearDown() also joins it before any
    // of them is destroyed.
    std::optional<TaskHandle> link;
    ov::log::Capture capture;

    // The retry line is logged below info, so last_debug_error() finds nothing unless the module's
    // debug level is on.
    void SetUp() override { ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_lib=debug")); }
    void TearDown() override {
        stop();
        (void)ov::log::set_filter("info");
    }
    void start() { link = service_link::spawn(shell, state, {socket, &clock}); }
    // Does nothing when no link runs, so a test may stop the link itself and TearDown() can call
    // this again. The join after the abort ensures the loop has ended before a daemon is destroyed
    // or another link starts.
    void stop() {
        if (!link) return;
        link->abort();
        link->join();
        link.reset();
    }
    std::size_t count(const std::string& name, const std::string& payload) {
        std::size_t n = 0;
        for (const auto& [e, p] : shell.events_now()) n += e == name && p == payload;
        return n;
    }
    std::size_t attempts() { return count("service-status", kOffline); }
    // Waits (in real time) until fn() holds.
    template <class F>
    bool eventually(F fn, std::chrono::milliseconds limit = kPatience) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!fn()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Lets the back-off wait run out: no attempt a millisecond early, one on time.
    void expect_wait(std::chrono::milliseconds wait) {
        // The link must be asleep first: time advanced earlier would not count towards its wait. A
        // fatal failure here ends this helper but not the test that called it.
        ASSERT_TRUE(clock.wait_for_sleepers(1, kPatience));
        const auto before = attempts();
        clock.advance(wait - 1ms);
        // Real time in which a premature attempt can show itself; without it the check below could
        // pass before the link had a chance to run. For a wait of 1000 ms the clock now stands 999
        // ms into it.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(attempts(), before) << "attempt before " << wait.count() << " ms";
        clock.advance(1ms);
        EXPECT_TRUE(eventually([&] { return attempts() == before + 1; })) << "no attempt after " << wait.count();
    }
};

TEST(ServiceStatusTest, JsonFormAndPeerRule) {
    EXPECT_EQ(service_link::to_json(ServiceStatus{}), kOffline);
    EXPECT_EQ(service_link::to_json(ServiceStatus{true, true, false, 7u}),
              R"({"connected":true,"connected_to_relay":true,"paired_with_viewer":false,"active_user_session":7})");
    // A peer is accepted when it is root or has the host's own uid: 0 against 1000 passes, 1001
    // against 1000 does not. The last case shows that a host running as root still refuses uid
    // 1000.
    struct Case {
        uid_t peer, self;
        bool allowed;
    } cases[] = {{0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1000, 0, false}};
    for (const auto& c : cases) EXPECT_EQ(service_link::peer_allowed(c.peer, c.self), c.allowed) << c.peer << " " << c.self;
}

TEST_F(LinkFixture, WithoutDaemonTheAttemptsBackOffAndNeverLink) {
    start();
    ASSERT_TRUE(eventually([&] { return attempts() == 1; })) << "the first attempt is made at once";
    // The delay doubles from 1 s and is capped at 15 s, since 8 s doubled would be 16 s. The
    // attempts thus fall at 0, 1, 3, 7, 15, 30, 45 and 60 s on the manual clock.
    for (auto wait : {1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms, 15000ms}) expect_wait(wait);
    EXPECT_FALSE(state->service_connected.load());
    EXPECT_EQ(shell.events_now().size(), attempts()) << "only the offline status goes to the page";
    EXPECT_NE(last_debug_error(capture).find("connect daemon socket: "), std::string::npos) << last_debug_error(capture);
    for (const auto& line : capture.lines()) EXPECT_LT(line.level, ov::log::Level::info) << line.message;
}

TEST_F(LinkFixture, EachPhaseBecomesAStatusAndThenASessionEvent) {
    FakeDaemon daemon(socket, [&](DaemonConn& c) {
        daemon.record(c.accept_hello().value_or(""));
        for (const char* phase : {"connecting", "waiting", "paired", "reconnecting", "idle", "error"}) {
            c.write_frame(std::string(R"({"kind":"code_session_status","status":")") + phase +
                          R"(","code":"123-456-789","password":"pw","message":"m","rejected_code":"111-222-333",)"
                          R"("viewer_name":"Ann"})");
        }
        // Holds the connection open while the test checks; returning would close it and end the
        // cycle.
        c.wait_closed();
    });
    start();
    // One offline status for the attempt, then two events for each of the six phases: 1 + 2 * 6 =
    // 13.
    ASSERT_TRUE(eventually([&] { return shell.events_now().size() == 13; })) << shell.events_now().size();
    EXPECT_EQ(daemon.received(), std::vector<std::string>{kHello});
    EXPECT_TRUE(state->service_connected.load());
    const auto events = shell.events_now();
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"service-status", kOffline}));
    // Both flags follow from the phase: relay holds for waiting, paired and reconnecting, paired
    // for that one phase alone.
    struct Row {
        const char* status;
        bool relay, paired;
    } rows[] = {{"connecting", false, false}, {"waiting", true, false}, {"paired", true, true},
                {"reconnecting", true, false}, {"idle", false, false}, {"error", false, false}};
    // Row i has its status at 1 + 2i and its session event at 2 + 2i: "paired", i = 2, is at 5 and
    // 6, and "error", i = 5, at 11 and 12, the end of the list.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].status);
        EXPECT_EQ(events[1 + 2 * i], (std::pair<std::string, std::string>{"service-status",
                                                                           status_json(rows[i].relay, rows[i].paired)}));
        EXPECT_EQ(events[2 + 2 * i].first, "session-event");
        EXPECT_EQ(events[2 + 2 * i].second,
                  std::string(R"({"status":")") + rows[i].status +
                      R"(","code":"123-456-789","password":"pw","message":"m","relay":null,)"
                      R"("rejected_code":"111-222-333","viewer_name":"Ann"})");
    }
    EXPECT_EQ(state->latest.json(), events.back().second) << "a page that opens now starts from the daemon's last";
    EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(LinkFixture, OtherEventsChangeNothingAndABadOneEndsTheConnection) {
    FakeDaemon daemon(socket, [&](DaemonConn& c) {
        c.accept_hello();
        c.write_frame(R"({"kind":"pong"})");
        c.write_frame(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_mode":"code"})");
        c.write_frame(R"({"kind":"config","has_credential":true})");
        c.write_frame(R"({"kind":"provision_result","ok":true})");
        // Differs from the accepted status above in active_mode alone, so the decode error comes
        // from that value.
        c.write_frame(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_mode":"other"})");
        c.wait_closed();
    });
    start();
    ASSERT_TRUE(clock.wait_for_sleepers(1, kPatience)) << "the bad event ends the cycle";
    EXPECT_EQ(shell.events_now().size(), 1u) << "nothing but the attempt's offline status";
    // A handshake and four decoded events have not raised the flag; that takes a
    // code_session_status. Since the flag outlives a connection until the next attempt, false here
    // means it was not set at all, rather than set and cleared.
    EXPECT_FALSE(state->service_connected.load());
    EXPECT_NE(last_debug_error(capture).find("json decode: "), std::string::npos) << last_debug_error(capture);
    expect_wait(1000ms);
    EXPECT_TRUE(daemon.wait_for_connections(2, kPatience));
}

TEST_F(LinkFixture, BrokenFramesAndHandshakesEndTheCycleWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(DaemonConn&)> script;
        const char* error;
    } cases[] = {
        {"version mismatch", [](DaemonConn& c) { c.accept_hello(R"({"kind":"version_mismatch","service_version":6})"); },
         "daemon handshake rejected: VersionMismatch { service_version: 6 }"},
        {"too large", [](DaemonConn& c) {
             c.accept_hello();
             // One byte more than 64 MiB (67108864). No body follows, so the refusal has to come
             // from the length alone.
             c.write_header(67108865);
         }, "frame too large: 67108865"},
        {"empty frame", [](DaemonConn& c) {
             c.accept_hello();
             // A zero length passes the framing and fails in the JSON decoder, hence the decode
             // text below.
             c.write_frame("");
         }, "json decode: "},
        {"cut short", [](DaemonConn& c) {
             c.accept_hello();
             c.write_header(40);
             // Seven of the 40 announced bytes; the handler then returns, which closes the
             // connection in mid-frame.
             c.write_raw(R"({"kind")");
         },
         "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon(socket, c.script);
        start();
        ASSERT_TRUE(clock.wait_for_sleepers(1, kPatience));
        EXPECT_NE(last_debug_error(capture).find(c.error), std::string::npos) << last_debug_error(capture);
        EXPECT_FALSE(state->service_connected.load());
        // Ends the link before its daemon goes out of scope, and leaves no sleeper behind that
        // could satisfy the next case's wait too soon.
        stop();
    }
}

TEST_F(LinkFixture, AFrameOfExactlySixtyFourMebibytesIsRead) {
    FakeDaemon daemon(socket, [](DaemonConn& c) {
        c.accept_hello();
        std::string body = R"({"kind":"pong"})";
        // JSON allows trailing whitespace, so the padding brings the body to exactly the limit and
        // it still decodes as a pong.
        body.resize(67108864, ' ');
        c.write_frame(body);
        // A pong leaves no trace on the page; this event arriving proves that the large frame was
        // read whole and the stream is still in step.
        c.write_frame(R"({"kind":"code_session_status","status":"waiting"})");
        c.wait_closed();
    });
    start();
    // Writing, reading and decoding 64 MiB is the one heavy step here, and
    // its time grows with the machine's load (and the sanitizers).
    EXPECT_TRUE(eventually([&] { return count("session-event", R"({"status":"waiting","code":null,"message":null,"relay":null})") == 1; },
                           2 * kPatience));
    EXPECT_TRUE(state->service_connected.load());
}

TEST_F(LinkFixture, TheDelayNeverResetsAndTheFlagOutlivesTheConnection) {
    start();
    ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
    for (auto wait : {1000ms, 2000ms, 4000ms, 8000ms}) expect_wait(wait);
    // The daemon comes up 20 s in; the attempt at 30 s links.
    std::atomic<bool> hang_up{false};
    FakeDaemon daemon(socket, [&](DaemonConn& c) {
        c.accept_hello();
        c.write_frame(R"({"kind":"code_session_status","status":"waiting","code":"123-456-789"})");
        while (!hang_up) std::this_thread::sleep_for(2ms);
    });
    expect_wait(15000ms);
    ASSERT_TRUE(eventually([&] { return state->service_connected.load(); }));
    // The daemon restarts: the wait after it is 15 s, and the flag says
    // connected until the next attempt begins.
    hang_up = true;
    ASSERT_TRUE(clock.wait_for_sleepers(1, kPatience));
    EXPECT_TRUE(state->service_connected.load());
    EXPECT_NE(last_debug_error(capture).find("early eof"), std::string::npos) << last_debug_error(capture);
    expect_wait(15000ms);
    EXPECT_TRUE(eventually([&] { return daemon.connections() == 2; }));
}

TEST_F(LinkFixture, ALinkThatCameUpAtOnceWaitsOneSecondAfterItsFirstEnd) {
    std::atomic<int> served{0};
    FakeDaemon daemon(socket, [&](DaemonConn& c) {
        c.accept_hello();
        // Sent on the first connection alone, so a reconnect cannot push the count below past 1.
        // Returning then closes the connection, which starts the wait under test.
        if (served++ == 0) c.write_frame(R"({"kind":"code_session_status","status":"idle"})");
    });
    start();
    ASSERT_TRUE(eventually([&] { return count("service-status", status_json(false, false)) == 1; }));
    // The delay grows with ended cycles, and none came before this link, so its end costs 1 s and
    // not the 15 s of the test above.
    expect_wait(1000ms);
}

// Requests: a connection of their own, the message after the hello, no answer read.
struct RequestFixture : ::testing::Test {
    ov::testing::TempDir dir;
    std::filesystem::path socket = dir.path() / "ui.sock";
};

TEST_F(RequestFixture, SendsTheMessageAfterTheHelloAndReadsNoAnswer) {
    FakeDaemon daemon(socket, [&](DaemonConn& c) {
        daemon.record(c.accept_hello().value_or(""));
        daemon.record(c.read_frame().value_or("<none>"));
        c.write_frame(R"({"kind":"pong"})");
        c.wait_closed();
        daemon.record("closed");
    });
    auto sent = service_link::request(socket, host_ipc::UiBound{host_ipc::UiBound::StopSession{}});
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(std::holds_alternative<host_ipc::UiEvent::Pong>(sent->variant()));
    // The handler runs on after request() has returned, so its last record, made once the client
    // has hung up, must be waited for.
    ASSERT_TRUE(daemon.wait_for_received(3, kPatience));
    EXPECT_EQ(daemon.received(), (std::vector<std::string>{kHello, R"({"kind":"stop_session"})", "closed"}));
}

TEST_F(RequestFixture, FailuresComeBackAtOnceWithTheirText) {
    auto missing = service_link::request(socket, host_ipc::UiBound{host_ipc::UiBound::StopSession{}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("connect daemon socket: ")) << missing.error().to_string();

    FakeDaemon daemon(socket, [](DaemonConn& c) { c.accept_hello(R"({"kind":"rejected","reason":"busy"})"); });
    auto rejected = service_link::request(socket, host_ipc::UiBound{host_ipc::UiBound::StopSession{}});
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().to_string().starts_with("daemon handshake rejected: Rejected")) << rejected.error().to_string();
}

TEST_F(RequestFixture, ASilentDaemonCannotHoldTheCaller) {
    // Leaves the hello unanswered, so the limit has to cover the handshake too.
    FakeDaemon daemon(socket, [](DaemonConn& c) { c.wait_closed(); });
    const auto begin = std::chrono::steady_clock::now();
    auto sent = service_link::request(socket, host_ipc::UiBound{host_ipc::UiBound::StopSession{}}, 300ms);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "daemon did not answer within 300 ms");
    // Ten times the limit, to allow for a loaded machine, yet below the 5000 ms of kRequestLimit:
    // a call that ignored its own limit would fail here.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(service_link::kRequestLimit, 5000ms);
}

}  // namespace
}  // namespace ov::host_lib
