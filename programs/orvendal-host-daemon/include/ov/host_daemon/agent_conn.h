// One accepted agent connection whose handshake succeeded: the agent's end of
// "agent.sock" as the brokered session uses it. The read half carries agent
// events (read_agent_frame), the write half commands (write_framed). Both
// halves share one socket, created on a strand of its own: run the reader and
// the writer on `executor()` so that their operations never run at once on
// two threads.
//
// Moved, never copied. Releasing the write half shuts the sending direction
// (the agent sees end of stream); the socket closes once both halves are
// gone.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "ov/host_ipc/unix_socket.h"

namespace ov::host_daemon::agent_link {

class AgentReadHalf {
public:
    AgentReadHalf() = default;
    explicit AgentReadHalf(std::shared_ptr<host_ipc::UnixSocket> socket) : socket_(std::move(socket)) {}
    AgentReadHalf(AgentReadHalf&&) noexcept = default;
    AgentReadHalf& operator=(AgentReadHalf&&) noexcept = default;

    host_ipc::UnixSocket& socket() { return *socket_; }
    host_ipc::UnixSocket::executor_type executor() const { return socket_->get_executor(); }
    explicit operator bool() const { return socket_ != nullptr; }

private:
    std::shared_ptr<host_ipc::UnixSocket> socket_;
};

class AgentWriteHalf {
public:
    AgentWriteHalf() = default;
    explicit AgentWriteHalf(std::shared_ptr<host_ipc::UnixSocket> socket) : socket_(std::move(socket)) {}
    AgentWriteHalf(AgentWriteHalf&&) noexcept = default;
    AgentWriteHalf& operator=(AgentWriteHalf&& other) noexcept {
        if (this != &other) {
            release();
            socket_ = std::move(other.socket_);
        }
        return *this;
    }
    ~AgentWriteHalf() { release(); }

    host_ipc::UnixSocket& socket() { return *socket_; }
    host_ipc::UnixSocket::executor_type executor() const { return socket_->get_executor(); }
    explicit operator bool() const { return socket_ != nullptr; }

    // Shuts the sending direction now rather than at destruction.
    void release() {
        if (!socket_) return;
        std::error_code ignored;
        socket_->shutdown(host_ipc::UnixSocket::shutdown_send, ignored);
        socket_.reset();
    }

private:
    std::shared_ptr<host_ipc::UnixSocket> socket_;
};

struct AgentConn {
    AgentReadHalf read_half;
    AgentWriteHalf write_half;
    // The Unix user id the agent announced, checked against the peer's: the
    // user whose graphical session the agent runs in.
    std::uint32_t session_id = 0;
    // The agent's hello offered video flow control: it may be held while the
    // viewer's path is full and told the bit rate the path carries.
    bool video_flow_control = false;
};

// Both halves of a connected socket.
inline AgentConn split(host_ipc::UnixSocket socket, std::uint32_t session_id, bool video_flow_control = false) {
    auto shared = std::make_shared<host_ipc::UnixSocket>(std::move(socket));
    return AgentConn{AgentReadHalf(shared), AgentWriteHalf(shared), session_id, video_flow_control};
}

}  // namespace ov::host_daemon::agent_link
