// System audio on PulseAudio: a record stream on the monitor of the default
// sink, driven by a plain pa_mainloop on a thread of our own. Connecting and
// starting happen on the caller's thread with a deadline, so "no server"
// comes back as an error value instead of a capture that never delivers.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/platform/audio/system_audio_capture.h"

namespace ov::platform::audio {

namespace {

const ov::log::Target kLog{"orvendal_platform_audio::pulse"};

// A local server answers in milliseconds; the bound only matters for a
// server that accepted the connection and then hung.
constexpr auto kStartTimeout = std::chrono::seconds(5);
// 20 ms per fragment: one Opus packet's worth, so the 16 blocks above this
// seam hold about a third of a second of slack.
constexpr std::uint32_t kFragmentBytes = kSampleRate / 50 * kChannels * sizeof(float);

using Clock = std::chrono::steady_clock;

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// Runs the loop until `done` holds or the deadline passes; false on time-out
// or a loop failure.
template <class Done>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

class PulseCapture final : public SystemAudioCapture {
public:
    explicit PulseCapture(std::unique_ptr<SampleSink> sink) : sink_(std::move(sink)) {}

    ~PulseCapture() override {
        stop_.store(true);
        if (thread_.joinable()) {
            // The only loop call that is safe from another thread.
            pa_mainloop_wakeup(loop_);
            thread_.join();
        }
        release_connection();
        if (loop_) pa_mainloop_free(loop_);
    }

    Status start(const SystemAudioConfig& config) {
        loop_ = pa_mainloop_new();
        if (!loop_) return fail("PulseAudio main loop could not be created");
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), config.client_name.c_str());
        if (!ctx_) return fail("PulseAudio context could not be created");

        const std::string server_text = config.server.empty() ? "(default)" : config.server;
        auto unreachable = [&](std::string why) {
            return fail(Error("connect to PulseAudio server " + server_text + ": " + why).set_temporary());
        };
        // NOAUTOSPAWN: recording must never start a sound server of its own.
        if (pa_context_connect(ctx_, config.server.empty() ? nullptr : config.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return unreachable(pa_error_text(ctx_));
        auto deadline = Clock::now() + kStartTimeout;
        bool settled = run_until(loop_, deadline, [&] {
            auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!settled) return unreachable("timed out");
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return unreachable(pa_error_text(ctx_));

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kSampleRate, static_cast<std::uint8_t>(kChannels)};
        stream_ = pa_stream_new(ctx_, "system audio", &spec, nullptr);
        // From here on, a failure means the stream could not start.
        auto refused = [&](std::string why) {
            return fail("audio stream start_capture failed: record from " + config.device + ": " + why);
        };
        if (!stream_) return refused("create record stream: " + pa_error_text(ctx_));

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = kFragmentBytes;
        if (pa_stream_connect_record(stream_, config.device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return refused(pa_error_text(ctx_));
        settled = run_until(loop_, deadline, [&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!settled) return refused("timed out");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return refused(pa_error_text(ctx_));

        kLog.info("PulseAudio audio stream started", "sample_rate", kSampleRate, "channels", kChannels,
                  "device", config.device, "server", server_text);
        thread_ = ov::spawn_thread("ov-audio-capture", [this] { run(); });
        return {};
    }

private:
    void run() {
        while (!stop_.load()) {
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                kLog.warn("PulseAudio main loop failed; audio capture ends");
                break;
            }
            // Data arriving is one of the events that ends an iteration, so
            // reading here needs no callback from inside the library.
            drain();
            if (pa_context_get_state(ctx_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) {
                kLog.warn("PulseAudio record stream ended", "error", pa_error_text(ctx_));
                break;
            }
        }
        release_connection();
        // The sink owns the sending end of the consumer's queue: dropping it
        // here is how the consumer learns that capture has ended.
        sink_.reset();
    }

    void drain() {
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            // data == nullptr with bytes > 0 is a hole in the stream: skipped.
            if (data) {
                const SampleBuffer buffer{data, bytes, kChannels};
                sink_->on_samples(std::span(&buffer, 1));
            }
            pa_stream_drop(stream_);
        }
    }

    void release_connection() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
    }

    std::unique_ptr<SampleSink> sink_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SystemAudioCapture>> start_system_audio_capture(const SystemAudioConfig& config,
                                                                       std::unique_ptr<SampleSink> sink) {
    auto capture = std::make_unique<PulseCapture>(std::move(sink));
    // On failure the capture, and with it the sink, is destroyed here.
    OV_CHECK(capture->start(config));
    return std::unique_ptr<SystemAudioCapture>(std::move(capture));
}

}  // namespace ov::platform::audio
