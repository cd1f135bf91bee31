// The plain threads of a session: capture, input-apply, cursor and audio.
// Detached; they end on the stop cell or when their queues close, and each
// holds a copy of the session's `alive` sender until it has ended, so that
// the session can wait for them.
#pragma once

#include <variant>

#include "ov/async/channel.h"
#include "ov/audio/encoded_audio_packet.h"
#include "ov/host_core/session.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_core {

// Held by every thread of a session: the queue ends once they all have.
using ThreadsAlive = async::Sender<std::monostate>;

// Starts "ov-capture-encode", "ov-input-apply" and "ov-cursor-probe". The
// capture and cursor threads feed `events` through "ov-capture-pump", which
// carries their queue into the session's task and closes it once both
// have ended.
Status start_capture_threads(const HostCoreServices& services, const host_session::CaptureLoopHandles& cells,
                             const async::Sender<host_ipc::AgentEvent>& events,
                             const host_session::InputCmdSender& input, host_session::InputCmdReceiver input_rx,
                             const ThreadsAlive& alive);

// Starts "ov-audio-encode".
Status start_audio_thread(const HostCoreServices& services, async::Sender<audio::EncodedAudioPacket> packets,
                          std::shared_ptr<std::atomic<bool>> stop, const ThreadsAlive& alive);

// The audio thread's body.
void audio_encode_loop(const std::function<Result<std::unique_ptr<audio::AudioSource>>()>& source,
                       async::Sender<audio::EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace ov::host_core
