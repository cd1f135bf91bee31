// The encoders a Mac has: VideoToolbox in real-time mode, never its own
// software path (a Mac without a hardware H.264 encoder gets libx264).
#include "ov/codec/backend_search.h"

namespace ov::codec {
namespace {

constexpr EncoderOption kVideoToolboxOptions[] = {{"realtime", "1"}, {"allow_sw", "0"}};
constexpr EncoderOption kX264Options[] = {{"preset", "ultrafast"}, {"tune", "zerolatency"}};

constexpr Backend kMacBackends[] = {
    {"h264_videotoolbox", true, InputPath::nv12, kVideoToolboxOptions},
    {"libx264", false, InputPath::planar_420, kX264Options},
};

}  // namespace

std::span<const Backend> platform_backends() {
    return kMacBackends;
}

}  // namespace ov::codec
