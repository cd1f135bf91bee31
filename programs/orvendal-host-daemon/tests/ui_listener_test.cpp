#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "ov/async/task.h"
#include "ov/host_daemon/daemon.h"
#include "ov/host_daemon/ui_listener.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::SessionPhase;
using host_ipc::UiBound;
using host_ipc::UiEvent;

asio::awaitable<bool> woken_within(std::shared_ptr<async::Notify> wake, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (wake->notified() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

struct UiSocket {
    TestEnv t;
    std::filesystem::path path = t.dir.path() / "run" / "ui.sock";
    std::shared_ptr<StatusPublisher> status = std::make_shared<StatusPublisher>();
    std::shared_ptr<async::Notify> wake = async::Notify::create();
    std::shared_ptr<PlanSlot> plan = std::make_shared<PlanSlot>();
    PeerAccess access{t.console};
    Runtime& rt = t.rt;
    async::TaskHandle server;

    UiSocket() {
        auto listener = imp::bind_socket(rt.executor(), path, "ui");
        EXPECT_TRUE(listener.has_value());
        server = rt.spawn(ui_listener::serve(std::move(*listener), {status, wake, plan, &t.env, &access}));
    }
    ~UiSocket() { rt.stop(); }

    // A client past its handshake and its first status event.
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(path);
        c->send(Hello{Hello::Ui{5}});
        auto ack = c->read<HelloAck>();
        EXPECT_EQ(ack, HelloAck{HelloAck::Ok{}});
        auto first = c->read<UiEvent>();
        EXPECT_TRUE(first && std::holds_alternative<UiEvent::CodeSessionStatus>(first->variant()));
        return c;
    }

    // True when the session manager has a wake-up waiting.
    bool woken() { return rt.run(woken_within(wake, 300ms)); }
};

// The next event that is not a status event.
std::optional<UiEvent> next_reply(Client& c) {
    for (;;) {
        auto e = c.read<UiEvent>();
        if (!e || !std::holds_alternative<UiEvent::CodeSessionStatus>(e->variant())) return e;
    }
}

TEST(UiListener, FirstEventIsTheCurrentStatusAndChangesFollow) {
    UiSocket s;
    Client c(s.path);
    c.send(Hello{Hello::Ui{5}});
    EXPECT_EQ(c.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(c.read_frame(), R"({"kind":"code_session_status","status":"idle"})");

    s.status->publish(Snapshot{"123456789", "pw", SessionPhase::Waiting});
    EXPECT_EQ(c.read_frame(), R"({"kind":"code_session_status","status":"waiting","code":"123456789","password":"pw"})");
    s.status->publish(Snapshot{});  // the same value again is one more event
    s.status->publish(Snapshot{});
    auto e = c.read<UiEvent>();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, Snapshot{}.to_event());

    // A later connection starts with the value current then.
    s.status->publish(Snapshot{std::nullopt, "pw2", SessionPhase::Paired});
    Client late(s.path);
    late.send(Hello{Hello::Ui{5}});
    EXPECT_EQ(late.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(late.read<UiEvent>(), (Snapshot{std::nullopt, "pw2", SessionPhase::Paired}.to_event()));
}

TEST(UiListener, WrongHellosAreAnsweredWithVersionMismatchOrClosed) {
    UiSocket s;
    for (const Hello& hello : {Hello{Hello::Ui{4}}, Hello{Hello::Agent{5, 0}}}) {
        Client c(s.path);
        c.send(hello);
        EXPECT_EQ(c.read<HelloAck>(), HelloAck{HelloAck::VersionMismatch{5}});
        EXPECT_TRUE(c.at_eof());
    }
    Client garbage(s.path);
    garbage.send_raw(Client::frame("{\"kind\":\"nope\"}"));
    EXPECT_TRUE(garbage.at_eof());

    // Stamped before the connect: the hello wait starts at the accept.
    const auto start = std::chrono::steady_clock::now();
    Client silent(s.path);
    EXPECT_TRUE(silent.at_eof());
    EXPECT_GE(std::chrono::steady_clock::now() - start, s.t.env.periods.hello_timeout);
}

TEST(UiListener, RequestsAndTheirReplies) {
    UiSocket s;
    auto c = s.connect();
    const UiEvent pong{UiEvent::Pong{}};

    // Requests without a reply: the ping after each one is answered first.
    for (const UiBound& quiet : {UiBound{UiBound::QueryStatus{}}, UiBound{UiBound::SetMachineConfig{}},
                                 UiBound{UiBound::RotatePassword{"secret"}}}) {
        c->send(quiet);
        c->send(UiBound{UiBound::Ping{}});
        EXPECT_EQ(next_reply(*c), pong);
    }

    UiBound::StartCodeSession start;
    start.relay_addr = "relay:4433";
    start.password = "pw";
    start.desired_code = "";
    start.owner_device_id = "{0B0C2C4E-5D52-4C1A-9A43-6C8F3D0E1A11}";
    start.allow_audio = false;
    start.allow_input_blocking = false;
    start.allow_clipboard = true;
    c->send(UiBound{start});
    c->send(UiBound{UiBound::Ping{}});
    EXPECT_EQ(next_reply(*c), pong);
    auto owned = s.plan->peek();
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(owned->owner, ::getuid()) << "the plan is the connection's user's";
    const auto* stored = &owned->plan;
    EXPECT_EQ(stored->relay_addr, "relay:4433");
    EXPECT_EQ(stored->desired_code, "");
    ASSERT_TRUE(stored->owner_device_id.has_value());
    EXPECT_EQ(stored->owner_device_id->to_string(), "0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11");
    EXPECT_EQ(stored->allow_audio, false);
    EXPECT_EQ(stored->allow_input_blocking, false);
    EXPECT_EQ(stored->allow_clipboard, true);
    EXPECT_FALSE(stored->show_remote_cursor.has_value());
    EXPECT_TRUE(s.woken());
    EXPECT_FALSE(s.woken());  // one permit only

    start.owner_device_id = "not a uuid";
    c->send(UiBound{start});
    c->send(UiBound{UiBound::Ping{}});
    EXPECT_EQ(next_reply(*c), pong);
    EXPECT_FALSE(s.plan->peek()->plan.owner_device_id.has_value());

    c->send(UiBound{UiBound::StopSession{}});
    c->send(UiBound{UiBound::Ping{}});
    EXPECT_EQ(next_reply(*c), pong);
    EXPECT_FALSE(s.plan->peek().has_value());
    EXPECT_TRUE(s.woken());

    c->send(UiBound{UiBound::QueryConfig{}});
    UiEvent::Config empty;
    empty.conductor_url = s.t.conductor.url();
    EXPECT_EQ(next_reply(*c), UiEvent{empty});
}

// A stored plan is the plan of the user whose connection stored it; any
// user the socket serves replaces it with its own or clears it, whoever
// stored it.
TEST(UiListener, AStoredPlanIsItsConnectionsUsersUntilReplacedOrCleared) {
    constexpr uid_t kUser = 54321;
    UiSocket s;
    ::chmod(s.t.dir.path().c_str(), 0755);
    s.t.console.set(kUser);
    auto root = s.connect();
    auto user = Client::as_user(kUser, s.path);
    ASSERT_TRUE(user);
    user->send(Hello{Hello::Ui{5}});
    ASSERT_EQ(user->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    struct Step {
        const char* name;
        bool by_root;
        bool start;                        // else stop
        std::optional<uid_t> owner_after;  // none: the slot is empty
    };
    const Step steps[] = {
        {"root stores", true, true, 0},
        {"the console user replaces root's", false, true, kUser},
        {"root clears the console user's", true, false, std::nullopt},
        {"the console user stores", false, true, kUser},
        {"root replaces the console user's", true, true, 0},
        {"the console user clears root's", false, false, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Client& c = step.by_root ? *root : *user;
        UiBound::StartCodeSession start;
        start.relay_addr = step.by_root ? "root:1" : "user:1";
        start.password = "p";
        c.send(step.start ? UiBound{start} : UiBound{UiBound::StopSession{}});
        c.send(UiBound{UiBound::Ping{}});
        EXPECT_EQ(next_reply(c), UiEvent{UiEvent::Pong{}});
        const auto stored = s.plan->peek();
        ASSERT_EQ(stored.has_value(), step.owner_after.has_value());
        if (!stored) continue;
        EXPECT_EQ(stored->owner, *step.owner_after);
        EXPECT_EQ(stored->plan.relay_addr, start.relay_addr);
    }
}

TEST(UiListener, ProvisionWithToken) {
    UiSocket s;
    auto c = s.connect();
    s.t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(403, R"({"error":"bad token"})"));
    s.t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));

    c->send(UiBound{UiBound::ProvisionWithToken{"T1", std::nullopt}});
    auto refused = next_reply(*c);
    ASSERT_TRUE(refused.has_value());
    const auto& r1 = std::get<UiEvent::ProvisionResult>(refused->variant());
    EXPECT_FALSE(r1.ok);
    EXPECT_EQ(r1.error, "install exchange returned 403 Forbidden: {\"error\":\"bad token\"}");
    EXPECT_FALSE(s.woken());

    c->send(UiBound{UiBound::ProvisionWithToken{"T2", s.t.conductor.url() + "/"}});
    auto done = next_reply(*c);
    ASSERT_TRUE(done.has_value());
    UiEvent::ProvisionResult ok;
    ok.ok = true;
    ok.device_public_id_raw = "123456789";
    ok.organization_name = "Org";
    EXPECT_EQ(*done, UiEvent{ok});
    EXPECT_TRUE(s.woken());

    c->send(UiBound{UiBound::QueryConfig{}});
    auto config = next_reply(*c);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(std::get<UiEvent::Config>(config->variant()).has_credential);

    c->send(UiBound{UiBound::ProvisionWithToken{"T3", ""}});
    auto empty_url = next_reply(*c);
    ASSERT_TRUE(empty_url.has_value());
    EXPECT_TRUE(std::get<UiEvent::ProvisionResult>(empty_url->variant()).error->starts_with("install exchange POST"));
}

TEST(UiListener, BadRequestEndsTheConnectionAndLeavesThePlan) {
    UiSocket s;
    selfinit::SessionPlan kept;
    kept.relay_addr = "kept:1";
    s.plan->store(kept, 0);
    auto c = s.connect();
    c->send_raw(Client::frame(R"({"kind":"start_code_session","relay_addr":"r:1"})"));
    EXPECT_TRUE(c->at_eof());
    EXPECT_EQ(s.plan->peek(), (OwnedPlan{kept, 0}));

    auto big = s.connect();
    big->send_raw(std::string("\x04\x00\x00\x01", 4));  // one more than 64 MiB
    EXPECT_TRUE(big->at_eof());
}

TEST(UiListener, RepliesQueuedBeforeTheClientStopsSendingAreStillWritten) {
    UiSocket s;
    auto c = s.connect();
    UiBound::StartCodeSession start;
    start.relay_addr = "r:1";
    start.password = "p";
    c->send(UiBound{start});
    for (int i = 0; i < 3; ++i) c->send(UiBound{UiBound::Ping{}});
    c->shut_write();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_reply(*c), UiEvent{UiEvent::Pong{}});
    EXPECT_TRUE(c->at_eof());
    EXPECT_TRUE(s.plan->peek().has_value());
}

TEST(UiListener, ServesOnlyRootAndTheConsoleUser) {
    constexpr uid_t kUser = 54321;
    UiSocket s;
    ::chmod(s.t.dir.path().c_str(), 0755);
    const auto hello = Client::frame(proto::to_json(Hello{Hello::Ui{5}}));
    EXPECT_EQ(knock_as(kUser, s.path, hello), 0);  // no console user known: root only
    s.t.console.set(1000);
    EXPECT_EQ(knock_as(kUser, s.path, hello), 0);
    s.t.console.set(kUser);
    EXPECT_EQ(knock_as(kUser, s.path, hello), 1);
}

// A connection is served only as long as its user is root or the console
// user: once another user has the console, it is closed when the change is
// seen, and in any case before the next event or request.
TEST(UiListener, AConnectionEndsWhenItsUserLeavesTheConsole) {
    constexpr uid_t kFirst = 54321;
    constexpr uid_t kNext = 54322;
    enum class Next { Nothing, StatusEvent, StoredPlan, ConfigQuery };
    for (const Next next : {Next::Nothing, Next::StatusEvent, Next::StoredPlan, Next::ConfigQuery}) {
        SCOPED_TRACE(static_cast<int>(next));
        UiSocket s;
        ::chmod(s.t.dir.path().c_str(), 0755);
        s.t.console.set(kFirst);
        auto first = Client::as_user(kFirst, s.path);
        ASSERT_TRUE(first);
        first->send(Hello{Hello::Ui{5}});
        ASSERT_EQ(first->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
        ASSERT_EQ(first->read_frame(), R"({"kind":"code_session_status","status":"idle"})");
        auto root = s.connect();

        s.t.console.set(kNext);
        switch (next) {
            case Next::Nothing:
                EXPECT_TRUE(first->at_eof()) << "closed on the change alone, with nothing to write or read";
                break;
            case Next::StatusEvent:
                s.status->publish(Snapshot{"123456789", "next-users-password", SessionPhase::Waiting});
                EXPECT_TRUE(first->at_eof()) << "nothing of the next user's session is written";
                break;
            case Next::StoredPlan: {
                UiBound::StartCodeSession start;
                start.relay_addr = "elsewhere:1";
                start.password = "p";
                first->send(UiBound{start});
                first->send(UiBound{UiBound::Ping{}});
                EXPECT_TRUE(first->at_eof());
                EXPECT_FALSE(s.plan->peek().has_value());
                EXPECT_FALSE(s.woken());
                break;
            }
            case Next::ConfigQuery:
                first->send(UiBound{UiBound::QueryConfig{}});
                EXPECT_TRUE(first->at_eof());
                break;
        }
        // Root stays served, and so is the new console user.
        s.status->publish(Snapshot{"987654321", "pw", SessionPhase::Waiting});
        root->send(UiBound{UiBound::Ping{}});
        EXPECT_EQ(next_reply(*root), UiEvent{UiEvent::Pong{}});
        auto now_at_console = Client::as_user(kNext, s.path);
        ASSERT_TRUE(now_at_console);
        now_at_console->send(Hello{Hello::Ui{5}});
        EXPECT_EQ(now_at_console->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    }
}

// The status of a session whose agent's user, or whose plan's, has left the
// console is about to become idle; until it does, no one is shown its code
// and password, however soon the next user's application connects. A
// session of root's agent, or of the next user's, on a plan of root's or of
// the next user's, is shown as it stands.
TEST(UiListener, NoOneIsShownTheCodeOfASessionWhoseAgentsUserLeftTheConsole) {
    constexpr uid_t kFirst = 54321;
    constexpr uid_t kNext = 54322;
    const std::string idle = R"({"kind":"code_session_status","status":"idle"})";
    UiSocket s;
    ::chmod(s.t.dir.path().c_str(), 0755);
    s.t.console.set(kFirst);
    s.status->publish(Snapshot{"123456789", "first-users-password", SessionPhase::Waiting, kFirst});
    s.t.console.set(kNext);
    auto next = Client::as_user(kNext, s.path);
    ASSERT_TRUE(next);
    next->send(Hello{Hello::Ui{5}});
    ASSERT_EQ(next->read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(next->read_frame(), idle);
    Client root(s.path);
    root.send(Hello{Hello::Ui{5}});
    ASSERT_EQ(root.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(root.read_frame(), idle);

    struct Case {
        uid_t agent;
        uid_t plan_owner;
        bool shown;
    };
    const Case cases[] = {
        {kNext, kNext, true}, {0, 0, true}, {kNext, 0, true}, {0, kFirst, false}, {kNext, kFirst, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "agent " << c.agent << ", plan of " << c.plan_owner);
        const Snapshot published{"987654321", "pw", SessionPhase::Waiting, c.agent, c.plan_owner};
        s.status->publish(published);
        const auto expected = c.shown ? published.to_event() : Snapshot{}.to_event();
        EXPECT_EQ(next->read<UiEvent>(), expected);
        EXPECT_EQ(root.read<UiEvent>(), expected);
    }
}

constexpr const char* kUiHandshakeFailed = "ui socket: closed connections that failed the handshake";
constexpr const char* kUiOverLimit = "ui socket: closed connections over the user's limit";

// The lines of `logs` with `message`.
std::vector<log::Line> lines_of(const log::Capture& logs, std::string_view message) {
    std::vector<log::Line> found;
    for (const auto& line : logs.lines())
        if (line.message == message) found.push_back(line);
    return found;
}

// Each way of failing the handshake is reported, once per period for each
// user, with the count and the latest reason.
TEST(UiListener, FailedHandshakesAreReportedOncePerUserAndPeriod) {
    const auto me = std::to_string(::getuid());
    struct Case {
        const char* name;
        std::string sent;  // empty: says nothing
        std::string reason;
    };
    const Case cases[] = {
        {"silent", "", "no hello within 500 ms"},
        {"garbage", Client::frame("{\"kind\":\"nope\"}"), "json decode: "},
        {"another version", Client::frame(proto::to_json(Hello{Hello::Ui{4}})), "answered version_mismatch to "},
        // Refused on its length word: no body is awaited or held.
        {"a hello over the handshake limit", std::string("\0\1\0\1", 4), "frame too large: 65537"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiSocket s;
        ov::log::Capture logs;
        for (int i = 0; i < 3; ++i) {
            Client client(s.path);
            if (!c.sent.empty()) client.send_raw(c.sent);
            while (client.read_frame()) {
            }
            EXPECT_TRUE(client.at_eof());
        }
        auto reports = lines_of(logs, kUiHandshakeFailed);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, log::Level::warn);
        EXPECT_TRUE(reports[0].fields.starts_with(" uid=" + me + " refused=1 error=")) << reports[0].fields;
        EXPECT_NE(reports[0].fields.find(c.reason), std::string::npos) << reports[0].fields;
    }
}

// Places are counted for each user: the console user's silent connections,
// however many, leave root served at once, and cost the log a line, not one
// per connection.
TEST(UiListener, RootIsServedWhileTheConsoleUserFloodsTheSocketWithSilentConnections) {
    constexpr uid_t kUser = 54321;
    constexpr std::size_t kConnections = 2000;
    UiSocket s;
    ::chmod(s.t.dir.path().c_str(), 0755);
    // Silent connections keep their places for the whole test.
    s.t.env.periods.hello_timeout = 120s;
    s.t.console.set(kUser);
    ov::log::Capture logs;
    const auto start = std::chrono::steady_clock::now();
    // The child holds its 2000 connections; the daemon keeps its 32 places
    // for that user and closes the rest as they come.
    auto flood = Flood::start(kUser, s.path, kConnections, Flood::Mode::hold_open);
    ASSERT_TRUE(flood && flood->connected()) << "the flood could not connect";

    // Stamped before root connects; behind the flood in the listen queue.
    const auto asked = std::chrono::steady_clock::now();
    Client root(s.path);
    root.send(Hello{Hello::Ui{5}});
    EXPECT_EQ(root.read<HelloAck>(), HelloAck{HelloAck::Ok{}});
    EXPECT_EQ(root.read_frame(), R"({"kind":"code_session_status","status":"idle"})");
    const auto served = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(served, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(served).count() << " ms";

    // The console user's own next connection waits for a place of its own.
    auto over = Client::as_user(kUser, s.path);
    ASSERT_TRUE(over);
    over->send(Hello{Hello::Ui{5}});
    EXPECT_TRUE(over->at_eof());

    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto lines = logs.lines();
    EXPECT_LE(static_cast<double>(lines.size()), 4 + 2 * seconds) << lines.size() << " lines in " << seconds << " s";
    auto reports = lines_of(logs, kUiOverLimit);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fields, " uid=54321 refused=1");
}

TEST(UiListener, AtMostThirtyTwoConnectionsAtOnce) {
    UiSocket s;
    std::vector<std::unique_ptr<Client>> open;
    for (std::size_t i = 0; i < ui_listener::kMaxConnections; ++i) open.push_back(s.connect());
    Client extra(s.path);
    extra.send(Hello{Hello::Ui{5}});
    EXPECT_TRUE(extra.at_eof());
    open.pop_back();
    // The place comes free once the daemon has seen that connection end.
    EXPECT_TRUE(eventually([&] {
        Client again(s.path);
        again.send(Hello{Hello::Ui{5}});
        return again.read<HelloAck>().has_value();
    }));
}

// Nothing of a connection outlives an aborted listener: by the time the
// listener's task has ended, every connection it served is closed.
TEST(UiListener, AnAbortedListenerHasEndedItsConnections) {
    UiSocket s;
    auto first = s.connect();
    auto second = s.connect();
    s.server.abort();
    ASSERT_TRUE(eventually([&] { return s.server.finished(); }));
    EXPECT_TRUE(first->at_eof());
    EXPECT_TRUE(second->at_eof());
}

// An aborted listener's connections end their writers before they end,
// also a writer that cannot end by itself: one stuck in a status event that
// its peer does not read. So whether the connection was waiting for its
// next request or answering one when the abort came.
TEST(UiListener, AnAbortedListenerHasEndedTheWritersOfItsConnections) {
    struct Case {
        const char* name;
        bool answering;  // an enrolment whose conductor answers only after the abort
    };
    const Case cases[] = {
        {"waiting for a request", false},
        {"answering a request", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiSocket s;
        s.t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer).after(60s));
        auto client = s.connect();
        // Far more than the socket holds: the writer waits for the client,
        // which reads none of it.
        Snapshot large;
        large.password = std::string(std::size_t{8} << 20, 'p');
        s.status->publish(large);
        if (c.answering) {
            client->send(UiBound{UiBound::ProvisionWithToken{"T1", s.t.conductor.url()}});
            ASSERT_TRUE(s.t.conductor.wait_for_requests(1, 30s));
        }
        s.server.abort();
        ASSERT_TRUE(eventually([&] { return s.server.finished(); }));
        EXPECT_TRUE(shut_by_daemon(*client));
    }
}

}  // namespace
}  // namespace ov::host_daemon
