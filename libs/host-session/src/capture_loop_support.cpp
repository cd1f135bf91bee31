// The pieces of the capture loop that stand alone: the capture-mode switch,
// nearest-neighbour scaling, the active-monitor cell and the real platform.
#include <cstdlib>
#include <thread>

#include "ov/base/log.h"
#include "ov/capture/monitors.h"
#include "ov/codec/bgra_scaler.h"
#include "ov/host_session/capture_loop.h"

namespace ov::host_session {
namespace {

// This has the same target string as the loop's own log, so one filter shows both.
const ov::log::Target kSupportLog{"orvendal_host_session::capture_loop"};

// Puts a codec encoder behind the interface the loop drives. Results and errors pass through
// unchanged, so the loop's own handling decides when an encoder is torn down.
class CodecEncoder final : public VideoEncoder {
public:
    explicit CodecEncoder(codec::Encoder encoder) : encoder_(std::move(encoder)) {}
    Result<std::vector<codec::EncodedPacket>> encode_bgra(std::span<const std::uint8_t> data,
                                                          std::size_t stride) override {
        return encoder_.encode_bgra(data, stride);
    }
    void request_keyframe() override { encoder_.request_keyframe(); }
    // A false return matters to the loop's follow_bitrate: it then keeps the old rate for a small
    // step and rebuilds the encoder for a step of 25 percent or more.
    bool set_bitrate(std::uint32_t kbps, codec::RateShape shape) override { return encoder_.set_bitrate(kbps, shape); }
    std::string_view backend() const override { return encoder_.backend(); }

private:
    codec::Encoder encoder_;
};

class CodecScaler final : public FrameScaler {
public:
    explicit CodecScaler(codec::BgraScaler scaler) : scaler_(std::move(scaler)) {}
    Result<std::vector<std::uint8_t>> scale(std::span<const std::uint8_t> data, std::size_t stride) override {
        return scaler_.scale(data, stride);
    }

private:
    codec::BgraScaler scaler_;
};

}  // namespace

// The first call reads the variable and settles the answer for this object's life; a later change
// of the environment goes unseen. Threads that call at the same time wait until enabled_ has been
// written.
bool CaptureMode::idd_enabled() {
    std::call_once(once_, [this] {
        const auto value = getenv_ ? getenv_("OV_ENABLE_IDD") : std::nullopt;
        // The match is exact: "True" or "on" leaves the mode off, as does an unset variable or an
        // absent getenv_.
        enabled_ = value && (*value == "1" || *value == "true" || *value == "TRUE" || *value == "yes" ||
                             *value == "YES");
        kSupportLog.info("capture mode selected (set OV_ENABLE_IDD=1 for cloud-VM headless)", "idd_enabled", enabled_);
    });
    return enabled_;
}

// One object serves the whole process, so the loop can call this before every new capture and the
// mode is still read and logged once.
bool CaptureMode::from_env() {
    static CaptureMode process_mode([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Unset has to be told apart here, because building a string from a null pointer is
        // undefined.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
    return process_mode.idd_enabled();
}

// Each output pixel copies the source pixel at its scaled-down index, without blending: from 1920
// to 1280 wide, x = 3 reads 3 * 1920 / 1280 = 4. Output rows are packed with no padding, which is
// why the loop passes width * 4 as their stride to the encoder.
std::vector<std::uint8_t> scale_bgra_nearest(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::size_t stride, std::uint32_t dst_width,
                                             std::uint32_t dst_height) {
    std::vector<std::uint8_t> out(std::size_t{dst_width} * 4 * dst_height, 0);
    if (dst_width == 0 || dst_height == 0) return out;
    for (std::uint32_t y = 0; y < dst_height; ++y) {
        // The product of two 32-bit values fits in 64 bits, and y < dst_height keeps the row below
        // src_height.
        const std::uint64_t sy = std::uint64_t{y} * src_height / dst_height;
        for (std::uint32_t x = 0; x < dst_width; ++x) {
            const std::uint64_t sx = std::uint64_t{x} * src_width / dst_width;
            // Source rows are stepped by stride, not width * 4, since they may carry padding.
            const std::uint64_t from = sy * stride + sx * 4;
            // The caller passes a picture that holds every addressed pixel;
            // a short one leaves the rest black rather than reading past it.
            if (from + 4 > src.size()) continue;
            const std::size_t to = (std::size_t{y} * dst_width + x) * 4;
            std::copy_n(src.data() + from, 4, out.data() + to);
        }
    }
    return out;
}

void publish_active_monitor_rect(const std::optional<std::string>& monitor_id,
                                 GuardedCell<std::optional<MonitorRect>>& cell) {
    cell.set(std::nullopt);
    kSupportLog.debug("active monitor rect lookup returned None; cursor probe will skip position emits", "monitor_id",
               monitor_id.value_or("none"));
}

// The closures hold their own copies of `services`, so they stay usable after this call returns.
// The loop keeps only a reference to the result, which must therefore outlive the loop.
CaptureLoopPlatform platform_capture_loop(platform::screen::ScreenServices services) {
    CaptureLoopPlatform p;
    p.new_capture = [services](const std::optional<std::string>& id) {
        return capture::new_platform_capture(services, id);
    };
    p.enumerate_monitors = [services] { return capture::enumerate_monitors(services); };
    p.new_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps,
                       codec::RateShape shape) -> Result<std::unique_ptr<VideoEncoder>> {
        // A failed open reaches the loop's build_encoder as an error; it drops the picture and
        // goes back to the captured size.
        OV_TRY(auto encoder, codec::Encoder::open(w, h, fps, kbps, shape));
        return std::make_unique<CodecEncoder>(std::move(encoder));
    };
    p.new_scaler = [](std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                      std::uint32_t dh) -> Result<std::unique_ptr<FrameScaler>> {
        // On failure the loop's scale_picture falls back to scale_bgra_nearest.
        OV_TRY(auto scaler, codec::BgraScaler::create(sw, sh, dw, dh));
        return std::make_unique<CodecScaler>(std::move(scaler));
    };
    p.capture_mode = &CaptureMode::from_env;
    p.blackout_scanner = &capture::run_blackout_scanner;
    p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return p;
}

}  // namespace ov::host_session
