// The plain threads of a session: capture, input-apply, cursor and audio.
// Detached; they end on the stop cell or when their queues close.
#pragma once

#include "ov/async/channel.h"
#include "ov/audio/encoded_audio_packet.h"
#include "ov/host_core/session.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_core {

// Starts "ov-capture-encode", "ov-input-apply" and "ov-cursor-probe". The
// capture and cursor threads feed `events` through "ov-capture-pump", which
// carries their queue into the session's task and closes it once both
// have ended.
Status start_capture_threads(const HostCoreServices& services, const host_session::CaptureLoopHandles& cells,
                             const async::Sender<host_ipc::AgentEvent>& events,
                             const host_session::InputCmdSender& input, host_session::InputCmdReceiver input_rx);

// Starts "ov-audio-encode".
Status start_audio_thread(const HostCoreServices& services, async::Sender<audio::EncodedAudioPacket> packets,
                          std::shared_ptr<std::atomic<bool>> stop);

// The audio thread's body.
void audio_encode_loop(const std::function<Result<std::unique_ptr<audio::AudioSource>>()>& source,
                       async::Sender<audio::EncodedAudioPacket> packets, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace ov::host_core
