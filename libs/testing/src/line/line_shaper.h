// One direction of the impaired line as arithmetic on times: each datagram
// offered is lost, dropped or given the time it leaves, and held in order
// until then. No socket and no thread, so the tests drive it with their own
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "ov/testing/impaired_line.h"

namespace ov::testing::detail {

using LineClock = std::chrono::steady_clock;

class LineShaper {
public:
    // What a held datagram costs besides its payload, for the held limit: an
    // empty datagram is not free to hold.
    static constexpr std::size_t kHeldOverheadBytes = 64;

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::uint64_t client = 0;  // whom it came from (up) or goes to (down)
        LineClock::time_point leaves;
    };

    LineShaper(const LineImpairment& impairment, std::uint32_t seed, std::size_t held_limit_bytes);

    // A datagram that reached the line at `now`; `down`: the line is cut then.
    void offer(LineClock::time_point now, std::vector<std::uint8_t> bytes, std::uint64_t client, bool down);
    // When the first held datagram is due; nothing when none is held.
    std::optional<LineClock::time_point> next_due() const;
    // The first held datagram when it is due by `now`. One that comes due
    // while the line is down is dropped and the next one looked at.
    std::optional<Datagram> take_due(LineClock::time_point now, bool down);

    // What became of a datagram take_due gave out.
    // Sent at `sent_at`, which is late by what it lies past the datagram's
    // leaving time.
    void delivered(const Datagram& d, LineClock::time_point sent_at);
    void send_failed();
    void no_client();
    void dropped_by_system(std::uint64_t count);
    // A datagram that reached the line but has no way on (no upstream
    // socket could be made for its client).
    void could_not_forward(std::size_t bytes);

    const LineCounters& totals() const { return totals_; }
    // The counts since the last call, and the maxima within that span.
    LineCounters take_span();
    std::size_t held_bytes() const { return held_bytes_; }

private:
    struct InBuffer {
        LineClock::time_point leaves_buffer;
        std::size_t bytes;
    };
    template <class F>
    void count(F&& f) {
        f(totals_);
        f(span_);
    }
    bool draw_loss();
    LineClock::duration draw_jitter();

    LineImpairment impairment_;
    std::size_t held_limit_bytes_;
    std::uint64_t loss_threshold_;  // a draw below it loses the datagram
    std::mt19937 loss_rng_;
    std::mt19937 jitter_rng_;
    // The bottleneck: what is in its buffer (until its last bit leaves at
    // the cap), and when the cap is next free.
    std::deque<InBuffer> buffer_;
    std::size_t buffer_bytes_ = 0;
    LineClock::time_point cap_free_at_{};
    // Everything between arrival and leaving, in the order it leaves.
    std::deque<Datagram> held_;
    std::size_t held_bytes_ = 0;
    LineClock::time_point last_leaves_{};
    LineCounters totals_;
    LineCounters span_;
};

}  // namespace ov::testing::detail
