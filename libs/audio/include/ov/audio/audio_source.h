// A source of system-audio samples, pulled by the one thread that encodes them.
#pragma once

#include <vector>

#include "ov/base/error.h"

namespace ov::audio {

// Interleaved stereo 32-bit floats (left, right, left, right, ...) at 48 kHz.
// An empty block means that nothing arrived in time.
using SampleBlock = std::vector<float>;

inline constexpr unsigned kSampleRate = 48000;
inline constexpr unsigned kChannels = 2;

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // The next block, possibly empty; an error once the source cannot deliver
    // any more.
    virtual Result<SampleBlock> next() = 0;
};

}  // namespace ov::audio
