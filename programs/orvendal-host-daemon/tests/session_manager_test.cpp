#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "ov/async/notify.h"
#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_daemon/session_manager.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::SessionPhase;

// The plans the tests store are root's: every test runs as root.
constexpr uid_t kRoot = 0;

// What the fake sessions saw, and how they end: after reporting waiting
// (and, with an assigned code, paired under that code) they wait for their
// agent to go away, or end at once with an error. Sessions that do not read
// their agent (as the broker before a viewer pairs) end only when the
// manager drops them, after running down for `takes_to_end`.
struct SessionLog {
    std::mutex mu;
    std::vector<selfinit::SessionPlan> plans;
    std::vector<std::uint32_t> agents;
    // When each session started: how far apart the manager's attempts are.
    std::vector<std::chrono::steady_clock::time_point> started;
    bool end_with_error = false;
    std::optional<std::string> assign_code;
    // Reported with waiting: the code the relay registered the session
    // under in place of the one asked for.
    std::optional<std::string> registers_as;
    bool reads_agent = true;
    std::chrono::milliseconds takes_to_end{0};
    std::size_t ended = 0;
    // A session that does not read its agent reports this phase (under the
    // code "555000555") as it is dropped, and notes what the status showed
    // right after: a brokered session's tasks report as they run down.
    std::optional<host_ipc::SessionPhase> reports_while_ending;
    std::optional<Snapshot> status_after_late_report;
    std::shared_ptr<StatusPublisher> status;
    // With `ends_when_answered`, the next session ends in the first turn of
    // the manager's strand after the daemon has answered the hello on
    // `newer` (a duplicate descriptor of the test's end of a newer agent's
    // connection), which the test sets before it gives `newer_connecting`;
    // it sets `saw_answer` then. The test reads the answer only after that,
    // or the session could look for it in vain.
    bool ends_when_answered = false;
    int newer = -1;
    std::shared_ptr<async::Notify> newer_connecting = async::Notify::create();
    bool saw_answer = false;
};

// True once the daemon has written to `fd`, asked without waiting.
bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Ends in the first turn of the session's strand (and so of the manager's,
// which runs it) that finds the daemon's answer on `fd`: it yields the
// strand turn by turn meanwhile. On a runtime of one thread the turn after
// the one in which the manager wrote the answer comes before the write's own
// completion, so the session ends while the manager's accept of that agent is
// still completing.
asio::awaitable<Status> end_when_answered(std::shared_ptr<SessionLog> log) {
    co_await log->newer_connecting->notified();
    int fd = -1;
    {
        std::lock_guard lock(log->mu);
        fd = log->newer;
    }
    auto executor = co_await asio::this_coro::executor;
    while (!answered(fd)) co_await asio::post(executor, asio::use_awaitable);
    std::lock_guard lock(log->mu);
    log->saw_answer = true;
    co_return Status{};
}

asio::awaitable<Status> fake_session(std::shared_ptr<SessionLog> log, selfinit::SessionPlan plan,
                                     agent_link::AgentConn agent, async::WatchReceiver<bool> shutdown,
                                     imp::PhaseCallback phase) {
    bool fail_now = false;
    bool reads_agent = true;
    std::chrono::milliseconds takes_to_end{0};
    std::optional<std::string> assigned, registered_as;
    std::optional<SessionPhase> late_report;
    bool ends_when_answered = false;
    {
        std::lock_guard lock(log->mu);
        log->plans.push_back(plan);
        log->agents.push_back(agent.session_id);
        log->started.push_back(std::chrono::steady_clock::now());
        fail_now = log->end_with_error;
        assigned = log->assign_code;
        registered_as = log->registers_as;
        reads_agent = log->reads_agent;
        takes_to_end = log->takes_to_end;
        late_report = log->reports_while_ending;
        ends_when_answered = std::exchange(log->ends_when_answered, false);
    }
    phase(SessionPhase::Connecting);
    phase(SessionPhase::Waiting, registered_as);
    if (assigned) phase(SessionPhase::Paired, assigned);
    if (fail_now) co_return fail("relay closed");
    if (ends_when_answered) {
        auto ended = co_await end_when_answered(log);
        co_return ended;
    }
    if (!reads_agent) {
        auto changed = co_await shutdown.changed();
        (void)changed;
        // Runs down as a brokered session's tasks do, however often it is
        // aborted meanwhile.
        co_await asio::this_coro::reset_cancellation_state(
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        if (late_report) {
            phase(*late_report, "555000555");
            std::lock_guard lock(log->mu);
            log->status_after_late_report = log->status->current();
        }
        asio::steady_timer run_down(co_await asio::this_coro::executor, takes_to_end);
        std::error_code ec;
        co_await run_down.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(log->mu);
        ++log->ended;
        co_return Status{};
    }
    // Until the agent closes its end (or the manager drops the session).
    char byte;
    std::error_code ec;
    co_await agent.read_half.socket().async_read_some(asio::buffer(&byte, 1),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    (void)shutdown;
    co_return Status{};
}

struct Manager {
    TestEnv t;
    std::shared_ptr<SessionLog> sessions = std::make_shared<SessionLog>();
    std::shared_ptr<StatusPublisher> status = std::make_shared<StatusPublisher>();
    std::shared_ptr<async::Notify> wake = async::Notify::create();
    std::shared_ptr<PlanSlot> plan = std::make_shared<PlanSlot>();
    // A period longer than the test: every refusal of one user falls into
    // one report.
    PeerAccess access{t.console, std::chrono::hours(1)};
    std::filesystem::path path = t.dir.path() / "run" / "agent.sock";
    agent_link::Listener listener = *imp::bind_socket(t.rt.executor(), path, "agent");
    async::WatchReceiver<Snapshot> seen = status->subscribe();
    async::TaskHandle task;

    // `periods` are in force from the manager's first accept on.
    explicit Manager(Periods periods = TestEnv::short_periods(), int threads = 3) : t(threads) {
        t.env.periods = periods;
        sessions->status = status;
        // Not a value the manager publishes: reaching idle means it did.
        status->publish(Snapshot{std::nullopt, std::nullopt, SessionPhase::Error});
        auto log = sessions;
        imp::SessionRun run = [log](selfinit::SessionPlan p, agent_link::AgentConn a, async::WatchReceiver<bool> s,
                                    imp::PhaseCallback cb) {
            return fake_session(log, std::move(p), std::move(a), std::move(s), std::move(cb));
        };
        task = t.rt.spawn(
            imp::run_session_manager({&listener, &t.env, &access, status, wake, plan, std::move(run)}));
    }
    ~Manager() { t.rt.stop(); }

    std::unique_ptr<Client> agent() {
        auto c = std::make_unique<Client>(path);
        c->send(Hello{Hello::Agent{5, static_cast<std::uint32_t>(::getuid())}});
        EXPECT_EQ(c->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        return c;
    }
    // An agent of `user`, handshaken; none when it could not connect.
    std::unique_ptr<Client> agent_as(uid_t user) {
        auto c = Client::as_user(user, path);
        if (!c) return nullptr;
        c->send(Hello{Hello::Agent{5, user}});
        EXPECT_EQ(c->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        return c;
    }

    // Waits until the status shows `phase` (polling the published values);
    // the limit guards against a hang on a loaded machine, it measures nothing.
    bool reaches(SessionPhase phase, std::optional<std::string> code = std::nullopt,
                 std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto now = status->current();
            if (now.phase == phase && (!code || now.code == code)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::size_t session_count() {
        std::lock_guard lock(sessions->mu);
        return sessions->plans.size();
    }
};

selfinit::SessionPlan ui_plan(std::optional<std::string> code) {
    selfinit::SessionPlan p;
    p.relay_addr = "relay:1";
    p.password = "pw";
    p.desired_code = std::move(code);
    return p;
}

TEST(SessionManager, WithoutAPlanItIdlesAndLetsTheAgentGo) {
    Manager m;
    ov::log::Capture logs;
    // Stamped before the agent connects: the idle wait starts once it is in.
    const auto start = std::chrono::steady_clock::now();
    auto agent = m.agent();
    EXPECT_TRUE(m.reaches(SessionPhase::Idle));
    EXPECT_TRUE(agent->at_eof());  // closed after the idle wait
    EXPECT_GE(std::chrono::steady_clock::now() - start, m.t.env.periods.idle_wait);
    EXPECT_EQ(logs.count("agent connected; starting session"), 1u);
    EXPECT_EQ(m.session_count(), 0u);
}

TEST(SessionManager, AStoredPlanEndsTheIdleWaitAndRunsWithTheNextAgent) {
    Manager m;
    m.t.env.periods.idle_wait = 5s;
    auto first = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Idle));
    m.plan->store(ui_plan("111222333"), kRoot);
    m.wake->notify_one();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(first->at_eof());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto second = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting, "111222333"));
    EXPECT_EQ(m.status->current().password, "pw");
    EXPECT_EQ(m.session_count(), 1u);
    EXPECT_TRUE(m.plan->peek().has_value());  // kept for the next session

    ov::log::Capture logs;
    second.reset();  // the session ends: reconnecting, then the next agent
    EXPECT_TRUE(m.reaches(SessionPhase::Reconnecting, "111222333"));
    auto third = m.agent();
    EXPECT_TRUE(m.reaches(SessionPhase::Waiting));
    EXPECT_EQ(m.session_count(), 2u);
    EXPECT_EQ(logs.count("broker session ended with error"), 0u);
}

TEST(SessionManager, ANewerAgentSupersedesTheRunningSession) {
    Manager m;
    m.plan->store(ui_plan(std::nullopt), kRoot);
    auto first = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting));
    EXPECT_FALSE(m.status->current().code.has_value());
    ov::log::Capture logs;
    auto second = m.agent();
    EXPECT_TRUE(first->at_eof());  // the old session and its agent are dropped
    EXPECT_TRUE(eventually([&] { return m.session_count() >= 2; }));
    EXPECT_EQ(m.session_count(), 2u);
    EXPECT_EQ(logs.count("new agent connected; superseding stale session"), 1u);
    EXPECT_EQ(logs.count("session ended; waiting for agent to reconnect"), 1u);
}

// A session that no viewer has joined serves nobody: when the desktop
// application withdraws or replaces its plan, it ends at once (the broker's
// relay connection with it), and the status shows what the daemon holds now.
// One a viewer has paired with runs on to its own end, and the slot's plan
// is the next session's. A plan stored again unchanged changes nothing.
TEST(SessionManager, AStoredPlanWithdrawnOrReplacedEndsASessionOnlyWhileNoViewerHasPaired) {
    enum class Change { Withdrawn, Replaced, StoredAgain };
    struct Case {
        const char* name;
        Change change;
        bool paired;
    };
    const Case cases[] = {
        {"withdrawn, no viewer", Change::Withdrawn, false},
        {"replaced, no viewer", Change::Replaced, false},
        {"stored again unchanged, no viewer", Change::StoredAgain, false},
        {"withdrawn, a viewer paired", Change::Withdrawn, true},
        {"replaced, a viewer paired", Change::Replaced, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        if (c.paired) m.sessions->assign_code = "999888777";
        m.plan->store(ui_plan("123456789"), kRoot);
        auto agent = m.agent();
        ASSERT_TRUE(m.reaches(c.paired ? SessionPhase::Paired : SessionPhase::Waiting));
        ov::log::Capture logs;
        auto next = ui_plan("222333444");
        next.password = "pw2";
        switch (c.change) {
            case Change::Withdrawn: m.plan->clear(); break;
            case Change::Replaced: m.plan->store(next, kRoot); break;
            case Change::StoredAgain: m.plan->store(ui_plan("123456789"), kRoot); break;
        }
        m.wake->notify_one();
        if (!c.paired && c.change != Change::StoredAgain) {
            if (c.change == Change::Withdrawn) {
                EXPECT_TRUE(m.reaches(SessionPhase::Idle));
                EXPECT_EQ(m.status->current(), Snapshot{}) << "nothing of the ended session is shown";
                EXPECT_EQ(logs.count("session plan withdrawn before a viewer paired; ending session"), 1u);
            } else {
                EXPECT_TRUE(m.reaches(SessionPhase::Connecting, "222333444"));
                EXPECT_EQ(m.status->current().password, "pw2");
                EXPECT_EQ(logs.count("session plan replaced before a viewer paired; ending session"), 1u);
            }
            EXPECT_TRUE(agent->at_eof()) << "the session and its agent link end at once";
            EXPECT_EQ(logs.count("session ended; waiting for agent to reconnect"), 1u);
        } else {
            // The session runs on until it ends by itself, its agent gone.
            agent->shut_write();
            EXPECT_TRUE(m.reaches(SessionPhase::Reconnecting, "123456789"));
            EXPECT_EQ(logs.count("session plan withdrawn before a viewer paired; ending session"), 0u);
            EXPECT_EQ(logs.count("session plan replaced before a viewer paired; ending session"), 0u);
        }
        ASSERT_EQ(m.session_count(), 1u);

        // The next agent runs what the slot holds.
        auto newer = m.agent();
        if (c.change == Change::Withdrawn) {
            EXPECT_TRUE(m.reaches(SessionPhase::Idle));
            EXPECT_EQ(m.session_count(), 1u);
        } else {
            ASSERT_TRUE(eventually([&] { return m.session_count() == 2; }));
            std::lock_guard lock(m.sessions->mu);
            EXPECT_EQ(m.sessions->plans.at(1), c.change == Change::Replaced ? next : ui_plan("123456789"));
        }
    }
}

// A newer agent that completes its handshake as the running session ends has
// done all it should: it is the next pass's agent, not turned away with the
// race the session's end won.
TEST(SessionManager, ANewerAgentHandshakenAsTheSessionEndsIsServedNext) {
    // One thread: the session ends in the turn after the one in which the
    // manager answered the newer hello, before that answer's completion.
    Manager m(TestEnv::short_periods(), 1);
    m.sessions->ends_when_answered = true;
    m.plan->store(ui_plan("123456789"), kRoot);
    auto first = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting));
    ov::log::Capture logs;
    Client newer(m.path);
    ASSERT_TRUE(newer.connected());
    const int watched = ::dup(newer.fd());
    {
        std::lock_guard lock(m.sessions->mu);
        m.sessions->newer = watched;
    }
    m.sessions->newer_connecting->notify_one();
    newer.send(Hello{Hello::Agent{5, static_cast<std::uint32_t>(::getuid())}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m.sessions->mu);
        return m.sessions->saw_answer;
    }));
    EXPECT_EQ(newer.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    // Either the next session runs on the newer agent or the daemon has
    // closed it.
    EXPECT_TRUE(eventually([&] { return m.session_count() >= 2 || shut_by_daemon(newer); }));
    EXPECT_FALSE(shut_by_daemon(newer));
    ASSERT_EQ(m.session_count(), 2u) << "the newer agent is served next";
    EXPECT_TRUE(m.reaches(SessionPhase::Waiting));
    // The session's end won the race: the newer agent superseded nothing.
    EXPECT_EQ(logs.count("new agent connected; superseding stale session"), 0u);
    EXPECT_EQ(logs.count("session ended; waiting for agent to reconnect"), 1u);
    EXPECT_TRUE(first->at_eof());
    ::close(watched);
}

// No publication of a session follows its end status, also when its tasks
// report a phase as they run down after the manager has dropped the session:
// the page would show a session that is over as waiting or paired.
TEST(SessionManager, NoPhaseReportOfADroppedSessionFollowsItsEndStatus) {
    constexpr uid_t kUser = 54321;
    enum class End { AgentLeft, Superseded, UserLeftConsole };
    struct Case {
        const char* name;
        End end;
        SessionPhase late;
    };
    const Case cases[] = {
        {"the agent left before a viewer paired", End::AgentLeft, SessionPhase::Waiting},
        {"a newer agent superseded it", End::Superseded, SessionPhase::Paired},
        {"the agent's user left the console", End::UserLeftConsole, SessionPhase::Paired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        ::chmod(m.t.dir.path().c_str(), 0755);
        m.t.console.set(kUser);
        m.sessions->reads_agent = false;
        m.sessions->reports_while_ending = c.late;
        m.plan->store(ui_plan("123456789"), kRoot);
        std::unique_ptr<Client> agent;
        if (c.end == End::UserLeftConsole) {
            agent = m.agent_as(kUser);
            ASSERT_TRUE(agent);
        } else {
            agent = m.agent();
        }
        ASSERT_TRUE(m.reaches(SessionPhase::Waiting, "123456789"));
        std::unique_ptr<Client> newer;
        switch (c.end) {
            case End::AgentLeft:
                agent->shut_write();
                break;
            case End::Superseded:
                newer = m.agent();
                break;
            case End::UserLeftConsole:
                m.t.console.set(1000);
                break;
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(m.sessions->mu);
            return m.sessions->status_after_late_report.has_value();
        }));
        const auto shown = [&] {
            std::lock_guard lock(m.sessions->mu);
            return *m.sessions->status_after_late_report;
        }();
        if (c.end == End::UserLeftConsole) {
            EXPECT_EQ(shown, Snapshot{}) << "idle, with nothing of the session";
        } else {
            EXPECT_EQ(shown.phase, SessionPhase::Reconnecting);
            EXPECT_EQ(shown.code, "123456789");
            EXPECT_EQ(shown.password, "pw");
        }
    }
}

// With `in_session`, the agent of a session that waits for its viewer; else
// none, and the manager waits for an agent.
std::unique_ptr<Client> waiting_session(Manager& m, bool in_session) {
    m.plan->store(ui_plan("123456789"), kRoot);
    if (!in_session) return nullptr;
    auto first = m.agent();
    EXPECT_TRUE(m.reaches(SessionPhase::Waiting));
    return first;
}

constexpr const char* kHandshakeFailedOnAgentSocket = "agent socket: closed connections that failed the handshake";

TEST(SessionManager, AFailedHandshakeDuringASessionLeavesItRunning) {
    Manager m;
    m.plan->store(ui_plan("123456789"), kRoot);
    auto agent = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting));
    ov::log::Capture logs;
    {
        Client bad(m.path);
        bad.send(Hello{Hello::Agent{4, 0}});
        EXPECT_EQ(bad.read<HelloAck>(), HelloAck{HelloAck::VersionMismatch{5}});
    }
    EXPECT_TRUE(eventually([&] { return logs.count(kHandshakeFailedOnAgentSocket) > 0; }));
    EXPECT_EQ(logs.count(kHandshakeFailedOnAgentSocket), 1u);
    EXPECT_EQ(logs.count("agent accept (supersede watch) failed; retrying"), 0u);
    EXPECT_EQ(m.status->current().phase, SessionPhase::Waiting);
    EXPECT_EQ(m.session_count(), 1u);
}

// The agent socket takes one client at a time: a client that connects and
// says nothing holds the next agent for the hello limit, and for no more, as
// the daemon runs (its own limit, no pause after the failure), whether an
// agent is awaited or a session runs. A real agent writes its hello as soon
// as it has connected.
TEST(SessionManager, ASilentConnectionDelaysTheNextAgentByNoMoreThanTheHelloLimit) {
    const auto limit = Periods{}.hello_timeout;
    for (const bool in_session : {false, true}) {
        SCOPED_TRACE(in_session ? "during a session" : "waiting for an agent");
        auto periods = TestEnv::short_periods();
        periods.hello_timeout = limit;
        periods.supersede_retry = Periods{}.supersede_retry;
        Manager m(periods);
        auto first = waiting_session(m, in_session);
        ov::log::Capture logs;
        // Stamped before the silent client connects: its hello wait may
        // start before the constructor returns.
        const auto start = std::chrono::steady_clock::now();
        Client silent(m.path);
        ASSERT_TRUE(silent.connected());
        Client next(m.path);
        next.send(Hello{Hello::Agent{5, static_cast<std::uint32_t>(::getuid())}});
        // Each read waits at most 5 s; the old limit of 10 s would not be met.
        EXPECT_EQ(next.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, limit);
        // The limit, and room for a loaded machine; not a measurement.
        EXPECT_LT(waited, 2 * limit) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        EXPECT_TRUE(silent.at_eof());
        EXPECT_EQ(logs.count(kHandshakeFailedOnAgentSocket), 1u);
        EXPECT_EQ(logs.count("agent accept failed; retrying"), 0u);
        EXPECT_EQ(logs.count("agent accept (supersede watch) failed; retrying"), 0u);
        if (first) {
            EXPECT_TRUE(first->at_eof()) << "superseded by the next agent";
        }
    }
}

// A console user who connects and closes again and again: a line per
// period, not one per connection, and the next agent is still served.
TEST(SessionManager, AFloodOfFailedHandshakesLeavesTheLogWithinAFewLinesASecond) {
    constexpr uid_t kUser = 54321;
    constexpr std::size_t kConnections = 2000;
    for (const bool in_session : {false, true}) {
        SCOPED_TRACE(in_session ? "during a session" : "waiting for an agent");
        Manager m;
        ::chmod(m.t.dir.path().c_str(), 0755);
        m.t.console.set(kUser);
        auto first = waiting_session(m, in_session);
        ov::log::Capture logs;
        const auto start = std::chrono::steady_clock::now();
        auto flood = Flood::start(kUser, m.path, kConnections, Flood::Mode::close_at_once);
        ASSERT_TRUE(flood && flood->connected()) << "the flood could not connect";
        // Behind the flood in the listen queue: served once the flood is.
        auto next = m.agent();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto lines = logs.lines();
        // The agent's own lines and the session's are among them.
        EXPECT_LE(static_cast<double>(lines.size()), 10 + 2 * seconds) << lines.size() << " lines in " << seconds << " s";
        EXPECT_EQ(logs.count(kHandshakeFailedOnAgentSocket), 1u);
        for (const auto& line : lines) {
            if (line.message == kHandshakeFailedOnAgentSocket) {
                EXPECT_TRUE(line.fields.starts_with(" uid=54321 refused=1 error=")) << line.fields;
            }
        }
    }
}

// The broker reads its agent only once a viewer has paired: before that the
// manager itself notices an agent that left, and ends the session.
TEST(SessionManager, AnAgentThatLeavesBeforeAViewerPairedEndsTheSession) {
    struct Case {
        const char* name;
        std::optional<std::string> paired_under;  // none: still waiting for a viewer
        bool ended_by_manager;
    };
    const Case cases[] = {
        {"waiting for a viewer", std::nullopt, true},
        {"paired: the session's own reader sees the end", "999888777", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        m.sessions->reads_agent = false;
        m.sessions->assign_code = c.paired_under;
        m.plan->store(ui_plan("123456789"), kRoot);
        auto agent = m.agent();
        ASSERT_TRUE(m.reaches(c.paired_under ? SessionPhase::Paired : SessionPhase::Waiting));
        ov::log::Capture logs;
        agent->shut_write();
        if (c.ended_by_manager) {
            EXPECT_TRUE(m.reaches(SessionPhase::Reconnecting, "123456789"));
            // Closed, not held open by the manager's look at it.
            EXPECT_TRUE(agent->at_eof());
            EXPECT_EQ(logs.count("agent left before a viewer paired; ending session"), 1u);
            EXPECT_EQ(logs.count("session ended; waiting for agent to reconnect"), 1u);
            auto next = m.agent();
            EXPECT_TRUE(m.reaches(SessionPhase::Waiting));
            EXPECT_EQ(m.session_count(), 2u);
        } else {
            std::this_thread::sleep_for(6 * m.t.env.periods.agent_watch);
            EXPECT_EQ(m.status->current().phase, SessionPhase::Paired);
            EXPECT_EQ(logs.count("agent left before a viewer paired; ending session"), 0u);
            EXPECT_EQ(m.session_count(), 1u);
        }
    }
}

// Nothing of an aborted manager outlives it: by the time its task has
// ended, so has the session it was running, also one that takes its time
// to run down.
TEST(SessionManager, AnAbortedManagerHasEndedItsSession) {
    Manager m;
    m.sessions->reads_agent = false;
    m.sessions->takes_to_end = 500ms;
    m.plan->store(ui_plan("123456789"), kRoot);
    auto agent = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting));
    m.task.abort();
    ASSERT_TRUE(eventually([&] { return m.task.finished(); }));
    std::lock_guard lock(m.sessions->mu);
    EXPECT_EQ(m.sessions->ended, 1u);
}

// Any local user can knock on the agent socket: a refusal must neither hold
// off the console user's agent nor cost a log line each time.
TEST(SessionManager, RefusedPeersAreClosedWithoutAPauseAndReportedOnce) {
    constexpr uid_t kUser = 54321;
    const auto hello = Client::frame(proto::to_json(Hello{Hello::Agent{5, kUser}}));
    for (const bool in_session : {false, true}) {
        SCOPED_TRACE(in_session ? "during a session" : "waiting for an agent");
        Manager m;
        ::chmod(m.t.dir.path().c_str(), 0755);
        // A pause after a refusal would outlast every read of the test.
        m.t.env.periods.supersede_retry = 120s;
        m.plan->store(ui_plan("123456789"), kRoot);
        std::unique_ptr<Client> first;
        if (in_session) {
            first = m.agent();
            ASSERT_TRUE(m.reaches(SessionPhase::Waiting));
        }
        ov::log::Capture logs;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(knock_as(kUser, m.path, hello), 0);
        auto next = m.agent();  // answered at once, not after a pause
        if (first) {
            EXPECT_TRUE(first->at_eof()) << "superseded by root's agent";
        }
        EXPECT_TRUE(m.reaches(SessionPhase::Waiting));
        EXPECT_EQ(logs.count("agent accept failed; retrying"), 0u);
        EXPECT_EQ(logs.count("agent accept (supersede watch) failed; retrying"), 0u);
        const auto refusal = "agent socket: refused connections of a user that is neither root nor the console user";
        EXPECT_EQ(logs.count(refusal), 1u);
        for (const auto& line : logs.lines()) {
            if (line.message == refusal) {
                EXPECT_EQ(line.fields, " uid=54321 refused=1");
            }
        }
    }
}

// A session ended because its agent's user left the console is published as
// idle, with nothing of it: an ordinary end keeps its code and password for
// the reconnecting status, which the next user at the console must not see.
TEST(SessionManager, ASessionWhoseUserLeftTheConsoleEndsIdleWithoutItsCodeAndPassword) {
    constexpr uid_t kUser = 54321;
    Manager m;
    ::chmod(m.t.dir.path().c_str(), 0755);
    m.t.console.set(kUser);
    m.sessions->reads_agent = false;
    m.plan->store(ui_plan("123456789"), kRoot);
    auto agent = m.agent_as(kUser);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting, "123456789"));
    EXPECT_EQ(m.status->current().agent_uid, kUser);
    m.t.console.set(1000);
    EXPECT_TRUE(agent->at_eof());
    EXPECT_TRUE(m.reaches(SessionPhase::Idle));
    const auto now = m.status->current();
    EXPECT_FALSE(now.code.has_value());
    EXPECT_FALSE(now.password.has_value());
    EXPECT_FALSE(now.agent_uid.has_value());
}

TEST(SessionManager, SessionErrorsAreLogged) {
    Manager m;
    m.sessions->end_with_error = true;
    m.plan->store(ui_plan("123456789"), kRoot);
    ov::log::Capture logs;
    auto agent = m.agent();
    EXPECT_TRUE(m.reaches(SessionPhase::Reconnecting));
    EXPECT_TRUE(agent->at_eof());
    EXPECT_EQ(logs.count("broker session ended with error"), 1u);
}

TEST(SessionManager, TheRelayAssignedCodeIsShownOnceAssigned) {
    Manager m;
    m.sessions->assign_code = "999888777";
    m.plan->store(ui_plan("123456789"), kRoot);
    auto agent = m.agent();
    EXPECT_TRUE(m.reaches(SessionPhase::Paired, "999888777"));
    EXPECT_EQ(m.status->current().password, "pw");
}

TEST(SessionManager, TheEnrolledDaemonsOwnPlanWinsOverTheStoredOne) {
    Manager m;
    m.t.conductor.on("POST", "/api/v1/devices/self/relay-connect",
                     Reply::with_status(200, R"({"relay_addr":"own:1","ticket":"t","expires_at":"2030-01-01T00:00:00Z"})"));
    m.t.write_state(R"({"device_credential":"C","pairing_password":"mine","device_public_id_raw":"555666777"})");
    m.plan->store(ui_plan("111222333"), kRoot);
    auto agent = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Waiting, "555666777"));
    std::lock_guard lock(m.sessions->mu);
    EXPECT_EQ(m.sessions->plans.at(0).relay_addr, "own:1");
    EXPECT_EQ(m.sessions->plans.at(0).password, "mine");
}

// A session that the relay registered and that no viewer joined is tried
// again, with the next agent, under the code the relay gave it: the code
// the page shows stays. A session a viewer joined, or a plan replaced in
// between, starts from the plan's own code as before.
TEST(SessionManager, ARetryOfAPlanAsksForTheCodeItsLastSessionWasGiven) {
    struct Case {
        const char* name;
        bool viewer_joined;
        bool plan_replaced;
        std::optional<std::string> asked_next;
    } cases[] = {
        {"no viewer joined", false, false, "987654321"},
        {"a viewer joined", true, false, std::nullopt},
        {"the plan was replaced", false, true, "111222333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        m.sessions->registers_as = "987654321";
        if (c.viewer_joined) m.sessions->assign_code = "987654321";
        m.plan->store(ui_plan(std::nullopt), kRoot);
        auto first = m.agent();
        ASSERT_TRUE(m.reaches(c.viewer_joined ? SessionPhase::Paired : SessionPhase::Waiting, "987654321"));
        {
            std::lock_guard lock(m.sessions->mu);
            m.sessions->registers_as.reset();
            m.sessions->assign_code.reset();
        }
        if (c.plan_replaced) {
            // The session ends as its plan is replaced; the next plan is shown.
            m.plan->store(ui_plan("111222333"), kRoot);
            ASSERT_TRUE(m.reaches(SessionPhase::Connecting, "111222333"));
            first.reset();
        } else {
            first.reset();  // the session ends: its agent has gone
            ASSERT_TRUE(m.reaches(SessionPhase::Reconnecting));
        }
        auto second = m.agent();
        ASSERT_TRUE(eventually([&] { return m.session_count() >= 2; }));
        {
            std::lock_guard lock(m.sessions->mu);
            EXPECT_EQ(m.sessions->plans.at(0).desired_code, std::nullopt);
            EXPECT_EQ(m.sessions->plans.at(1).desired_code, c.asked_next);
        }
        if (c.asked_next) {
            EXPECT_TRUE(m.reaches(SessionPhase::Waiting, c.asked_next)) << "shown under that code";
        }
        EXPECT_EQ(m.plan->peek()->plan.desired_code, c.plan_replaced ? c.asked_next : std::nullopt)
            << "the stored plan stays as its application gave it";
    }
}

constexpr const char* kRetrying = "session ended before a viewer paired; retrying";

// The pause announced by each of the manager's "retrying" lines, in order.
std::vector<std::chrono::milliseconds> pauses_logged(const ov::log::Capture& logs) {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& line : logs.lines()) {
        const auto at = line.fields.find(" retry_in_ms=");
        if (line.message == kRetrying && at != std::string::npos)
            out.emplace_back(std::stoll(line.fields.substr(at + 13)));
    }
    return out;
}

// The agent comes back after every end, as its service manager restarts it;
// this is the `n`th session, whose end has closed its agent. Back once the
// manager has left the session: an agent that connects while the manager
// still races the session's end against a newer agent's hello may have its
// handshake cut with the race.
void attempt(Manager& m, const ov::log::Capture& logs, std::size_t n) {
    auto agent = m.agent();
    ASSERT_TRUE(eventually([&] { return m.session_count() == n; }));
    EXPECT_TRUE(agent->at_eof());
    ASSERT_TRUE(eventually([&] { return logs.count("session ended; waiting for agent to reconnect") == n; }));
}

// A relay that registers the host and turns it away, again and again: the
// agent is back at once after each end, and each attempt is paused twice as
// long as the one before it, up to the ceiling.
TEST(SessionManager, FailedAttemptsArePausedByWaitsThatDoubleUpToTheCeiling) {
    Manager m;
    const auto& periods = m.t.env.periods;
    m.sessions->end_with_error = true;
    m.plan->store(ui_plan("123456789"), kRoot);
    ov::log::Capture logs;
    constexpr std::size_t kAttempts = 6;
    for (std::size_t n = 1; n <= kAttempts; ++n) attempt(m, logs, n);

    std::vector<std::chrono::milliseconds> expected;
    for (auto pause = periods.retry_first_delay; expected.size() < kAttempts; pause *= 2)
        expected.push_back(std::min(pause, periods.retry_max_delay));
    ASSERT_EQ(expected.back(), periods.retry_max_delay) << "the ceiling is reached within the attempts";
    EXPECT_EQ(pauses_logged(logs), expected);
    std::lock_guard lock(m.sessions->mu);
    for (std::size_t n = 1; n < kAttempts; ++n) {
        const auto apart = m.sessions->started.at(n) - m.sessions->started.at(n - 1);
        EXPECT_GE(apart, expected.at(n - 1)) << "between attempts " << n << " and " << n + 1;
    }
}

// A viewer pairing shows that the relay serves: the next failure is paused
// from the first value again.
TEST(SessionManager, APairedSessionStartsThePausesFromTheFirstAgain) {
    Manager m;
    const auto first = m.t.env.periods.retry_first_delay;
    m.sessions->end_with_error = true;
    m.plan->store(ui_plan("123456789"), kRoot);
    ov::log::Capture logs;
    attempt(m, logs, 1);
    attempt(m, logs, 2);
    {
        std::lock_guard lock(m.sessions->mu);
        m.sessions->end_with_error = false;
        m.sessions->assign_code = "999888777";
    }
    auto agent = m.agent();
    ASSERT_TRUE(m.reaches(SessionPhase::Paired, "999888777"));
    {
        std::lock_guard lock(m.sessions->mu);
        m.sessions->end_with_error = true;
        m.sessions->assign_code.reset();
    }
    agent.reset();  // the paired session ends with its agent
    ASSERT_TRUE(m.reaches(SessionPhase::Reconnecting));
    attempt(m, logs, 4);
    EXPECT_EQ(pauses_logged(logs), (std::vector<std::chrono::milliseconds>{first, 2 * first, first}));
}

// The pause after a failed attempt holds the agent that came back, and shows
// what the failure left (reconnecting, with the code); a pause far longer
// than the test ends early when the user wants something else now, when the
// agent's user leaves the console, and when the manager ends.
TEST(SessionManager, APauseBeforeARetryEndsForANewPlanALeavingUserAndTheManagersEnd) {
    constexpr uid_t kUser = 54321;
    enum class End { PlanStored, PlanWithdrawn, UserLeftConsole, ManagerEnded };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"a new plan stored", End::PlanStored},
        {"the plan withdrawn", End::PlanWithdrawn},
        {"the agent's user left the console", End::UserLeftConsole},
        {"the manager ended", End::ManagerEnded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto periods = TestEnv::short_periods();
        periods.retry_first_delay = 120s;
        periods.retry_max_delay = 240s;
        Manager m(periods);
        ::chmod(m.t.dir.path().c_str(), 0755);
        m.t.console.set(kUser);
        m.sessions->end_with_error = true;
        m.plan->store(ui_plan("123456789"), kRoot);
        ov::log::Capture logs;
        auto first = m.agent_as(kUser);
        ASSERT_TRUE(first);
        ASSERT_TRUE(eventually([&] { return m.session_count() == 1; }));
        EXPECT_TRUE(first->at_eof());
        auto held = m.agent_as(kUser);
        ASSERT_TRUE(held);
        ASSERT_TRUE(eventually([&] { return logs.count("agent connected; starting session") == 2; }));
        EXPECT_EQ(m.status->current().phase, SessionPhase::Reconnecting);
        EXPECT_EQ(m.status->current().code, "123456789");

        const auto next = ui_plan("222333444");
        switch (c.end) {
            case End::PlanStored: m.plan->store(next, kRoot); break;
            case End::PlanWithdrawn: m.plan->clear(); break;
            case End::UserLeftConsole: m.t.console.set(1000); break;
            case End::ManagerEnded: m.task.abort(); break;
        }
        if (c.end == End::PlanStored || c.end == End::PlanWithdrawn) m.wake->notify_one();
        if (c.end == End::PlanStored) {
            ASSERT_TRUE(eventually([&] { return m.session_count() == 2; }));
            {
                std::lock_guard lock(m.sessions->mu);
                EXPECT_EQ(m.sessions->plans.at(1), next);
            }
            EXPECT_TRUE(held->at_eof());
            // Its own failure is paused from the first value again.
            EXPECT_TRUE(eventually([&] { return pauses_logged(logs).size() == 2; }));
            EXPECT_EQ(pauses_logged(logs), (std::vector<std::chrono::milliseconds>{120s, 120s}));
            continue;
        }
        EXPECT_TRUE(held->at_eof());
        if (c.end == End::ManagerEnded) {
            EXPECT_TRUE(eventually([&] { return m.task.finished(); }));
        } else {
            EXPECT_TRUE(m.reaches(SessionPhase::Idle));
            EXPECT_EQ(m.status->current(), Snapshot{});
        }
        if (c.end == End::UserLeftConsole) {
            EXPECT_EQ(logs.count("agent's user is no longer root or the console user; ending its session"), 1u);
        }
        EXPECT_EQ(m.session_count(), 1u) << "the relay is not dialled again";
    }
}

}  // namespace
}  // namespace ov::host_daemon
