#include <sys/stat.h>

#include "ov/host_daemon/agent_link.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_ipc/handshake.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using host_ipc::Hello;
using host_ipc::HelloAck;

struct AgentSocket {
    TestEnv t;
    Runtime& rt = t.rt;
    std::filesystem::path path = t.dir.path() / "run" / "agent.sock";
    agent_link::Listener listener = *imp::bind_socket(rt.executor(), path, "agent");

    std::future<Result<agent_link::AgentConn>> accept(const PeerAccess& access) {
        return std::async(std::launch::async, [this, &access] {
            return rt.run(agent_link::accept(listener, access, t.env.periods.hello_timeout));
        });
    }
};

TEST(AgentLink, HandshakeAnswers) {
    const std::uint32_t me = ::getuid();
    struct Case {
        Hello hello;
        std::optional<HelloAck> answer;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {Hello::Agent{5, me}, HelloAck{HelloAck::Ok{}}, ""},
        {Hello::Agent{4, me}, HelloAck{HelloAck::VersionMismatch{5}}, "agent protocol mismatch (agent 4 vs 5)"},
        {Hello::Ui{5}, HelloAck{HelloAck::Rejected{"expected Hello::Agent on the agent socket"}},
         "UI hello on agent socket"},
        {Hello::Agent{5, me + 1}, std::nullopt, "does not match"},
    };
    for (const auto& c : cases) {
        AgentSocket s;
        PeerAccess access(s.t.console);
        auto accepted = s.accept(access);
        Client client(s.path);
        ASSERT_TRUE(client.connected());
        client.send(c.hello);
        auto ack = client.read<HelloAck>();
        ASSERT_TRUE(ack.has_value());
        if (c.answer)
            EXPECT_EQ(*ack, *c.answer);
        else
            EXPECT_TRUE(std::holds_alternative<HelloAck::Rejected>(ack->variant()));
        auto conn = accepted.get();
        if (c.error.empty()) {
            ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
            EXPECT_EQ(conn->session_id, me);
            conn->write_half.release();  // the agent reads end of stream
            EXPECT_TRUE(client.at_eof());
        } else {
            ASSERT_FALSE(conn.has_value());
            EXPECT_NE(conn.error().to_string().find(c.error), std::string::npos) << conn.error().to_string();
            EXPECT_TRUE(client.at_eof());
        }
    }
}

TEST(AgentLink, SilentOrClosingClientsGetNoAnswer) {
    for (bool close_at_once : {true, false}) {
        AgentSocket s;
        PeerAccess access(s.t.console);
        auto accepted = s.accept(access);
        // Stamped before the client connects: the daemon's hello wait starts
        // at the accept, which a loaded machine may run before the client's
        // constructor returns.
        const auto start = std::chrono::steady_clock::now();
        auto client = std::make_unique<Client>(s.path);
        ASSERT_TRUE(client->connected());
        if (close_at_once) client.reset();
        auto conn = accepted.get();
        ASSERT_FALSE(conn.has_value());
        if (!close_at_once) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, s.t.env.periods.hello_timeout);
            EXPECT_NE(conn.error().to_string().find("no hello within"), std::string::npos);
            EXPECT_TRUE(client->at_eof());
        }
    }
}

TEST(AgentLink, AgentsOfOtherUsersThanRootAndTheConsoleUserAreRefused) {
    AgentSocket s;
    ::chmod(s.t.dir.path().c_str(), 0755);
    constexpr uid_t kNobody = 65534;
    const auto hello = Client::frame(proto::to_json(Hello{Hello::Agent{5, kNobody}}));

    platform::console::FixedConsoleUser console(1000);
    PeerAccess access(console);
    auto refused = s.accept(access);
    EXPECT_EQ(knock_as(kNobody, s.path, hello), 0);  // closed without an answer
    EXPECT_FALSE(refused.get().has_value());

    // Without any console user known, the first agent stands in for it.
    platform::console::FixedConsoleUser none(std::nullopt);
    PeerAccess open(none);
    auto accepted = s.accept(open);
    EXPECT_EQ(knock_as(kNobody, s.path, hello), 1);
    auto conn = accepted.get();
    ASSERT_TRUE(conn.has_value());
    open.set_agent(conn->session_id);
    EXPECT_FALSE(open.agent_allowed(1000));
    EXPECT_TRUE(open.agent_allowed(0));
    EXPECT_TRUE(open.ui_allowed(kNobody));
    EXPECT_FALSE(open.ui_allowed(1000));
}

}  // namespace
}  // namespace ov::host_daemon
