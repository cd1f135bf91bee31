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

struct HeldSessions {
    std::mutex mu;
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
asio::awaitable<Status> held_session(std::shared_ptr<HeldSessions> log, bool paired, selfinit::SessionPlan,
                                     agent_link::AgentConn agent, async::WatchReceiver<bool> shutdown,
                                     imp::PhaseCallback phase) {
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
};

// A connection of root's application past its handshake.
std::unique_ptr<testing::Client> root_application(const std::filesystem::path& path) {
    auto c = std::make_unique<testing::Client>(path);
    c->send(host_ipc::Hello{host_ipc::Hello::Ui{5}});
    EXPECT_EQ(c->read<host_ipc::HelloAck>(), host_ipc::HelloAck{host_ipc::HelloAck::Ok{}});
    return c;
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
    };
    const Case cases[] = {
        {"a waiting session, another user at the console", kFirst, false, kNext, true},
        {"a paired session, another user at the console", kFirst, true, kNext, true},
        {"a waiting session, no one at the console", kFirst, false, std::nullopt, true},
        {"a paired session, the console left to its user", kFirst, true, kFirst, false},
        {"root's paired session, another user at the console", 0, true, kNext, false},
        {"root's waiting session, no one at the console", 0, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleDaemon d;
        d.t.console.set(kFirst);
        ov::log::Capture logs;
        d.start(c.paired);
        ASSERT_TRUE(eventually([&] { return logs.count("agent socket listening") > 0; }));

        // Root's application hands the plan over and follows the status.
        auto link = root_application(d.ui_sock);
        host_ipc::UiBound::StartCodeSession start;
        start.relay_addr = "relay:1";
        start.password = "first-users-password";
        start.desired_code = "123456789";
        link->send(host_ipc::UiBound{start});
        // Requests of one connection are handled in turn: the pong says the
        // plan is stored before the agent asks for one.
        link->send(host_ipc::UiBound{host_ipc::UiBound::Ping{}});
        std::optional<host_ipc::UiEvent> reply;
        do reply = link->read<host_ipc::UiEvent>();
        while (reply && !std::holds_alternative<host_ipc::UiEvent::Pong>(reply->variant()));
        ASSERT_TRUE(reply.has_value());
        auto agent = c.agent_user == 0 ? std::make_unique<Client>(d.agent_sock)
                                       : Client::as_user(c.agent_user, d.agent_sock);
        ASSERT_TRUE(agent && agent->connected());
        agent->send(Hello{Hello::Agent{5, c.agent_user}});
        ASSERT_EQ(agent->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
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
            EXPECT_EQ(logs.count(kLeftLine), 1u);
        } else {
            // Nothing to wait for but the absence of an end: the time the
            // daemon would have needed, many times over.
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(d.ended().has_value());
            EXPECT_TRUE(untouched(*agent)) << "the agent is still linked";
            EXPECT_EQ(logs.count(kLeftLine), 0u);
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

}  // namespace
}  // namespace ov::host_daemon
