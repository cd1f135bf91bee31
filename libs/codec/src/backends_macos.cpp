// The encoders a Mac has: VideoToolbox in real-time mode, never its own
// software path (a Mac without a hardware H.264 encoder gets libx264).
#include "ov/codec/backend_search.h"

namespace ov::codec {
namespace {

constexpr EncoderOption kVideoToolboxOptions[] = {{"realtime", "1"}, {"allow_sw", "0"}};
constexpr EncoderOption kX264Options[] = {{"preset", "ultrafast"}, {"tune", "zerolatency"}};

// FFmpeg's VideoToolbox encoder sets the session's AverageBitRate and
// DataRateLimits only as it opens. A running session takes new ones through
// VTSessionSetProperty; until Encoder::set_bitrate does that for it, a new
// rate there opens a new encoder (with a key frame).
constexpr Backend kMacBackends[] = {
    {"h264_videotoolbox", true, InputPath::nv12, kVideoToolboxOptions, /*rate_between_pictures=*/false},
    {"libx264", false, InputPath::planar_420, kX264Options, /*rate_between_pictures=*/true},
};

}  // namespace

std::span<const Backend> platform_backends() {
    return kMacBackends;
}

}  // namespace ov::codec
