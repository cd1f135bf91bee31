#include "ov/host_engine/video_pacer.h"

#include <algorithm>
#include <cmath>

namespace ov::host_engine {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using namespace std::chrono_literals;

// Share of a window the path must have held the source for the window to
// count as one the line could not carry, and at most for one it could.
constexpr double kFullShare = 0.25;
constexpr double kFreeShare = 0.05;
// After a step down the rate waits this long (or two round trips) before it
// climbs again, and it steps down to this share of what the line carries.
constexpr auto kClimbAfterDecrease = 1s;
constexpr double kDecreaseTo = 0.85;
// Each free window raises the rate by this factor and step (about a third
// more a second on a short round trip): back to the ceiling within seconds
// of a line that allows.
constexpr double kClimbFactor = 1.06;
constexpr double kClimbStepKbps = 10;
// The rate climbs only while the source uses most of it: a still screen
// leaves the rate where the line was found, not at whatever nothing holds it
// back from (its key frames are sized by the rate).
constexpr double kUsedShare = 0.6;
// While a queue builds at the line's bottleneck the rate steps down by this
// factor, at most once the step can have shown in the round trip: the
// encoder takes this long to meet a new rate, and the round trip shows it a
// round trip later.
constexpr double kQueueDecreaseTo = 0.9;
constexpr auto kQueueStepAtMost = 400ms;
constexpr auto kEncoderMeetsRate = 300ms;
// After this many steps down for a queue in a row, a round trip no lower
// than at the first (by half the allowance) was not the video's queue.
constexpr int kQueueStepsBeforeRebase = 2;
// Once the line has shown how much video it carries, the rate climbs at full
// speed only to this share of it, and beyond it by this step a window (about
// 5 % a second): the encoder takes a few hundred milliseconds to meet a new
// rate and the round trip shows a queue only a round trip later, so a fast
// climb past the line fills its buffer before either says so. Past what the
// line carried, with no queue, the step doubles every half second (the line
// carries more now), and this far past it the limit is forgotten.
constexpr double kNearFound = 0.95;
constexpr double kNearClimbStep = 0.01;
constexpr double kForgetFoundAbove = 1.25;
constexpr auto kNearClimbDoubling = 500ms;
// A connection finding its line has a controller that paces well above
// what the connection has delivered so far: in its start-up (and on a new
// path) the rate grows each round trip while there is more to send. At its
// line the controller paces at what the line delivers, a quarter above it
// at most while it probes for more. However the controller fares, a
// connection has had its chance to find the line after twenty round trips,
// and three seconds at least: past that a hold is the line's.
constexpr double kFindingPace = 1.4;
constexpr int kFindingRoundTrips = 20;
constexpr auto kFindingAtLeast = 3s;
// The weight of what left the stream of late falls by e every this long.
constexpr auto kRecentMemory = 600ms;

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

template <class A, class B>
std::chrono::nanoseconds longer(A a, B b) {
    return std::max<std::chrono::nanoseconds>(a, b);
}

}  // namespace

VideoPacer::VideoPacer(TimePoint now)
    : progress_at_(now), path_since_(now), window_start_(now), last_look_(now) {}

std::chrono::nanoseconds VideoPacer::window_length() const { return longer(kRateWindow, min_rtt_); }
std::chrono::nanoseconds VideoPacer::stuck_after() const { return longer(kStuckAfter, 2 * srtt_); }
std::chrono::nanoseconds VideoPacer::queue_step_every() const {
    return longer(kQueueStepAtMost, srtt_ + kEncoderMeetsRate);
}
std::chrono::nanoseconds VideoPacer::climb_after_decrease() const { return longer(kClimbAfterDecrease, 2 * srtt_); }

void VideoPacer::offer(Frame frame, TimePoint now) {
    if (frame.keyframe) {
        // Decodable alone: whatever waits before it need not go.
        drop_waiting();
        need_keyframe_ = false;
    } else if (need_keyframe_) {
        ++counts_.dropped;  // refers to a picture the viewer will never get
        return;
    }
    waiting_bytes_ += frame.data.size();
    waiting_.push_back(Waiting{std::move(frame), now});
    if (waiting_.size() > kMaxWaiting || (waiting_.size() > 1 && waiting_bytes_ > kMaxWaitingBytes)) {
        drop_waiting();
        want_keyframe();
    }
}

bool VideoPacer::stuck(TimePoint now) const {
    if (waiting_.empty()) return false;
    return now - std::max(waiting_.front().since, progress_at_) > stuck_after();
}

std::optional<VideoPacer::Frame> VideoPacer::next(const std::optional<transport::SendPathFigures>& figures,
                                                  TimePoint now) {
    if (figures) {
        observe(*figures, now);
        if (stuck(now)) {
            drop_waiting();
            want_keyframe();
        }
        if (full_) return std::nullopt;
    }
    if (waiting_.empty()) return std::nullopt;
    Frame frame = std::move(waiting_.front().frame);
    waiting_.pop_front();
    waiting_bytes_ -= frame.data.size();
    written_ += frame.data.size();
    if (frame.keyframe) draining_key_ = true;
    // Until the writer looks at the stream again, the picture counts as
    // unsent: the source is held at once when it fills the path.
    unsent_ += frame.data.size();
    full_ = measured_ && (unsent_ > limit_ || quiet_);
    progress_at_ = now;
    ++counts_.sent;
    return frame;
}

void VideoPacer::observe(const transport::SendPathFigures& f, TimePoint now) {
    // A key frame holds the source while it drains, by its size, not by a
    // rate the line cannot carry: the encoder bounds it by the rate asked.
    // But while it drains the connection carries what the line takes.
    if (measured_ && full_ && now > last_look_) {
        held_time_ += now - last_look_;
        if (!draining_key_) full_time_ += now - last_look_;
    }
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

    if (f.smoothed_rtt.count() > 0) srtt_ = f.smoothed_rtt;
    min_rtt_ = f.min_rtt.count() > 0 ? f.min_rtt : srtt_;
    const double rate = path_rate(f);
    const double interval_bytes = rate * duration<double>(kFrameInterval).count();
    limit_ = rate > 0 ? std::clamp(static_cast<std::uint64_t>(interval_bytes), kMinBacklog, kMaxBacklog)
                      : kMinBacklog;
    const auto quiet_after = std::max<std::chrono::microseconds>(f.smoothed_rtt * kQuietRoundTrips, kQuietAfter);
    quiet_ = f.unanswered_probes > 0 || f.unanswered_for > quiet_after;
    // Less unsent than there was (what was written since counted in), or
    // none, on a line that answers: the path took some.
    if (!quiet_ && (f.unsent < unsent_ || f.unsent == 0)) progress_at_ = now;
    unsent_ = f.unsent;
    if (draining_key_ && unsent_ <= limit_) {
        draining_key_ = false;
        key_drained_at_ = now;
    }
    if (f.smoothed_rtt.count() > 0)
        window_least_rtt_ = window_least_rtt_.count() > 0 ? std::min(window_least_rtt_, f.smoothed_rtt) : f.smoothed_rtt;
    full_ = unsent_ > limit_ || quiet_;

    if (quiet_)
        restart_window(f, now);
    else if (now - window_start_ >= window_length())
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
    held_time_ = std::chrono::nanoseconds{0};
}

std::chrono::microseconds VideoPacer::least_rtt() const {
    std::chrono::microseconds base{0};
    for (const auto rtt : least_rtts_)
        if (rtt.count() > 0 && (base.count() == 0 || rtt < base)) base = rtt;
    return base;
}

void VideoPacer::rebase_rtt(std::chrono::microseconds rtt) {
    least_rtts_.fill(std::chrono::microseconds{0});
    least_rtts_[0] = rtt;
    least_rtt_next_ = 1;
}

bool VideoPacer::finding_line(const transport::SendPathFigures& f, TimePoint now) const {
    if (now - path_since_ > longer(kFindingAtLeast, kFindingRoundTrips * min_rtt_)) return false;
    return f.delivery_rate == 0 ||
           static_cast<double>(f.controller_rate) >= kFindingPace * static_cast<double>(f.delivery_rate);
}

void VideoPacer::judge_window(const transport::SendPathFigures& f, TimePoint now) {
    const auto length = now - window_start_;
    const std::uint64_t left = left_stream(f);
    const double carried = kbps_of(static_cast<double>(left - window_left_), length);
    const double share = duration<double>(full_time_).count() / duration<double>(length).count();
    const double held_share = duration<double>(held_time_).count() / duration<double>(length).count();
    const double weight = 1 - std::exp(-duration<double>(length).count() / duration<double>(kRecentMemory).count());
    recent_carried_kbps_ =
        recent_carried_kbps_ > 0 ? (1 - weight) * recent_carried_kbps_ + weight * carried : carried;
    const double delivered = static_cast<double>(f.delivery_rate) * 8.0 / 1000.0;

    // A queue the video itself builds at the line's bottleneck: the smoothed
    // round trip stands above its least of the last seconds by more than a
    // line's jitter gives. The connection's window lets such a queue form
    // without any backlog here.
    if (window_least_rtt_.count() > 0) {
        least_rtts_[least_rtt_next_] = window_least_rtt_;
        least_rtt_next_ = (least_rtt_next_ + 1) % least_rtts_.size();
    }
    const auto base = least_rtt();
    const auto allowance = std::max<std::chrono::microseconds>(kQueueAllowance, base / 4);
    const auto queued = f.smoothed_rtt - base;
    // A key frame leaves faster than the line takes it and queues there
    // until it is through, a round trip or two after it left the stream:
    // that queue drains by itself.
    const bool key_queue = draining_key_ || (key_drained_at_ && now - *key_drained_at_ < 2 * srtt_);
    const bool queue_building = base.count() > 0 && queued > allowance && !key_queue;
    // Half of that already: a queue may be starting, so the rate waits.
    const bool queue_starting = base.count() > 0 && queued > allowance / 2;
    if (!queue_building) queue_steps_ = 0;
    // While the connection still finds more of its line each round trip,
    // neither its pace nor the hold of its own start-up says what the line
    // carries: the rate waits. Once the video queues at the bottleneck the
    // connection delivers what the line takes, however fast its controller
    // still paces: a start-up given more than the line carries keeps the
    // line's buffer full (and overflowing) for as long as the rate waits.
    if (queue_building) queued_at_line_ = true;
    const bool finding = !queued_at_line_ && finding_line(f, now);

    if (held_share >= kFullShare && !finding) {
        // The path held the source and the connection has found its line:
        // what it delivers is what the line carries. Pictures it could not
        // carry as fast as they came, or the first hold after the path's
        // start-up (a session's first key frame) showing the line slower
        // than the rate asked: ask for a little less than the line carries,
        // whatever was asked before; the climb looks for more near it. A
        // later key frame holds the source by its size alone, and what the
        // connection delivers while it drains is no measure of the line
        // after a spell of little video (a still screen), when the
        // controller has let its estimate fall with what it was given.
        const double carries = std::max(carried, delivered);
        if (share >= kFullShare || (!line_seen_ && carries < kbps_))
            step_down_to(carries * kDecreaseTo, carries, now);
        line_seen_ = true;
    }
    if (queue_building && !finding && (!last_decrease_ || now - *last_decrease_ >= queue_step_every())) {
        step_down_for_queue(f, delivered, allowance, now);
    } else if (!queue_starting && !finding && share <= kFreeShare && recent_carried_kbps_ >= kUsedShare * kbps_ &&
               (!last_decrease_ || now - *last_decrease_ >= climb_after_decrease())) {
        climb(now);
    }
    if (queue_starting || share > kFreeShare || !found_kbps_ || kbps_ < *found_kbps_) past_found_since_.reset();
    window_least_rtt_ = std::chrono::microseconds{0};

    restart_window(f, now);
}

void VideoPacer::step_down_to(double kbps, std::optional<double> found, TimePoint now) {
    const auto lower =
        static_cast<std::uint32_t>(std::clamp(kbps, static_cast<double>(kMinKbps), static_cast<double>(kMaxKbps)));
    if (lower >= kbps_) return;
    if (found) {
        // Steps that follow each other closely come down from one limit:
        // while the queue drains, what the line delivers falls with the rate
        // asked, not with what the line carries.
        const bool same_limit = found_kbps_ && last_decrease_ && now - *last_decrease_ < climb_after_decrease();
        found_kbps_ = same_limit ? std::max(*found_kbps_, *found) : *found;
    }
    kbps_ = lower;
    last_decrease_ = now;
}

void VideoPacer::step_down_for_queue(const transport::SendPathFigures& f, double delivered,
                                     std::chrono::microseconds allowance, TimePoint now) {
    if (queue_steps_ >= kQueueStepsBeforeRebase && f.smoothed_rtt >= rtt_at_first_queue_step_ - allowance / 2) {
        // Steps down brought the round trip no lower: the path itself got
        // longer (a route change, other traffic on the line), and what the
        // rate gave up for it was given up for nothing.
        rebase_rtt(f.smoothed_rtt);
        found_kbps_ = found_before_queue_steps_;
        queue_steps_ = 0;
        return;
    }
    if (queue_steps_ == 0) {
        rtt_at_first_queue_step_ = f.smoothed_rtt;
        found_before_queue_steps_ = found_kbps_;
    }
    ++queue_steps_;
    // What the stream took went into the queue too, and what the line
    // delivers carries retransmissions and audio as well: step down from
    // the rate asked until the queue drains, no higher than a little less
    // than was delivered. The video that left the stream while the queue
    // built is what the line carries of it: the limit near which the rate
    // looks for more.
    step_down_to(std::min(static_cast<double>(kbps_) * kQueueDecreaseTo,
                          delivered > 0 ? delivered * kDecreaseTo : static_cast<double>(kbps_)),
                 std::min(static_cast<double>(kbps_), recent_carried_kbps_), now);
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
    draining_key_ = false;
    key_drained_at_.reset();
    line_seen_ = false;
    queued_at_line_ = false;
    srtt_ = std::chrono::microseconds{0};
    min_rtt_ = std::chrono::microseconds{0};
    progress_at_ = now;
    path_since_ = now;
    window_start_ = now;
    last_look_ = now;
    full_time_ = std::chrono::nanoseconds{0};
    held_time_ = std::chrono::nanoseconds{0};
    written_ = 0;
    window_left_ = 0;
    last_decrease_.reset();
    recent_carried_kbps_ = 0;
    found_kbps_.reset();
    past_found_since_.reset();
    queue_steps_ = 0;
    found_before_queue_steps_.reset();
    window_least_rtt_ = std::chrono::microseconds{0};
    least_rtts_.fill(std::chrono::microseconds{0});
    least_rtt_next_ = 0;
}

void VideoPacer::drop_waiting() {
    counts_.dropped += waiting_.size();
    waiting_.clear();
    waiting_bytes_ = 0;
}

void VideoPacer::want_keyframe() { need_keyframe_ = true; }

bool VideoPacer::take_keyframe_request(TimePoint now) {
    // A key frame made while the line answers nothing is old by the time it
    // can go: the one asked for once it answers again shows the present.
    if (!need_keyframe_ || quiet_) return false;
    if (keyframe_asked_ && now - *keyframe_asked_ < kKeyframeRetry) return false;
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
    if (!waiting_.empty())
        sooner(std::max(waiting_.front().since, progress_at_) + stuck_after() + std::chrono::milliseconds(1));
    if (measured_ && full_) sooner(window_start_ + window_length());
    if (quiet_) sooner(last_look_ + kQuietLook);
    // A need not asked for yet is taken at once, after next().
    if (need_keyframe_ && keyframe_asked_ && !quiet_) sooner(*keyframe_asked_ + kKeyframeRetry);
    return at;
}

}  // namespace ov::host_engine
