// System audio end to end on a private PulseAudio server: a tone played into
// its null sink is recorded from the sink's monitor, encoded, and decoded back.

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <pulse/simple.h>
#include <pulse/error.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ov/audio/opus_pipeline.h"
#include "ov/audio/system_audio_source.h"
#include "ov/base/thread.h"
#include "ov/testing/fixtures.h"
#include "private_client_home.h"

namespace ov::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PrivateClientHome;

// Plays a 1 kHz sine (amplitude 0.5, stereo) into a sink until destroyed.
class TonePlayer {
public:
    TonePlayer(const std::string& server, const std::string& sink) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
        // A short buffer keeps the sink's latency, and so the time until the
        // tone shows up on the monitor, in the tens of milliseconds.
        pa_buffer_attr attr{};
        // In PulseAudio the largest unsigned value asks the server to pick its own default for a
        // field.
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        // In bytes: 1920 frames * 2 channels * 4 bytes = 15360.
        attr.tlength = 48000 / 25 * 2 * sizeof(float);  // 40 ms
        int err = 0;
        pa_ = pa_simple_new(server.c_str(), "ov-test-tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec,
                            nullptr, &attr, &err);
        if (!pa_) throw std::runtime_error(std::string("tone playback: ") + pa_strerror(err));
        // Started last, when pa_ is valid. If the connection fails, the constructor throws before
        // there is a thread to join.
        thread_ = ov::spawn_thread("ov-test-tone", [this] { run(); });
    }
    // The order matters: run() uses pa_ until it returns, so the stream is freed only after the
    // join. The flag is read once per chunk, so the join may wait for a write in progress.
    ~TonePlayer() {
        stop_ = true;
        thread_.join();
        pa_simple_free(pa_);
    }

private:
    // Writes chunks of 960 frames, 20 ms each. t runs on across chunks, so the sine has no jump at
    // their borders; one period is 48 samples. A failed write ends the thread early, and the
    // destructor still joins it.
    void run() {
        std::vector<float> chunk(960 * 2);
        std::uint64_t t = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < chunk.size() / 2; ++i, ++t) {
                float s = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(t) / 48000.0));
                chunk[2 * i] = chunk[2 * i + 1] = s;
            }
            // Paced by the server once its buffer is full.
            if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) return;
        }
    }

    pa_simple* pa_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Goertzel's algorithm: the squared magnitude of a single frequency in x, sampled at 48 kHz,
// without a full transform. The result is not scaled by length, so compare only values taken from
// the same samples.
double goertzel_power(const std::vector<float>& x, double freq) {
    const double w = 2 * std::numbers::pi * freq / 48000.0;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Leaves the device unset; tests that need a certain source fill it in themselves.
platform::audio::SystemAudioConfig config_for(const ov::testing::PulseServer& pulse) {
    platform::audio::SystemAudioConfig config;
    config.server = pulse.server();
    config.client_name = "orvendal-audio-test";
    return config;
}

TEST(PulseCapture, ToneOnTheDefaultSinkComesBackAsOneKilohertzOpus) {
    // Declared before the server and the clients so that it is destroyed after them, and the
    // environment is restored last.
    PrivateClientHome home;
    ov::testing::PulseServer pulse;
    auto source = default_loopback_source(config_for(pulse));
    ASSERT_TRUE(source) << source.error().to_string();
    auto pipeline = OpusPipeline::create(std::move(*source));
    ASSERT_TRUE(pipeline) << pipeline.error().to_string();
    TonePlayer tone(pulse.server(), pulse.sink());

    int err = 0;
    std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(opus_decoder_create(48000, 2, &err),
                                                                          &opus_decoder_destroy);
    ASSERT_TRUE(decoder) << opus_strerror(err);

    // Collect decoded left-channel audio until half a second of it is loud:
    // the recording starts with the monitor's silence before the tone arrives.
    constexpr int kLoudPackets = 25;
    std::vector<float> tone_samples;
    int loud_run = 0;
    std::uint64_t expected_pts = 0;
    // 5760 samples per channel are 120 ms at 48 kHz, the longest Opus packet, so the decoder has
    // room for any packet.
    std::vector<float> pcm(5760 * 2);
    const auto deadline = Clock::now() + 20s;
    while (loud_run < kLoudPackets && Clock::now() < deadline) {
        auto r = pipeline->next_packet();
        ASSERT_TRUE(r) << r.error().to_string();
        // No whole frame yet. The loop asks again until the deadline.
        if (!r->has_value()) continue;
        const auto& packet = **r;
        // Timestamps must follow each other without a gap from the first silence packet on,
        // whether or not the packet is loud.
        ASSERT_EQ(packet.pts_us, expected_pts);
        expected_pts += 20'000;
        int n = opus_decode_float(decoder.get(), packet.data.data(), static_cast<opus_int32>(packet.data.size()),
                                  pcm.data(), 5760, 0);
        ASSERT_EQ(n, 960) << "every packet holds 20 ms";
        double energy = 0;
        for (int i = 0; i < n; ++i) energy += double(pcm[2 * i]) * pcm[2 * i];
        // A sine of amplitude 0.5 has an RMS of about 0.35, so 0.1 lies well between tone and
        // silence. A quiet packet clears what was collected, so the 25 loud ones are consecutive:
        // 24000 samples, half a second.
        if (std::sqrt(energy / n) > 0.1) {
            for (int i = 0; i < n; ++i) tone_samples.push_back(pcm[2 * i]);
            ++loud_run;
        } else {
            tone_samples.clear();
            loud_run = 0;
        }
    }
    ASSERT_EQ(loud_run, kLoudPackets) << "no steady tone within the deadline; packets seen: "
                                      << expected_pts / 20'000;

    const double at_tone = goertzel_power(tone_samples, 1000);
    // Each of these frequencies fits a whole number of cycles into half a second, 125 for 250 Hz,
    // so a steady 1 kHz tone leaks little into them. A factor of 100 in power is 20 dB.
    for (double other : {250.0, 500.0, 750.0, 1250.0, 1500.0, 2000.0, 3000.0}) {
        SCOPED_TRACE(other);
        EXPECT_GT(at_tone, 100 * goertzel_power(tone_samples, other));
    }
}

TEST(PulseCapture, UnreachableServerOrDeviceIsAnError) {
    PrivateClientHome home;
    ov::testing::TempDir dir;
    platform::audio::SystemAudioConfig nowhere;
    // Nothing creates this socket in the fresh folder, so the connection has to fail.
    nowhere.server = "unix:" + (dir.path() / "no-server.sock").string();
    auto none = default_loopback_source(nowhere);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().temporary()) << "a server may come up later";
    EXPECT_NE(none.error().to_string().find(nowhere.server), std::string::npos) << none.error().to_string();

    ov::testing::PulseServer pulse;
    auto config = config_for(pulse);
    config.device = "no-such-source";
    auto bad_device = default_loopback_source(config);
    ASSERT_FALSE(bad_device);
    // rfind with position 0 matches only at the start. The reason after the prefix is not
    // compared.
    EXPECT_EQ(bad_device.error().to_string().rfind("audio stream start_capture failed: record from no-such-source: ", 0), 0u)
        << bad_device.error().to_string();
}

TEST(PulseCapture, SourceClosesWhenTheServerGoesAway) {
    PrivateClientHome home;
    // Held in an optional so that the server can be destroyed in the middle of the test while the
    // source lives on.
    std::optional<ov::testing::PulseServer> pulse(std::in_place);
    auto config = config_for(*pulse);
    config.device = pulse->monitor_source();
    auto source = default_loopback_source(config);
    ASSERT_TRUE(source) << source.error().to_string();

    pulse.reset();
    const auto deadline = Clock::now() + 10s;
    // Starts as a good empty block so that the loop is entered. Blocks still queued and waits that
    // time out are also good results, so the loop goes on until next() fails or the deadline
    // passes.
    Result<SampleBlock> r = SampleBlock{};
    while (r && Clock::now() < deadline) r = (*source)->next();
    ASSERT_FALSE(r) << "still open at the deadline";
    EXPECT_EQ(r.error().to_string(), "audio capture stream closed");
}

}  // namespace
}  // namespace ov::audio
