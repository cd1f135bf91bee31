#include "platform_capture.h"

#include <algorithm>
#include <charconv>

#include "frame_handler.h"
#include "ov/base/log.h"

namespace ov::capture {
namespace {

const ov::log::Target kLog{"orvendal_capture"};
constexpr std::size_t kFrameQueueCapacity = 4;
// Enough buffers for a full queue, the picture being filled, the repeated
// picture and the one the reader is encoding.
constexpr std::size_t kPoolBuffers = kFrameQueueCapacity + 3;
constexpr auto kFrameWait = std::chrono::milliseconds(50);
constexpr auto kLockProbeInterval = std::chrono::milliseconds(500);
// A lent picture that waited this long means the reader was away (its send
// path full). Meanwhile that picture and the repeat picture may have held all
// of the stream's buffers, so the stream may not have grabbed the screen
// since: the picture can be much older than the wait.
constexpr auto kReaderAway = std::chrono::milliseconds(100);

// Decimal u32 with an optional leading '+', nothing else (no trimming).
std::optional<std::uint32_t> parse_display_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<std::vector<platform::screen::DisplayDesc>> shareable_displays(platform::screen::DisplaySource& source) {
    return context(source.displays(), "SCShareableContent::get failed");
}

}  // namespace

PlatformCapture::PlatformCapture(platform::screen::ScreenServices services, std::optional<std::string> monitor_id)
    : services_(std::move(services)),
      monitor_id_(std::move(monitor_id)),
      pool_(std::make_shared<FramePool>(kPoolBuffers)) {}

Result<PlatformCapture::Built> PlatformCapture::build_stream() {
    OV_TRY(auto displays, shareable_displays(*services_.displays));
    if (monitor_id_) {
        const auto wanted = parse_display_id(*monitor_id_);
        auto it = std::find_if(displays.begin(), displays.end(),
                               [&](const platform::screen::DisplayDesc& d) { return wanted && d.id == *wanted; });
        if (it != displays.end()) {
            displays = {*it};
        } else {
            kLog.warn("monitor id not found; falling back to first display", "requested", *monitor_id_);
            OV_TRY(displays, shareable_displays(*services_.displays));
        }
    }
    if (displays.empty()) return fail("no displays available — did you grant Screen Recording permission?");
    const platform::screen::DisplayDesc display = displays.front();

    const platform::screen::StreamConfig config{.width = display.width,
                                                .height = display.height,
                                                .show_cursor = false,
                                                .min_interval_num = 1,
                                                .min_interval_den = 30};
    auto [sender, receiver] = make_frame_queue(kFrameQueueCapacity);
    OV_TRY(auto stream, context(services_.streams->create_stream(display, config), "stream.start_capture failed"));
    // A refused output is destroyed at once, which closes the queue: the
    // stream then runs but the reader learns that nothing will come.
    if (auto added = stream->add_output(std::make_unique<FrameHandler>(std::move(sender), pool_)); !added)
        kLog.warn("stream output could not be attached", "error", added.error());
    OV_CHECK_CTX(stream->start_capture(), "stream.start_capture failed");
    kLog.info("ScreenCaptureKit stream started", "display_w", config.width, "display_h", config.height);
    return Built{std::move(stream), std::move(receiver)};
}

Status PlatformCapture::start() {
    if (stream_) return {};
    OV_TRY(auto built, build_stream());
    stream_ = std::move(built.stream);
    queue_.emplace(std::move(built.queue));
    last_frame_.reset();
    return {};
}

Status PlatformCapture::stop() {
    if (stream_) {
        auto stream = std::move(stream_);
        (void)stream->stop_capture();
    }
    queue_.reset();
    return {};
}

void PlatformCapture::probe_lock_state() {
    const auto now = std::chrono::steady_clock::now();
    if (last_lock_check_ && now - *last_lock_check_ < kLockProbeInterval) return;
    last_lock_check_ = now;
    const bool locked = services_.lock_state->screen_locked();
    if (locked == locked_) return;
    locked_ = locked;
    kLog.info("screen lock state changed; restarting capture to refresh frame", "locked", locked);
    replace_stream("capture restart after lock transition failed");
}

bool PlatformCapture::replace_stream(const char* why) {
    auto built = build_stream();
    if (!built) {
        kLog.warn(why, "error", built.error());
        return false;
    }
    // The new stream runs before the old one stops, so no gap opens.
    auto old = std::move(stream_);
    stream_ = std::move(built->stream);
    queue_.emplace(std::move(built->queue));
    last_frame_.reset();
    if (old) (void)old->stop_capture();
    return true;
}

Result<Frame> PlatformCapture::next_frame() {
    if (!queue_) return fail("capture not started — call start() first");
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kFrameWait;
    auto received = queue_->take_newest_until(deadline);
    // A stream that ended for a new display layout is replaced at once, and
    // its first picture awaited within this same wait: the old layout's
    // picture must not be repeated, and nothing failed.
    if (received.layout_changed) {
        kLog.info("display layout changed; capture stream rebuilt");
        if (!replace_stream("capture rebuild after a layout change failed")) return fail("capture stream closed");
        received = queue_->take_newest_until(deadline);
    }
    if (received.frame) {
        // Kept for repeating while the screen is still: a second handle to
        // the same pixels, not a copy. Replacing the older one frees its
        // buffer for the stream.
        last_frame_ = std::move(*received.frame);
        // The stream may have been waiting for that buffer: the rest of this
        // wait is its time to grab the screen as it is now. A still screen
        // gives nothing, and this picture is the screen then.
        if (received.lent && start - received.queued_at >= kReaderAway) {
            auto fresher = queue_->take_newest_until(deadline);
            if (fresher.frame) last_frame_ = std::move(*fresher.frame);
        }
        return *last_frame_;
    }
    if (received.closed) return fail("capture stream closed");
    probe_lock_state();
    if (!last_frame_) return fail("capture idle; no frame captured yet");
    return *last_frame_;
}

std::unique_ptr<ScreenCapture> new_platform_capture(const platform::screen::ScreenServices& services,
                                                    std::optional<std::string> monitor_id) {
    return std::make_unique<PlatformCapture>(services, std::move(monitor_id));
}

}  // namespace ov::capture
