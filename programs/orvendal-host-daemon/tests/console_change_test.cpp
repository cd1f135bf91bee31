// The whole daemon when the user at the console changes. What the user who
// left kept linked ends: the agent is closed within a second and the session
// within two, whether it waits for its viewer or a viewer drives it, and
// nothing of it reaches the next user's application. Root's agent, and the
// agent of a user who still has the console, go on.
#include <poll.h>
#include <sys/stat.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/base/log.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

constexpr const char* kLeftLine = "agent's user is no longer root or the console user; ending its session";
constexpr const char* kPlanDroppedLine =
    "dropping the session plan of a user who is no longer root or the console user";
constexpr const char* kPlanLeftLine =
    "session plan's user is no longer root or the console user; ending its session";

// What a session was given.
struct Started {
    std::string relay;
    std::optional<std::string> code;
    std::string password;
    std::uint32_t agent = 0;
};

struct HeldSessions {
    std::mutex mu;
    std::vector<Started> started;
    std::optional<std::chrono::steady_clock::time_point> ended;
    // The agent connections of paired sessions, held past the run's end as
    // a brokered session's agent reader and writer hold theirs until they
    // have run down.
    std::vector<agent_link::AgentConn> lingering;
};

// Stamps the end of the session's run, however it ends.
struct EndStamp {
    std::shared_ptr<HeldSessions> log;
    ~EndStamp() {
        std::lock_guard lock(log->mu);
        log->ended = std::chrono::steady_clock::now();
    }
};

// Reports its phases, then holds until the session manager drops it.
asio::awaitable<Status> held_session(std::shared_ptr<HeldSessions> log, bool paired,
                                     selfinit::SessionPlan plan, agent_link::AgentConn agent,
                                     async::WatchReceiver<bool> shutdown, imp::PhaseCallback phase) {
    {
        std::lock_guard lock(log->mu);
        log->started.push_back(Started{plan.relay_addr, plan.desired_code, plan.password, agent.session_id});
    }
    const EndStamp stamp{log};
    phase(host_ipc::SessionPhase::Waiting);
    if (paired) {
        phase(host_ipc::SessionPhase::Paired);
        std::lock_guard lock(log->mu);
        log->lingering.push_back(std::move(agent));
    }
    co_await shutdown.closed();
    co_return Status{};
}

struct ConsoleDaemon : testing::WholeDaemon {
    std::shared_ptr<HeldSessions> sessions = std::make_shared<HeldSessions>();
    ~ConsoleDaemon() {
        t.rt.stop();
        std::lock_guard lock(sessions->mu);
        sessions->lingering.clear();
    }

    void start(bool paired) {
        ::chmod(t.dir.path().c_str(), 0755);
        auto log = sessions;
        WholeDaemon::start([log, paired](selfinit::SessionPlan p, agent_link::AgentConn a,
                                         async::WatchReceiver<bool> s, imp::PhaseCallback cb) {
            return held_session(log, paired, std::move(p), std::move(a), std::move(s), std::move(cb));
        });
    }

    std::optional<std::chrono::steady_clock::time_point> ended() {
        std::lock_guard lock(sessions->mu);
        return sessions->ended;
    }
    std::vector<Started> started() {
        std::lock_guard lock(sessions->mu);
        return sessions->started;
    }
};

// A connection of the application of `uid` (root's when 0) past its
// handshake.
std::unique_ptr<testing::Client> application(const std::filesystem::path& path, uid_t uid = 0) {
    auto c = uid == 0 ? std::make_unique<testing::Client>(path) : testing::Client::as_user(uid, path);
    EXPECT_TRUE(c && c->connected());
    if (!c) return c;
    c->send(host_ipc::Hello{host_ipc::Hello::Ui{5}});
    EXPECT_EQ(c->read<host_ipc::HelloAck>(), host_ipc::HelloAck{host_ipc::HelloAck::Ok{}});
    return c;
}

std::unique_ptr<testing::Client> root_application(const std::filesystem::path& path) {
    return application(path, 0);
}

// Hands a plan over on `app` and waits until it is stored: requests of one
// connection are handled in turn, so the pong after it says so.
void store_plan(testing::Client& app, std::string relay, std::string password, std::string code) {
    host_ipc::UiBound::StartCodeSession start;
    start.relay_addr = std::move(relay);
    start.password = std::move(password);
    start.desired_code = std::move(code);
    app.send(host_ipc::UiBound{start});
    app.send(host_ipc::UiBound{host_ipc::UiBound::Ping{}});
    std::optional<host_ipc::UiEvent> reply;
    do reply = app.read<host_ipc::UiEvent>();
    while (reply && !std::holds_alternative<host_ipc::UiEvent::Pong>(reply->variant()));
    EXPECT_TRUE(reply.has_value()) << "the plan was not taken";
}

// An agent of `uid` past its handshake.
std::unique_ptr<testing::Client> linked_agent(const std::filesystem::path& path, uid_t uid) {
    auto agent = uid == 0 ? std::make_unique<testing::Client>(path) : testing::Client::as_user(uid, path);
    EXPECT_TRUE(agent && agent->connected());
    if (!agent) return agent;
    agent->send(host_ipc::Hello{host_ipc::Hello::Agent{5, uid}});
    EXPECT_EQ(agent->read<host_ipc::HelloAck>(), host_ipc::HelloAck{host_ipc::HelloAck::Ok{}});
    return agent;
}

// True while the daemon has neither closed nor written to `c`.
bool untouched(const testing::Client& c) {
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

TEST(ConsoleChange, EndsWhatTheUserWhoLeftKeptLinkedAndNothingElse) {
    using namespace testing;
    using host_ipc::Hello;
    using host_ipc::HelloAck;
    using host_ipc::SessionPhase;
    constexpr uid_t kFirst = 54321;
    constexpr uid_t kNext = 54322;
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        uid_t agent_user;
        bool paired;
        std::optional<uid_t> console_after;
        bool ends;
        uid_t plan_user = 0;  // whose application handed the plan over
    };
    const Case cases[] = {
        {"a waiting session, another user at the console", kFirst, false, kNext, true},
        {"a paired session, another user at the console", kFirst, true, kNext, true},
        {"a waiting session, no one at the console", kFirst, false, std::nullopt, true},
        {"a paired session, the console left to its user", kFirst, true, kFirst, false},
        {"root's paired session, another user at the console", 0, true, kNext, false},
        {"root's waiting session, no one at the console", 0, false, std::nullopt, false},
        // The plan's relay, code and password are the first user's: they
        // must serve no one once that user has left.
        {"root's paired session of the first user's plan, another user at the console", 0, true, kNext, true,
         kFirst},
        {"root's waiting session of the first user's plan, the console left to its user", 0, false, kFirst,
         false, kFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleDaemon d;
        d.t.console.set(kFirst);
        ov::log::Capture logs;
        d.start(c.paired);
        ASSERT_TRUE(eventually([&] { return logs.count("agent socket listening") > 0; }));

        // Root's application follows the status; the plan's user hands the
        // plan over.
        auto link = root_application(d.ui_sock);
        auto planner = c.plan_user == 0 ? nullptr : application(d.ui_sock, c.plan_user);
        store_plan(planner ? *planner : *link, "relay:1", "first-users-password", "123456789");
        auto agent = linked_agent(d.agent_sock, c.agent_user);
        ASSERT_TRUE(agent);
        const auto running = c.paired ? SessionPhase::Paired : SessionPhase::Waiting;
        std::optional<host_ipc::UiEvent::CodeSessionStatus> status;
        do status = next_status(*link);
        while (status && status->status != running);
        ASSERT_TRUE(status.has_value());

        const auto changed = Clock::now();
        d.t.console.set(c.console_after);
        // The next user's application, as soon as it may connect.
        std::unique_ptr<Client> next_app;
        if (c.console_after == kNext) {
            next_app = Client::as_user(kNext, d.ui_sock);
            ASSERT_TRUE(next_app);
            next_app->send(Hello{Hello::Ui{5}});
        }

        const auto* left_line = c.agent_user == 0 ? kPlanLeftLine : kLeftLine;
        if (c.ends) {
            EXPECT_TRUE(agent->at_eof());
            EXPECT_LT(Clock::now() - changed, 1s) << "the agent is closed within a second";
            ASSERT_TRUE(eventually([&] { return d.ended().has_value(); }, 10s));
            EXPECT_LT(*d.ended() - changed, 2s) << "the session ends within two";
            auto after = next_status(*link);
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->status, SessionPhase::Idle);
            EXPECT_FALSE(after->code.has_value());
            EXPECT_FALSE(after->password.has_value());
            EXPECT_EQ(logs.count(left_line), 1u);
        } else {
            // Nothing to wait for but the absence of an end: the time the
            // daemon would have needed, many times over.
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(d.ended().has_value());
            EXPECT_TRUE(untouched(*agent)) << "the agent is still linked";
            EXPECT_EQ(logs.count(left_line), 0u);
        }
        if (next_app) {
            ASSERT_EQ(next_app->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
            auto first = next_status(*next_app);
            ASSERT_TRUE(first.has_value());
            if (c.ends) {
                EXPECT_EQ(first->status, SessionPhase::Idle);
                EXPECT_FALSE(first->code.has_value()) << "nothing of the last user's session";
                EXPECT_FALSE(first->password.has_value());
            } else {
                EXPECT_EQ(first->code, "123456789") << "root's session is shown as it stands";
            }
        }
    }
}

// A stored plan serves an agent only while the user whose application
// stored it is root or the console user. The plan of a user who has left
// the console is dropped, also when the change is reported only after the
// next user's agent has linked; it never serves that agent, and the user who
// left finds it gone on coming back. Root's plan, and the next user's own,
// serve the next user's agent.
TEST(ConsoleChange, AStoredPlanServesOnlyWhileItsUserIsRootOrTheConsoleUser) {
    using namespace testing;
    using host_ipc::SessionPhase;
    constexpr uid_t kFirst = 54321;
    constexpr uid_t kNext = 54322;
    struct Case {
        const char* name;
        uid_t stored_by;  // 0: root
        bool stored_after_change;
        bool change_reported;  // before the next user's agent links
        bool serves;
        // The console is the first user's again before any agent links, and
        // the agent that links is that user's.
        bool back_before_an_agent = false;
    };
    const Case cases[] = {
        {"the first user's plan", kFirst, false, true, false},
        {"the first user's plan, the change reported late", kFirst, false, false, false},
        {"the first user's plan, that user back before an agent linked", kFirst, false, true, false, true},
        {"root's plan", 0, false, true, true},
        {"the next user's own plan", kNext, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleDaemon d;
        d.t.console.set(kFirst);
        ov::log::Capture logs;
        d.start(false);
        ASSERT_TRUE(eventually([&] { return logs.count("agent socket listening") > 0; }));
        auto link = root_application(d.ui_sock);
        auto initial = next_status(*link);
        ASSERT_TRUE(initial.has_value());
        const std::string who = c.stored_by == 0 ? "root" : c.stored_by == kFirst ? "first" : "next";
        const auto relay = who + ":1";
        const auto password = who + "-password";
        const std::string code = c.stored_by == 0        ? "100000001"
                                 : c.stored_by == kFirst ? "111111111"
                                                         : "222222222";
        auto store = [&] {
            auto app = c.stored_by == 0 ? root_application(d.ui_sock) : application(d.ui_sock, c.stored_by);
            ASSERT_TRUE(app);
            store_plan(*app, relay, password, code);
        };
        if (!c.stored_after_change) store();
        if (c.change_reported) {
            d.t.console.set(kNext);
        } else {
            d.t.console.set_unreported(kNext);
        }
        if (c.stored_after_change) store();
        if (c.back_before_an_agent) {
            // Once the daemon has seen the change.
            EXPECT_TRUE(eventually([&] { return logs.count(kPlanDroppedLine) > 0; }, 10s));
            d.t.console.set(kFirst);
        }

        const uid_t agent_user = c.back_before_an_agent ? kFirst : kNext;
        auto agent = linked_agent(d.agent_sock, agent_user);
        ASSERT_TRUE(agent);
        auto status = next_status(*link);
        ASSERT_TRUE(status.has_value());
        if (c.serves) {
            // Publications close together reach the link as one event.
            while (status && status->status != SessionPhase::Waiting) status = next_status(*link);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->code, code);
            EXPECT_EQ(status->password, password);
            ASSERT_EQ(d.started().size(), 1u);
            const auto given = d.started().front();
            EXPECT_EQ(given.relay, relay);
            EXPECT_EQ(given.code, code);
            EXPECT_EQ(given.password, password);
            EXPECT_EQ(given.agent, agent_user);
            continue;
        }
        // No session: idle, and the agent let go after the idle wait.
        EXPECT_EQ(status->status, SessionPhase::Idle);
        EXPECT_FALSE(status->code.has_value());
        EXPECT_FALSE(status->password.has_value());
        EXPECT_TRUE(agent->at_eof());
        for (const auto& given : d.started())
            ADD_FAILURE() << "the agent of user " << given.agent << " was given relay " << given.relay
                          << ", code " << given.code.value_or("none") << ", password " << given.password;
        EXPECT_EQ(logs.count(kPlanDroppedLine), 1u);
        if (c.back_before_an_agent) continue;
        if (!c.change_reported) d.t.console.set(kNext);

        // The first user comes back: its plan is gone, not kept for it.
        d.t.console.set(kFirst);
        auto back = linked_agent(d.agent_sock, kFirst);
        ASSERT_TRUE(back);
        auto again = next_status(*link);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->status, SessionPhase::Idle);
        EXPECT_TRUE(back->at_eof());
        EXPECT_TRUE(d.started().empty());
    }
}

}  // namespace
}  // namespace ov::host_daemon
