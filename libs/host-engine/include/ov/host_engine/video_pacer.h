// How video goes out on a session's primary stream, so that no picture the
// viewer sees is older or blurrier than the line makes it. Both roads'
// writers (the daemon's relay writer and the in-app host's loop) hand every
// picture to one VideoPacer and do what it says:
//
//  - A picture is written only while the stream's backlog (bytes written
//    that no packet carries yet) is within about one frame interval of what
//    the path takes; otherwise it waits here, and the source is held, so the
//    next picture it encodes shows the screen as it is when the path has
//    room again.
//  - While the line is quiet (nothing acknowledged for several round trips,
//    or probes unanswered: an outage) nothing more is written: what would be
//    sent when it returns is already old. The bit rate is not judged
//    meanwhile; the line is gone, not slower.
//  - A picture that waits while the path takes nothing for a while (an
//    outage, a stalled viewer) is dropped, with every picture that refers
//    to it: a key frame is asked for (at most once a second) and the deltas
//    before it are dropped. A picture that waits while the path drains what
//    is ahead of it (a key frame on a slow line) is as old as the line makes
//    it, and goes. A key frame supersedes whatever waits before it.
//  - The bit rate asked of the encoder follows what the line carries: down
//    once the path holds the source while the connection has stopped
//    finding more (a connection in its start-up, or new on a path, carries
//    little at first and more every round trip: that is not the line), or
//    once a queue builds at the line's bottleneck (the round trip grows);
//    back up step by step once neither does and the source uses the rate it
//    has: quickly to just below the rate the line was found to carry,
//    slowly beyond it. A round trip that stays up however the rate steps
//    down is the path's, not the video's queue: it becomes the new base.
//    The viewer's quality stays the ceiling; the source applies it.
//  - Its windows, the wait before a picture counts as stuck, and how often
//    the rate steps follow the connection's own round trip, so a long one
//    (a satellite) gets the same steadiness as a short one.
//
// A change of path (the move to a direct connection, the fall-back to the
// relay) starts over on what the path is, from the bit rate the session had.
// Everything else on the stream (cursor, monitor lists, results) the writer
// writes at once, behind at most that one interval of video; audio has its
// own stream.
//
// A plain object: the writer passes in the time and the stream's figures,
// so it is tested with a fake clock and made-up figures. One task uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "ov/host_ipc/agent_event.h"
#include "ov/transport/send_path.h"

namespace ov::host_engine {

class VideoPacer {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Frame = host_ipc::AgentEvent::Frame;

    static constexpr std::chrono::microseconds kFrameInterval{33'333};
    // The highest quality's rate, and the least the encoder is asked for.
    static constexpr std::uint32_t kMaxKbps = 5000;
    static constexpr std::uint32_t kMinKbps = 100;
    // The backlog a picture may be written behind: one frame interval of the
    // path's rate, within these bounds (a path not measured yet gets the
    // least; loopback's huge rate stays far below the stream's window).
    static constexpr std::uint64_t kMinBacklog = 8 * 1024;
    static constexpr std::uint64_t kMaxBacklog = 1u << 20;
    // A picture that waits while the path takes nothing for this long (or
    // two round trips, if longer) shows a screen that is gone.
    static constexpr std::chrono::milliseconds kStuckAfter{400};
    // What may wait here at most: the source stops soon after it is held,
    // but a source that cannot be held keeps sending while a key frame
    // drains ahead of its pictures.
    static constexpr std::size_t kMaxWaiting = 16;
    static constexpr std::size_t kMaxWaitingBytes = 8u << 20;
    // Key frames are asked for at most this often: each one is large, and
    // one asked for on top of another only delays the picture.
    static constexpr std::chrono::milliseconds kKeyframeRetry{1000};
    // The bit rate is judged over windows of this length, or of a round
    // trip if longer.
    static constexpr std::chrono::milliseconds kRateWindow{200};
    // The smoothed round trip may stand this far above its least of the
    // last kQueueMemory windows (or a quarter of that least, if more) before
    // the queue it shows counts as one the video builds: a line's jitter
    // alone gives some.
    static constexpr std::chrono::milliseconds kQueueAllowance{40};
    static constexpr std::size_t kQueueMemory = 50;
    // In flight and unacknowledged for this many round trips (and at least
    // kQuietAfter), the line counts as quiet: loss alone delays an
    // acknowledgement by two or three.
    static constexpr int kQuietRoundTrips = 4;
    static constexpr std::chrono::milliseconds kQuietAfter{150};
    // How often a quiet line is looked at again: nothing tells the writer
    // when it answers.
    static constexpr std::chrono::milliseconds kQuietLook{50};

    // What the source is asked to do; the writer passes each change on.
    struct SourceRequest {
        bool held = false;
        std::uint32_t kbps = kMaxKbps;
        bool operator==(const SourceRequest&) const = default;
    };

    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t dropped = 0;
        std::uint64_t keyframe_requests = 0;
        bool operator==(const Counts&) const = default;
    };

    explicit VideoPacer(TimePoint now);

    // A picture from the source.
    void offer(Frame frame, TimePoint now);

    // The picture to write now, if one waits and the path has room for it.
    // `figures` are the stream's; nothing for a carrier that measures
    // nothing, on which every picture goes at once, as before.
    std::optional<Frame> next(const std::optional<transport::SendPathFigures>& figures, TimePoint now);

    SourceRequest source_request() const;

    // The stream now goes over another path: a fresh connection (the move to
    // the direct path) or the one it came from (the fall-back to the relay).
    // What was learnt of the old path's round trip and rate is forgotten;
    // the bit rate the session had is where the new path starts.
    void path_changed(TimePoint now);

    // True when the source should be asked for a key frame now: when
    // pictures were dropped, at most once every kKeyframeRetry, and again
    // at that pace while none came; not while the line answers nothing.
    bool take_keyframe_request(TimePoint now);

    // While the path is full or a picture waits: the backlog whose draining
    // lets the next picture go, and when to look again in any case (a
    // waiting picture getting stuck, the next rate window, a quiet line, a
    // key frame to ask for).
    std::optional<std::uint64_t> drain_target() const;
    std::optional<TimePoint> next_deadline() const;

    // The backlog a picture may be written behind, by the last figures.
    std::uint64_t backlog_limit() const { return limit_; }
    Counts counts() const { return counts_; }

private:
    struct Waiting {
        Frame frame;
        TimePoint since;
    };

    void observe(const transport::SendPathFigures& f, TimePoint now);
    void judge_window(const transport::SendPathFigures& f, TimePoint now);
    // Whether the connection is still finding how much the line carries, as
    // it does in its start-up and on a new path while it has more to send.
    bool finding_line(const transport::SendPathFigures& f, TimePoint now) const;
    // The steps of the bit rate.
    void step_down_to(double kbps, std::optional<double> found, TimePoint now);
    void step_down_for_queue(const transport::SendPathFigures& f, double delivered_kbps,
                             std::chrono::microseconds allowance, TimePoint now);
    void climb(TimePoint now);
    void restart_window(const transport::SendPathFigures& f, TimePoint now);
    std::uint64_t left_stream(const transport::SendPathFigures& f) const;
    std::chrono::microseconds least_rtt() const;
    void rebase_rtt(std::chrono::microseconds rtt);
    bool stuck(TimePoint now) const;
    void drop_waiting();
    void want_keyframe();

    // What scales with the path's round trip.
    std::chrono::nanoseconds window_length() const;
    std::chrono::nanoseconds stuck_after() const;
    std::chrono::nanoseconds queue_step_every() const;
    std::chrono::nanoseconds climb_after_decrease() const;

    std::deque<Waiting> waiting_;
    std::size_t waiting_bytes_ = 0;

    bool measured_ = false;  // figures have been seen
    std::uint64_t limit_ = kMinBacklog;
    std::uint64_t unsent_ = 0;
    bool quiet_ = false;  // the line answered no probe at the last look
    bool full_ = false;   // the backlog was above the limit, or the line quiet
    bool draining_key_ = false;  // a key frame written holds the backlog above it
    std::optional<TimePoint> key_drained_at_;
    bool line_seen_ = false;  // a hold on this path showed what the line carries
    bool queued_at_line_ = false;  // the video queued at the line on this path
    // The path's smoothed round trip, and its least (the line's own, without
    // a queue): the windows follow the least, the waits the smoothed one.
    std::chrono::microseconds srtt_{0};
    std::chrono::microseconds min_rtt_{0};
    // When the path last took bytes from the stream (or had none to take).
    TimePoint progress_at_;
    // When the current path began: a connection's start-up is bounded.
    TimePoint path_since_;

    // Key frames.
    bool need_keyframe_ = false;
    std::optional<TimePoint> keyframe_asked_;

    // The bit rate and the window it is judged over.
    std::uint32_t kbps_ = kMaxKbps;
    TimePoint window_start_;
    TimePoint last_look_;
    // How long the window held the source: by pictures, and in all (a key
    // frame's drain too).
    std::chrono::nanoseconds full_time_{0};
    std::chrono::nanoseconds held_time_{0};
    std::uint64_t written_ = 0;         // video bytes handed to the stream
    std::uint64_t window_left_ = 0;     // bytes that had left the stream at the window's start
    std::optional<TimePoint> last_decrease_;
    // Video that left the stream of late, and the rate the line was last
    // found to carry, kbit/s.
    double recent_carried_kbps_ = 0;
    std::optional<double> found_kbps_;
    // Since when the rate has stood above it with no queue.
    std::optional<TimePoint> past_found_since_;
    // Steps down for a queue in a row, with the round trip and the found
    // rate from before the first: steps that bring the round trip no lower
    // were never the video's queue.
    int queue_steps_ = 0;
    std::chrono::microseconds rtt_at_first_queue_step_{0};
    std::optional<double> found_before_queue_steps_;
    // The least smoothed round trip of this window and of the last ones.
    std::chrono::microseconds window_least_rtt_{0};
    std::array<std::chrono::microseconds, kQueueMemory> least_rtts_{};
    std::size_t least_rtt_next_ = 0;

    Counts counts_;
};

}  // namespace ov::host_engine
