// A stand-in for the daemon's side of the agent socket, for tests and the
// benchmark of the real agent program: it binds the socket, answers the
// hello, records every event the agent writes (video frames included) and
// sends the commands a test gives it. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/hello.h"

namespace ov::host_agent::testing {

struct ReceivedEvent {
    host_ipc::AgentEvent event;
    std::chrono::steady_clock::time_point at;
};

class FakeDaemon {
public:
    // Binds `socket_path` (its folder is created) and serves one agent.
    // `answer` is the HelloAck given to an agent hello.
    explicit FakeDaemon(std::filesystem::path socket_path,
                        host_ipc::HelloAck answer = host_ipc::HelloAck::Ok{});
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // The hello the agent sent, once it has arrived.
    std::optional<host_ipc::Hello> wait_hello(std::chrono::milliseconds timeout);

    // The first recorded event (from `from` on) that `match` accepts; its
    // index in *index. Waits up to `timeout` for more to arrive.
    std::optional<ReceivedEvent> wait_event(const std::function<bool(const host_ipc::AgentEvent&)>& match,
                                            std::chrono::milliseconds timeout, std::size_t from = 0,
                                            std::size_t* index = nullptr);
    // Every event recorded so far.
    std::vector<ReceivedEvent> events() const;
    std::size_t event_count() const;
    // Whether the agent's write direction has ended (end of stream read).
    bool wait_agent_eof(std::chrono::milliseconds timeout);
    // Why reading ended ("early eof" for a clean end); empty while reading.
    std::string read_error() const;

    // Frames are written whole, in the order sent. Like the daemon's own
    // queue towards the agent, at most kUnwrittenLimit wait to be written:
    // beyond that a send waits until the agent has read enough.
    static constexpr std::size_t kUnwrittenLimit = 64;
    void send(const host_ipc::AgentBound& command);
    // One JSON frame with this body, whatever it holds.
    void send_raw(std::string body);
    // Closes the connection in both directions.
    void close();
    // Stops reading: the agent's next writes fail, its commands still flow.
    void stop_reading();

    // Waits until every send so far has been written (or the link is gone).
    void flush();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Events of one kind, e.g. `is<host_ipc::AgentEvent::Heartbeat>`.
template <class T>
bool is(const host_ipc::AgentEvent& e) {
    return std::holds_alternative<T>(e.variant());
}

}  // namespace ov::host_agent::testing
