/*
 * Starts sessions from page arguments and checks where they go: to a runner in this process or,
 * when service_connected is set, to a daemon over its socket. The fixture's conductor supplies the
 * relay, and its runner only records parameters and waits to be aborted. Ticket mode needs enrol()
 * first and adds a heartbeat, which anonymous mode does not. Outcomes are read from the command's
 * answer, the recorded parameters and requests, and the log. A start that succeeds replaces the
 * running session, while one that fails must leave it alone.
 */
#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "ov/host_lib/fingerprint.h"
#include "session_fixture.h"

namespace ov::host_lib {
namespace {

using testing::DaemonConn;
using testing::FakeDaemon;
using testing::kFp;
using testing::SessionFixture;
using conductor_client::testing::Reply;
using namespace std::chrono_literals;

// Yields an optional, as the runner's desired_code is, so an expected code and an expected absence
// compare the same way.
std::optional<proto::SessionCode> code(const char* digits) { return proto::SessionCode::parse(digits); }

// A daemon that records the one message of each request.
struct RecordingDaemon : FakeDaemon {
    explicit RecordingDaemon(const std::filesystem::path& socket)
        : FakeDaemon(socket, [this](DaemonConn& c) {
              c.accept_hello();
              record(c.read_frame().value_or("<none>"));
          }) {}
};

// The mode is required and must be a known one, and a desired_code given as a number is refused. A
// null password decodes like an absent one, and ticket mode drops a desired_code. The debug form
// prints *** for a value that is set and None for one that is not, so a log can tell them apart
// without the value.
TEST(StartSessionArgsTest, DecodesEitherModeAndNeverShowsThePasswordOrTheCode) {
    struct Case {
        const char* json;
        const char* debug;  // nullptr: refused
    } cases[] = {
        {R"({"mode":"ticket","password":"s3cret"})", R"(Ticket { password: Some("***") })"},
        {R"({"mode":"ticket","desired_code":"123456789"})", "Ticket { password: None }"},
        {R"({"mode":"anonymous","password":null,"desired_code":"123 456 789"})",
         R"(Anonymous { password: None, desired_code: Some("***") })"},
        {R"({"mode":"anonymous","password":"pw"})", R"(Anonymous { password: Some("***"), desired_code: None })"},
        {R"({"password":"pw"})", nullptr},
        {R"({"mode":"code"})", nullptr},
        {R"({"mode":"anonymous","desired_code":123})", nullptr},
        {R"("anonymous")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto args = read_start_session_args(c.json);
        if (!c.debug) {
            EXPECT_FALSE(args);
            continue;
        }
        ASSERT_TRUE(args) << args.error().to_string();
        EXPECT_EQ(debug_form(*args), c.debug);
    }
}

// Dashes and spaces are dropped, and exactly nine ASCII digits must remain. Eight or ten digits,
// an empty string and nine Arabic-Indic digits do not fail the start: it goes ahead with no
// desired code.
TEST_F(SessionFixture, AnonymousStartRunsInProcessWithTheNormalisedCode) {
    struct Case {
        std::optional<std::string> desired;
        std::optional<proto::SessionCode> expected;
    } cases[] = {
        {"123-456-789", code("123456789")}, {"123 456 789", code("123456789")}, {"123456789", code("123456789")},
        {"12345678", std::nullopt},         {"1234567890", std::nullopt},        {"", std::nullopt},
        {std::nullopt, std::nullopt},       {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desired.value_or("(none)"));
        auto started = anonymous(std::nullopt, c.desired);
        ASSERT_TRUE(started) << started.error();
        // A successful start answers with JSON null; what became of the session reaches the page
        // through events.
        EXPECT_EQ(*started, "null");
        // Held while p refers into the vector, and released at the end of each round, since the
        // next start takes the same mutex to record itself.
        std::lock_guard lock(runner.mu);
        const InProcessParams& p = runner.started.back();
        EXPECT_EQ(p.desired_code, c.expected);
        EXPECT_EQ(p.relay_addr, "127.0.0.1:4433");
        ASSERT_TRUE(p.relay_fingerprint);
        // The 64 hex digits become 32 bytes: the second pair, 11, is byte 1, and the last pair, an
        // upper-case FF, is byte 31.
        EXPECT_EQ((*p.relay_fingerprint)[1], 0x11);
        EXPECT_EQ((*p.relay_fingerprint)[31], 0xff);
        EXPECT_FALSE(p.password) << "no password stays none";
        EXPECT_FALSE(p.identity);
        EXPECT_TRUE(p.allow_audio);
    }
    // The eight rows make eight starts. Aborted runners end on threads of their own, so the count
    // is waited for, not read once.
    EXPECT_TRUE(runner.wait_running(1)) << "each start ends the runner before it";
    EXPECT_TRUE(has_in_process());
    EXPECT_FALSE(has_heartbeat());
    EXPECT_EQ(capture.count("in-process session started"), std::size(cases));
    EXPECT_EQ(capture.count("DIAG start_session called from page"), std::size(cases));
    EXPECT_EQ(requests_to("/api/v1/relays/pick"), std::size(cases));
    // Session events come from the status callback, which the fake runner stores but does not
    // call.
    EXPECT_TRUE(shell.events_now().empty()) << "the start itself sends no session event";
}

TEST_F(SessionFixture, APageThatOpensLaterIsToldTheSessionAsTheLastEventLeftIt) {
    // Asks current_session the way a page does, through the dispatcher, and returns the success
    // flag with the JSON.
    auto current = [&] {
        testing::PendingCall p("current_session", "{}");
        EXPECT_TRUE(dispatch(shell, host, p.call));
        EXPECT_EQ(p.answer.wait_for(0s), std::future_status::ready) << "answered before the dispatcher returns";
        return p.answer.get();
    };
    const std::pair<bool, std::string> idle{
        true, R"({"session":{"status":"idle","code":null,"message":null,"relay":null},"service_connected":false})"};
    EXPECT_EQ(current(), idle);

    ASSERT_TRUE(anonymous("live-pw1", "123456789"));
    RunnerStatus status;
    {
        std::lock_guard lock(runner.mu);
        // Copied out under the lock and called after it is released, so that nothing the callback
        // does can meet a mutex this test holds.
        status = runner.statuses.back();
    }
    // The report carries the code but no password; the password in the event is the one given to
    // the start. The digits 123456789 are shown as 123-456-789.
    status({RunnerReport::Kind::Registered, code("123456789"), std::nullopt});
    EXPECT_EQ(current().second, R"({"session":{"status":"waiting","code":"123-456-789","password":"live-pw1",)"
                                R"("message":null,"relay":null},"service_connected":false})");
    status({RunnerReport::Kind::ViewerConnected, code("123456789"), std::nullopt});
    EXPECT_EQ(current().second, R"({"session":{"status":"paired","code":"123-456-789","password":"live-pw1",)"
                                R"("message":null,"relay":null},"service_connected":false})");
    EXPECT_EQ(shell.events_now().back().second, R"({"status":"paired","code":"123-456-789","password":"live-pw1",)"
                                                R"("message":null,"relay":null})");

    // This flag is not part of the event. After end_session the session part is back to idle while
    // service_connected reads true, so the answer joins two separate sources.
    host.session->service_connected.store(true);
    ASSERT_TRUE(end_session(shell, host));
    EXPECT_EQ(current().second,
              R"({"session":{"status":"idle","code":null,"message":null,"relay":null},"service_connected":true})");
}

TEST_F(SessionFixture, TicketStartRunsInProcessUnderTheDeviceIdentity) {
    // The text is appended to the members enrol() already writes, hence the leading comma.
    enrol(R"(,"relay":{"display_name":"R","region":"eu","tls_fingerprint":")" + std::string(kFp) +
          R"("},"code_mode_access":"org","allow_audio":false,"rotate_code_on_disconnect":true,"lock_host_on_disconnect":true)");
    auto started = ticket("pw");
    ASSERT_TRUE(started) << started.error();
    {
        std::lock_guard lock(runner.mu);
        ASSERT_EQ(runner.started.size(), 1u);
        const InProcessParams& p = runner.started[0];
        ASSERT_TRUE(p.identity);
        EXPECT_EQ(p.identity->machine_fingerprint, stable_fingerprint(t.machine));
        // These values come from the relay-connect answer above, not from the page, which gave
        // only the password.
        EXPECT_EQ(p.identity->code_mode_access, "org");
        EXPECT_EQ(p.identity->device_id.to_string(), testing::kDeviceId);
        EXPECT_EQ(p.desired_code, code("123456789")) << "the device's public id is the code asked for";
        EXPECT_EQ(p.password, "pw");
        EXPECT_FALSE(p.allow_audio);
        EXPECT_TRUE(p.relay_fingerprint);
    }
    // The answer turns on two switches and leaves out the password one, which must then read as
    // false.
    auto rotation = host.data->rotation();
    EXPECT_TRUE(rotation.rotate_code_on_disconnect);
    EXPECT_FALSE(rotation.rotate_password_on_disconnect);
    EXPECT_TRUE(rotation.lock_host_on_disconnect);
    EXPECT_TRUE(has_heartbeat());
    // The two requests are relay-connect and the first heartbeat. The manual clock is not moved
    // here, so no second beat falls due, and the count below can be exact.
    ASSERT_TRUE(t.conductor.wait_for_requests(2, 5s)) << "the heartbeat's first beat goes out at once";
    for (const auto& r : t.conductor.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer dev-cred") << r.target;
    // The relay is asked for before the heartbeat begins, so request 0 is relay-connect.
    EXPECT_EQ(t.conductor.requests()[0].body, R"({"region_hint":null})");
    EXPECT_EQ(requests_to("/api/v1/devices/self/heartbeat"), 1u);
}

TEST_F(SessionFixture, TheDaemonRoadSendsThePlanAndStartsNothingHere) {
    // Has to be listening before the first start, because the flag set next sends each start to
    // this socket.
    RecordingDaemon daemon(host.daemon_socket);
    host.session->service_connected = true;
    ASSERT_TRUE(anonymous(std::nullopt, "123 456 789"));
    // Each request is a connection of its own, which the fake daemon reads
    // on a thread of its own: the first is taken before the second is sent.
    ASSERT_TRUE(daemon.wait_for_received(1));
    // The last three members do not appear in the message expected below: the plan sent to the
    // daemon holds only part of the conductor's answer.
    enrol(R"(,"relay":{"display_name":"R","region":"eu","tls_fingerprint":"aa:bb"},"code_mode_access":"org",)"
          R"("allow_audio":false,"blackout_window_classes":"x","show_remote_cursor":true,"allow_clipboard":true)");
    ASSERT_TRUE(ticket("pw"));
    ASSERT_TRUE(daemon.wait_for_received(2));
    // Compared as text, so key order counts. A missing password is sent as "", whereas the
    // in-process road keeps it absent. The owner's device id and code_mode_access appear only for
    // the ticket start. The fingerprint "aa:bb" is passed on as it came, though the in-process
    // road refuses one with colons.
    EXPECT_EQ(daemon.received(),
              (std::vector<std::string>{
                  std::string(R"({"kind":"start_code_session","relay_addr":"127.0.0.1:4433","password":"",)") +
                      R"("desired_code":"123-456-789","relay_tls_fingerprint":")" + kFp + R"(","allow_audio":true})",
                  R"({"kind":"start_code_session","relay_addr":"127.0.0.1:4433","password":"pw",)"
                  R"("desired_code":"123-456-789","owner_device_id":"1e2d3c4b-5a69-4788-9aab-bccddeeff001",)"
                  R"("relay_tls_fingerprint":"aa:bb","code_mode_access":"org","allow_audio":false})"}));
    EXPECT_EQ(runner.count_started(), 0u);
    EXPECT_FALSE(has_in_process());
    EXPECT_TRUE(has_heartbeat()) << "the ticket mode beats whichever road it takes";
    EXPECT_EQ(capture.count("session delegated to host daemon"), 2u);
    EXPECT_EQ(capture.count("in-process session started"), 0u);
}

TEST_F(SessionFixture, ANewStartEndsTheRunnerAndHeartbeatOfTheLastOne) {
    // With no extra members the answer has neither a relay fingerprint nor switches, and the
    // ticket start still succeeds.
    enrol("");
    ASSERT_TRUE(ticket());
    ASSERT_TRUE(has_heartbeat());
    ASSERT_TRUE(anonymous());
    EXPECT_TRUE(runner.wait_running(1));
    EXPECT_FALSE(has_heartbeat()) << "an anonymous start leaves no heartbeat";
    EXPECT_EQ(host.data->rotation().rotate_code_on_disconnect, false) << "absent switches are false";

    RecordingDaemon daemon(host.daemon_socket);
    // From here the same call takes the daemon road. The runner left by the anonymous start must
    // end although nothing replaces it in this process.
    host.session->service_connected = true;
    ASSERT_TRUE(anonymous());
    EXPECT_TRUE(runner.wait_running(0)) << "the daemon road ends the runner too";
    EXPECT_FALSE(has_in_process());
}

TEST_F(SessionFixture, FailedStartsAnswerTheirTextAndLeaveWhatRuns) {
    using Host = testing::SessionHost;
    // The device's binding is set up before the session that must survive:
    // a change of it would end that session by itself.
    const auto enrolled = [](Host& h) { h.enrol(""); };
    // For each case, binding runs before the surviving session starts and arrange after it, so
    // that arrange breaks only the second start. With both permissions missing, screen recording
    // is the one named.
    struct Case {
        const char* name;
        std::function<void(Host&)> arrange;
        bool ticket;
        std::string text;  // a trailing '*' matches a prefix
        std::function<void(Host&)> binding = nullptr;
    } cases[] = {
        {"no screen recording", [](Host& h) { h.probe.screen = false; }, false, "permission-needed:screen-recording"},
        {"neither permission", [](Host& h) { h.probe.screen = h.probe.input = false; }, false,
         "permission-needed:screen-recording"},
        {"no accessibility", [](Host& h) { h.probe.input = false; }, false, "permission-needed:accessibility"},
        {"relay pick refused",
         [](Host& h) { h.t.conductor.set("GET", "/api/v1/relays/pick", Reply::with_status(503, R"({"error":"busy"})")); },
         false, "relay pick: *"},
        {"relay connect refused",
         [](Host& h) {
             h.t.conductor.set("POST", "/api/v1/devices/self/relay-connect", Reply::with_status(401, R"({"error":"no"})"));
         },
         true, "device_relay_connect: *", enrolled},
        {"signed in, registration fails",
         [](Host& h) { h.host.data->with_state([](Persisted& p) { p.auth_token = "tok"; }); }, true,
         "no user_id in persisted state"},
        {"no device id", [](Host&) {}, true, "ticket mode requires a registered device — re-login via orvendal-host",
         [](Host& h) {
             // The credential from enrol() stays, so the start counts as provisioned and gets as
             // far as the check for the device id. The next case does the same with the public id.
             h.enrol("");
             h.host.data->with_state([](Persisted& p) { p.device_id.reset(); });
         }},
        {"no public id", [](Host&) {}, true, "ticket mode requires device_public_id in state.json — re-login",
         [](Host& h) {
             h.enrol("");
             h.host.data->with_state([](Persisted& p) { p.device_public_id_raw.reset(); });
         }},
        {"daemon gone", [](Host& h) { h.host.session->service_connected = true; }, false,
         "daemon delegate: connect daemon socket: *"},
        {"fingerprint with colons",
         [](Host& h) {
             std::string fp;
             // Builds 32 pairs joined by 31 colons. The number of bytes is right, yet the form is
             // refused.
             for (int i = 0; i < 32; ++i) fp += (i ? ":" : "") + std::string("ab");
             h.t.conductor.set("GET", "/api/v1/relays/pick",
                               Reply::with_status(200, R"({"relay_addr":"r:1","relay":{"display_name":"R","region":"eu",)"
                                                       R"("tls_fingerprint":")" + fp + R"("}})"));
         },
         false, "relay certificate fingerprint: *"},
        {"fingerprint one digit short",
         [](Host& h) {
             // Dropping the first digit leaves 63, which can't make 32 whole bytes.
             h.t.conductor.set("GET", "/api/v1/relays/pick",
                               Reply::with_status(200, R"({"relay_addr":"r:1","relay":{"display_name":"R","region":"eu",)"
                                                       R"("tls_fingerprint":")" + std::string(kFp).substr(1) + R"("}})"));
         },
         false, "relay certificate fingerprint: *"},
        {"no runner", [](Host& h) { h.host.in_process_runner = nullptr; }, false,
         "in-process session host is not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ov::log::Capture logs;
        // Host is the fixture type here, through the alias above, and h.host is the application's
        // own. A new one per case keeps one case's changes from the next, and its destructor
        // aborts the runner and waits for it to end.
        Host h;
        if (c.binding) c.binding(h);
        // Anonymous even in the ticket cases, so no heartbeat runs beforehand and the check for
        // one below concerns the failed start alone.
        ASSERT_TRUE(h.anonymous());  // a session that must survive the failure
        ASSERT_TRUE(h.runner.wait_running(1));
        c.arrange(h);
        auto result = c.ticket ? h.ticket() : h.anonymous();
        ASSERT_FALSE(result);
        if (c.text.back() == '*') EXPECT_TRUE(result.error().starts_with(c.text.substr(0, c.text.size() - 1))) << result.error();
        else EXPECT_EQ(result.error(), c.text);
        // The one start counted is the surviving session's own.
        EXPECT_EQ(h.runner.count_started(), 1u) << "nothing new was started";
        EXPECT_EQ(h.runner.count_running(), 1) << "the running session keeps running";
        EXPECT_TRUE(h.has_in_process());
        EXPECT_FALSE(h.has_heartbeat()) << "a failed start records no heartbeat";
        // Goes by the case's name: a case that expects this log record must have a name beginning
        // with "fingerprint".
        const bool bad_fp = std::string(c.name).starts_with("fingerprint");
        EXPECT_EQ(logs.count("conductor tls_fingerprint didn't parse"), bad_fp ? 1u : 0u);
    }
}

// In ticket mode the heartbeat may begin before the session is handed over, so a failed delegation
// has to stop it again. The flag is set with nothing listening on the socket, which makes the
// delegation fail.
TEST_F(SessionFixture, AHeartbeatBegunForAFailedStartIsStopped) {
    enrol("");
    const auto beats = [&] { return requests_to("/api/v1/devices/self/heartbeat"); };
    host.session->service_connected = true;  // and no daemon
    auto result = ticket();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("daemon delegate: ")) << result.error();
    // Moves the manual clock on by 135 seconds in three steps. The short real sleeps give a
    // heartbeat thread that is still alive time to wake and send its request.
    for (int i = 0; i < 3; ++i) {
        clock.advance(45s);
        std::this_thread::sleep_for(50ms);
    }
    // The first beat races with the stop, so both zero and one are accepted.
    EXPECT_LE(beats(), 1u) << "at most the first beat, none after the failure";
    EXPECT_EQ(host.data->rotation().rotate_code_on_disconnect, false);
}

// Without enrol() there is neither a device credential nor a signed-in user, so the start is
// refused before the permission probe or the conductor is reached.
TEST_F(SessionFixture, TheTicketModeWithoutEnrolmentAsksNothingOfAnyone) {
    auto result = ticket();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "host is not provisioned: needs either a logged-in user (generic mode) or an install-token bootstrap "
              "(configured mode)");
    EXPECT_EQ(probe.asked, 0) << "refused before any permission is queried";
    EXPECT_TRUE(t.conductor.requests().empty());
    // The call is logged before the refusal, so a refused start also leaves a record.
    EXPECT_EQ(capture.count("DIAG start_session called from page"), 1u);
}

}  // namespace
}  // namespace ov::host_lib
