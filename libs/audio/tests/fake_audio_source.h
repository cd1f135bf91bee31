// A scripted source: hands out the queued results in order, then empty blocks,
// and counts how often it was asked.
#pragma once

#include <deque>
#include <memory>

#include "ov/audio/audio_source.h"

namespace ov::audio::testing {

struct FakeScript {
    std::deque<Result<SampleBlock>> results;
    int pulls = 0;
};

class FakeAudioSource final : public AudioSource {
public:
    explicit FakeAudioSource(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

    Result<SampleBlock> next() override {
        ++script_->pulls;
        if (script_->results.empty()) return SampleBlock{};
        auto r = std::move(script_->results.front());
        script_->results.pop_front();
        return r;
    }

private:
    std::shared_ptr<FakeScript> script_;
};

}  // namespace ov::audio::testing
