/*
 * Joins a capture that pushes blocks to a consumer that pulls them: the handler given to the
 * capture holds the sending end of a bounded queue, and next() waits on the receiving end.
 */
#include "ov/audio/system_audio_source.h"

#include "ov/audio/audio_handler.h"

namespace ov::audio {

// Released first, while receiver_ still exists, whatever order the members are declared in.
SystemAudioSource::~SystemAudioSource() { capture_.reset(); }

Result<SampleBlock> SystemAudioSource::next() {
    auto received = receiver_.receive_until(std::chrono::steady_clock::now() + kNextWait);
    switch (received.outcome) {
        case BlockReceiver::Outcome::block:
            return std::move(received.block);
        // Quiet is not a failure: OpusPipeline turns the empty block into nullopt, and the caller
        // can ask again.
        case BlockReceiver::Outcome::timed_out:
            return SampleBlock{};
        case BlockReceiver::Outcome::closed:
            break;
    }
    return fail("audio capture stream closed");
}

Result<std::unique_ptr<AudioSource>> default_loopback_source(const platform::audio::SystemAudioConfig& config) {
    auto [sender, receiver] = make_block_queue(kBlockQueueCapacity);
    OV_TRY(auto capture,
           platform::audio::start_system_audio_capture(config, std::make_unique<AudioHandler>(std::move(sender))));
    return std::make_unique<SystemAudioSource>(std::move(capture), std::move(receiver));
}

}  // namespace ov::audio
