// The whole daemon, as a local user who is neither root nor at the console
// meets it: with no console user known, such a user's agent and UI
// connections are closed before anything is served, whatever they send.
#include <sys/stat.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/base/log.h"
#include "ov/host_daemon/daemon.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::SessionPhase;
using host_ipc::UiBound;
using host_ipc::UiEvent;

struct Sessions {
    std::mutex mu;
    std::vector<selfinit::SessionPlan> plans;
    std::vector<std::uint32_t> agents;
};

// Records what the session was given and holds the agent until it leaves.
asio::awaitable<Status> recorded_session(std::shared_ptr<Sessions> log, selfinit::SessionPlan plan,
                                         agent_link::AgentConn agent, async::WatchReceiver<bool>,
                                         imp::PhaseCallback phase) {
    {
        std::lock_guard lock(log->mu);
        log->plans.push_back(plan);
        log->agents.push_back(agent.session_id);
    }
    phase(SessionPhase::Waiting);
    char byte;
    std::error_code ec;
    co_await agent.read_half.socket().async_read_some(asio::buffer(&byte, 1),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    co_return Status{};
}

// The daemon with a recording session run.
struct Daemon : WholeDaemon {
    std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();

    void start() {
        auto log = sessions;
        WholeDaemon::start([log](selfinit::SessionPlan p, agent_link::AgentConn a,
                                 async::WatchReceiver<bool> s, imp::PhaseCallback cb) {
            return recorded_session(log, std::move(p), std::move(a), std::move(s), std::move(cb));
        });
    }
};

TEST(ForeignUser, WithNoConsoleUserKnownAnotherUserIsServedNothingAndRootStillIs) {
    constexpr uid_t kUser = 54321;
    Daemon d;
    auto& t = d.t;
    auto& sessions = d.sessions;
    ::chmod(t.dir.path().c_str(), 0755);
    const std::string state_text = R"({"pairing_password":"kept","conductor_url":")" + t.conductor.url() + R"("})";
    t.write_state(state_text);
    ov::log::Capture logs;
    d.start();
    const auto run_dir = t.dir.path() / "run";
    const auto agent_sock = run_dir / "agent.sock";
    const auto ui_sock = run_dir / "ui.sock";
    for (int i = 0; i < 1000 && logs.count("agent socket listening") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs.count("agent socket listening"), 1u);

    // The other user's agent hello is not answered.
    EXPECT_EQ(knock_as(kUser, agent_sock, Client::frame(proto::to_json(Hello{Hello::Agent{5, kUser}}))), 0);

    // Nor is any of its UI requests: the status with its code and password,
    // the configuration, an enrolment with its own conductor, a plan for its
    // own relay.
    auto foreign = Client::as_user(kUser, ui_sock);
    ASSERT_TRUE(foreign);
    foreign->send(Hello{Hello::Ui{5}});
    foreign->send(UiBound{UiBound::QueryConfig{}});
    UiBound::ProvisionWithToken provision;
    provision.install_token = "TOK";
    provision.conductor_url = t.conductor.url();
    foreign->send(UiBound{provision});
    UiBound::StartCodeSession start;
    start.relay_addr = "127.0.0.1:9";
    start.password = "theirs";
    start.desired_code = "111222333";
    foreign->send(UiBound{start});
    EXPECT_EQ(foreign->read_frame(), std::nullopt) << "closed before anything was written";

    // Root's UI client is served; root's agent is taken and, with no plan
    // stored, let go after the idle wait.
    Client link(ui_sock);
    link.send(Hello{Hello::Ui{5}});
    ASSERT_EQ(link.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(next_status(link)->status, SessionPhase::Idle);
    {
        Client agent(agent_sock);
        agent.send(Hello{Hello::Agent{5, 0}});
        ASSERT_EQ(agent.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        EXPECT_TRUE(agent.at_eof()) << "no plan: the agent is let go";
    }
    {
        std::lock_guard lock(sessions->mu);
        EXPECT_TRUE(sessions->plans.empty()) << "no session ran, no relay was dialled";
    }
    EXPECT_EQ(read_text(t.state_path()), state_text);
    EXPECT_TRUE(t.conductor.requests().empty());

    // Root's plan runs with root's agent.
    {
        Client request(ui_sock);
        request.send(Hello{Hello::Ui{5}});
        ASSERT_EQ(request.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        start.relay_addr = "relay:1";
        start.password = "pw";
        start.desired_code = "444555666";
        request.send(UiBound{start});
        // Requests of one connection are handled in turn: the pong says the
        // plan is stored before the agent asks for one.
        request.send(UiBound{UiBound::Ping{}});
        std::optional<UiEvent> reply;
        do reply = request.read<UiEvent>();
        while (reply && !std::holds_alternative<UiEvent::Pong>(reply->variant()));
        ASSERT_TRUE(reply.has_value());
    }
    Client agent(agent_sock);
    agent.send(Hello{Hello::Agent{5, 0}});
    ASSERT_EQ(agent.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    std::optional<UiEvent::CodeSessionStatus> status;
    do status = next_status(link);
    while (status && status->status != SessionPhase::Waiting);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, "444555666");
    std::lock_guard lock(sessions->mu);
    ASSERT_EQ(sessions->plans.size(), 1u);
    EXPECT_EQ(sessions->plans[0].relay_addr, "relay:1");
    EXPECT_EQ(sessions->agents[0], 0u);
}

}  // namespace
}  // namespace ov::host_daemon
