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
#include "ov/host_engine/video_pacer.h"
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
    SendStream writer{};          // the frame writer: the relay's control stream, or the direct stream
    SendStream relay_standby{};   // the relay's control stream while on the direct path
    SendStream audio{};           // empty without audio
    // Each stream's records are sealed into one kept buffer, not one per frame.
    transport::SealBuffer primary_sealing{};
    transport::SealBuffer audio_sealing{};
    std::shared_ptr<transport::QuicConnection> direct{};
    bool audio_off = false;
    bool on_direct = false;
    bool fallback_used = false;

    async::Receiver<host_ipc::AgentEvent> events{};
    async::Receiver<audio::EncodedAudioPacket> audio_packets{};
    async::Receiver<proto::HostControlResult> results{};
    async::TaskHandle input_task{};
    async::TaskHandle probe_task{};
    std::shared_ptr<DirectOutcome> probe_outcome{};
    async::OneShotSender<RecvStream> direct_handover{};
    std::shared_ptr<std::atomic<bool>> force_keyframe{};
    // Video waits in the pacer while the path is full; the capture loop is
    // held meanwhile and encodes at the rate the path carries.
    host_engine::VideoPacer pacer{std::chrono::steady_clock::now()};
    host_engine::VideoPacer::SourceRequest told{.held = false, .kbps = host_engine::VideoPacer::kMaxKbps};
    std::shared_ptr<host_session::VideoHold> video_hold{};
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_kbps{};
    StatusCallback status{};

    // Statistics of the video frames since the last report.
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
};

// Until the capture queue closes, the input task ends or a video frame
// cannot be written with no fallback left.
asio::awaitable<void> main_loop(Streaming& s);

// Returns after `limit` (or when cancelled).
asio::awaitable<void> wait_for(std::chrono::milliseconds limit);

// kbps for `bytes` over `elapsed`, rounded half away from zero, clamped.
std::uint32_t kilobits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace ov::host_core::detail
