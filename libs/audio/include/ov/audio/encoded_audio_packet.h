#pragma once

#include <cstdint>
#include <vector>

namespace ov::audio {

// One Opus packet of 20 ms stereo audio.
struct EncodedAudioPacket {
    // Exactly as libopus wrote it (at most 4,000 bytes).
    std::vector<std::uint8_t> data;
    // Samples per channel encoded before this packet, in microseconds at
    // 48 kHz: a count of audio, not of wall-clock time.
    std::uint64_t pts_us = 0;

    bool operator==(const EncodedAudioPacket&) const = default;
};

}  // namespace ov::audio
