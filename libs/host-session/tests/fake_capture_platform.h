// A scripted capture platform for the capture loop: captures that hand out
// small pictures (or scripted errors, or the newest of the pictures queued
// for them), an encoder that emits one packet per picture and records what
// it was asked, monitors and a recording sleep.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ov/host_session/capture_loop.h"

namespace ov::host_session::testing {

struct EncoderOpen {
    std::uint32_t w = 0, h = 0, fps = 0, kbps = 0;
    codec::RateShape shape = codec::RateShape::ceiling;
    bool operator==(const EncoderOpen&) const = default;
};

// A new rate an encoder took while running.
struct RateChange {
    std::size_t encoder = 0;  // which opened encoder, 0-based
    std::uint32_t kbps = 0;
    codec::RateShape shape = codec::RateShape::ceiling;
    bool operator==(const RateChange&) const = default;
};

struct EncodeCall {
    std::size_t encoder = 0;  // which opened encoder, 0-based
    std::size_t stride = 0;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> first_pixel;
    int picture = 0;  // how many pictures the capture had handed out by then
};

// Everything the fakes share with the test, under one lock.
struct FakeWorld {
    mutable std::mutex mu;
    std::uint32_t width = 64, height = 48;
    std::size_t stride_padding = 0;  // extra bytes per row
    // Results handed out before the endless supply of pictures begins.
    std::deque<Result<capture::Frame>> script;
    // Pictures that came to the capture, of which it hands out the newest
    // (passing over the rest) before the scripted results.
    std::vector<capture::Frame> queued;
    int next_frame_calls = 0;
    std::vector<std::optional<std::string>> captures_made;
    int live_captures = 0;
    int start_failures = 0;  // the next this many start() calls fail
    std::vector<EncoderOpen> opens;
    std::vector<EncodeCall> encodes;
    std::vector<std::uint8_t> last_picture;  // bytes of the last picture encoded
    int encode_failures = 0;        // the next this many encode calls fail
    int empty_encodes = 0;          // the next this many encode calls give no packet
    std::uint32_t min_encoder_side = 16;
    std::string backend = "libx264";
    bool encoders_take_new_rates = true;
    // Each packet holds what its encoder's rate gives a picture at 30 a
    // second, instead of two bytes.
    bool packets_at_rate = false;
    std::vector<RateChange> rate_changes;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<proto::MonitorInfo> monitors;
    bool scaler_fails = false;
    bool scale_fails = false;  // built scalers refuse every picture
    int scalers_made = 0;
    std::vector<capture::BlackoutRect> blackout;

    // When set, every picture of the endless supply is this one (its pixels
    // shared, as a still screen's are).
    std::optional<capture::Frame> repeated;

    capture::Frame picture(std::uint8_t shade = 0x80) const {
        if (repeated) return *repeated;
        const std::size_t stride = std::size_t{width} * 4 + stride_padding;
        return capture::Frame::copy_of(std::vector<std::uint8_t>(stride * height, shade), stride, width,
                                       height);
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu);
        return f(*this);
    }
};

class FakeCapture final : public capture::ScreenCapture {
public:
    explicit FakeCapture(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {
        std::lock_guard lock(w_->mu);
        ++w_->live_captures;
    }
    ~FakeCapture() override {
        std::lock_guard lock(w_->mu);
        --w_->live_captures;
    }
    Status start() override {
        std::lock_guard lock(w_->mu);
        if (w_->start_failures > 0) {
            --w_->start_failures;
            return fail("display went away");
        }
        return {};
    }
    Result<capture::Frame> next_frame() override {
        {
            std::lock_guard lock(w_->mu);
            ++w_->next_frame_calls;
            if (!w_->queued.empty()) {
                auto newest = std::move(w_->queued.back());
                w_->queued.clear();
                return newest;
            }
            if (!w_->script.empty()) {
                auto r = std::move(w_->script.front());
                w_->script.pop_front();
                return r;
            }
        }
        // Pace the endless supply a little so a waiting test is not starved.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(w_->mu);
        return w_->picture();
    }
    Status stop() override { return {}; }

private:
    std::shared_ptr<FakeWorld> w_;
};

class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(std::shared_ptr<FakeWorld> w, std::size_t index, std::string backend, std::uint32_t kbps)
        : w_(std::move(w)), index_(index), backend_(std::move(backend)), kbps_(kbps) {}
    Result<std::vector<codec::EncodedPacket>> encode_bgra(std::span<const std::uint8_t> data,
                                                          std::size_t stride) override {
        std::lock_guard lock(w_->mu);
        w_->encodes.push_back({index_, stride, data.size(),
                               {data.begin(), data.begin() + std::min<std::size_t>(4, data.size())},
                               w_->next_frame_calls});
        w_->last_picture.assign(data.begin(), data.end());
        const bool key = keyframe_;
        keyframe_ = false;
        if (w_->encode_failures > 0) {
            --w_->encode_failures;
            return fail("encoder refused the picture");
        }
        if (w_->empty_encodes > 0) {
            --w_->empty_encodes;
            return std::vector<codec::EncodedPacket>{};
        }
        std::vector<std::uint8_t> bytes{std::uint8_t(index_), std::uint8_t(w_->encodes.size())};
        if (w_->packets_at_rate) bytes.resize(std::size_t{kbps_} * 1000 / 8 / 30);
        return std::vector<codec::EncodedPacket>{{.bytes = std::move(bytes), .keyframe = key}};
    }
    void request_keyframe() override { keyframe_ = true; }
    bool set_bitrate(std::uint32_t kbps, codec::RateShape shape) override {
        std::lock_guard lock(w_->mu);
        if (!w_->encoders_take_new_rates) return false;
        w_->rate_changes.push_back({index_, kbps, shape});
        kbps_ = kbps;
        return true;
    }
    std::string_view backend() const override { return backend_; }

private:
    std::shared_ptr<FakeWorld> w_;
    std::size_t index_;
    bool keyframe_ = false;
    std::string backend_;
    std::uint32_t kbps_;
};

class FakeScaler final : public FrameScaler {
public:
    FakeScaler(std::shared_ptr<FakeWorld> world, std::uint32_t w, std::uint32_t h)
        : world_(std::move(world)), w_(w), h_(h) {}
    Result<std::vector<std::uint8_t>> scale(std::span<const std::uint8_t>, std::size_t) override {
        if (world_->with([](FakeWorld& w) { return w.scale_fails; })) return fail("sws_scale failed");
        return std::vector<std::uint8_t>(std::size_t{w_} * 4 * h_, 0x11);
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::uint32_t w_, h_;
};

inline CaptureLoopPlatform fake_platform(const std::shared_ptr<FakeWorld>& world) {
    CaptureLoopPlatform p;
    p.new_capture = [world](const std::optional<std::string>& id) {
        world->with([&](FakeWorld& w) { w.captures_made.push_back(id); });
        return std::make_unique<FakeCapture>(world);
    };
    p.enumerate_monitors = [world]() -> Result<std::vector<proto::MonitorInfo>> {
        return world->with([](FakeWorld& w) { return w.monitors; });
    };
    p.new_encoder = [world](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                            std::uint32_t kbps, codec::RateShape shape) -> Result<std::unique_ptr<VideoEncoder>> {
        std::lock_guard lock(world->mu);
        world->opens.push_back({w, h, fps, kbps, shape});
        if (w < world->min_encoder_side || h < world->min_encoder_side) return fail("encoder dims too small");
        return std::make_unique<FakeEncoder>(world, world->opens.size() - 1, world->backend, kbps);
    };
    p.new_scaler = [world](std::uint32_t, std::uint32_t, std::uint32_t dw,
                           std::uint32_t dh) -> Result<std::unique_ptr<FrameScaler>> {
        std::lock_guard lock(world->mu);
        ++world->scalers_made;
        if (world->scaler_fails) return fail("failed to build BGRA->BGRA Lanczos sws context");
        return std::make_unique<FakeScaler>(world, dw, dh);
    };
    p.capture_mode = [] { return false; };
    p.blackout_scanner = [world](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<capture::BlackoutCache> cache) {
        while (!stop->load()) {
            cache->store(world->with([](FakeWorld& w) { return w.blackout; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    p.sleep = [world](std::chrono::milliseconds d) {
        world->with([&](FakeWorld& w) { w.sleeps.push_back(d); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    return p;
}

}  // namespace ov::host_session::testing
