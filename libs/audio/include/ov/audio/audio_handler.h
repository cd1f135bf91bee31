// The capture's output object: converts each buffer list and offers the block
// to the queue without waiting. It owns the queue's sending end, so the queue
// closes when the capture lets go of it.
#pragma once

#include "ov/audio/block_queue.h"
#include "ov/platform/audio/system_audio_capture.h"

namespace ov::audio {

class AudioHandler final : public platform::audio::SampleSink {
public:
    explicit AudioHandler(BlockSender sender) : sender_(std::move(sender)) {}
    // A full or closed queue discards the block, silently: the capture thread
    // must keep going, and the consumer notices the gap at most as a glitch.
    void on_samples(std::span<const platform::audio::SampleBuffer> buffers) override;

private:
    BlockSender sender_;
};

}  // namespace ov::audio
