// The encoders a Linux desktop has: VA-API where a render device answers
// (Intel and AMD graphics), else libx264.
#include "ov/codec/backend_search.h"

namespace ov::codec {
namespace {

// One picture in, its packet out: no frames queued inside the driver.
constexpr EncoderOption kVaapiOptions[] = {{"async_depth", "1"}};
constexpr EncoderOption kX264Options[] = {{"preset", "ultrafast"}, {"tune", "zerolatency"}};

// libx264 reconfigures the running x264 encoder when the context's bit rate
// or VBV change; FFmpeg's VA-API encoder hands the driver its rate control
// once, as it opens.
constexpr Backend kLinuxBackends[] = {
    {"h264_vaapi", true, InputPath::nv12_vaapi, kVaapiOptions, /*rate_between_pictures=*/false},
    {"libx264", false, InputPath::planar_420, kX264Options, /*rate_between_pictures=*/true},
};

}  // namespace

std::span<const Backend> platform_backends() {
    return kLinuxBackends;
}

}  // namespace ov::codec
