/*
 * Runs the opening exchange of a connection: the connecting side writes one Hello and reads one
 * HelloAck, and the accepting side does the reverse, with answer_hello choosing the ack. A
 * refusal, or a failed read or write, closes the socket before the error is returned, so
 * accept_handshake and connect_handshake hand back an open socket only with success.
 * read_hello_frame stands apart: it reads the Hello and leaves the answer and the closing to its
 * caller.
 */
#include "ov/host_ipc/handshake.h"

#include "frame_io.h"
#include "json_codec.h"
#include "ov/host_ipc/framing.h"

namespace ov::host_ipc {
namespace {

// A connection whose handshake failed is never used again; neither side
// should have to remember to close it.
void close_quietly(UnixSocket& socket) {
    std::error_code ignored;
    socket.close(ignored);
}

// Nothing is known of the peer before its Hello, so that frame (and the one
// answer to it) gets a limit fit for what it has to carry.
template <class T>
asio::awaitable<Result<T>> read_handshake_frame(UnixSocket& socket) {
    // The limit is 65536 bytes, so a length word of 65537 is refused before any body arrives.
    auto body = co_await detail::read_json_frame(socket, kMaxHandshakeFrameBody);
    if (!body) co_return std::unexpected(std::move(body).error());
    co_return detail::decode_json<T>(*body);
}

}  // namespace

HelloAck answer_hello(SocketRole socket, const Hello& hello) {
    // The agent socket checks the kind before the version: a Ui hello gets Rejected even when its
    // version matches.
    if (socket == SocketRole::Agent) {
        const auto* agent = std::get_if<hello::Agent>(&hello);
        if (agent == nullptr) return hello_ack::Rejected{std::string(kExpectedAgentHello)};
        if (agent->protocol_version != kProtocolVersion) return hello_ack::VersionMismatch{kProtocolVersion};
        return hello_ack::Ok{};
    }
    const auto* ui = std::get_if<hello::Ui>(&hello);
    // Here both failures share one answer, so an Agent hello gets VersionMismatch whatever its
    // version.
    if (ui == nullptr || ui->protocol_version != kProtocolVersion) return hello_ack::VersionMismatch{kProtocolVersion};
    return hello_ack::Ok{};
}

asio::awaitable<Result<Hello>> accept_handshake(UnixSocket& socket, SocketRole role) {
    auto hello = co_await read_handshake_frame<Hello>(socket);
    if (!hello) {
        close_quietly(socket);
        co_return hello;
    }
    HelloAck ack = answer_hello(role, *hello);
    // The ack goes out before a refusal closes the socket, so the peer can learn the reason.
    if (auto sent = co_await write_framed(socket, ack); !sent) {
        close_quietly(socket);
        co_return std::unexpected(std::move(sent).error());
    }
    if (std::holds_alternative<hello_ack::Ok>(ack)) co_return hello;
    close_quietly(socket);
    co_return fail("handshake refused: " + to_string(ack));
}

asio::awaitable<Result<Hello>> read_hello_frame(UnixSocket& socket) {
    co_return co_await read_handshake_frame<Hello>(socket);
}

asio::awaitable<Status> connect_handshake(UnixSocket& socket, const Hello& hello) {
    if (auto sent = co_await write_framed(socket, hello); !sent) {
        close_quietly(socket);
        co_return std::unexpected(std::move(sent).error().context("send Hello"));
    }
    auto ack = co_await read_handshake_frame<HelloAck>(socket);
    if (!ack) {
        close_quietly(socket);
        co_return std::unexpected(std::move(ack).error().context("read HelloAck"));
    }
    if (std::holds_alternative<hello_ack::Ok>(*ack)) co_return Status{};
    close_quietly(socket);
    // The kind of hello picks only the wording of the error.
    const bool agent = std::holds_alternative<hello::Agent>(hello);
    co_return fail((agent ? "daemon rejected agent handshake: " : "daemon handshake rejected: ") + to_string(*ack));
}

}  // namespace ov::host_ipc
