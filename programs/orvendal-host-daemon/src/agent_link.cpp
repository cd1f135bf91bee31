#include "ov/host_daemon/agent_link.h"

#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "hello_io.h"
#include "ov/base/log.h"
#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/handshake.h"

namespace ov::host_daemon::agent_link {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::agent_link"};

using host_ipc::Hello;
using host_ipc::HelloAck;
using host_ipc::kProtocolVersion;

struct Verdict {
    HelloAck answer;
    std::string error;  // empty when the agent is accepted
};

// The answer to an agent's Hello (kept out of the coroutine, whose locals in
// inner scopes GCC 12 mishandles).
Verdict judge(const Hello& hello, uid_t peer) {
    const auto* agent = std::get_if<Hello::Agent>(&hello.variant());
    if (!agent)
        return {HelloAck::Rejected{std::string(host_ipc::kExpectedAgentHello)}, "UI hello on agent socket"};
    if (agent->protocol_version != kProtocolVersion)
        return {HelloAck::VersionMismatch{kProtocolVersion}, "agent protocol mismatch (agent " +
                                                                 std::to_string(agent->protocol_version) + " vs " +
                                                                 std::to_string(kProtocolVersion) + ")"};
    if (agent->session_id != peer) {
        const std::string why = "session_id " + std::to_string(agent->session_id) +
                                " does not match the connecting process's uid " + std::to_string(peer);
        return {HelloAck::Rejected{why}, "agent hello refused: " + why};
    }
    return {HelloAck::Ok{}, {}};
}

// The hello of an accepted connection and its answer: the agent's hello, or
// why the handshake failed (the connection is then closed).
asio::awaitable<Result<Hello::Agent>> handshake(host_ipc::UnixSocket& socket, uid_t peer,
                                                 std::chrono::milliseconds hello_timeout) {
    auto hello = co_await read_hello(socket, hello_timeout);
    if (!hello) co_return fail(std::move(hello).error());
    auto verdict = judge(*hello, peer);
    auto written = co_await host_ipc::write_framed(socket, verdict.answer);
    if (!written) co_return fail(std::move(written).error());
    if (!verdict.error.empty()) co_return fail(std::move(verdict.error));
    co_return std::get<Hello::Agent>(hello->variant());
}

}  // namespace

asio::awaitable<Result<AgentConn>> accept(Listener& listener, const PeerAccess& access,
                                          std::chrono::milliseconds hello_timeout) {
    std::error_code ec;
    // A strand of its own: the session's reader and writer share the socket.
    host_ipc::UnixSocket socket(asio::make_strand(listener.get_executor()));
    // Outside the loop: GCC 12 mishandles coroutine locals of inner scopes
    // that live across a suspension.
    Result<uid_t> uid = fail("no connection accepted");
    Result<Hello::Agent> agent = fail("no handshake");
    for (;;) {
        co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        uid = peer_uid(socket);
        if (!uid) {
            close_connection(socket);
            co_return fail(std::move(uid).error());
        }
        // Refused, and failed handshakes too, are reported here and the wait
        // goes on: the caller would log each one, and pause during a
        // session, so a user who keeps knocking (or connects and says
        // nothing) would flood the log and hold off the console user's
        // agent.
        if (!access.allowed(*uid)) {
            close_connection(socket);
            access.agent_refusals().refused(
                listener.get_executor(), kLog,
                "agent socket: refused connections of a user that is neither root nor the console user", *uid);
            continue;
        }
        agent = co_await handshake(socket, *uid, hello_timeout);
        if (!agent) {
            close_connection(socket);
            access.agent_refusals().refused(listener.get_executor(), kLog,
                                            "agent socket: closed connections that failed the handshake", *uid,
                                            agent.error().to_string());
            continue;
        }
        const bool flow_control = agent->video_flow_control.value_or(false);
        kLog.info("agent connected + handshaked", "session_id", agent->session_id, "video_flow_control", flow_control);
        co_return split(std::move(socket), agent->session_id, flow_control);
    }
}

}  // namespace ov::host_daemon::agent_link
