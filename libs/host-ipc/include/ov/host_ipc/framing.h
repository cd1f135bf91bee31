// Framing on the local sockets: a 4-byte big-endian length word, then the
// body. A clear top bit means a JSON frame (one message); a set top bit marks
// the agent's binary video frame, whose body is pts_us (8 bytes, big-endian),
// a keyframe byte and the H.264 access unit, so video never goes through
// base64.
//
// After "json decode" the stream stands at the next frame and a reader may go
// on; after "early eof" or a size error the position is lost and the
// connection is only fit to be closed.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ov/base/error.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_ipc {

// Largest body of either frame kind, 64 MiB; exactly this is accepted.
inline constexpr std::uint32_t kMaxFrameBody = 0x4000000;
inline constexpr std::uint32_t kBinaryFrameBit = 0x80000000;
// pts_us and the keyframe byte in front of the access unit.
inline constexpr std::uint32_t kVideoHeaderLen = 9;

// Reads one JSON frame as a message of type T. Available for Hello, HelloAck,
// AgentBound, AgentEvent, UiBound and UiEvent.
template <class T>
asio::awaitable<Result<T>> read_framed(UnixSocket& socket);

// Reads one JSON frame and gives its body undecoded, with read_framed's
// errors up to the decoding: for a reader that reports more about a body
// that fails to decode than the decoder's message.
asio::awaitable<Result<std::string>> read_frame_body(UnixSocket& socket);

// Writes one message as a JSON frame: header word, then body. A body over
// kMaxFrameBody is refused before anything is written.
template <class T>
asio::awaitable<Status> write_framed(UnixSocket& socket, const T& message);

// The daemon's reader of the agent link: a JSON frame decodes as an
// AgentEvent, a binary video frame becomes the same AgentEvent frame.
asio::awaitable<Result<AgentEvent>> read_agent_frame(UnixSocket& socket);

// The agent's writer of video: a binary frame, 13 bytes of framing in front of
// the access unit. A body (9 + data) over kMaxFrameBody is refused before
// anything is written.
asio::awaitable<Status> write_video_frame(UnixSocket& socket, std::uint64_t pts_us, bool keyframe,
                                          std::span<const std::uint8_t> data);

}  // namespace ov::host_ipc
