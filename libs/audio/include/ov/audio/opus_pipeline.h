// Pulls sample blocks from a source and yields one 20 ms Opus packet at a
// time. Used by one thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ov/audio/audio_source.h"
#include "ov/audio/encoded_audio_packet.h"
#include "ov/base/error.h"

struct OpusEncoder;

namespace ov::audio {

// 960 samples per channel: 20 ms at 48 kHz.
inline constexpr std::size_t kFrameSamples = 1920;
inline constexpr std::size_t kMaxPacketBytes = 4000;
inline constexpr int kBitrate = 96000;
// Sent before any captured audio, so the viewer's decoder is primed and the
// audio stream carries data even while the machine is silent.
inline constexpr std::uint32_t kSilencePackets = 2;

class OpusPipeline {
public:
    // Takes the source; on failure it is destroyed before the error returns.
    static Result<OpusPipeline> create(std::unique_ptr<AudioSource> source);

    OpusPipeline(OpusPipeline&&) noexcept = default;
    OpusPipeline& operator=(OpusPipeline&&) noexcept = default;

    // Two silence packets first, then packets of captured audio. Pulls at
    // most one block and makes at most one packet per call; nothing when the
    // source gave nothing or not yet a whole packet's worth.
    Result<std::optional<EncodedAudioPacket>> next_packet();

    // Encodes exactly kFrameSamples interleaved samples. On failure the
    // timestamp does not advance.
    Result<EncodedAudioPacket> encode_frame(std::span<const float> samples);

    // Samples accumulated but not yet encoded.
    std::size_t pending_samples() const { return accumulator_.size(); }

private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };

    OpusPipeline(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, std::unique_ptr<AudioSource> source);

    // Declared so that destruction takes the source first (which stops the
    // capture), then the encoder, then the buffers.
    std::vector<float> accumulator_;
    std::vector<std::uint8_t> packet_buffer_;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    std::uint32_t channels_ = kChannels;
    std::unique_ptr<AudioSource> source_;
    std::uint64_t samples_encoded_ = 0;  // per channel
    std::uint32_t silence_sent_ = 0;
};

}  // namespace ov::audio
