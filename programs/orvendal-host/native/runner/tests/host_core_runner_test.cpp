/*
 * Runs the runner against scripted session functions and checks how it repeats, delays, reports
 * and stops sessions, then checks failure wording and relay address parsing. Sessions and status
 * callbacks record what happens under a mutex and signal a condition variable, on which the test
 * thread waits for at most ten seconds. Where a test claims that nothing more happens, it aborts
 * the task and joins it first, so that a late call or report would still be counted.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ov/base/log.h"
#include "ov/host_lib/host_core_runner.h"
#include "ov/transport/quic_connection.h"

namespace ov::host_lib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RunnerReport::Kind;

// A session function that plays a script of outcomes, then runs until aborted.
struct ScriptedSessions {
    std::mutex mu;
    std::condition_variable cv;
    // Entry i is the outcome of call i, counted from zero; a call past the end runs until it is
    // aborted.
    std::vector<SessionOutcome> script;
    std::vector<host_core::SessionParams> calls;
    std::vector<Clock::time_point> when;
    std::vector<RunnerReport> reports;

    // The lambda is no coroutine itself. It hands the pointer and the parameters to play, whose
    // coroutine frame keeps its own copies, so the session does not depend on the lambda object
    // staying alive.
    SessionFn fn() {
        return [this](host_core::SessionParams params) -> asio::awaitable<SessionOutcome> {
            return play(this, std::move(params));
        };
    }
    static asio::awaitable<SessionOutcome> play(ScriptedSessions* self, host_core::SessionParams params) {
        params.status(host_core::host_status::Connecting{});
        // The reports expected below have no entry for these numbers, so this also checks that
        // statistics are not passed on.
        params.status(host_core::host_status::Stats{100, 3});
        std::optional<SessionOutcome> next;
        {
            std::lock_guard lock(self->mu);
            // The size before the push is this call's index: with five scripted outcomes the sixth
            // call gets index 5 and finds none.
            const std::size_t i = self->calls.size();
            self->calls.push_back(params);
            self->when.push_back(Clock::now());
            if (i < self->script.size()) next = self->script[i];
            self->cv.notify_all();
        }
        if (next) co_return *next;
        params.status(host_core::host_status::Registered{proto::SessionCode::parse("111222333"), false});
        params.status(host_core::host_status::ViewerConnected{proto::SessionCode::parse("111222333")});
        // Like a real session, one that is aborted comes back with an error.
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        std::error_code ec;
        // redirect_error turns the cancelled wait into an error code instead of an exception, so
        // control reaches the failure returned below.
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return fail("await relay messages");
    }
    RunnerStatus status() {
        return [this](const RunnerReport& r) {
            std::lock_guard lock(mu);
            reports.push_back(r);
            cv.notify_all();
        };
    }
    // The condition is evaluated with mu held, so it may read calls and reports directly but must
    // not lock mu itself. It gives false if the condition still fails after ten seconds.
    template <class F>
    bool wait(F done) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, done);
    }
};

std::vector<Kind> kinds(const std::vector<RunnerReport>& reports) {
    std::vector<Kind> out;
    for (const auto& r : reports) out.push_back(r.kind);
    return out;
}

TEST(HostCoreRunnerTest, RestartsKeepTheCodeAndOnlyFailuresWait) {
    ScriptedSessions s;
    const auto code = proto::SessionCode::parse("123456789");
    s.script = {fail("relay refused"), fail(Error("handshake").context("register")), SessionOutcome{code},
                SessionOutcome{std::nullopt}, fail("gone")};
    ov::log::Capture capture;
    auto runner = make_host_core_runner({s.fn(), 200ms, 1600ms});
    InProcessParams params;
    params.relay_addr = "127.0.0.1:4433";
    params.password = "pw";
    params.identity = ConfiguredIdentity{"fp", "org", *conductor_client::Uuid::parse("1e2d3c4b-5a69-4788-9aab-bccddeeff001")};
    params.allow_audio = false;
    auto task = runner(params, s.status());
    // Five sessions give two reports each and the sixth gives three, which makes 13. Both counts
    // are needed because the sixth call is recorded before its last two reports are sent.
    ASSERT_TRUE(s.wait([&] { return s.calls.size() == 6 && s.reports.size() >= 13; }));
    task.abort();
    // With the task over, the exact comparisons below also show that the aborted sixth session led
    // to no error report.
    task.join();

    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.calls.size(), 6u) << "nothing starts after the abort";
    // Per session: its own connecting, then the runner's word on how it ended.
    EXPECT_EQ(kinds(s.reports),
              (std::vector<Kind>{Kind::Connecting, Kind::Error, Kind::Connecting, Kind::Error, Kind::Connecting,
                                 Kind::Reconnecting, Kind::Connecting, Kind::Reconnecting, Kind::Connecting, Kind::Error,
                                 Kind::Connecting, Kind::Registered, Kind::ViewerConnected}))
        << "and nothing is reported after it";
    std::vector<std::optional<proto::SessionCode>> asked;
    for (const auto& call : s.calls) {
        const auto* auth = std::get_if<host_core::host_auth::Configured>(&call.auth);
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->password, "pw");
        EXPECT_EQ(auth->host_fingerprint, "fp");
        EXPECT_EQ(auth->code_mode_access, "org");
        EXPECT_EQ(auth->owner_device_id, "1e2d3c4b-5a69-4788-9aab-bccddeeff001");
        EXPECT_FALSE(call.audio);
        EXPECT_EQ(call.relay_addr.port(), 4433);
        asked.push_back(auth->desired_code);
    }
    // The first two sessions fail and yield no code, so three ask for none. The third ends with a
    // code, which the fourth asks for; neither the fourth's end without a code nor the fifth's
    // failure makes the runner forget it.
    EXPECT_EQ(asked, (std::vector<std::optional<proto::SessionCode>>{std::nullopt, std::nullopt, std::nullopt, code,
                                                                      code, code}));
    // Measured from start to start. Scripted sessions return at once, so this is nearly all the
    // runner's own wait: gap(0) follows the first failure, gap(2) the good end of the third
    // session.
    auto gap = [&](std::size_t i) { return s.when[i + 1] - s.when[i]; };
    EXPECT_GE(gap(0), 200ms);
    EXPECT_GE(gap(1), 400ms) << "the delay doubles";
    EXPECT_LT(gap(2), 200ms) << "a good end restarts at once";
    // Without a reset this third failure would wait 800 ms, after 200 and 400.
    EXPECT_GE(gap(4), 200ms);
    EXPECT_LT(gap(4), 800ms) << "a good end resets the delay";
    // The aborted session also comes back with an error; a count of four would mean that the
    // runner took it for a failure to retry.
    EXPECT_EQ(capture.count("in-process session failed; retrying"), 3u);
    EXPECT_EQ(capture.count("in-process session ended; reconnecting with same code"), 1u);
    bool cause_logged = false;
    for (const auto& line : capture.lines())
        if (line.message == "in-process session failed; retrying")
            cause_logged = cause_logged || line.fields.find("register: handshake") != std::string::npos;
    EXPECT_TRUE(cause_logged) << "the step and its cause, not the step alone";
    EXPECT_EQ(s.reports[1].message, "relay refused") << "an error event says why";
    EXPECT_EQ(s.reports[3].message, "register: handshake");
    EXPECT_EQ(s.reports[5].message, std::nullopt) << "only an error carries a message";
}

// What the page is told of a failed session: a name it has words for where
// the cause is one a user or an administrator can act on.
TEST(HostCoreRunnerTest, AFailedSessionIsExplainedByItsCause) {
    using transport::ConnectionError;
    auto transport_error = [](ConnectionError::Kind kind, std::string reason) {
        return ConnectionError{kind, 0, std::move(reason)}.to_error().context("await connect");
    };
    // Named causes drop the context steps around them: "ticket expired" under "relay error"
    // becomes "relay-refused:ticket expired". Causes without a name give the whole text, outermost
    // step first.
    struct Case {
        Error error;
        const char* message;
    } cases[] = {
        {transport_error(ConnectionError::Kind::certificate_refused,
                         "invalid peer certificate: relay cert fingerprint mismatch (expected 00\u2026, got 01\u2026)"),
         "relay-certificate-mismatch"},
        {transport_error(ConnectionError::Kind::handshake_timed_out, "no answer within 10 s"), "relay-no-answer:10"},
        {transport_error(ConnectionError::Kind::refused, ""), "relay-refused:connection refused by peer"},
        {Error("ticket expired").set_kind(std::string(host_core::kRelayRefusedKind)).context("relay error"),
         "relay-refused:ticket expired"},
        {Error("stream reset by peer: error code 0")
             .set_kind(std::string(host_core::kRelayClosedKind))
             .context("read length prefix")
             .context("recv HostRegistered"),
         "relay-closed"},
        // A relay that went silent once up: no name for it, the whole text.
        {ConnectionError{ConnectionError::Kind::timed_out, 0, ""}.to_error().context("await relay messages"),
         "await relay messages: connection timed out"},
        {Error("no viewer key").context("derive keys"), "derive keys: no viewer key"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_message(c.error), c.message) << c.error.to_string();
}

// The address fails to resolve on each try, so the session function is never called and the
// reports are all the runner's own. The join then shows that an abort also works while no session
// is running.
TEST(HostCoreRunnerTest, AnUnresolvableRelayRetriesAndAnAbortEndsTheWait) {
    ScriptedSessions s;
    ov::log::Capture capture;
    auto runner = make_host_core_runner({s.fn(), 20ms, 80ms});
    InProcessParams params;
    params.relay_addr = "relay.example";  // no port
    auto task = runner(params, s.status());
    ASSERT_TRUE(s.wait([&] { return s.reports.size() >= 4; }));
    task.abort();
    task.join();
    std::lock_guard lock(s.mu);
    EXPECT_TRUE(s.calls.empty());
    for (const auto& r : s.reports) EXPECT_EQ(r.kind, Kind::Reconnecting);
    bool found = false;
    // The error text holds the address in quotes, which may be escaped once more in the log field,
    // so both spellings are accepted.
    for (const auto& line : capture.lines())
        if (line.message == "in-process: relay DNS lookup failed; retrying")
            found = found || line.fields.find(R"(DNS lookup for \"relay.example\")") != std::string::npos ||
                    line.fields.find(R"(DNS lookup for "relay.example")") != std::string::npos;
    EXPECT_TRUE(found);
}

// A session that takes the abort in, resets its task's cancellation state to
// run its teardown and comes back with an orderly end: the runner still ends
// there, and reports and starts nothing more.
TEST(HostCoreRunnerTest, AfterASessionThatTookTheAbortInTheRunnerStartsNothingMore) {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::vector<RunnerReport> reports;
    SessionFn session = [&](host_core::SessionParams) -> asio::awaitable<SessionOutcome> {
        // The state goes in as reference parameters and not as captures, because this inner lambda
        // is a temporary that is gone while its coroutine still runs.
        return [](std::mutex& mu, std::condition_variable& cv, int& calls) -> asio::awaitable<SessionOutcome> {
            {
                std::lock_guard lock(mu);
                ++calls;
                cv.notify_all();
                // A runner that goes on regardless ends here: its stop was asked for once already.
                if (calls > 1) throw std::runtime_error("a session started after the abort");
            }
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            std::error_code ec;
            co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // After this the cancellation state no longer shows the abort, and the outcome below
            // is one that would otherwise lead to a reconnect, so neither tells the runner to
            // stop.
            co_await asio::this_coro::reset_cancellation_state();
            co_return SessionOutcome{proto::SessionCode::parse("123456789")};
        }(mu, cv, calls);
    };
    ov::log::Capture capture;
    auto runner = make_host_core_runner({session, 20ms, 80ms});
    InProcessParams params;
    params.relay_addr = "127.0.0.1:4433";
    auto task = runner(params, [&](const RunnerReport& r) {
        std::lock_guard lock(mu);
        reports.push_back(r);
    });
    {
        // Makes sure that the abort meets a running session and not the steps before it. The scope
        // gives mu back before the join, since a session or a report needs it to finish.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 1; }));
    }
    task.abort();
    task.join();
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1) << "nothing starts after the abort";
    EXPECT_TRUE(reports.empty()) << "nothing is reported after it";
    EXPECT_EQ(capture.count("in-process session ended; reconnecting with same code"), 0u);
}

// Sessions that run until aborted and then take `teardown` to come back, as
// a session does that waits for its threads.
struct SlowTeardowns {
    std::mutex mu;
    std::condition_variable cv;
    // Start and return times, guarded by mu. During its teardown a session is in began but not yet
    // in ended.
    std::vector<Clock::time_point> began, ended;
    std::chrono::milliseconds teardown{};

    SessionFn fn() {
        return [this](host_core::SessionParams) -> asio::awaitable<SessionOutcome> { return run(this); };
    }
    static asio::awaitable<SessionOutcome> run(SlowTeardowns* self) {
        self->note(self->began);
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Without this the next co_await would throw at once, as the coroutine still counts as
        // cancelled, and the teardown would take no time.
        co_await asio::this_coro::reset_cancellation_state();
        timer.expires_after(self->teardown);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        self->note(self->ended);
        co_return fail("aborted");
    }
    void note(std::vector<Clock::time_point>& when) {
        std::lock_guard lock(mu);
        when.push_back(Clock::now());
        cv.notify_all();
    }
    bool wait_began(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return began.size() >= n; });
    }
};

// As the application does, a start makes the newer runner before it aborts
// the one it replaces: the newer runner's session begins once the older
// session has come back from its teardown (its relay connection closed, the
// code free again), or, when that teardown outlasts the limit, then.
TEST(HostCoreRunnerTest, ASessionBeginsOnceTheSessionOfTheRunnerItReplacesHasEnded) {
    struct Case {
        const char* name;
        std::chrono::milliseconds teardown;
        std::chrono::milliseconds limit;
        bool waited_for_the_end;
    } cases[] = {
        {"a teardown within the limit", 200ms, 10s, true},
        {"a teardown past the limit", 1500ms, 200ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowTeardowns s;
        s.teardown = c.teardown;
        ov::log::Capture capture;
        auto runner = make_host_core_runner({s.fn(), 20ms, 80ms, c.limit});
        InProcessParams params;
        params.relay_addr = "127.0.0.1:4433";
        auto older = runner(params, [](const RunnerReport&) {});
        ASSERT_TRUE(s.wait_began(1));
        // Taken before the newer runner is started, so its wait cannot have begun earlier and the
        // full limit must lie between this moment and the second start.
        const auto replaced = Clock::now();
        auto newer = runner(params, [](const RunnerReport&) {});
        older.abort();
        ASSERT_TRUE(s.wait_began(2));
        {
            std::lock_guard lock(s.mu);
            if (c.waited_for_the_end) {
                // The newer session runs until its abort further down, so a single entry can only
                // be the older one's.
                ASSERT_EQ(s.ended.size(), 1u) << "the newer session began beside the older one";
                EXPECT_GE(s.began[1], s.ended[0]);
                EXPECT_EQ(capture.count("in-process: an earlier session is still ending; starting beside it"),
                          0u);
            } else {
                EXPECT_TRUE(s.ended.empty());
                EXPECT_GE(s.began[1] - replaced, c.limit);
                EXPECT_EQ(capture.count("in-process: an earlier session is still ending; starting beside it"),
                          1u);
            }
        }
        // Both tasks must be joined before this pass of the loop ends, since their sessions hold a
        // pointer to s.
        newer.abort();
        older.join();
        newer.join();
    }
}

// The rows that succeed include a bracketed IPv6 address, which loses its brackets, and a name
// that must give its IPv4 address even if it has an IPv6 one too. The failing ones have no port,
// an empty one, one that is not a number, or 99999, which is above the highest port, 65535.
TEST(HostCoreRunnerTest, RelayAddressesResolveIPv4First) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: fails
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:4433", "127.0.0.1", 4433}, {"[::1]:5", "::1", 5}, {"localhost:80", "127.0.0.1", 80},
        {"relay", nullptr, 0},                 {"relay:99999", nullptr, 0}, {"relay:x", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The outer optional tells a coroutine that never finished from one that finished with a
        // failure.
        std::optional<Result<asio::ip::udp::endpoint>> got;
        asio::co_spawn(io, resolve_relay(c.text), [&](std::exception_ptr, Result<asio::ip::udp::endpoint> r) { got = r; });
        // run leaves the context stopped when it is out of work; without the restart, rows after
        // the first would return at once with got empty.
        io.restart();
        io.run();
        ASSERT_TRUE(got);
        if (!c.address) {
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().chain().front(), "DNS lookup for " + host_lib::quoted(c.text));
            continue;
        }
        ASSERT_TRUE(*got) << got->error().to_string();
        EXPECT_EQ((*got)->address().to_string(), c.address);
        EXPECT_EQ((*got)->port(), c.port);
    }
    EXPECT_EQ(host_lib::quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
}

}  // namespace
}  // namespace ov::host_lib
