// The state of one attempt that the driver's road and its main loop share.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "ov/async/channel.h"
#include "ov/async/oneshot.h"
#include "ov/async/task.h"
#include "ov/audio/encoded_audio_packet.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_core/input_recv.h"
#include "ov/host_core/session.h"
#include "ov/host_engine/primary_writer.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_session/video_hold.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/quic_connection.h"
#include "ov/transport/stream_half.h"

namespace ov::host_core::detail {

using SendStream = std::unique_ptr<transport::SendHalf>;

inline constexpr std::size_t kAudioPacketCapacity = 32;

// What the probe task found: a direct connection and the stream the session
// moves to, opened on it beside the main loop.
struct DirectOutcome {
    std::optional<transport::DirectPath> path;            // none: no direct path
    std::optional<Result<transport::QuicStream>> stream;  // with a path: the open's outcome
};

// What the main loop writes to and reads from while streaming.
struct Streaming {
    // Built with the keys; everything else starts empty and is filled in as
    // the session sets up.
    e2e_crypto::AeadKey primary_h2v;
    e2e_crypto::AeadKey audio_h2v;
    // The frame writer, from the moment the relay's control stream is ready
    // (start_writer): the relay's stream, or the direct stream with the
    // relay's as standby, and the pacer its video goes through. It takes the
    // primary key.
    std::optional<host_engine::PrimaryWriter> writer{};
    SendStream audio{};  // empty without audio
    // The audio stream's records are sealed into one kept buffer, not one per frame.
    transport::SealBuffer audio_sealing{};
    std::shared_ptr<transport::QuicConnection> direct{};
    bool audio_off = false;

    async::Receiver<host_ipc::AgentEvent> events{};
    async::Receiver<audio::EncodedAudioPacket> audio_packets{};
    async::Receiver<proto::HostControlResult> results{};
    async::TaskHandle input_task{};
    async::TaskHandle probe_task{};
    std::shared_ptr<DirectOutcome> probe_outcome{};
    async::OneShotSender<RecvStream> direct_handover{};
    std::shared_ptr<std::atomic<bool>> force_keyframe{};
    // Video waits in the writer's pacer while the path is full; the capture
    // loop is held meanwhile and encodes at the rate the path carries.
    std::shared_ptr<host_session::VideoHold> video_hold{};
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_kbps{};
    StatusCallback status{};

    // Statistics of the video frames since the last report.
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
};

// Builds the frame writer on the relay's control stream, with the capture
// loop's cells (force_keyframe, video_hold, bitrate_kbps) set already.
void start_writer(Streaming& s, SendStream relay);

// Until the capture queue closes, the input task ends or a video frame
// cannot be written with no fallback left.
asio::awaitable<void> main_loop(Streaming& s);

// Returns after `limit` (or when cancelled).
asio::awaitable<void> wait_for(std::chrono::milliseconds limit);

// kbps for `bytes` over `elapsed`, rounded half away from zero, clamped.
std::uint32_t kilobits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace ov::host_core::detail
