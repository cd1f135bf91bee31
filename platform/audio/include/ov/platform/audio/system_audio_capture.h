// The machine's side of system-audio capture: record what the machine plays
// and hand each block of samples, as the system delivered it, to a sink. The
// conversion of those buffers, the block queue and the encoding live above
// this seam and are the same for every backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ov/base/error.h"

namespace ov::platform::audio {

// The format every backend is asked to record in.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;

// One buffer of native 32-bit float samples. `channels` is the number of
// interleaved channels in this buffer (1 for each buffer of a planar list).
// The memory belongs to the backend and is valid only during the call.
struct SampleBuffer {
    const void* data = nullptr;
    std::size_t byte_size = 0;
    std::uint32_t channels = 0;
};

// Receives every recorded block on the capture's own thread. It must return
// promptly and never wait: the capture thread keeps the system's buffers
// moving only as long as this call is short.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    // A buffer list: one interleaved buffer, or one buffer per channel.
    virtual void on_samples(std::span<const SampleBuffer> buffers) = 0;
};

struct SystemAudioConfig {
    // The sound server to record from (a PulseAudio server string such as
    // "unix:/run/user/1000/pulse/native"). Empty means the server the sound
    // library finds for this user's session, which only programs pass; a
    // server is never started on demand. Backends without a server ignore it.
    std::string server;
    // The source to record; by default the monitor of the default output.
    std::string device = "@DEFAULT_MONITOR@";
    // How this client shows up in the server's client list.
    std::string client_name = "orvendal-host";
};

// A running capture. It records on a thread of its own, which owns the sink
// and destroys it when it ends: on destruction of the capture, or earlier when
// the server goes away or the stream fails.
class SystemAudioCapture {
public:
    virtual ~SystemAudioCapture() = default;
};

// Connects, starts recording and returns the running capture. On failure the
// sink is destroyed before the error is returned; an unreachable server gives
// a temporary error.
Result<std::unique_ptr<SystemAudioCapture>> start_system_audio_capture(const SystemAudioConfig& config,
                                                                       std::unique_ptr<SampleSink> sink);

}  // namespace ov::platform::audio
