// Runs one coroutine to its end on a private io_context, for tests of the
// session tasks that need nothing but a socket pair and queues.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "ov/host_daemon/agent_conn.h"

namespace ov::host_daemon::broker::testing {

template <class F>
void run_test(asio::io_context& io, F&& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::forward<F>(body)(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        // Tasks the test left running (readers on sockets that stay open)
        // must not hold the test until its limit.
        io.stop();
    });
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("test coroutine did not finish in time");
}

// The daemon's AgentConn and the fake agent's end of the same socket.
struct AgentPair {
    agent_link::AgentConn conn;
    host_ipc::UnixSocket agent;
};

inline AgentPair agent_pair(asio::io_context& io, std::uint32_t uid = 501) {
    host_ipc::UnixSocket daemon_side(io), agent_side(io);
    asio::local::connect_pair(daemon_side, agent_side);
    return AgentPair{agent_link::split(std::move(daemon_side), uid), std::move(agent_side)};
}

}  // namespace ov::host_daemon::broker::testing
