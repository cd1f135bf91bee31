// The session manager as the daemon program runs it: started on the
// runtime's own executor, whose several threads take whatever is ready, with
// the real brokered session. Agents that supersede one another as fast as
// they can connect, while each session dials a relay that never answers,
// must leave the manager serving the last of them.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <random>

#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_daemon/session_manager.h"
#include "ov/platform/system/system_actions.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

constexpr int kAgents = 1000;

TEST(SessionManagerStorm, AThousandSupersedingAgentsWhileTheSessionDialsASilentRelayLeaveTheLastOneServed) {
    using namespace testing;
    using host_ipc::Hello;
    using host_ipc::HelloAck;
    using host_ipc::SessionPhase;
    TestEnv t;
    // A relay that never answers: its datagrams are never read.
    asio::io_context quiet;
    asio::ip::udp::socket relay(quiet, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    PeerAccess access{t.console};
    auto status = std::make_shared<StatusPublisher>();
    auto wake = async::Notify::create();
    auto plan = std::make_shared<PlanSlot>();
    selfinit::SessionPlan p;
    p.relay_addr = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
    p.relay_tls_fingerprint = std::string(64, 'a');
    p.password = "pw";
    p.desired_code = "123456789";
    plan->store(p, 0);  // root's
    const auto path = t.dir.path() / "run" / "agent.sock";
    auto listener = imp::bind_socket(t.rt.executor(), path, "agent");
    ASSERT_TRUE(listener.has_value());
    RecordingProcessRunner runner;
    auto system = platform::system::make_linux_system_actions(runner);
    broker::BrokerEnv broker_env{
        system.get(), "Storm Host", std::string(64, 'c'), {}, broker::kRootActionLimit};
    ov::log::Capture logs;
    // As the program's main starts it: on the runtime's executor itself, not
    // on a task's strand; ended at the end by a cancellation.
    asio::cancellation_signal stop;
    auto ended = std::make_shared<std::promise<void>>();
    auto manager_ended = ended->get_future();
    asio::co_spawn(
        t.rt.executor(),
        imp::run_session_manager(
            {&*listener, &t.env, &access, status, wake, plan, broker::session_run(std::move(broker_env))}),
        asio::bind_cancellation_slot(stop.slot(), [ended](std::exception_ptr) { ended->set_value(); }));

    // Each agent connects once the one before has been answered; the one
    // before goes away then, as a superseded agent does, or, now and then,
    // before the next one connects, so that the manager sees it leave while
    // it takes the next. An agent whose handshake the manager abandons (its
    // session ended meanwhile) is closed unanswered and tries again.
    std::mt19937 random(20240611);
    std::unique_ptr<Client> previous;
    int answered = 0;
    for (int tries = 0; answered < kAgents && tries < 2 * kAgents; ++tries) {
        if (previous && random() % 4 == 0) previous.reset();
        auto agent = std::make_unique<Client>(path);
        ASSERT_TRUE(agent->connected()) << "after " << answered << " agents the daemon no longer listens";
        agent->send(Hello{Hello::Agent{5, static_cast<std::uint32_t>(::getuid())}});
        if (agent->read<HelloAck>() != HelloAck{HelloAck::Ok{}}) continue;
        ++answered;
        previous = std::move(agent);
    }
    ASSERT_EQ(answered, kAgents);

    // The last agent, while the one before is still there, supersedes it
    // and is served: its session dials the relay, and its leaving is seen.
    const auto started = "agent connected; starting session";
    const auto started_before = logs.count(started);
    Client last(path);
    last.send(Hello{Hello::Agent{5, static_cast<std::uint32_t>(::getuid())}});
    ASSERT_EQ(last.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_TRUE(eventually([&] { return logs.count(started) > started_before; }));
    previous.reset();
    EXPECT_TRUE(eventually([&] {
        const auto now = status->current();
        return now.phase == SessionPhase::Connecting && now.code == "123456789";
    }));
    const auto left = "agent left before a viewer paired; ending session";
    const auto left_before = logs.count(left);
    last.shut_write();
    EXPECT_TRUE(eventually([&] { return logs.count(left) > left_before; }));
    EXPECT_TRUE(eventually([&] { return status->current().phase == SessionPhase::Reconnecting; }));

    asio::post(t.rt.executor(), [&stop] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(manager_ended.wait_for(20s), std::future_status::ready);
    t.rt.stop();
}

}  // namespace
}  // namespace ov::host_daemon
