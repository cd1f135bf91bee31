#include "ov/host_session/capture_loop.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "ov/base/log.h"
#include "ov/base/thread.h"

namespace ov::host_session {
namespace {

const ov::log::Target kLog{"orvendal_host_session::capture_loop"};
// What the encoder was asked and what it gave, a line a second, under a
// target of its own: whoever follows the rate from outside (the line
// benchmark) turns it on without the loop's other debug lines.
const ov::log::Target kRateLog{"orvendal_host_session::capture_loop::rate"};

using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;
constexpr std::uint64_t kFrameDurationUs = 33'333;
constexpr std::uint32_t kRebuildAfterDeadErrors = 5;
constexpr std::uint32_t kMaxRebuildAttempts = 15;
constexpr auto kPausedPace = 33ms;
// While held the loop looks again at stop, the monitor and the pause at
// least this often, as promptly as a capture's wait for a picture.
constexpr auto kHoldSlice = 50ms;
// An encoder that takes a rate only as it opens is rebuilt, with a key frame,
// only for a new rate this much (in percent) away from its own: the line's
// estimate moves a little all the time. Through a smaller fall it encodes
// fewer pictures instead.
constexpr std::uint32_t kRateChangeWorthARebuild = 25;
constexpr auto kDeadCapturePause = 200ms;
constexpr auto kEncoderFailurePause = 100ms;
constexpr auto kBlackoutMaxAge = std::chrono::seconds(1);
constexpr auto kRateReportEvery = std::chrono::seconds(1);

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::uint32_t quality_kbps(std::uint8_t level) {
    switch (level) {
        case 0: return 1000;
        case 1: return 2500;
        default: return 5000;
    }
}

bool is_hardware_backend(std::string_view name) {
    return name == "h264_videotoolbox" || name == "h264_vaapi" || name == "h264_nvenc" ||
           name == "h264_qsv" || name == "h264_amf";
}

std::string id_text(const std::optional<std::string>& id) { return id ? *id : "none"; }

std::string size_text(const Size& s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

// Opaque black over each rectangle (desktop coordinates, right and bottom
// exclusive), shifted by the captured display's origin and clipped to it.
// `pixels` holds the frame's bytes.
void paint_blackout(const capture::Frame& frame, std::span<std::uint8_t> pixels,
                    const std::vector<capture::BlackoutRect>& rects, std::int32_t origin_x, std::int32_t origin_y) {
    static constexpr std::uint8_t kBlack[4] = {0x00, 0x00, 0x00, 0xFF};
    for (const auto& r : rects) {
        // 64-bit arithmetic: a rectangle far off the desktop must not wrap.
        const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{r.left} - origin_x, 0);
        const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{r.top} - origin_y, 0);
        const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.right} - origin_x, frame.width);
        const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.bottom} - origin_y, frame.height);
        if (x0 >= x1 || y0 >= y1) continue;
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * frame.stride;
            const std::size_t begin = row + static_cast<std::size_t>(x0) * 4;
            const std::size_t end = row + static_cast<std::size_t>(x1) * 4;
            if (end > pixels.size()) continue;
            for (std::size_t at = begin; at < end; at += 4) std::copy_n(kBlack, 4, pixels.data() + at);
        }
    }
}

class CaptureRun {
public:
    CaptureRun(CaptureLoopHandles handles, AgentEventSender events, InputCmdSender input,
               const CaptureLoopPlatform& platform)
        : h_(std::move(handles)), events_(std::move(events)), input_(std::move(input)), p_(platform) {}

    Status run() {
        current_monitor_ = h_.selected_monitor->get();
        p_.capture_mode();
        capture_ = p_.new_capture(current_monitor_);
        if (auto started = capture_->start(); !started) {
            capture_.reset();
            return started;
        }
        (void)input_.send_blocking(input_cmd::SetActiveMonitor{current_monitor_});
        publish_active_monitor_rect(current_monitor_, *h_.active_monitor_rect);

        blackout_ = std::make_shared<capture::BlackoutCache>();
        try {
            ov::spawn_thread("ov-blackout-scanner",
                             [body = p_.blackout_scanner, stop = h_.stop, cache = blackout_] { body(stop, cache); })
                .detach();
        } catch (const std::system_error&) {
            return fail("spawn blackout scanner thread");
        }

        for (;;) {
            if (h_.stop->load()) return {};
            report_rate();

            // One copy, compared after the lock is let go: a second read could
            // see a later value and switch to the display already captured.
            if (auto selected = h_.selected_monitor->get(); selected != current_monitor_) {
                OV_CHECK(switch_monitor(std::move(selected)));
            }

            if (h_.paused->load()) {
                (void)capture_->next_frame();
                p_.sleep(kPausedPace);
                continue;
            }

            // The viewer's send path is full: a picture encoded now would
            // only wait there and age.
            if (h_.video_hold->held()) {
                (void)h_.video_hold->wait_released(kHoldSlice);
                continue;
            }

            auto frame = capture_->next_frame();
            if (!frame) {
                OV_CHECK(handle_capture_error(frame.error()));
                continue;
            }
            consecutive_capture_errors_ = 0;
            // Held while the capture waited: once released, the capture's
            // newest picture goes out instead of this one.
            if (h_.video_hold->held()) continue;

            bool ended = false;
            OV_CHECK(process(std::move(*frame), ended));
            if (ended) return {};
        }
    }

private:
    void drop_encoder() {
        encoder_.reset();
        h_.force_keyframe->store(true);
    }

    // Once a second while the rate's target lets it through (held and
    // paused seconds too: they produce nothing); otherwise not even a clock
    // read.
    void report_rate() {
        if (!kRateLog.enabled(ov::log::Level::debug)) return;
        const auto now = std::chrono::steady_clock::now();
        if (!rate_second_.from) rate_second_ = {.from = now};
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - *rate_second_.from);
        if (span < kRateReportEvery) return;
        kRateLog.debug("encoder second", "span_ms", span.count(), "asked_kbps", encoder_ ? encoder_target_.kbps : 0,
                       "produced_kbps", rate_second_.bytes * 8 / static_cast<std::uint64_t>(span.count()),
                       "pictures", rate_second_.pictures, "keyframes", rate_second_.keyframes);
        rate_second_ = {.from = now};
    }

    Status start_capture() {
        p_.capture_mode();
        capture_ = p_.new_capture(current_monitor_);
        if (auto started = capture_->start(); !started) {
            capture_.reset();
            return started;
        }
        return {};
    }

    Status switch_monitor(std::optional<std::string> next) {
        kLog.info("switching capture to new monitor", "old", id_text(current_monitor_), "new", id_text(next));
        capture_.reset();
        current_monitor_ = std::move(next);
        OV_CHECK(start_capture());
        // The output size stays: a display of the same size reuses it.
        drop_encoder();
        (void)input_.send_blocking(input_cmd::SetActiveMonitor{current_monitor_});
        publish_active_monitor_rect(current_monitor_, *h_.active_monitor_rect);

        auto monitors = p_.enumerate_monitors();
        if (!monitors) return {};
        proto::MonitorList list{std::move(*monitors)};
        const bool matched = current_monitor_ &&
                             std::any_of(list.monitors.begin(), list.monitors.end(),
                                         [&](const proto::MonitorInfo& m) { return m.id == *current_monitor_; });
        for (auto& m : list.monitors) m.is_selected = matched ? m.id == *current_monitor_ : m.is_primary;
        (void)events_.send(host_ipc::AgentEvent::MonitorsChanged{.list = std::move(list)});
        return {};
    }

    Status handle_capture_error(const Error& error) {
        // The capture's queue lost its producer ("capture stream closed"):
        // the capture is dead. Anything else is an idle screen.
        if (error.cause().find("closed") == std::string::npos) {
            kLog.trace("DDA next_frame timeout (idle screen)");
            return {};
        }
        ++consecutive_capture_errors_;
        kLog.warn("capture thread died (channel disconnected); will rebuild", "error", error,
                  "consecutive_capture_errors", consecutive_capture_errors_);
        p_.sleep(kDeadCapturePause);
        if (consecutive_capture_errors_ < kRebuildAfterDeadErrors) return {};

        kLog.info("rebuilding capture (selector will reprobe DDA / BitBlt)", "consecutive_capture_errors",
                  consecutive_capture_errors_);
        if (auto selected = h_.selected_monitor->get(); selected != current_monitor_) {
            kLog.info("selected_monitor changed during error backoff; using new value for rebuild", "old",
                      id_text(current_monitor_), "new", id_text(selected));
            current_monitor_ = std::move(selected);
        }
        capture_.reset();
        for (std::uint32_t attempts = 0;;) {
            auto started = start_capture();
            if (started) break;
            ++attempts;
            kLog.warn("capture.start() failed during rebuild; retrying", "error", started.error(), "rebuild_attempts",
                      attempts);
            if (attempts >= kMaxRebuildAttempts)
                return fail("capture rebuild failed after " + std::to_string(kMaxRebuildAttempts) + " attempts");
            p_.sleep(kDeadCapturePause);
        }
        drop_encoder();
        output_size_.reset();
        consecutive_capture_errors_ = 0;
        return {};
    }

    // One picture: encode and send it. `ended` is set when the event queue
    // is gone.
    Status process(capture::Frame frame, bool& ended) {
        const std::uint8_t q = h_.quality->load();
        const std::uint8_t level = q == 0 ? 0 : q == 1 ? 1 : 2;
        if (level != last_quality_) {
            last_quality_ = level;
            drop_encoder();
        }

        // The captured pixels are shared (the capture repeats them while the
        // screen is still), so blackout paints over a copy of its own.
        std::span<const std::uint8_t> pixels = frame.data();
        if (auto rects = blackout_->snapshot(kBlackoutMaxAge); !rects.empty()) {
            const auto rect = h_.active_monitor_rect->get();
            blackout_copy_.assign(pixels.begin(), pixels.end());
            paint_blackout(frame, blackout_copy_, rects, rect ? rect->x : 0, rect ? rect->y : 0);
            pixels = blackout_copy_;
        }

        const auto scale = h_.capture_scale->get();
        const bool scaling = scale.has_value();
        const Size target = scale ? *scale : Size{frame.width, frame.height};

        if (!output_size_ || *output_size_ != target) {
            if (output_size_) {
                kLog.info("output dims changed; recycling encoder", "from", size_text(*output_size_), "to_w",
                          target.first, "to_h", target.second);
                publish_active_monitor_rect(current_monitor_, *h_.active_monitor_rect);
            }
            output_size_ = target;
            drop_encoder();
        }

        // The rate asked, read once for the whole picture (`target` above is
        // the picture's size).
        const Target asked = CaptureRun::target();
        if (encoder_ && !follow_bitrate(asked)) drop_encoder();
        if (!encoder_ && !build_encoder(asked)) return {};
        if (!within_asked_rate(asked)) return {};

        if (h_.force_keyframe->exchange(false)) encoder_->request_keyframe();

        Result<std::vector<codec::EncodedPacket>> packets;
        if (!scaling) {
            packets = encoder_->encode_bgra(pixels, frame.stride);
        } else {
            const auto scaled = scale_picture(frame, pixels, target);
            packets = encoder_->encode_bgra(scaled, std::size_t{target.first} * 4);
        }
        if (!packets) {
            kLog.warn("encode_bgra failed; tearing down encoder for next-frame rebuild", "error", packets.error());
            drop_encoder();
            output_size_.reset();
            return {};
        }

        for (auto& packet : *packets) {
            rate_second_.bytes += packet.bytes.size();
            ++rate_second_.pictures;
            if (packet.keyframe) ++rate_second_.keyframes;
            host_ipc::AgentEvent::Frame event{.pts_us = pts_us_, .keyframe = packet.keyframe,
                                              .data = std::move(packet.bytes)};
            if (!events_.send(std::move(event))) {
                kLog.info("outbound channel closed; capture stopping");
                ended = true;
                return {};
            }
            pts_us_ += kFrameDurationUs;
        }
        return {};
    }

    // The quality's rate, or the line's when it is lower; then the rate is
    // the line's, and a key frame must also fit through the line's
    // bottleneck.
    struct Target {
        std::uint32_t kbps;
        codec::RateShape shape;
        bool operator==(const Target&) const = default;
    };
    Target target() const {
        const std::uint32_t ceiling = quality_kbps(last_quality_);
        const std::uint32_t line = h_.bitrate_kbps->load();
        if (line == 0 || line >= ceiling) return {ceiling, codec::RateShape::ceiling};
        return {line, codec::RateShape::line};
    }

    // Moves the running encoder to the target rate, which may change every
    // second: logged at debug only. False when the encoder cannot, and the
    // change is worth a new one.
    bool follow_bitrate(const Target& t) {
        if (t == encoder_target_) return true;
        if (encoder_->set_bitrate(t.kbps, t.shape)) {
            kLog.debug("encoder bit rate changed", "from_kbps", encoder_target_.kbps, "to_kbps", t.kbps, "line_bound",
                       t.shape == codec::RateShape::line);
            encoder_target_ = t;
            return true;
        }
        const std::uint32_t from = encoder_target_.kbps;
        const std::uint64_t step = t.kbps > from ? t.kbps - from : from - t.kbps;
        if (step * 100 < std::uint64_t{from} * kRateChangeWorthARebuild) return true;
        kLog.debug("encoder takes no new bit rate while running; rebuilding it", "from_kbps", from, "to_kbps",
                   t.kbps);
        return false;
    }

    // Whether this picture is encoded. An encoder that takes no new rate
    // while running keeps its own through a fall of the line's smaller than a
    // rebuild is worth, and each picture it encodes costs its own rate's share
    // of a second: it encodes only the share of the pictures that the rate
    // asked pays for (four in five after a fall of a fifth), so the line gets
    // no more than it carries, without a key frame at every step of its rate.
    bool within_asked_rate(const Target& t) {
        const std::uint32_t own = encoder_target_.kbps;
        if (t.kbps >= own) {
            picture_credit_.reset();
            return true;
        }
        if (!picture_credit_) {
            kLog.debug("encoder keeps a higher bit rate; encoding a share of the pictures", "encoder_kbps", own,
                       "asked_kbps", t.kbps);
            picture_credit_ = 1.0;
        }
        *picture_credit_ += static_cast<double>(t.kbps) / own;
        if (*picture_credit_ < 1) return false;
        *picture_credit_ -= 1;
        return true;
    }

    // False when no encoder opens; the picture is then dropped and the
    // next one is encoded at its captured size.
    bool build_encoder(const Target& t) {
        const auto [w, h] = *output_size_;
        auto built = p_.new_encoder(w, h, kFps, t.kbps, t.shape);
        if (!built) {
            kLog.error("encoder rebuild FAILED; reverting capture_scale to native and continuing", "error",
                       built.error(), "attempted_w", w, "attempted_h", h);
            h_.capture_scale->set(std::nullopt);
            output_size_.reset();
            h_.force_keyframe->store(true);
            p_.sleep(kEncoderFailurePause);
            return false;
        }
        encoder_ = std::move(*built);
        encoder_target_ = t;
        const std::string backend(encoder_->backend());
        const bool hardware = is_hardware_backend(backend);
        kLog.info("encoder initialised", "w", w, "h", h, "quality", static_cast<int>(last_quality_), "bitrate_kbps",
                  t.kbps, "backend", backend, "hardware", hardware);
        (void)events_.send(host_ipc::AgentEvent::EncoderInfo{.backend = backend, .hardware = hardware});
        return true;
    }

    std::vector<std::uint8_t> scale_picture(const capture::Frame& frame, std::span<const std::uint8_t> pixels,
                                            const Size& target) {
        const Size source{frame.width, frame.height};
        if (!scaler_ || scaler_source_ != source || scaler_target_ != target) {
            scaler_.reset();
            auto built = p_.new_scaler(source.first, source.second, target.first, target.second);
            if (!built) {
                kLog.warn("BgraScaler init failed; using nearest-neighbour fallback", "error", built.error());
                return nearest(frame, pixels, target);
            }
            scaler_ = std::move(*built);
            scaler_source_ = source;
            scaler_target_ = target;
        }
        auto scaled = scaler_->scale(pixels, frame.stride);
        if (!scaled) {
            kLog.warn("Lanczos scale failed; nearest-neighbour fallback for this frame", "error", scaled.error());
            return nearest(frame, pixels, target);
        }
        return std::move(*scaled);
    }

    static std::vector<std::uint8_t> nearest(const capture::Frame& frame, std::span<const std::uint8_t> pixels,
                                             const Size& target) {
        return scale_bgra_nearest(pixels, frame.width, frame.height, frame.stride, target.first, target.second);
    }

    CaptureLoopHandles h_;
    AgentEventSender events_;
    InputCmdSender input_;
    const CaptureLoopPlatform& p_;

    std::optional<std::string> current_monitor_;
    std::unique_ptr<capture::ScreenCapture> capture_;
    std::unique_ptr<VideoEncoder> encoder_;
    Target encoder_target_{0, codec::RateShape::ceiling};  // what the encoder now keeps to
    // Pictures' worth the rate asked has paid for, while the encoder keeps a
    // higher rate than that.
    std::optional<double> picture_credit_;
    std::optional<Size> output_size_;
    std::uint8_t last_quality_ = 2;
    std::unique_ptr<FrameScaler> scaler_;
    Size scaler_source_{0, 0};
    Size scaler_target_{0, 0};
    std::uint32_t consecutive_capture_errors_ = 0;
    std::uint64_t pts_us_ = 0;
    struct RateSecond {
        std::optional<std::chrono::steady_clock::time_point> from;
        std::uint64_t bytes = 0, pictures = 0, keyframes = 0;
    } rate_second_;  // what the encoder gave since `from`
    std::shared_ptr<capture::BlackoutCache> blackout_;
    std::vector<std::uint8_t> blackout_copy_;  // reused from picture to picture
};

}  // namespace

Status capture_encode_loop(CaptureLoopHandles handles, AgentEventSender events, InputCmdSender input,
                           const CaptureLoopPlatform& platform) {
    CaptureRun run(std::move(handles), std::move(events), std::move(input), platform);
    return run.run();
}

}  // namespace ov::host_session
