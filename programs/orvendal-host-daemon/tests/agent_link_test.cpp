#include <sys/stat.h>

#include "ov/base/log.h"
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

constexpr const char* kAgentHandshakeFailed = "agent socket: closed connections that failed the handshake";

// The one report of failed handshakes in `logs`, or none.
std::optional<log::Line> handshake_report(const log::Capture& logs) {
    std::optional<log::Line> found;
    for (const auto& line : logs.lines()) {
        if (line.message != kAgentHandshakeFailed) continue;
        EXPECT_FALSE(found.has_value()) << "a second report: " << line.fields;
        found = line;
    }
    return found;
}

// After a client that failed its handshake: the same accept takes the next
// agent, and the failure was reported once, with its reason.
void expect_next_agent_taken(AgentSocket& s, std::future<Result<agent_link::AgentConn>>& accepted,
                             const log::Capture& logs, std::string_view reason) {
    const std::uint32_t me = ::getuid();
    Client next(s.path);
    next.send(Hello{Hello::Agent{5, me}});
    EXPECT_EQ(next.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    auto conn = accepted.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    auto report = handshake_report(logs);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->level, log::Level::warn);
    EXPECT_TRUE(report->fields.starts_with(" uid=" + std::to_string(me) + " refused=1 error=")) << report->fields;
    EXPECT_NE(report->fields.find(reason), std::string::npos) << report->fields;
}

// A failed handshake is answered where it has an answer, closed and
// reported, and the wait goes on for the next client.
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
        ov::log::Capture logs;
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
        if (c.error.empty()) {
            auto conn = accepted.get();
            ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
            EXPECT_EQ(conn->session_id, me);
            conn->write_half.release();  // the agent reads end of stream
            EXPECT_TRUE(client.at_eof());
        } else {
            // The failure is the log's, not the caller's.
            EXPECT_TRUE(client.at_eof());
            expect_next_agent_taken(s, accepted, logs, c.error);
        }
    }
}

// A length word over the handshake's limit is refused at once, not after
// the hello limit, and no body is read for it.
TEST(AgentLink, AHelloOverTheHandshakeLimitIsRefusedOnItsLengthWord) {
    AgentSocket s;
    s.t.env.periods.hello_timeout = std::chrono::seconds(10);
    PeerAccess access(s.t.console);
    ov::log::Capture logs;
    auto accepted = s.accept(access);
    Client client(s.path);
    ASSERT_TRUE(client.connected());
    client.send_raw(std::string("\0\1\0\1", 4));
    EXPECT_TRUE(client.at_eof());
    expect_next_agent_taken(s, accepted, logs, "frame too large: 65537");
}

// A client that says nothing holds the accept for the hello limit, one that
// closes for no time; neither is answered, and the agent behind it is taken.
TEST(AgentLink, SilentOrClosingClientsGetNoAnswer) {
    for (bool close_at_once : {true, false}) {
        SCOPED_TRACE(close_at_once ? "closes at once" : "silent");
        AgentSocket s;
        PeerAccess access(s.t.console);
        ov::log::Capture logs;
        auto accepted = s.accept(access);
        // Stamped before the client connects: the daemon's hello wait starts
        // at the accept, which a loaded machine may run before the client's
        // constructor returns.
        const auto start = std::chrono::steady_clock::now();
        auto client = std::make_unique<Client>(s.path);
        ASSERT_TRUE(client->connected());
        if (close_at_once) client.reset();
        expect_next_agent_taken(s, accepted, logs, close_at_once ? "early eof" : "no hello within 500 ms");
        if (!close_at_once) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, s.t.env.periods.hello_timeout);
            EXPECT_TRUE(client->at_eof());
        }
    }
}

TEST(PeerAccess, RootAndTheConsoleUserAsTheConsoleSeamReportsItNow) {
    constexpr uid_t kUser = 54321;
    SwitchableConsole console;
    PeerAccess access(console);
    struct Case {
        std::optional<uid_t> console;
        uid_t peer;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, 0, true},   {std::nullopt, kUser, false}, {std::nullopt, 1000, false},
        {kUser, 0, true},          {kUser, kUser, true},         {kUser, 1000, false},
        {1000, kUser, false},      {1000, 1000, true},
    };
    for (const auto& c : cases) {
        console.set(c.console);
        EXPECT_EQ(access.allowed(c.peer), c.allowed)
            << "console " << (c.console ? std::to_string(*c.console) : "none") << ", peer " << c.peer;
    }
}

TEST(AgentLink, AgentsOfOtherUsersThanRootAndTheConsoleUserAreClosedAndTheWaitGoesOn) {
    constexpr uid_t kUser = 54321;
    const auto hello = Client::frame(proto::to_json(Hello{Hello::Agent{5, kUser}}));
    struct Case {
        std::optional<uid_t> console;
        bool user_served;
    };
    for (const Case c : {Case{std::nullopt, false}, Case{1000, false}, Case{kUser, true}}) {
        SCOPED_TRACE(c.console ? std::to_string(*c.console) : "no console user");
        AgentSocket s;
        ::chmod(s.t.dir.path().c_str(), 0755);
        s.t.console.set(c.console);
        // A period longer than the test: every refusal falls into one report.
        PeerAccess access(s.t.console, std::chrono::hours(1));
        ov::log::Capture logs;
        auto accepted = s.accept(access);
        if (c.user_served) {
            EXPECT_EQ(knock_as(kUser, s.path, hello), 1);
            auto conn = accepted.get();
            ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
            EXPECT_EQ(conn->session_id, kUser);
            continue;
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(knock_as(kUser, s.path, hello), 0);  // closed without an answer
        EXPECT_NE(accepted.wait_for(0s), std::future_status::ready) << "a refusal does not end the wait";
        // Root's agent is still taken by the same wait.
        Client root(s.path);
        root.send(Hello{Hello::Agent{5, 0}});
        EXPECT_EQ(root.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        auto conn = accepted.get();
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        EXPECT_EQ(conn->session_id, 0u);
        const auto refusal = "agent socket: refused connections of a user that is neither root nor the console user";
        EXPECT_EQ(logs.count(refusal), 1u);
        for (const auto& line : logs.lines()) {
            if (line.message == refusal) {
                EXPECT_EQ(line.fields, " uid=54321 refused=1");
            }
        }
    }
}

}  // namespace
}  // namespace ov::host_daemon
