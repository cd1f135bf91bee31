// The whole daemon when its task is aborted, as a runtime being taken apart
// aborts it: by the time the task has ended, nothing it started is left. Its
// UI connections are closed, ui.sock takes no more connections, its agent is
// let go and the heartbeat beats no more, whatever the daemon was doing.
#include <sys/stat.h>

#include "ov/base/log.h"
#include "ov/host_daemon/daemon.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using host_ipc::Hello;
using host_ipc::HelloAck;

constexpr const char* kHeartbeatTarget = "/api/v1/devices/self/heartbeat";
constexpr const char* kRelayConnectTarget = "/api/v1/devices/self/relay-connect";

std::size_t beats(const FakeConductor& conductor) {
    std::size_t n = 0;
    for (const auto& r : conductor.requests()) n += r.target == kHeartbeatTarget;
    return n;
}

TEST(DaemonEnd, AnAbortedDaemonHasEndedEverythingItStarted) {
    struct Case {
        const char* name;
        // An agent is linked and the daemon asks the conductor for its
        // session, which answers only after the abort.
        bool agent_linked;
    };
    const Case cases[] = {
        {"waiting for an agent", false},
        {"asking the conductor for the linked agent's session", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WholeDaemon d;
        ::chmod(d.t.dir.path().c_str(), 0755);
        d.t.env.periods.heartbeat = 50ms;
        d.t.conductor.on("POST", kHeartbeatTarget, Reply::with_status(200, "{}"));
        d.t.conductor.on("POST", kRelayConnectTarget, Reply::with_status(503, "").after(60s));
        d.t.write_state(R"({"device_credential":"C1"})");
        ov::log::Capture logs;
        d.start(imp::unbrokered_session());
        ASSERT_TRUE(eventually([&] { return logs.count("agent socket listening") > 0; }));
        ASSERT_TRUE(eventually([&] { return beats(d.t.conductor) > 0; }));

        Client link(d.ui_sock);
        link.send(Hello{Hello::Ui{5}});
        ASSERT_EQ(link.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        ASSERT_TRUE(next_status(link).has_value());
        std::unique_ptr<Client> agent;
        if (c.agent_linked) {
            agent = std::make_unique<Client>(d.agent_sock);
            agent->send(Hello{Hello::Agent{5, 0}});
            ASSERT_EQ(agent->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
            ASSERT_TRUE(eventually([&] {
                for (const auto& r : d.t.conductor.requests())
                    if (r.target == kRelayConnectTarget) return true;
                return false;
            }));
        }

        d.task.abort();
        ASSERT_TRUE(eventually([&] { return d.task.finished(); }));
        EXPECT_TRUE(shut_by_daemon(link)) << "the UI connection is closed";
        EXPECT_FALSE(Client(d.ui_sock).connected()) << "ui.sock takes no more connections";
        if (agent) {
            EXPECT_TRUE(shut_by_daemon(*agent)) << "the agent is let go";
        }
        // Nothing to wait for but the absence of a beat: many periods, once
        // a beat sent before the abort has had time to arrive.
        std::this_thread::sleep_for(5 * d.t.env.periods.heartbeat);
        const auto beaten = beats(d.t.conductor);
        std::this_thread::sleep_for(10 * d.t.env.periods.heartbeat);
        EXPECT_EQ(beats(d.t.conductor), beaten) << "the heartbeat has ended";
    }
}

}  // namespace
}  // namespace ov::host_daemon
