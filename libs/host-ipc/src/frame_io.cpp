/*
 * Moves whole buffers and length-prefixed JSON bodies over the socket, which by itself may take or
 * give only part of a buffer. The typed layer reads a header word, has its size checked, and then
 * reads the body in growing steps; writing fills the header into the frame's first four bytes and
 * sends it in one buffer. A failure midway leaves the stream inside a frame, so the connection
 * cannot simply go on with the next one.
 */
#include "frame_io.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <vector>

#include "ov/host_ipc/framing.h"

namespace ov::host_ipc::detail {

// Loops because one read may return fewer bytes than asked for. An empty span succeeds without
// touching the socket.
asio::awaitable<Status> read_exact(UnixSocket& socket, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::error_code ec;
        std::size_t n = co_await socket.async_read_some(asio::buffer(out.data() + done, out.size() - done),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return fail("early eof");
        if (ec) co_return fail(ec.message());
        if (n == 0) co_return fail("early eof");
        done += n;
    }
    co_return Status{};
}

// The caller's bytes must stay alive until this finishes, as each partial write continues from the
// same buffer.
asio::awaitable<Status> write_all(UnixSocket& socket, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::error_code ec;
        std::size_t n = co_await socket.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        if (n == 0) co_return fail("write zero");
        done += n;
    }
    co_return Status{};
}

// The most significant byte comes first: 00 00 01 02 gives 258.
asio::awaitable<Result<std::uint32_t>> read_word(UnixSocket& socket) {
    std::uint8_t header[4];
    if (auto r = co_await read_exact(socket, header); !r) co_return std::unexpected(std::move(r).error());
    co_return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
        (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

// Fills from the last byte backwards, so the lowest eight bits end up at `out[3]`.
void put_be32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

void put_be64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t get_be64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

// Doubles what has arrived up to `size`: for 200 KiB the targets are 64, 128 and 200 KiB. A size
// of zero leaves `out` empty and reads nothing.
template <class Buffer>
asio::awaitable<Status> read_growing(UnixSocket& socket, Buffer& out, std::size_t size) {
    // The buffer never holds more than twice what has arrived (plus the
    // first step), so an announced length alone commits next to nothing.
    constexpr std::size_t kFirstStep = std::size_t{64} * 1024;
    out.clear();
    std::size_t done = 0;
    while (done < size) {
        const std::size_t target = std::min(size, std::max(kFirstStep, 2 * done));
        out.resize(target);
        auto chunk = std::span(reinterpret_cast<std::uint8_t*>(out.data()) + done, target - done);
        if (auto r = co_await read_exact(socket, chunk); !r) co_return r;
        done = target;
    }
    co_return Status{};
}

// The template's body is only in this file, so each buffer type in use needs an instantiation here
// to link.
template asio::awaitable<Status> read_growing(UnixSocket&, std::string&, std::size_t);
template asio::awaitable<Status> read_growing(UnixSocket&, std::vector<std::uint8_t>&, std::size_t);

// The limit is checked before any body byte is read or stored.
asio::awaitable<Result<std::string>> read_json_body(UnixSocket& socket, std::uint32_t word, std::uint32_t max_body) {
    if (word > max_body) co_return fail("frame too large: " + std::to_string(word));
    std::string body;
    if (auto r = co_await read_growing(socket, body, word); !r) co_return std::unexpected(std::move(r).error());
    co_return body;
}

asio::awaitable<Result<std::string>> read_json_frame(UnixSocket& socket, std::uint32_t max_body) {
    auto word = co_await read_word(socket);
    if (!word) co_return std::unexpected(std::move(word).error());
    co_return co_await read_json_body(socket, *word, max_body);
}

// Takes the frame by value, so the coroutine owns the bytes while it is suspended.
asio::awaitable<Status> write_json_frame_buffer(UnixSocket& socket, std::string frame) {
    const std::size_t body_len = frame.size() - 4;
    // A longer body would be refused by every reader, and from 2^31 bytes on
    // its length word would read as a binary frame or wrap.
    if (body_len > kMaxFrameBody) co_return fail("frame too large: " + std::to_string(body_len));
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    put_be32(bytes.data(), static_cast<std::uint32_t>(body_len));
    co_return co_await write_all(socket, bytes);
}

}  // namespace ov::host_ipc::detail
