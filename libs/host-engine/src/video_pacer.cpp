#include "ov/host_engine/video_pacer.h"

#include <algorithm>
#include <cmath>

namespace ov::host_engine {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// Share of a window the path must have held the source for the window to
// count as one the line could not carry, and at most for one it could.
constexpr double kFullShare = 0.25;
constexpr double kFreeShare = 0.05;
// After a step down the rate waits this long before it climbs again, and it
// steps down to this share of what the path carried.
constexpr std::chrono::seconds kClimbAfterDecrease{1};
constexpr double kDecreaseTo = 0.85;
// Each free window raises the rate by this factor and step (about a third
// more a second): back to the ceiling within seconds of a line that allows.
constexpr double kClimbFactor = 1.06;
constexpr double kClimbStepKbps = 10;
// While a queue builds at the line's bottleneck the rate steps down by this
// factor, at most this often: the smoothed round trip takes that long to
// show the step.
constexpr double kQueueDecreaseTo = 0.9;
constexpr std::chrono::milliseconds kQueueDecreaseEvery{400};
// Once a queue at the line's bottleneck has shown how much video the line
// carries (what left the stream while the queue built), the rate climbs at full
// speed only to this share of it, and beyond it by this step a window (about
// 5 % a second): the encoder takes a few hundred milliseconds to meet a new
// rate and the round trip shows a queue only a round trip later, so a fast
// climb past the line fills its buffer before either says so. Past what the
// line carried, with no queue, the step doubles every half second (the line
// carries more now), and this far past it the limit is forgotten.
constexpr double kNearFound = 0.95;
constexpr double kNearClimbStep = 0.01;
constexpr double kForgetFoundAbove = 1.25;
constexpr std::chrono::milliseconds kNearClimbDoubling{500};
// Weight of the newest window in the video rate carried of late (about the
// last second).
constexpr double kRecentWeight = 0.3;

// Bytes a second at which the path takes bytes from the stream: the
// congestion controller's pacing rate, or one window per round trip.
double path_rate(const transport::SendPathFigures& f) {
    if (f.pacing_rate > 0) return static_cast<double>(f.pacing_rate);
    if (f.smoothed_rtt.count() > 0 && f.cwnd > 0)
        return static_cast<double>(f.cwnd) / duration<double>(f.smoothed_rtt).count();
    return 0;
}

double kbps_of(double bytes, std::chrono::nanoseconds over) {
    const double seconds = duration<double>(over).count();
    return seconds > 0 ? bytes * 8.0 / 1000.0 / seconds : 0;
}

}  // namespace

VideoPacer::VideoPacer(TimePoint now) : window_start_(now), last_look_(now) {}

void VideoPacer::offer(Frame frame, TimePoint now) {
    if (frame.keyframe) {
        // Decodable alone: whatever waits before it need not go.
        drop_waiting();
        need_keyframe_ = false;
        keyframe_due_ = false;
    } else if (need_keyframe_) {
        ++counts_.dropped;  // refers to a picture the viewer will never get
        return;
    }
    waiting_bytes_ += frame.data.size();
    waiting_.push_back(Waiting{std::move(frame), now});
    if (waiting_.size() > kMaxWaiting || (waiting_.size() > 1 && waiting_bytes_ > kMaxWaitingBytes)) {
        drop_waiting();
        want_keyframe(now);
    }
}

std::optional<VideoPacer::Frame> VideoPacer::next(const std::optional<transport::SendPathFigures>& figures,
                                                  TimePoint now) {
    if (figures) {
        observe(*figures, now);
        if (!waiting_.empty() && now - waiting_.front().since > kStaleAfter) {
            drop_waiting();
            want_keyframe(now);
        }
        if (full_) return std::nullopt;
    }
    if (waiting_.empty()) return std::nullopt;
    Frame frame = std::move(waiting_.front().frame);
    waiting_.pop_front();
    waiting_bytes_ -= frame.data.size();
    written_ += frame.data.size();
    // Until the writer looks at the stream again, the picture counts as
    // unsent: the source is held at once when it fills the path.
    unsent_ += frame.data.size();
    full_ = measured_ && (unsent_ > limit_ || quiet_);
    ++counts_.sent;
    return frame;
}

void VideoPacer::observe(const transport::SendPathFigures& f, TimePoint now) {
    if (measured_ && full_ && now > last_look_) full_time_ += now - last_look_;
    measured_ = true;
    last_look_ = now;
    if (f.ended) {
        // Nothing waits for a path that can carry nothing: the next write
        // fails, and the writer moves to another path or ends.
        unsent_ = 0;
        quiet_ = false;
        full_ = false;
        return;
    }

    const double rate = path_rate(f);
    const double interval_bytes = rate * duration<double>(kFrameInterval).count();
    limit_ = rate > 0 ? std::clamp(static_cast<std::uint64_t>(interval_bytes), kMinBacklog, kMaxBacklog)
                      : kMinBacklog;
    unsent_ = f.unsent;
    if (f.smoothed_rtt.count() > 0)
        window_least_rtt_ = window_least_rtt_.count() > 0 ? std::min(window_least_rtt_, f.smoothed_rtt) : f.smoothed_rtt;
    const auto quiet_after = std::max<std::chrono::microseconds>(f.smoothed_rtt * kQuietRoundTrips, kQuietAfter);
    quiet_ = f.unanswered_probes > 0 || f.unanswered_for > quiet_after;
    full_ = unsent_ > limit_ || quiet_;

    if (quiet_)
        restart_window(f, now);
    else if (now - window_start_ >= kRateWindow)
        judge_window(f, now);
}

std::uint64_t VideoPacer::left_stream(const transport::SendPathFigures& f) const {
    // What left the stream of the video written: the rate the path took.
    return std::max(window_left_, written_ > f.unsent ? written_ - f.unsent : 0);
}

void VideoPacer::restart_window(const transport::SendPathFigures& f, TimePoint now) {
    window_left_ = left_stream(f);
    window_start_ = now;
    full_time_ = std::chrono::nanoseconds{0};
}

void VideoPacer::judge_window(const transport::SendPathFigures& f, TimePoint now) {
    const auto length = now - window_start_;
    const std::uint64_t left = left_stream(f);
    const double carried = kbps_of(static_cast<double>(left - window_left_), length);
    const double share = duration<double>(full_time_).count() / duration<double>(length).count();
    recent_carried_kbps_ = recent_carried_kbps_ > 0
                               ? (1 - kRecentWeight) * recent_carried_kbps_ + kRecentWeight * carried
                               : carried;

    // A queue the video itself builds at the line's bottleneck: the smoothed
    // round trip stands above its least of the last seconds by more than a
    // line's jitter gives. The connection's window lets such a queue form
    // without any backlog here.
    if (window_least_rtt_.count() > 0) {
        least_rtts_[least_rtt_next_] = window_least_rtt_;
        least_rtt_next_ = (least_rtt_next_ + 1) % least_rtts_.size();
    }
    std::chrono::microseconds base{0};
    for (const auto rtt : least_rtts_)
        if (rtt.count() > 0 && (base.count() == 0 || rtt < base)) base = rtt;
    const auto allowance = std::max<std::chrono::microseconds>(kQueueAllowance, base / 4);
    const auto queued = f.smoothed_rtt - base;
    const bool queue_building = base.count() > 0 && queued > allowance;
    // Half of that already: a queue may be starting, so the rate waits.
    const bool queue_starting = base.count() > 0 && queued > allowance / 2;

    const double delivered = static_cast<double>(f.delivery_rate) * 8.0 / 1000.0;
    auto step_down_to = [&](double kbps, std::optional<double> found) {
        const auto lower = static_cast<std::uint32_t>(
            std::clamp(kbps, static_cast<double>(kMinKbps), static_cast<double>(kMaxKbps)));
        if (lower < kbps_) {
            if (found) {
                // Steps that follow each other closely come down from one
                // limit: while the queue drains, what the line delivers
                // falls with the rate asked, not with what the line carries.
                const bool same_limit = found_kbps_ && last_decrease_ && now - *last_decrease_ < kClimbAfterDecrease;
                found_kbps_ = same_limit ? std::max(*found_kbps_, *found) : *found;
            }
            kbps_ = lower;
            last_decrease_ = now;
        }
    };
    if (share >= kFullShare) {
        // The path held the source: it carries less than is offered. Ask for
        // a little less than it carried, whatever was asked before. That is
        // the connection's pace, not the line's: a connection still finding
        // its line paces far below it.
        step_down_to(std::max(carried, delivered) * kDecreaseTo, std::nullopt);
    }
    if (queue_building && (!last_decrease_ || now - *last_decrease_ >= kQueueDecreaseEvery)) {
        // What the stream took went into the queue too, and what the line
        // delivers carries retransmissions and audio as well: step down from
        // the rate asked until the queue drains, no higher than a little
        // less than was delivered. The video that left the stream while the
        // queue built is what the line carries of it: the limit near which
        // the rate looks for more.
        step_down_to(std::min(static_cast<double>(kbps_) * kQueueDecreaseTo,
                              delivered > 0 ? delivered * kDecreaseTo : static_cast<double>(kbps_)),
                     std::min(static_cast<double>(kbps_), recent_carried_kbps_));
    } else if (!queue_starting && share <= kFreeShare &&
               (!last_decrease_ || now - *last_decrease_ >= kClimbAfterDecrease)) {
        climb(now);
    }
    if (queue_starting || share > kFreeShare || !found_kbps_ || kbps_ < *found_kbps_) past_found_since_.reset();
    window_least_rtt_ = std::chrono::microseconds{0};

    restart_window(f, now);
}

void VideoPacer::climb(TimePoint now) {
    double climbed = std::ceil(kbps_ * kClimbFactor + kClimbStepKbps);
    if (found_kbps_) {
        const double near = *found_kbps_ * kNearFound;
        if (kbps_ < near) {
            climbed = std::min(climbed, std::ceil(near));
        } else {
            double step = kNearClimbStep;
            if (kbps_ >= *found_kbps_) {
                if (!past_found_since_) past_found_since_ = now;
                // Past eight doublings the step is beyond the full-speed
                // climb at any rate.
                const auto doublings = std::min<std::int64_t>((now - *past_found_since_) / kNearClimbDoubling, 8);
                step = std::ldexp(kNearClimbStep, static_cast<int>(doublings));
            }
            climbed = std::min(climbed, std::ceil(kbps_ * (1 + step)));
        }
    }
    kbps_ = static_cast<std::uint32_t>(std::min(static_cast<double>(kMaxKbps), climbed));
    if (found_kbps_ && kbps_ > *found_kbps_ * kForgetFoundAbove) found_kbps_.reset();
}

void VideoPacer::path_changed(TimePoint now) {
    measured_ = false;
    limit_ = kMinBacklog;
    unsent_ = 0;
    quiet_ = false;
    full_ = false;
    window_start_ = now;
    last_look_ = now;
    full_time_ = std::chrono::nanoseconds{0};
    written_ = 0;
    window_left_ = 0;
    last_decrease_.reset();
    recent_carried_kbps_ = 0;
    found_kbps_.reset();
    past_found_since_.reset();
    window_least_rtt_ = std::chrono::microseconds{0};
    least_rtts_.fill(std::chrono::microseconds{0});
    least_rtt_next_ = 0;
}

void VideoPacer::drop_waiting() {
    counts_.dropped += waiting_.size();
    waiting_.clear();
    waiting_bytes_ = 0;
}

void VideoPacer::want_keyframe(TimePoint) {
    if (!need_keyframe_) keyframe_due_ = true;
    need_keyframe_ = true;
}

bool VideoPacer::take_keyframe_request(TimePoint now) {
    if (!need_keyframe_) return false;
    if (!keyframe_due_ && now - keyframe_asked_ < kKeyframeRetry) return false;
    keyframe_due_ = false;
    keyframe_asked_ = now;
    ++counts_.keyframe_requests;
    return true;
}

VideoPacer::SourceRequest VideoPacer::source_request() const {
    return SourceRequest{.held = measured_ && (full_ || !waiting_.empty()), .kbps = kbps_};
}

std::optional<std::uint64_t> VideoPacer::drain_target() const {
    if (!source_request().held) return std::nullopt;
    // A quiet line with little unsent drains nothing that matters: the
    // writer looks again at the deadline instead.
    if (quiet_ && unsent_ <= limit_) return std::nullopt;
    return limit_;
}

std::optional<VideoPacer::TimePoint> VideoPacer::next_deadline() const {
    std::optional<TimePoint> at;
    auto sooner = [&at](TimePoint t) { at = at ? std::min(*at, t) : t; };
    if (!waiting_.empty()) sooner(waiting_.front().since + kStaleAfter + std::chrono::milliseconds(1));
    if (measured_ && full_) sooner(window_start_ + kRateWindow);
    if (quiet_) sooner(last_look_ + kQuietLook);
    if (need_keyframe_) sooner(keyframe_asked_ + kKeyframeRetry);
    return at;
}

}  // namespace ov::host_engine
