/*
 * Carries messages over a byte stream as a four-byte big-endian length followed by that many
 * payload bytes. Both sides check the size first: the sender before writing anything, the receiver
 * before allocating. An error after the first byte can leave the stream inside a frame, so the
 * next read would not start at a prefix.
 */
#include "ov/transport/stream_framing.h"

#include <array>
#include <string>

namespace ov::transport {

asio::awaitable<Status> send_framed(SendHalf& stream, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxFramePayload) co_return fail("frame too large: " + std::to_string(payload.size()));
    const auto prefix = frame_prefix(static_cast<std::uint32_t>(payload.size()));
    // Two writes rather than one combined buffer: the payload (a video frame,
    // say) is not copied just to put four bytes in front of it.
    if (auto r = co_await stream.write_all(prefix); !r) co_return r;
    if (payload.empty()) co_return Status{};
    co_return co_await stream.write_all(payload);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> recv_framed(RecvHalf& stream, std::size_t max_len) {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await stream.read_exact(prefix); !r) co_return fail(std::move(r).error().context("read length prefix"));
    // Each byte is widened before its shift; 00 00 01 02 gives 258.
    const std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                            std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
    // The refused payload stays unread on the stream.
    if (n > max_len)
        co_return fail("frame exceeds max_len: " + std::to_string(n) + " > " + std::to_string(max_len));

    std::vector<std::uint8_t> payload(n);
    if (n > 0) {
        if (auto r = co_await stream.read_exact(payload); !r)
            co_return fail(std::move(r).error().context("read payload (" + std::to_string(n) + " bytes)"));
    }
    co_return payload;
}

}  // namespace ov::transport
