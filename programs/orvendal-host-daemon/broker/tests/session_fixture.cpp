// The fixture's coroutines and set-up, compiled once for every session test.
#include "session_fixture.h"

#include <asio/post.hpp>

namespace ov::host_daemon::broker::testing {

// Makes both ends at once: the daemon's end runs on `daemon_io`, while `socket_` stays on the
// agent's own `io_`. Call it before `start`, whose coroutines use `socket_` straight away.
agent_link::AgentConn FakeAgent::connect(asio::io_context& daemon_io, std::uint32_t uid, bool video_flow_control) {
    host_ipc::UnixSocket daemon_side(daemon_io);
    asio::local::connect_pair(daemon_side, socket_);
    return agent_link::split(std::move(daemon_side), uid, video_flow_control);
}

void FakeAgent::start(Answer answer) {
    // Set before the thread exists, so `read_commands` can use it without a lock.
    answer_ = std::move(answer);
    asio::co_spawn(io_, read_commands(), asio::detached);
    // The receiver moves into the coroutine, so `start` works once per agent.
    asio::co_spawn(io_, write_out(std::move(outbox_.rx)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

void FakeAgent::stop() {
    // Makes a second call harmless: the fixture's destructor stops the agent, and the agent's own
    // destructor does so again.
    if (!thread_.joinable()) return;
    outbox_.tx = {};
    work_.reset();
    // Dropping the work guard is not enough, since a coroutine may still be waiting on the socket;
    // this makes `run` return regardless.
    io_.stop();
    thread_.join();
}

// True means queued, not yet taken by the socket; `written_items` shows the latter. A full queue
// is retried every 2 ms, a closed one fails at once, and a zero timeout still gets one try.
bool FakeAgent::write(const Outgoing& item, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto tried = outbox_.tx.try_send(item);
        if (tried == async::TrySend::sent) return true;
        if (tried == async::TrySend::closed || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void FakeAgent::close_write() {
    // The agent's coroutines use the socket on their own thread, so the shutdown is run there too.
    on_agent_thread([this] {
        std::error_code ignored;
        socket_.shutdown(host_ipc::UnixSocket::shutdown_send, ignored);
    });
}

void FakeAgent::close_read() {
    on_agent_thread([this] {
        std::error_code ignored;
        socket_.shutdown(host_ipc::UnixSocket::shutdown_receive, ignored);
    });
}

asio::awaitable<void> FakeAgent::read_commands() {
    for (;;) {
        auto command = co_await host_ipc::read_framed<host_ipc::AgentBound>(socket_);
        if (!command) break;
        std::vector<Outgoing> answers;
        // Runs outside the lock, and before the command is moved into the record below.
        if (answer_) answers = answer_(*command);
        {
            std::lock_guard lock(mu_);
            commands_.push_back(std::move(*command));
            cv_.notify_all();
        }
        for (auto& a : answers) {
            // Waits while the queue's one slot is taken, so no further command is read until the
            // writer catches up.
            auto sent = co_await outbox_tx().send(std::move(a));
            (void)sent;
        }
    }
    // Changing the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mu_);
    input_ended_ = true;
    cv_.notify_all();
}

asio::awaitable<void> FakeAgent::write_out(async::Receiver<Outgoing> queue) {
    for (;;) {
        auto item = co_await queue.recv();
        if (!item) co_return;
        Status written;
        std::size_t bytes = 0;
        if (auto* v = std::get_if<Video>(&*item)) {
            // An event counts as 1 whatever its size: a 1000-byte picture and one event give 1014
            // bytes and 2 items.
            bytes = 13 + v->data.size();
            written = co_await host_ipc::write_video_frame(socket_, v->pts_us, v->keyframe, v->data);
        } else {
            const auto& event = std::get<host_ipc::AgentEvent>(*item);
            written = co_await host_ipc::write_framed(socket_, event);
            bytes = 1;
        }
        if (!written) co_return;
        // Bytes go up before items, so whoever sees the new item count also sees its bytes.
        written_bytes_ += bytes;
        ++written_items_;
    }
}

// Blocks until `fn` has run, so it needs a started agent and a caller on another thread; otherwise
// the wait never ends. The shared promise outlives a caller that wakes while `set_value` is still
// finishing.
void FakeAgent::on_agent_thread(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(io_, [fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    f.wait();
}

SessionFixture::SessionFixture(SessionOptions options) : options_(std::move(options)) {
    // The tests read the run's info lines.
    if (log::level_for("orvendal_host_daemon::broker") > log::Level::info) (void)log::set_filter("info");
}

SessionFixture::~SessionFixture() {
    agent_.stop();
    work_.reset();
    io_.stop();
    // Not joinable when `start_run` failed before creating the thread.
    if (host_.joinable()) host_.join();
}

Status SessionFixture::start() {
    auto registered = start_run();
    if (!registered) return fail(std::move(registered).error());
    ov::testing::TestViewer::JoinOptions join;
    join.relay_addr = relay_->address();
    join.fingerprint_hex = relay_->fingerprint_hex();
    // `start_run` fails when no code was assigned, so the dereference holds.
    join.code = registered->assigned_code->display();
    join.password = "pw";
    join.direct = options_.direct;
    join.auto_swap_input = options_.auto_swap_input;
    auto joined = viewer_.join(join, 10s);
    if (!joined) return fail(std::move(joined).error().context("viewer join"));
    const host_ipc::AgentBound unpause{host_ipc::AgentBound::SetPaused{false}};
    if (!agent_.wait_for_command(unpause)) return fail("the agent was not un-paused");
    return {};
}

Result<ov::testing::HostRegistration> SessionFixture::start_run() {
    auto relay = ov::testing::TestRelay::start();
    if (!relay) return fail(std::move(relay).error().context("start the test relay"));
    relay_ = std::move(*relay);
    system_ = platform::system::make_macos_system_actions(runner_);

    plan_.relay_addr = relay_->address();
    if (options_.line) {
        auto line_options = *options_.line;
        line_options.far_address = relay_->address();
        auto line = ov::testing::ImpairedLine::start(std::move(line_options));
        if (!line) return fail(std::move(line).error().context("start the line to the relay"));
        line_ = std::move(*line);
        // The host dials the line, but the fingerprint below is still the relay's.
        plan_.relay_addr = line_->address();
    }
    plan_.relay_tls_fingerprint = relay_->fingerprint_hex();
    plan_.password = "pw";
    plan_.desired_code = "123456789";
    // Comes after the defaults, so it can override each of them, and before the code and password
    // are handed to `phase`.
    if (options_.plan) options_.plan(plan_);
    BrokerEnv env{system_.get(), "Loopback Host", std::string(64, 'c'), {}, options_.root_action_limit};
    env.probe.half_deadline = options_.probe_half;
    imp::PhaseCallback phase(plan_.desired_code, plan_.password, status_);

    auto conn = agent_.connect(io_, options_.agent_uid, options_.video_flow_control);
    agent_.start(options_.agent_answer);
    // After this function returns only the task holds the promise, so an aborted run breaks it
    // instead of leaving `run_` waiting forever.
    auto result = std::make_shared<std::promise<Status>>();
    run_ = result->get_future();
    task_ = async::spawn(io_.get_executor(),
                         keep_result(run_session(plan_, std::move(conn), watch_.rx, phase, env), result));
    host_ = std::thread([this] { io_.run(); });

    auto reg = relay_->wait_for_registration(10s);
    if (!reg) return fail(std::move(reg).error().context("wait for RegisterHost"));
    if (!reg->assigned_code) return fail("the relay assigned no code");
    return reg;
}

std::optional<Status> SessionFixture::wait_for_run(std::chrono::milliseconds timeout) {
    if (run_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    try {
        // Empties `run_`, so the result can be collected only once; a timeout leaves it in place
        // for another call.
        return run_.get();
    } catch (const std::future_error&) {
        return fail("the run ended without a result");
    }
}

std::optional<std::string> SessionFixture::relay_connection_end(std::chrono::milliseconds timeout) {
    std::optional<std::string> end;
    eventually(
        [&] {
            const auto regs = relay_->registrations();
            // Looks at the first registration only; none yet, or one still connected, means
            // another poll.
            if (!regs.empty()) end = regs.front().connection_end;
            return end.has_value();
        },
        timeout);
    return end;
}

asio::awaitable<void> SessionFixture::keep_result(asio::awaitable<Status> run,
                                                  std::shared_ptr<std::promise<Status>> out) {
    auto result = co_await std::move(run);
    out->set_value(std::move(result));
}

}  // namespace ov::host_daemon::broker::testing
