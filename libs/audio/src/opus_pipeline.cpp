/*
 * Turns blocks of float samples into timestamped Opus packets, one per call at most. next_packet
 * first gives out silence, then gathers source blocks in accumulator_ until a whole frame can go
 * through encode_frame. Both stages share the encoder and the sample count, so timestamps run on
 * from the silence into the captured sound. A source or encoder error becomes the result of the
 * call.
 */
#include "ov/audio/opus_pipeline.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <string>

namespace ov::audio {

namespace {
// Room for four packets' worth: a large block leaves a surplus that stays
// here until the following calls encode it.
constexpr std::size_t kAccumulatorCapacity = 7680;
}  // namespace

void OpusPipeline::EncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

// Takes ownership of the source: when create fails, the source is released before the error
// returns.
Result<OpusPipeline> OpusPipeline::create(std::unique_ptr<AudioSource> source) {
    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err));
    if (!encoder) {
        source.reset();
        return fail(std::string("opus encoder init: ") + opus_strerror(err));
    }
    if (int r = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate)); r < 0) {
        source.reset();
        encoder.reset();
        return fail(std::string("opus set_bitrate: ") + opus_strerror(r));
    }
    return OpusPipeline(std::move(encoder), std::move(source));
}

OpusPipeline::OpusPipeline(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, std::unique_ptr<AudioSource> source)
    : packet_buffer_(kMaxPacketBytes, 0), encoder_(std::move(encoder)), source_(std::move(source)) {
    accumulator_.reserve(kAccumulatorCapacity);
}

Result<std::optional<EncodedAudioPacket>> OpusPipeline::next_packet() {
    if (silence_sent_ < kSilencePackets) {
        ++silence_sent_;
        static constexpr std::array<float, kFrameSamples> kSilence{};
        OV_TRY(auto packet, encode_frame(kSilence));
        return packet;
    }
    // Pulls at most one block per call, and none while a whole frame is still waiting. A block
    // that leaves the frame short stays in the accumulator and the call gives nullopt.
    if (accumulator_.size() < kFrameSamples) {
        OV_TRY(auto block, source_->next());
        if (block.empty()) return std::nullopt;
        accumulator_.insert(accumulator_.end(), block.begin(), block.end());
        if (accumulator_.size() < kFrameSamples) return std::nullopt;
    }
    std::array<float, kFrameSamples> frame;
    std::copy_n(accumulator_.begin(), kFrameSamples, frame.begin());
    // Removed before encoding, so a frame that fails to encode is dropped, not tried again.
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + kFrameSamples);
    OV_TRY(auto packet, encode_frame(frame));
    return packet;
}

Result<EncodedAudioPacket> OpusPipeline::encode_frame(std::span<const float> samples) {
    if (samples.size() != kFrameSamples)
        return fail("opus encode: a frame holds " + std::to_string(kFrameSamples) + " samples, not " +
                    std::to_string(samples.size()));
    // Opus counts samples per channel: 1920 interleaved stereo samples make a frame_size of 960.
    const int frame_size = static_cast<int>(kFrameSamples / channels_);
    opus_int32 n = opus_encode_float(encoder_.get(), samples.data(), frame_size, packet_buffer_.data(),
                                     static_cast<opus_int32>(packet_buffer_.size()));
    if (n < 0) return fail(std::string("opus encode: ") + opus_strerror(n));
    EncodedAudioPacket packet;
    packet.data.assign(packet_buffer_.begin(), packet_buffer_.begin() + n);
    // Computed from the running total before this frame is added, so it marks the frame's start
    // and rounding does not build up: with 1920 samples per channel already encoded at 48 kHz it
    // is 40'000.
    packet.pts_us = samples_encoded_ * 1'000'000 / kSampleRate;
    samples_encoded_ += static_cast<std::uint64_t>(frame_size);
    return packet;
}

}  // namespace ov::audio
