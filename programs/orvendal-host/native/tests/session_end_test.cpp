/*
 * Checks how a sharing session ends and how its state reaches the page. Runner reports pass
 * through event_for() and to_json() to become session events; end_session() asks a linked daemon
 * to stop, aborts the in-process runner and heartbeat, tells the conductor if there is a
 * credential, and sends idle unless the daemon is left to report. The fixture's host holds the
 * state these share, and its service_connected flag decides whether the daemon is asked.
 * shut_down() goes further than an end: it returns after the tasks have finished, not merely been
 * aborted.
 */
#include <gtest/gtest.h>

#include <future>

#include "fake_daemon.h"
#include "ov/host_lib/setup.h"
#include "session_fixture.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using testing::DaemonConn;
using testing::FakeDaemon;
using testing::SessionFixture;
using namespace std::chrono_literals;

constexpr const char* kStopSharing = "/api/v1/devices/self/stop-sharing";

// Keeps the order of emission and drops events of other names, so a comparison with the result
// also proves that no further session event was sent.
std::vector<std::string> session_events(testing::FakeShell& shell) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell.events_now())
        if (name == "session-event") out.push_back(payload);
    return out;
}

TEST(RunnerReportTest, EachReportBecomesItsPageEvent) {
    const auto code = proto::SessionCode::parse("123456789");
    // Code and password reach the page for Registered and ViewerConnected alone; the other kinds
    // are given both and still yield a null code and no password key. A missing code is written as
    // null, while a missing password leaves its key out. The code goes in as 123456789 and comes
    // out as 123-456-789.
    struct Case {
        RunnerReport report;
        std::optional<std::string> password;
        const char* json;
    } cases[] = {
        {{RunnerReport::Kind::Connecting, code, std::nullopt}, "pw", R"({"status":"connecting","code":null,"message":null,"relay":null})"},
        {{RunnerReport::Kind::Registered, code, std::nullopt}, "pw",
         R"({"status":"waiting","code":"123-456-789","password":"pw","message":null,"relay":null})"},
        {{RunnerReport::Kind::Registered, std::nullopt, std::nullopt}, std::nullopt,
         R"({"status":"waiting","code":null,"message":null,"relay":null})"},
        {{RunnerReport::Kind::ViewerConnected, code, std::nullopt}, "pw",
         R"({"status":"paired","code":"123-456-789","password":"pw","message":null,"relay":null})"},
        {{RunnerReport::Kind::Reconnecting, code, std::nullopt}, "pw", R"({"status":"reconnecting","code":null,"message":null,"relay":null})"},
        {{RunnerReport::Kind::Error, code, std::nullopt}, "pw", R"({"status":"error","code":null,"message":null,"relay":null})"},
    };
    for (const auto& c : cases) {
        auto event = event_for(c.report, c.password);
        ASSERT_TRUE(event);
        EXPECT_EQ(to_json(*event), c.json);
    }
    // Why it failed, for the page to say while the runner waits.
    RunnerReport failed{RunnerReport::Kind::Error, code, std::nullopt};
    failed.message = "relay-no-answer:10";
    auto event = event_for(failed, "pw");
    ASSERT_TRUE(event);
    EXPECT_EQ(to_json(*event), R"({"status":"error","code":null,"message":"relay-no-answer:10","relay":null})");
}

TEST_F(SessionFixture, TheRunnersReportsReachThePageWithItsPassword) {
    ASSERT_TRUE(anonymous("pw"));
    RunnerStatus status;
    {
        // The callback is copied under the runner's mutex and called after its release, so the
        // report does not run with the lock held.
        std::lock_guard lock(runner.mu);
        status = runner.statuses.at(0);
    }
    status({RunnerReport::Kind::Registered, proto::SessionCode::parse("987654321"), std::nullopt});
    EXPECT_EQ(session_events(shell), std::vector<std::string>{
                                         R"({"status":"waiting","code":"987-654-321","password":"pw","message":null,"relay":null})"});
}

TEST_F(SessionFixture, EndingWithNothingRunningOnlySaysIdle) {
    auto ended = end_session(shell, host);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, "null");
    EXPECT_EQ(session_events(shell), std::vector<std::string>{testing::kIdleEvent});
    // Nothing was enrolled, so there is no credential to call the conductor with.
    EXPECT_TRUE(t.conductor.requests().empty());
    EXPECT_EQ(capture.count("DIAG end_session called from page"), 1u);
    EXPECT_EQ(capture.count("in-process session aborted"), 0u);
}

TEST_F(SessionFixture, EndingAnAnonymousSessionAbortsItsRunner) {
    ASSERT_TRUE(anonymous());
    ASSERT_TRUE(end_session(shell, host));
    // The runner ends on its own time after the abort, so the test waits for the count to reach 0
    // instead of reading it at once.
    EXPECT_TRUE(runner.wait_running(0));
    EXPECT_FALSE(has_in_process());
    EXPECT_EQ(capture.count("in-process session aborted"), 1u);
    EXPECT_EQ(requests_to(kStopSharing), 0u) << "no credential, no conductor call";
    EXPECT_EQ(session_events(shell), std::vector<std::string>{testing::kIdleEvent});
}

TEST_F(SessionFixture, EndingATicketSessionStopsRunnerAndHeartbeatThenTellsTheConductor) {
    enrol("");
    ASSERT_TRUE(ticket());
    ASSERT_TRUE(end_session(shell, host));
    EXPECT_TRUE(runner.wait_running(0));
    EXPECT_FALSE(has_heartbeat());
    ASSERT_EQ(requests_to(kStopSharing), 1u);
    for (const auto& r : t.conductor.requests()) {
        // The conductor's record holds requests to all targets; the checks below are meant for
        // this one.
        if (r.target != kStopSharing) continue;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Authorization"), "Bearer dev-cred");
        EXPECT_EQ(r.body, "");
    }
    // A second end finds nothing to stop and still tells both.
    ASSERT_TRUE(end_session(shell, host));
    EXPECT_EQ(requests_to(kStopSharing), 2u);
    EXPECT_EQ(session_events(shell), (std::vector<std::string>{testing::kIdleEvent, testing::kIdleEvent}));
    EXPECT_EQ(capture.count("in-process session aborted"), 1u);
}

TEST_F(SessionFixture, EndingAsksTheLinkedDaemonToStopAndStillAbortsARunner) {
    ASSERT_TRUE(anonymous());  // before the link came up
    FakeDaemon daemon(host.daemon_socket, [&](DaemonConn& c) {
        c.accept_hello();
        daemon.record(c.read_frame().value_or("<none>"));
    });
    // Set by hand, as no link runs in this test; the flag is what makes end_session() turn to the
    // daemon.
    host.session->service_connected = true;
    ASSERT_TRUE(end_session(shell, host));
    ASSERT_TRUE(daemon.wait_for_received(1));
    EXPECT_EQ(daemon.received(), std::vector<std::string>{R"({"kind":"stop_session"})"});
    EXPECT_TRUE(runner.wait_running(0));
    EXPECT_EQ(capture.count("in-process session aborted"), 1u);
    // The daemon took the stop, but a runner of the application's own was aborted too, so idle is
    // still sent. In the next test no runner exists and the page gets no event.
    EXPECT_EQ(session_events(shell), std::vector<std::string>{testing::kIdleEvent});
}

// The daemon ends its session when told to, or keeps it while a viewer is
// paired, and says so through the link: the page shows what the daemon
// says, never an idle of the application's own while the daemon serves.
TEST_F(SessionFixture, AnEndTheDaemonTookLeavesThePagesStatusToTheDaemon) {
    enrol("");
    FakeDaemon daemon(host.daemon_socket, [&](DaemonConn& c) {
        c.accept_hello();
        daemon.record(c.read_frame().value_or("<none>"));
    });
    host.session->service_connected = true;
    auto ended = end_session(shell, host);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, "null");
    ASSERT_TRUE(daemon.wait_for_received(1));
    EXPECT_EQ(daemon.received(), std::vector<std::string>{R"({"kind":"stop_session"})"});
    EXPECT_EQ(requests_to(kStopSharing), 1u) << "the conductor is told all the same";
    EXPECT_EQ(session_events(shell), std::vector<std::string>{});
}

TEST_F(SessionFixture, FailuresOfDaemonAndConductorAreLoggedAndTheEndGoesOn) {
    enrol("");
    ASSERT_TRUE(ticket());
    host.session->service_connected = true;  // the daemon has just gone away
    t.conductor.set("POST", kStopSharing, Reply::with_status(401, R"({"error":"bad credential"})"));
    // No daemon listens on the socket and the conductor answers 401, yet the result is still a
    // success with "null". As the daemon did not take the stop, the page gets its idle from here.
    auto ended = end_session(shell, host);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, "null");
    EXPECT_EQ(capture.count("daemon StopSession failed; continuing"), 1u);
    EXPECT_EQ(capture.count("stop-sharing POST failed; directory may stay green briefly"), 1u);
    for (const auto& line : capture.lines()) {
        if (line.message == "daemon StopSession failed; continuing") {
            EXPECT_EQ(line.level, ov::log::Level::debug);
            EXPECT_NE(line.fields.find("connect daemon socket: "), std::string::npos) << line.fields;
        }
    }
    EXPECT_TRUE(runner.wait_running(0));
    EXPECT_FALSE(has_heartbeat());
    EXPECT_EQ(session_events(shell), std::vector<std::string>{testing::kIdleEvent});
}

TEST_F(SessionFixture, ShuttingDownWaitsForEveryTaskThatReportsToTheShell) {
    setup(shell, host, false);
    enrol("");
    ASSERT_TRUE(ticket());
    ASSERT_TRUE(has_in_process());
    ASSERT_TRUE(has_heartbeat());
    shut_down(host);
    // Ended, not only told to: the shell may go at once.
    EXPECT_EQ(runner.count_running(), 0);
    EXPECT_FALSE(has_in_process());
    EXPECT_FALSE(has_heartbeat());
    shell.join_tasks();
}

// A runner ends after its session's teardown, which waits for the session's
// threads: one that an end or a newer start aborted is gone from its slot,
// and shutting down still waits for it.
TEST_F(SessionFixture, ShuttingDownWaitsForRunnersThatAnEndOrANewStartAborted) {
    // Makes an aborted runner stay in the running count until release(), as one with a slow
    // teardown would.
    runner.linger = true;
    ASSERT_TRUE(anonymous());
    ASSERT_TRUE(end_session(shell, host));
    ASSERT_TRUE(anonymous());
    ASSERT_TRUE(anonymous());
    ASSERT_TRUE(end_session(shell, host));
    EXPECT_FALSE(has_in_process());
    // The first runner was aborted by the first end, the second by the start of the third, and the
    // third by the last end. The slot is empty, but all three still run.
    EXPECT_EQ(runner.count_running(), 3) << "aborted, and still ending";
    // shut_down() blocks until the runners are gone, so it needs a thread of its own while this
    // one checks that it waits and then releases them.
    auto down = std::async(std::launch::async, [this] { shut_down(host); });
    EXPECT_EQ(down.wait_for(1s), std::future_status::timeout) << "shut down under runners still ending";
    runner.release();
    ASSERT_EQ(down.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(runner.count_running(), 0);
}

TEST_F(SessionFixture, TheSetupStepStartsTheDaemonLinkForTheSameState) {
    setup(shell, host, false);
    ASSERT_TRUE(host.session);
    FakeDaemon daemon(host.daemon_socket, [](DaemonConn& c) {
        c.accept_hello();
        c.write_frame(R"({"kind":"code_session_status","status":"waiting","code":"123-456-789"})");
        c.wait_closed();
    });
    // The first attempt may have come before the daemon was up.
    for (int i = 0; i < 500 && !host.session->service_connected; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(host.session->service_connected) << "the link writes the state the commands read";
    // The link would go on retrying; it is ended here, before the daemon and the fixture it works
    // with are destroyed.
    host.daemon_link.abort();
    host.daemon_link.join();
    shell.join_tasks();
}

}  // namespace
}  // namespace ov::host_lib
