// The real program, started as its own process with its system folder in a
// temporary folder, a fake conductor and a test relay on loopback.
//
// The program runs with the real process runner, so nothing here may lead it
// to a host action: no viewer ever joins, so no host-control command can
// reach its input router, and the test's agent sends nothing but its hello.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "ov/host_ipc/agent_event.h"
#include "ov/testing/program_paths.h"
#include "ov/testing/test_relay.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::SessionPhase;
using host_ipc::UiBound;
using host_ipc::UiEvent;

const std::string kDaemonProgram = ov::testing::beside_this_program(OV_DAEMON_PROGRAM);

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string proc_status_field(pid_t pid, std::string_view key) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return line.substr(key.size() + 1);
    return "?";
}

// The application's plan for `relay` (password "pairpw"), handed over on a
// short request connection; true once the daemon has stored it: a
// connection's requests are handled in order, so the pong after it says so.
::testing::AssertionResult hand_over_plan(const std::filesystem::path& run, const ov::testing::TestRelay& relay,
                                          std::optional<std::string> desired_code) {
    Client request(run / "ui.sock");
    request.send(Hello{Hello::Ui{5}});
    if (request.read<HelloAck>() != HelloAck{HelloAck::Ok{}}) return ::testing::AssertionFailure() << "no hello ack";
    UiBound::StartCodeSession start;
    start.relay_addr = relay.address();
    start.relay_tls_fingerprint = relay.fingerprint_hex();
    start.password = "pairpw";
    start.desired_code = std::move(desired_code);
    request.send(UiBound{start});
    request.send(UiBound{UiBound::Ping{}});
    std::optional<UiEvent> reply;
    do {
        reply = request.read<UiEvent>();
    } while (reply && !std::holds_alternative<UiEvent::Pong>(reply->variant()));
    if (!reply) return ::testing::AssertionFailure() << "no pong after the plan";
    return ::testing::AssertionSuccess();
}

bool is_fingerprint(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(DaemonProgram, ProvisionsBeatsServesBothSocketsAndRefusesForeignUsers) {
    auto relay = ov::testing::TestRelay::start();
    ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
    ov::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto run = dir.path() / "run";
    std::filesystem::create_directories(run);
    write_text(run / "ui.sock", "left by a killed daemon");
    write_text(run / "agent.sock", "");

    FakeConductor conductor;
    conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
    conductor.on("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
    // The conductor gives no ticket: the application's plan is used.
    conductor.on("POST", "/api/v1/devices/self/relay-connect", Reply::with_status(503, ""));
    write_text(dir.path() / "install.json",
               R"({"install_token":"TOK","conductor_url":")" + conductor.url() + R"("})");

    ov::testing::ChildProcess daemon({kDaemonProgram},
                                     {"OV_SYSTEM_DIR=" + dir.path().string(), "OV_HEARTBEAT_PERIOD_MS=200"});
    // The socket is bound first and opened to every user just after: wait
    // for the mode it is listened on with.
    ASSERT_TRUE(wait_until([&] {
        auto mode = mode_of(run / "agent.sock");
        return S_ISSOCK(mode) && (mode & 0777) == 0666u;
    }, 30s)) << "the agent socket is a socket open to every user";
    EXPECT_TRUE(S_ISSOCK(mode_of(run / "ui.sock")));
    EXPECT_EQ(mode_of(run / "ui.sock") & 0777, 0666u);
    EXPECT_EQ(mode_of(run) & 0777, 0755u);

    // Provisioned from install.json, then beating with the new credential.
    ASSERT_TRUE(conductor.wait_for_requests(4, 5s));
    auto requests = conductor.requests();
    EXPECT_EQ(requests[0].target, "/api/v1/install/exchange");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, "/api/v1/devices/self/heartbeat");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer CRED");
    }
    EXPECT_NE(read_text(dir.path() / "state.json").find("\"device_credential\": \"CRED\""), std::string::npos);
    EXPECT_EQ(mode_of(dir.path() / "state.json") & 0777, 0600u);

    // The application's long-lived link, and a short request connection.
    Client link(run / "ui.sock");
    link.send(Hello{Hello::Ui{5}});
    ASSERT_EQ(link.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(next_status(link)->status, SessionPhase::Idle);
    // An agent that came before the plan would find none and be let go
    // after the idle wait; this one does not come back.
    ASSERT_TRUE(hand_over_plan(run, **relay, "123456789"));

    const auto me = static_cast<std::uint32_t>(::getuid());
    Client agent(run / "agent.sock");
    agent.send(Hello{Hello::Agent{5, me}});
    ASSERT_EQ(agent.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    // Connecting (the manager's, then the session's), then waiting once the
    // registration is written; each with the plan's code and password. The
    // link carries the latest status only: on a busy machine an idle one may
    // still come first, and the first one after it may already be waiting.
    auto connecting = next_status(link);
    while (connecting && connecting->status == SessionPhase::Idle) connecting = next_status(link);
    ASSERT_TRUE(connecting.has_value());
    EXPECT_TRUE(connecting->status == SessionPhase::Connecting || connecting->status == SessionPhase::Waiting)
        << static_cast<int>(connecting->status);
    EXPECT_EQ(connecting->code, "123456789");
    EXPECT_EQ(connecting->password, "pairpw");
    while (connecting->status != SessionPhase::Waiting) {
        connecting = next_status(link);
        ASSERT_TRUE(connecting.has_value()) << "no waiting status";
        ASSERT_TRUE(connecting->status == SessionPhase::Connecting || connecting->status == SessionPhase::Waiting)
            << static_cast<int>(connecting->status);
        EXPECT_EQ(connecting->code, "123456789");
        EXPECT_EQ(connecting->password, "pairpw");
    }

    // The registration reached the relay, under the pinned certificate.
    auto registration = (*relay)->wait_for_registration(10s);
    ASSERT_TRUE(registration.has_value()) << registration.error().to_string();
    EXPECT_EQ(registration->desired_code, proto::SessionCode::parse("123456789"));
    EXPECT_EQ(registration->assigned_code, proto::SessionCode::parse("123456789"));
    EXPECT_EQ(registration->password, "pairpw");
    EXPECT_TRUE(registration->display_name.has_value());
    EXPECT_TRUE(is_fingerprint(registration->host_fingerprint.value_or(""))) << registration->host_fingerprint.value_or("");

    // Another account may neither read the status nor stand in for the
    // agent of the console user (none here: this machine reports none).
    constexpr uid_t kNobody = 65534;
    EXPECT_EQ(knock_as(kNobody, run / "ui.sock", Client::frame(proto::to_json(Hello{Hello::Ui{5}}))), 0);
    EXPECT_EQ(knock_as(kNobody, run / "agent.sock", Client::frame(proto::to_json(Hello{Hello::Agent{5, kNobody}}))),
              0);

    std::cout << "daemon idle RSS: VmRSS " << proc_status_field(daemon.pid(), "VmRSS:") << ", VmHWM "
              << proc_status_field(daemon.pid(), "VmHWM:") << std::endl;

    // Still the one session, still waiting for its viewer.
    EXPECT_EQ((*relay)->registrations().size(), 1u);
    EXPECT_TRUE((*relay)->joins().empty());

    // The agent leaves while the session waits for a viewer: the session
    // ends, although the session reads nothing from the agent before
    // pairing.
    agent.shut_write();
    auto reconnecting = next_status(link);
    ASSERT_TRUE(reconnecting.has_value());
    EXPECT_EQ(reconnecting->status, SessionPhase::Reconnecting);
    EXPECT_EQ(reconnecting->code, "123456789");
    EXPECT_TRUE(agent.at_eof());
}

// A relay that takes each registration in and then turns it away: the
// session of the application's plan is tried again with the next agent,
// and each attempt asks for the code the relay gave the one before it (a
// plan that asks for none included), so the code the page shows stays.
TEST(DaemonProgram, ARetryOfADroppedSessionAsksForTheCodeTheRelayGave) {
    auto relay = ov::testing::TestRelay::start();
    ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
    (*relay)->refuse_after_registering("host evicted");
    ov::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto run = dir.path() / "run";
    ov::testing::ChildProcess daemon({kDaemonProgram}, {"OV_SYSTEM_DIR=" + dir.path().string()});
    ASSERT_TRUE(wait_until([&] { return S_ISSOCK(mode_of(run / "agent.sock")) && S_ISSOCK(mode_of(run / "ui.sock")); },
                           30s));
    Client link(run / "ui.sock");
    link.send(Hello{Hello::Ui{5}});
    ASSERT_EQ(link.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    ASSERT_TRUE(hand_over_plan(run, **relay, std::nullopt));

    const auto me = static_cast<std::uint32_t>(::getuid());
    std::vector<ov::testing::HostRegistration> regs;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Client agent(run / "agent.sock");
        agent.send(Hello{Hello::Agent{5, me}});
        ASSERT_EQ(agent.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        auto reg = (*relay)->wait_for_registration(20s);
        ASSERT_TRUE(reg.has_value()) << reg.error().to_string();
        ASSERT_TRUE(reg->assigned_code.has_value());
        regs.push_back(*reg);
        // The refusal ends the session, and its agent is let go. The next
        // agent comes once the daemon says so, as the real one is started
        // again after its daemon closed it.
        EXPECT_TRUE(agent.at_eof());
        std::optional<UiEvent::CodeSessionStatus> status;
        do {
            status = next_status(link);
        } while (status && status->status != SessionPhase::Reconnecting);
        ASSERT_TRUE(status.has_value()) << "no reconnecting status";
    }
    EXPECT_EQ(regs[0].desired_code, std::nullopt);
    for (std::size_t i = 1; i < regs.size(); ++i)
        EXPECT_EQ(regs[i].desired_code, regs[i - 1].assigned_code) << "attempt " << i + 1;
}

TEST(DaemonProgram, ALogFilterThatDoesNotParseLogsAtInfoAndSaysWhatItIgnored) {
    ov::testing::TempDir dir;
    const auto out = dir.path() / "out.txt";
    // The shell gives way to the daemon (same process), its output in a file.
    ov::testing::ChildProcess daemon({"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", kDaemonProgram, out.string()},
                                     {"OV_SYSTEM_DIR=" + dir.path().string(), "OV_LOG=orvendal_host_daemon=loud",
                                      "NO_COLOR=1"});
    const auto agent_sock = dir.path() / "run" / "agent.sock";
    ASSERT_TRUE(wait_until([&] { return S_ISSOCK(mode_of(agent_sock)); }, 20s)) << read_text(out);
    // Warnings are written through at once.
    EXPECT_TRUE(wait_until([&] { return read_text(out).find("invalid log filter") != std::string::npos; }, 20s));
    daemon.stop();
    const auto text = read_text(out);
    EXPECT_NE(text.find("orvendal_base::log: invalid log filter; logging at info ignored=\"orvendal_host_daemon=loud\""),
              std::string::npos)
        << text;
}

TEST(DaemonProgram, EndsWithStatusOneWhenTheUiSocketCannotBeBound) {
    ov::testing::TempDir dir;
    // A folder where the socket should be: removing the old file fails and
    // so does the bind.
    std::filesystem::create_directories(dir.path() / "run" / "ui.sock" / "inner");
    std::string output;
    const int status = ov::testing::run_and_wait({kDaemonProgram}, {"OV_SYSTEM_DIR=" + dir.path().string()},
                                                 &output);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "agent.sock"));
}

}  // namespace
}  // namespace ov::host_daemon
