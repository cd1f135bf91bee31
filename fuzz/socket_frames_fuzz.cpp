// The local socket framing and both sides of the Hello handshake, fed the
// fuzzer's bytes by a peer that then stops sending.
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "run_task.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/handshake.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/proto/json.h"

namespace {

using ov::host_ipc::UnixSocket;

// Frames a reader takes from one input at most; a reader may go on after a
// frame that does not decode, and the fuzzer's inputs are small.
constexpr int kMaxFrames = 64;

bool can_go_on(const ov::Error& error) { return error.to_string().starts_with("json decode"); }

template <class T>
asio::awaitable<void> read_json_frames(UnixSocket& socket) {
    for (int i = 0; i < kMaxFrames; ++i) {
        auto message = co_await ov::host_ipc::read_framed<T>(socket);
        if (message) {
            auto again = ov::proto::from_json<T>(ov::proto::to_json(*message));
            ov::fuzz::check(again.has_value(), "a frame read writes a form that reads back");
        } else if (!can_go_on(message.error())) {
            co_return;
        }
    }
}

asio::awaitable<void> read_agent_frames(UnixSocket& socket) {
    for (int i = 0; i < kMaxFrames; ++i) {
        auto event = co_await ov::host_ipc::read_agent_frame(socket);
        if (!event) {
            if (!can_go_on(event.error())) co_return;
            continue;
        }
        if (const auto* frame = std::get_if<ov::host_ipc::AgentEvent::Frame>(&event->variant()))
            ov::fuzz::check(frame->data.size() + ov::host_ipc::kVideoHeaderLen <= ov::host_ipc::kMaxFrameBody,
                            "a video frame is within the limit");
    }
}

asio::awaitable<void> accept(UnixSocket& socket, ov::host_ipc::SocketRole role) {
    auto hello = co_await ov::host_ipc::accept_handshake(socket, role);
    if (hello) {
        ov::fuzz::check(std::holds_alternative<ov::host_ipc::HelloAck::Ok>(ov::host_ipc::answer_hello(role, *hello)),
                        "only a Hello answered ok is accepted");
        ov::fuzz::check(socket.is_open(), "an accepted connection stays open");
    } else {
        ov::fuzz::check(!socket.is_open(), "a failed handshake closes the connection");
    }
}

asio::awaitable<void> connect(UnixSocket& socket, const ov::host_ipc::Hello& hello) {
    auto status = co_await ov::host_ipc::connect_handshake(socket, hello);
    ov::fuzz::check(status.has_value() == socket.is_open(), "a failed handshake closes the connection");
}

asio::awaitable<void> exercise(std::uint8_t selector, UnixSocket& socket) {
    switch (selector % 7) {
        case 0: co_await read_json_frames<ov::host_ipc::UiBound>(socket); break;
        case 1: co_await read_json_frames<ov::host_ipc::AgentBound>(socket); break;
        case 2: co_await read_agent_frames(socket); break;
        case 3: co_await accept(socket, ov::host_ipc::SocketRole::Agent); break;
        case 4: co_await accept(socket, ov::host_ipc::SocketRole::Ui); break;
        case 5: co_await connect(socket, ov::host_ipc::agent_hello()); break;
        default: co_await connect(socket, ov::host_ipc::ui_hello()); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    // The peer's bytes go into the socket buffer up front; larger inputs
    // would need a writer task and say nothing more.
    if (!input || input->rest.size() > 65536) return 0;
    asio::io_context io;
    UnixSocket peer(io), socket(io);
    asio::local::connect_pair(peer, socket);
    asio::write(peer, asio::buffer(input->rest.data(), input->rest.size()));
    // The peer stops sending but still takes whatever is written to it.
    peer.shutdown(UnixSocket::shutdown_send);
    ov::fuzz::run(io, exercise(input->selector, socket));
    return 0;
}
