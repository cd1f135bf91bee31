// Length-prefixed frames on one half of a stream: a 4-byte big-endian
// payload length, then the payload, frame after frame with nothing between.
//
// Each operation borrows its half for its whole duration and leaves the
// stream at the next frame boundary when it succeeds. After a failure, or
// when the caller abandons an operation midway, the stream may stand inside
// a frame and must not be used again.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ov/base/error.h"
#include "ov/proto/json.h"
#include "ov/transport/stream_half.h"

namespace ov::transport {

// The largest payload the length field can announce.
inline constexpr std::size_t kMaxFramePayload = std::numeric_limits<std::uint32_t>::max();

// The length prefix of a frame whose payload is `n` bytes.
inline std::array<std::uint8_t, 4> frame_prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

// Writes the prefix, then the payload straight from the caller's buffer
// (which must stay alive until the operation completes). The stream is
// neither flushed nor finished. Write failures come back as the carrier
// reported them.
asio::awaitable<Status> send_framed(SendHalf& stream, std::span<const std::uint8_t> payload);

// Reads one frame whose payload is at most `max_len` bytes. The memory for
// the payload is committed only once the announced length has passed that
// check, so a peer cannot make the reader allocate more than the caller
// allows.
asio::awaitable<Result<std::vector<std::uint8_t>>> recv_framed(RecvHalf& stream, std::size_t max_len);

// The largest document recv_json takes: the relay's handshake messages are
// far smaller.
inline constexpr std::size_t kMaxJsonFrame = 65536;

// Reads one frame of at most kMaxJsonFrame bytes holding one JSON document
// of type T (white space may follow it, nothing else). Framing errors and
// the JSON reader's errors come back as they are.
template <class T>
asio::awaitable<Result<T>> recv_json(RecvHalf& stream) {
    auto payload = co_await recv_framed(stream, kMaxJsonFrame);
    if (!payload) co_return std::unexpected(std::move(payload).error());
    co_return proto::from_json<T>(std::span<const std::uint8_t>(*payload));
}

}  // namespace ov::transport
