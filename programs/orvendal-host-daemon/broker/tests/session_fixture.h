// A whole brokered session on loopback, shared by the session tests: the test
// relay and viewer on their own threads, run_session on the host's
// io_context, and a fake agent on the far end of the agent socket, on a
// thread of its own.
//
//     testing::SessionFixture s;            // options: plan switches, direct path, agent answers
//     ASSERT_TRUE(s.start());               // registered, viewer joined, agent un-paused
//     s.agent().write_video(1, true);
//     s.viewer().wait_for(...);
//     s.signal_shutdown();
//     ASSERT_TRUE(s.wait_for_run(10s));
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "ov/async/channel.h"
#include "ov/async/task.h"
#include "ov/async/watch.h"
#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_daemon/broker/run_session.h"
#include "ov/host_daemon/snapshot.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/framing.h"
#include "ov/testing/impaired_line.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"

namespace ov::host_daemon::broker::testing {

using namespace std::chrono_literals;

// An access unit the viewer takes for what it says: a key frame starts with
// an IDR slice, a delta frame with a non-IDR slice.
inline std::vector<std::uint8_t> access_unit(bool keyframe, std::size_t size = 1000) {
    std::vector<std::uint8_t> au(std::max<std::size_t>(size, 8), 0x42);
    au[0] = au[1] = au[2] = 0;
    au[3] = 1;
    au[4] = keyframe ? 0x65 : 0x41;
    return au;
}

// The agent's end of the agent socket. It records every command it reads and
// may answer commands with events of its own (the answer runs on the agent's
// thread). Its writes go out one at a time, in order, and wait on the socket
// like the real agent's: `written_bytes` counts only what the socket took.
class FakeAgent {
public:
    struct Video {
        std::uint64_t pts_us = 0;
        bool keyframe = false;
        std::vector<std::uint8_t> data;
    };
    using Outgoing = std::variant<Video, host_ipc::AgentEvent>;
    using Answer = std::function<std::vector<Outgoing>(const host_ipc::AgentBound&)>;

    FakeAgent() : outbox_(async::bounded<Outgoing>(1)) {}
    ~FakeAgent() { stop(); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Connects to the daemon's side of a fresh socket pair on `daemon_io`, as
    // an agent whose hello offered video flow control or did not.
    agent_link::AgentConn connect(asio::io_context& daemon_io, std::uint32_t uid, bool video_flow_control = false);

    void start(Answer answer);
    void stop();

    // Queues one write, waiting while the previous one still waits on the
    // socket; false when the wait ran out (the daemon has stopped reading).
    bool write(const Outgoing& item, std::chrono::milliseconds timeout = 10s);
    bool write_video(std::uint64_t pts_us, bool keyframe, std::size_t size = 1000,
                     std::chrono::milliseconds timeout = 10s) {
        return write(Video{pts_us, keyframe, access_unit(keyframe, size)}, timeout);
    }
    bool write_event(host_ipc::AgentEvent event) { return write(Outgoing{std::move(event)}); }

    std::uint64_t written_bytes() const { return written_bytes_.load(); }
    std::uint64_t written_items() const { return written_items_.load(); }

    // The daemon sees the end of the agent's stream; commands still arrive.
    void close_write();
    // The daemon's next command write fails.
    void close_read();

    std::vector<host_ipc::AgentBound> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }
    std::size_t count(const host_ipc::AgentBound& command) const {
        std::lock_guard lock(mu_);
        return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), command));
    }
    // Until `pred` holds for the commands read so far.
    bool wait_for(std::function<bool(const std::vector<host_ipc::AgentBound>&)> pred,
                  std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(commands_); });
    }
    bool wait_for_command(const host_ipc::AgentBound& command, std::size_t times = 1,
                          std::chrono::milliseconds timeout = 10s) const {
        return wait_for(
            [&](const auto& all) { return static_cast<std::size_t>(std::count(all.begin(), all.end(), command)) >= times; },
            timeout);
    }
    // Until the daemon has shut its sending direction (or the read failed).
    bool wait_for_input_end(std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return input_ended_; });
    }
    bool input_ended() const {
        std::lock_guard lock(mu_);
        return input_ended_;
    }

private:
    asio::awaitable<void> read_commands();
    asio::awaitable<void> write_out(async::Receiver<Outgoing> queue);

    async::Sender<Outgoing>& outbox_tx() { return outbox_.tx; }

    void on_agent_thread(std::function<void()> fn);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    host_ipc::UnixSocket socket_{io_};
    async::Channel<Outgoing> outbox_;
    Answer answer_;
    std::thread thread_;
    std::atomic<std::uint64_t> written_bytes_{0}, written_items_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<host_ipc::AgentBound> commands_;
    bool input_ended_ = false;
};

// What the agent does on force_keyframe: encode the next frame as a key frame.
inline std::vector<FakeAgent::Outgoing> answer_keyframes(const host_ipc::AgentBound& command) {
    if (!std::holds_alternative<host_ipc::AgentBound::ForceKeyframe>(command)) return {};
    return {FakeAgent::Video{0, true, access_unit(true)}};
}

// Delta frames from the agent at a steady pace, for as long as it lives.
class VideoPump {
public:
    explicit VideoPump(FakeAgent& agent, std::size_t size = 1000, std::chrono::milliseconds every = 30ms)
        : thread_([this, &agent, size, every] {
              for (std::uint64_t pts = 1000; running_; pts += 1000) {
                  // A write the daemon does not take in time is retried.
                  if (agent.write_video(pts, false, size, 200ms)) std::this_thread::sleep_for(every);
              }
          }) {}
    ~VideoPump() {
        running_ = false;
        thread_.join();
    }
    VideoPump(const VideoPump&) = delete;
    VideoPump& operator=(const VideoPump&) = delete;

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Polls `pred` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct SessionOptions {
    std::uint32_t agent_uid = 501;
    // The agent's hello offered video flow control.
    bool video_flow_control = false;
    // Edits of the plan (policy switches) before the run starts.
    std::function<void(selfinit::SessionPlan&)> plan{};
    // The viewer's direct path; off keeps the session on the relay.
    bool direct = false;
    bool auto_swap_input = true;
    // How long each half of the direct-path probe may take.
    std::chrono::milliseconds probe_half = 3000ms;
    FakeAgent::Answer agent_answer{};
    // How long a root action's tool may run before it is killed.
    std::chrono::milliseconds root_action_limit = kRootActionLimit;
    // A line between the host and the relay (the viewer reaches the relay
    // directly); its far address is filled in.
    std::optional<ov::testing::ImpairedLine::Options> line{};
};

class SessionFixture {
public:
    explicit SessionFixture(SessionOptions options = {});
    ~SessionFixture();

    // Relay up, run started, host registered, viewer joined and the agent
    // un-paused.
    Status start();

    // Relay up and the run started as the session manager starts it (a task
    // of its own that can be aborted), until the host has registered.
    Result<ov::testing::HostRegistration> start_run();

    // What the session manager does when a newer agent supersedes the run.
    void abort_run() { task_.abort(); }

    ov::testing::TestRelay& relay() { return *relay_; }
    // The line between the host and the relay, when the options asked for one.
    ov::testing::ImpairedLine* line() { return line_.get(); }
    ov::testing::TestViewer& viewer() { return viewer_; }
    FakeAgent& agent() { return agent_; }
    RecordingProcessRunner& runner() { return runner_; }
    const log::Capture& log() const { return log_; }
    void signal_shutdown() { watch_.tx.send(true); }

    // The run's own result, once it has returned.
    std::optional<Status> wait_for_run(std::chrono::milliseconds timeout = 15s);

    // Why the host's relay connection ended, as the relay saw it, once it has.
    std::optional<std::string> relay_connection_end(std::chrono::milliseconds timeout = 10s);

private:
    static asio::awaitable<void> keep_result(asio::awaitable<Status> run,
                                             std::shared_ptr<std::promise<Status>> out);

    SessionOptions options_;
    log::Capture log_;
    std::unique_ptr<ov::testing::TestRelay> relay_;
    std::unique_ptr<ov::testing::ImpairedLine> line_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    FakeAgent agent_;
    RecordingProcessRunner runner_;
    std::unique_ptr<platform::system::SystemActions> system_;
    std::shared_ptr<StatusPublisher> status_ = std::make_shared<StatusPublisher>();
    async::Watch<bool> watch_ = async::watch<bool>(false);
    selfinit::SessionPlan plan_;
    std::future<Status> run_;
    async::TaskHandle task_;
    std::thread host_;
    ov::testing::TestViewer viewer_;
};

// The texts the run logs for what ended the session.
inline const std::vector<std::string>& ending_lines() {
    static const std::vector<std::string> lines{"relay writer ended", "relay reader ended",  "agent reader ended",
                                                "agent writer ended", "input router ended", "broker shutdown signalled"};
    return lines;
}

}  // namespace ov::host_daemon::broker::testing
