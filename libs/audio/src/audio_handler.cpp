/*
 * Interleaves each buffer list and queues the result, except an empty block, which would waste a
 * slot.
 */
#include "ov/audio/audio_handler.h"

#include "ov/audio/interleave.h"

namespace ov::audio {

void AudioHandler::on_samples(std::span<const platform::audio::SampleBuffer> buffers) {
    SampleBlock block = interleave_stereo(buffers);
    if (block.empty()) return;
    sender_.try_send(std::move(block));
}

}  // namespace ov::audio
