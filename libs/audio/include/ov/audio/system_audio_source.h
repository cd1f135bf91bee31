// The machine's system audio as an AudioSource: a running platform capture
// feeding the block queue, and the queue's receiving end.
#pragma once

#include <chrono>
#include <memory>

#include "ov/audio/audio_source.h"
#include "ov/audio/block_queue.h"
#include "ov/platform/audio/system_audio_capture.h"

namespace ov::audio {

// How long `next` waits for a block: one packet's time, so an owner looping on
// next_packet checks its stop flag at least that often while nothing plays.
inline constexpr std::chrono::milliseconds kNextWait{20};

class SystemAudioSource final : public AudioSource {
public:
    // `capture` may be null (nothing feeds the queue but what already holds
    // its sending end).
    SystemAudioSource(std::unique_ptr<platform::audio::SystemAudioCapture> capture, BlockReceiver receiver)
        : capture_(std::move(capture)), receiver_(std::move(receiver)) {}
    // Stops the capture first (which drops the sending end), then the queue.
    ~SystemAudioSource() override;

    // A queued block; an empty block after kNextWait without one; the error
    // "audio capture stream closed" once the queue is closed and empty.
    Result<SampleBlock> next() override;

private:
    std::unique_ptr<platform::audio::SystemAudioCapture> capture_;
    BlockReceiver receiver_;
};

// Records the default output's monitor on the server the caller names and
// returns it as a started source.
Result<std::unique_ptr<AudioSource>> default_loopback_source(const platform::audio::SystemAudioConfig& config);

}  // namespace ov::audio
