/*
 * Turns typed messages into frames on the socket and back. Messages travel as JSON, encoded behind
 * a four-byte gap that later receives the length; on the agent link a set top bit in the length
 * word marks a binary video frame instead. The two video functions must agree on one layout:
 * length word, eight-byte timestamp, keyframe byte, data.
 */
#include "ov/host_ipc/framing.h"

#include "frame_io.h"
#include "json_codec.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"

namespace ov::host_ipc {

// The whole body is taken from the socket before decoding, so a decoding failure leaves the stream
// at the start of the next frame.
template <class T>
asio::awaitable<Result<T>> read_framed(UnixSocket& socket) {
    auto body = co_await detail::read_json_frame(socket);
    if (!body) co_return std::unexpected(std::move(body).error());
    co_return detail::decode_json<T>(*body);
}

template <class T>
asio::awaitable<Status> write_framed(UnixSocket& socket, const T& message) {
    // Header word and body in one buffer: one write per frame.
    std::string frame(4, '\0');
    proto::append_json(frame, message);
    co_return co_await detail::write_json_frame_buffer(socket, std::move(frame));
}

// The templates are defined only in this file, so a message type missing from the list below fails
// to link elsewhere.
#define OV_HOST_IPC_FRAMED(T)                                                  \
    template asio::awaitable<Result<T>> read_framed<T>(UnixSocket&);           \
    template asio::awaitable<Status> write_framed<T>(UnixSocket&, const T&)

OV_HOST_IPC_FRAMED(Hello);
OV_HOST_IPC_FRAMED(HelloAck);
OV_HOST_IPC_FRAMED(UiBound);
OV_HOST_IPC_FRAMED(UiEvent);
OV_HOST_IPC_FRAMED(AgentBound);
OV_HOST_IPC_FRAMED(AgentEvent);

asio::awaitable<Result<std::string>> read_frame_body(UnixSocket& socket) {
    co_return co_await detail::read_json_frame(socket);
}

asio::awaitable<Result<AgentEvent>> read_agent_frame(UnixSocket& socket) {
    auto word = co_await detail::read_word(socket);
    if (!word) co_return std::unexpected(std::move(word).error());
    if ((*word & kBinaryFrameBit) == 0) {
        auto body = co_await detail::read_json_body(socket, *word);
        if (!body) co_return std::unexpected(std::move(body).error());
        co_return detail::decode_json<AgentEvent>(*body);
    }
    const std::uint32_t body_len = *word & ~kBinaryFrameBit;
    if (body_len > kMaxFrameBody) co_return fail("binary frame too large: " + std::to_string(body_len));
    // Also keeps the subtraction below from wrapping when the data length is worked out.
    if (body_len < kVideoHeaderLen)
        co_return fail("binary frame too short: " + std::to_string(body_len) + " < header " +
                       std::to_string(kVideoHeaderLen));
    std::uint8_t header[kVideoHeaderLen];
    if (auto r = co_await detail::read_exact(socket, header); !r) co_return std::unexpected(std::move(r).error());
    AgentEvent::Frame frame;
    frame.pts_us = detail::get_be64(header);
    // Any non-zero byte counts as a keyframe; the writer sends 1.
    frame.keyframe = header[8] != 0;
    if (auto r = co_await detail::read_growing(socket, frame.data, body_len - kVideoHeaderLen); !r)
        co_return std::unexpected(std::move(r).error());
    co_return AgentEvent(std::move(frame));
}

// Sends one frame in two writes, so no other write may come between them. With 100 data bytes the
// length is 109, nine of them header. `data` must outlive the call.
asio::awaitable<Status> write_video_frame(UnixSocket& socket, std::uint64_t pts_us, bool keyframe,
                                          std::span<const std::uint8_t> data) {
    // Added in 64 bits and checked before the narrowing cast, so an oversized length cannot wrap
    // into a small one.
    const std::uint64_t body_len = std::uint64_t{kVideoHeaderLen} + data.size();
    if (body_len > kMaxFrameBody) co_return fail("binary frame too large: " + std::to_string(body_len));
    // The access unit goes out from the caller's buffer; only the 13 bytes in
    // front of it are built here.
    std::uint8_t header[4 + kVideoHeaderLen];
    detail::put_be32(header, static_cast<std::uint32_t>(body_len) | kBinaryFrameBit);
    detail::put_be64(header + 4, pts_us);
    // Index 12 is four length bytes plus eight timestamp bytes; the reader, which takes the word
    // separately, finds it at index 8.
    header[12] = keyframe ? 1 : 0;
    if (auto r = co_await detail::write_all(socket, header); !r) co_return r;
    co_return co_await detail::write_all(socket, data);
}

}  // namespace ov::host_ipc
