// H.264 encoding of BGRA pictures through FFmpeg: the first backend of
// platform_backends() that opens, low-latency settings (no B-frames, a key
// frame every two seconds at the nominal rate), one-shot key-frame requests,
// and a target that can follow the line, at a constant rate whose buffer
// bounds every access unit to about a fifth of a second of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ov/base/error.h"

namespace ov::codec {

struct EncodedPacket {
    std::vector<std::uint8_t> bytes;  // one H.264 access unit
    bool keyframe = false;
};

// How the rate control keeps to its target. In both the peak is the target
// and the buffer a fifth of a second of it, so that no second of video holds
// more than a fifth over the target (measured: at most 1.15 times it, key
// frames included, the encoder's first second aside), nothing is made up
// after a spell below it, and a new target holds within a few pictures.
enum class RateShape {
    // The quality's own rate, on a line that carries more: a key frame of a
    // detailed screen takes the whole buffer to be sharp.
    ceiling,
    // What the viewer's line carries, below the quality's rate: the buffer is
    // also held to what a 64 KiB bottleneck buffer takes of a key frame sent
    // at half again the line's rate, so that near the ceiling a key frame
    // does not overflow a shallow line.
    line,
};

class Encoder {
public:
    // Opens an encoder for pictures of width x height (rounded down to even,
    // perhaps to multiples of 16: see width() and height()).
    static Result<Encoder> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_kbps, RateShape shape = RateShape::ceiling);

    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    ~Encoder();

    // Encodes one BGRA picture (`stride` bytes per row; at least width() x
    // height() pixels, a larger one is cropped to its top-left corner) and
    // returns the packets now ready, perhaps none.
    Result<std::vector<EncodedPacket>> encode_bgra(std::span<const std::uint8_t> data, std::size_t stride);

    // The next picture is encoded as a key frame.
    void request_keyframe();

    // From the next picture on, encodes at `kbps` in `shape`, with no key
    // frame. False when this backend takes a rate only as it opens: the
    // encoder keeps its rate, and one at the new rate is a new encoder.
    bool set_bitrate(std::uint32_t kbps, RateShape shape = RateShape::ceiling);
    std::uint32_t bitrate_kbps() const;
    RateShape rate_shape() const;

    std::string_view backend() const;
    bool hardware() const;
    std::uint32_t width() const;
    std::uint32_t height() const;

private:
    struct Impl;
    explicit Encoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::codec
