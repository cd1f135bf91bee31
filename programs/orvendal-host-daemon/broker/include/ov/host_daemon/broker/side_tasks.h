// The session's side tasks, whose end neither ends the session nor is
// awaited: the audio writer, the keyframe nudger and the file-operation
// stream stub.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>

#include "ov/async/channel.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/session_inputs.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_daemon::broker {

// Seals each audio event as one frame on the audio stream; with allow_audio
// false the events are taken and discarded. Ends when the queue closes or at
// the first failed write ("audio writer ended").
asio::awaitable<void> audio_writer(async::Receiver<host_ipc::AgentEvent> queue, host_engine::SendStream stream,
                                   e2e_crypto::AeadKey key, host_engine::PolicySwitch allow_audio);

// The nudges after pairing, each wait measured from the previous send: early
// key frames may have been lost while the viewer was still setting up.
inline constexpr std::array<std::chrono::milliseconds, 3> kKeyframeNudges{
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500), std::chrono::milliseconds(2800)};

asio::awaitable<void> keyframe_nudger(async::Sender<host_ipc::AgentBound> agent,
                                      std::array<std::chrono::milliseconds, 3> waits = kKeyframeNudges);

// The daemon serves no file operations: it says Hello once on the stream
// and then drains whatever the viewer sends. Silent throughout.
asio::awaitable<void> fileop_stub(host_engine::SendStream send, host_engine::RecvStream recv, e2e_crypto::AeadKey key);

}  // namespace ov::host_daemon::broker
