// The capture-and-encode loop of "ov-capture-encode": pulls BGRA pictures
// from a ScreenCapture, scales them when asked, encodes them to H.264 and
// sends every access unit as an AgentEvent Frame, with EncoderInfo whenever
// an encoder opens and MonitorsChanged whenever it moves to another display.
// It follows the shared settings (CaptureLoopHandles) and rebuilds its
// capture and encoder when they fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"
#include "ov/capture/blackout.h"
#include "ov/capture/screen_capture.h"
#include "ov/codec/encoder.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/event_queue.h"
#include "ov/host_session/input_cmd.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/proto/monitor_list.h"

namespace ov::host_session {

// The encoder as the loop drives it (the FFmpeg encoder in production).
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual Result<std::vector<codec::EncodedPacket>> encode_bgra(std::span<const std::uint8_t> data,
                                                                  std::size_t stride) = 0;
    virtual void request_keyframe() = 0;
    // From the next picture on, encodes at `kbps` in `shape` with no key
    // frame; false when the encoder takes a rate only as it opens.
    virtual bool set_bitrate(std::uint32_t kbps, codec::RateShape shape) = 0;
    virtual std::string_view backend() const = 0;
};

// The Lanczos scaler as the loop drives it (FFmpeg's in production).
class FrameScaler {
public:
    virtual ~FrameScaler() = default;
    // Packed BGRA of the destination size.
    virtual Result<std::vector<std::uint8_t>> scale(std::span<const std::uint8_t> data, std::size_t stride) = 0;
};

// What the loop needs from the machine. Every member must be set;
// platform_capture_loop gives the real ones.
struct CaptureLoopPlatform {
    std::function<std::unique_ptr<capture::ScreenCapture>(const std::optional<std::string>& monitor_id)> new_capture;
    std::function<Result<std::vector<proto::MonitorInfo>>()> enumerate_monitors;
    std::function<Result<std::unique_ptr<VideoEncoder>>(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                        std::uint32_t bitrate_kbps, codec::RateShape shape)>
        new_encoder;
    std::function<Result<std::unique_ptr<FrameScaler>>(std::uint32_t src_width, std::uint32_t src_height,
                                                       std::uint32_t dst_width, std::uint32_t dst_height)>
        new_scaler;
    // The capture-mode switch, asked before every capture is made; the
    // answer does not change the capture here.
    std::function<bool()> capture_mode;
    // Body of the detached thread "ov-blackout-scanner".
    std::function<void(std::shared_ptr<std::atomic<bool>>, std::shared_ptr<capture::BlackoutCache>)> blackout_scanner;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Captures through `services`, encodes and scales with FFmpeg, reads the
// capture mode from the process environment.
CaptureLoopPlatform platform_capture_loop(platform::screen::ScreenServices services);

// Blocks the calling thread for the whole run. Ends normally on the stop flag
// or when the event queue is gone while a Frame is sent; otherwise with the
// error that ended it (the owner logs it). While the video hold is held it
// encodes nothing, and then the newest picture; it encodes at the lower of
// the quality's rate and the bit-rate cell's.
Status capture_encode_loop(CaptureLoopHandles handles, AgentEventSender events, InputCmdSender input,
                           const CaptureLoopPlatform& platform);

// Whether the IDD capture mode is asked for: OV_ENABLE_IDD set to "1",
// "true", "TRUE", "yes" or "YES". Read and logged on the first call only.
class CaptureMode {
public:
    using EnvGetter = std::function<std::optional<std::string>(const char* name)>;
    explicit CaptureMode(EnvGetter getenv) : getenv_(std::move(getenv)) {}
    bool idd_enabled();
    // The process-wide answer, from the process environment.
    static bool from_env();

private:
    EnvGetter getenv_;
    std::once_flag once_;
    bool enabled_ = false;
};

// Nearest-neighbour scaling of a BGRA picture (`stride` bytes per row) into
// a packed dst_width x dst_height picture; empty when either is 0. The
// source must hold every byte addressed.
std::vector<std::uint8_t> scale_bgra_nearest(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::size_t stride, std::uint32_t dst_width,
                                             std::uint32_t dst_height);

// Records the rectangle of the display now captured. No display rectangle
// is looked up on this platform, so the cell is emptied.
void publish_active_monitor_rect(const std::optional<std::string>& monitor_id,
                                 GuardedCell<std::optional<MonitorRect>>& cell);

}  // namespace ov::host_session
