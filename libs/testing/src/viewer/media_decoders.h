// FFmpeg's H.264 decoder (to packed RGB) and libopus, behind small types so
// that neither library's headers reach the rest of the viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ov/base/error.h"

namespace ov::testing::detail {

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

class H264Decoder {
public:
    static Result<std::unique_ptr<H264Decoder>> open();
    ~H264Decoder();

    // One access unit in; the pictures it completed out. An access unit the
    // decoder refuses is an error (the stream goes on with the next one).
    Result<std::vector<RgbPicture>> decode(std::span<const std::uint8_t> access_unit);

private:
    struct Impl;
    explicit H264Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether an Annex B access unit holds an IDR slice (NAL type 5).
bool has_idr_slice(std::span<const std::uint8_t> access_unit);

class OpusPacketDecoder {
public:
    // 48 kHz, stereo: what the host encodes.
    static Result<std::unique_ptr<OpusPacketDecoder>> open();
    ~OpusPacketDecoder();

    // Decoded samples per channel.
    Result<std::size_t> decode(std::span<const std::uint8_t> packet);
    // The interleaved stereo samples of the last packet decode() took.
    std::span<const float> last_pcm() const;

private:
    struct Impl;
    explicit OpusPacketDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::testing::detail
