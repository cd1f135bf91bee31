// Turns a captured buffer list into one interleaved stereo block. No
// resampling and no mixing: mono is doubled, further channels are dropped.
#pragma once

#include <span>

#include "ov/audio/audio_source.h"
#include "ov/platform/audio/system_audio_capture.h"

namespace ov::audio {

// Samples a buffer holds: byte_size / 4 when its data pointer is set and both
// pointer and size are multiples of 4, otherwise 0 (the buffer is unusable).
std::size_t usable_sample_count(const platform::audio::SampleBuffer& buffer);

// One buffer: mono (0 or 1 channels) becomes (s, s) pairs, stereo is copied,
// c > 2 channels give each frame's first two samples (a trailing frame of one
// sample gives (s, s)). Two or more buffers are planar: buffer 0 left, buffer 1
// right, as many pairs as the shorter of the two holds.
SampleBlock interleave_stereo(std::span<const platform::audio::SampleBuffer> buffers);

}  // namespace ov::audio
