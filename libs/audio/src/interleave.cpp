/*
 * Builds one left-right block from a buffer list in one of four ways: planar pairs, doubled mono,
 * copied stereo, or the first two samples of wider frames. Each path bounds its reads by
 * usable_sample_count, so null, empty or misaligned buffers give no samples and the result is an
 * empty block.
 */
#include "ov/audio/interleave.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ov::audio {

namespace {

// The buffers are native floats but may come from any allocator; memcpy reads
// them without assuming more than the 4-byte alignment already checked.
float sample_at(const platform::audio::SampleBuffer& buffer, std::size_t i) {
    float s;
    std::memcpy(&s, static_cast<const unsigned char*>(buffer.data) + i * sizeof(float), sizeof s);
    return s;
}

}  // namespace

std::size_t usable_sample_count(const platform::audio::SampleBuffer& buffer) {
    auto address = reinterpret_cast<std::uintptr_t>(buffer.data);
    if (!buffer.data || buffer.byte_size == 0 || address % 4 != 0 || buffer.byte_size % 4 != 0) return 0;
    return buffer.byte_size / sizeof(float);
}

SampleBlock interleave_stereo(std::span<const platform::audio::SampleBuffer> buffers) {
    SampleBlock out;
    if (buffers.empty()) return out;

    if (buffers.size() >= 2) {
        const auto& left = buffers[0];
        const auto& right = buffers[1];
        // An unusable side counts as 0, so the block comes out empty rather than half filled.
        std::size_t n = std::min(usable_sample_count(left), usable_sample_count(right));
        out.reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(sample_at(left, i));
            out.push_back(sample_at(right, i));
        }
        return out;
    }

    const auto& buffer = buffers[0];
    std::size_t count = usable_sample_count(buffer);
    if (count == 0) return out;
    // Taking 0 channels as mono also keeps the divisor and loop step below from being zero.
    if (buffer.channels <= 1) {
        out.reserve(count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            float s = sample_at(buffer, i);
            out.push_back(s);
            out.push_back(s);
        }
    } else if (buffer.channels == 2) {
        out.resize(count);
        std::memcpy(out.data(), buffer.data, count * sizeof(float));
    } else {
        const std::size_t c = buffer.channels;
        // Rounds up to include a cut-off last frame: 7 samples with c = 3 start frames at 0, 3 and
        // 6, so 6 floats are reserved and sample 6 fills both sides.
        out.reserve((count + c - 1) / c * 2);
        for (std::size_t frame = 0; frame < count; frame += c) {
            float first = sample_at(buffer, frame);
            float second = frame + 1 < count ? sample_at(buffer, frame + 1) : first;
            out.push_back(first);
            out.push_back(second);
        }
    }
    return out;
}

}  // namespace ov::audio
