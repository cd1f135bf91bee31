// Byte level of the local framing, shared by the typed readers and writers:
// exact reads and writes on the socket and the JSON frame body.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "ov/base/error.h"
#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_ipc::detail {

// Fills `out`; the peer closing first is "early eof".
asio::awaitable<Status> read_exact(UnixSocket& socket, std::span<std::uint8_t> out);
// Writes every byte; a write that takes nothing is "write zero".
asio::awaitable<Status> write_all(UnixSocket& socket, std::span<const std::uint8_t> bytes);

asio::awaitable<Result<std::uint32_t>> read_word(UnixSocket& socket);
void put_be32(std::uint8_t* out, std::uint32_t value);
void put_be64(std::uint8_t* out, std::uint64_t value);
std::uint64_t get_be64(const std::uint8_t* in);

// Reads `size` bytes into `out` (a std::string or a byte vector), growing it
// as the bytes arrive rather than committing `size` up front.
template <class Buffer>
asio::awaitable<Status> read_growing(UnixSocket& socket, Buffer& out, std::size_t size);

// Reads the body of a JSON frame whose header word was `word`, enforcing the
// body limit; a word with the binary bit set is too large by construction.
asio::awaitable<Result<std::string>> read_json_body(UnixSocket& socket, std::uint32_t word,
                                                    std::uint32_t max_body = kMaxFrameBody);
// Reads a whole JSON frame (header word and body).
asio::awaitable<Result<std::string>> read_json_frame(UnixSocket& socket, std::uint32_t max_body = kMaxFrameBody);
// Writes `frame`, four placeholder bytes followed by the body, as one JSON
// frame; refuses a body over the limit.
asio::awaitable<Status> write_json_frame_buffer(UnixSocket& socket, std::string frame);

}  // namespace ov::host_ipc::detail
