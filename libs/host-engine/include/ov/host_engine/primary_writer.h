// The writer of a session's primary host-to-viewer stream, one for both
// roads (the daemon's relay writer and the in-app host's loop): every frame
// of the stream goes through it, video by way of its VideoPacer, the rest at
// once, over the path the stream takes now.
//
// The stream starts on the relay. A direct stream, once handed over, takes
// its place and the relay's waits as standby; the writer falls back to the
// relay once, when a write on the direct stream fails or when the direct
// stream's figures say it can carry nothing more (a connection that closed
// or timed out under video that waited for it would otherwise hold that
// video, and the source, for good). Each change of path is told to the
// pacer, which forgets what it knew of the old path's line. After the one
// fall-back, and on the relay, a failed write is the caller's to handle.
//
// What the pacer asks of the picture source (held, bit rate, key frames) and
// the road's own part of a fall-back (its log line, the direct connection it
// holds) go through the hooks each road supplies.
//
// One task uses it; it is not thread-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/video_pacer.h"
#include "ov/transport/encrypted_stream.h"

namespace ov::host_engine {

class PrimaryWriter {
public:
    using Clock = VideoPacer::Clock;

    struct Hooks {
        // Each change of what the pacer asks of the source.
        std::function<void(const VideoPacer::SourceRequest&)> ask_source;
        // A key frame: the viewer lost pictures (a fall-back, stale video
        // dropped). Asked without waiting on anything.
        std::function<void()> ask_keyframe;
        // The writer has just moved back to the relay because of `why`: the
        // road logs it in its own words and lets go of the direct
        // connection where it holds one.
        std::function<void(const Error& why)> fell_back;
        // Each picture written (optional).
        std::function<void(const VideoPacer::Frame&)> picture_sent{};
    };

    // A frame written by the caller's own means (its event forwarding, with
    // its policy) on the stream given, with the writer's key and buffer.
    using Write = std::function<asio::awaitable<Status>(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                                        transport::SealBuffer& sealing)>;

    // `key` seals every frame of the stream, whichever path carries it, so
    // its counter follows the writing order across paths.
    PrimaryWriter(e2e_crypto::AeadKey key, SendStream relay, Hooks hooks);

    // A picture from the source; it goes out with the next send_video().
    void offer(VideoPacer::Frame frame);

    // Writes the pictures the pacer lets go now and passes on what it asks
    // of the source; falls back first if the direct stream has ended. An
    // error only when a picture could not be written with no fall-back left.
    asio::awaitable<Status> send_video();

    // Writes one frame at once. Success also when it failed on the direct
    // stream and the writer fell back (the frame is lost, as the viewer's
    // decoder lost what the direct path held); the error when it failed
    // with no fall-back left.
    asio::awaitable<Status> write(const Write& write);
    asio::awaitable<Status> write_frame(std::uint64_t pts_us, std::uint32_t flags,
                                        std::span<const std::uint8_t> payload);

    // The keepalive (an empty delta frame, 16 zero header bytes) on a direct
    // stream before it is taken: the viewer accepts the stream only when
    // bytes arrive on it.
    asio::awaitable<Status> write_keepalive(transport::SendHalf& direct);

    // The direct stream becomes current, the current one (the relay's) its
    // standby; a standby held before is released.
    void take_direct(SendStream direct);

    // What the caller waits on besides its own sources, for the video that
    // waits here: the stream draining to the pacer's target, the pacer's
    // next deadline; nothing added when the pacer waits for neither.
    void add_waits(std::vector<asio::awaitable<void>>& waits);

    // Finishes the standby and the current stream (their outcomes ignored:
    // the viewer may be gone) and releases them.
    asio::awaitable<void> finish();

    bool on_direct() const { return on_direct_; }
    bool fallback_used() const { return fallback_used_; }
    VideoPacer::Counts counts() const { return pacer_.counts(); }

private:
    // The one fall-back; false when there is none to take.
    bool fall_back(const Error& why);
    void tell_source();

    e2e_crypto::AeadKey key_;
    SendStream current_;
    SendStream standby_;
    bool on_direct_ = false;
    bool fallback_used_ = false;
    // Every frame is sealed into this one buffer, whichever stream it goes to.
    transport::SealBuffer sealing_;
    VideoPacer pacer_{Clock::now()};
    // What the source was last asked for; it starts free, at its quality's rate.
    VideoPacer::SourceRequest told_{.held = false, .kbps = VideoPacer::kMaxKbps};
    Hooks hooks_;
};

}  // namespace ov::host_engine
