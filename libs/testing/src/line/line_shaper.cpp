/*
 * Each datagram passes through offer, which either counts one reason for dropping it or works out
 * its leaving time and queues it. The caller asks next_due how long to wait, takes what is due
 * with take_due, then reports the outcome through delivered, send_failed or no_client. Two
 * generators with separate state decide loss and jitter, so a seed fixes the loss pattern by order
 * of arrival alone. The class takes no lock, so calls on one object must not overlap.
 */
#include "line/line_shaper.h"

#include <algorithm>

namespace ov::testing::detail {

namespace {

// The jitter's generator must not follow the loss's: a datagram dropped at
// the buffer draws no jitter, and the loss pattern of a seed would then
// depend on the timing of the run.
constexpr std::uint32_t kJitterSeedMix = 0x85ebca6bu;

// Turns a probability into a bound for a 32-bit draw. A loss of 0.25 gives 1073741824, a quarter
// of the range; 0 gives 0, which no draw is below. The result needs 64 bits because 2^32 itself
// does not fit in 32.
std::uint64_t loss_threshold(double loss) {
    const double p = std::clamp(loss, 0.0, 1.0);
    // Draws are 32-bit; a threshold of 2^32 loses every one.
    return static_cast<std::uint64_t>(p * 4294967296.0);
}

// Time the datagram takes to pass the cap: 1250 bytes at 10,000,000 bit/s are 10,000 bits, so 1
// ms. A rate of 0 means no cap and also keeps the division from running on zero.
LineClock::duration serialisation(std::size_t bytes, std::uint64_t rate_bps) {
    if (rate_bps == 0) return LineClock::duration::zero();
    const auto ns = static_cast<std::uint64_t>(bytes) * 8u * 1'000'000'000u / rate_bps;
    return std::chrono::duration_cast<LineClock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

LineShaper::LineShaper(const LineImpairment& impairment, std::uint32_t seed, std::size_t held_limit_bytes)
    : impairment_(impairment),
      held_limit_bytes_(held_limit_bytes),
      loss_threshold_(loss_threshold(impairment.loss)),
      loss_rng_(seed),
      jitter_rng_(seed ^ kJitterSeedMix) {}

bool LineShaper::draw_loss() { return static_cast<std::uint64_t>(loss_rng_()) < loss_threshold_; }

// Draws whole microseconds from -j to j, both ends included, so a jitter of 5 ms gives -5000 to
// 5000. A jitter below one microsecond truncates to 0 and leaves the generator untouched.
LineClock::duration LineShaper::draw_jitter() {
    const auto j = std::chrono::duration_cast<std::chrono::microseconds>(impairment_.jitter).count();
    if (j <= 0) return LineClock::duration::zero();
    std::uniform_int_distribution<std::int64_t> d(-j, j);
    return std::chrono::microseconds(d(jitter_rng_));
}

void LineShaper::offer(LineClock::time_point now, std::vector<std::uint8_t> bytes, std::uint64_t client, bool down) {
    const std::size_t size = bytes.size();
    // count runs the callable twice, once on the totals and once on the span, so a lambda passed
    // to it may change nothing but its argument.
    count([&](LineCounters& c) {
        ++c.datagrams_in;
        c.bytes_in += size;
    });
    // One draw for every datagram, whatever becomes of it: the same seed
    // then loses the same datagrams of a sequence.
    const bool lost = draw_loss();
    // Being down is tested before loss, so a datagram that meets both counts once, as
    // dropped_down.
    if (down) {
        count([](LineCounters& c) { ++c.dropped_down; });
        return;
    }
    if (lost) {
        count([](LineCounters& c) { ++c.lost; });
        return;
    }
    // Tested before the bottleneck is touched: a datagram refused here takes no buffer space and
    // no time at the cap. Filling the limit exactly is allowed.
    const std::size_t cost = size + kHeldOverheadBytes;
    if (held_bytes_ + cost > held_limit_bytes_) {
        count([](LineCounters& c) { ++c.dropped_held_limit; });
        return;
    }

    LineClock::time_point leaves_buffer = now;
    if (impairment_.rate_bps > 0) {
        // Entries lie in order of leaving, since cap_free_at_ never moves back, so draining can
        // stop at the first one still in the buffer.
        while (!buffer_.empty() && buffer_.front().leaves_buffer <= now) {
            buffer_bytes_ -= buffer_.front().bytes;
            buffer_.pop_front();
        }
        if (buffer_bytes_ + size > impairment_.buffer_bytes) {
            count([](LineCounters& c) { ++c.dropped_full; });
            return;
        }
        // The cap sends one datagram at a time. At 8,000,000 bit/s, two of 1000 bytes arriving
        // together at t leave at t + 1 ms and t + 2 ms; after an idle spell the later `now` wins.
        leaves_buffer = std::max(now, cap_free_at_) + serialisation(size, impairment_.rate_bps);
        cap_free_at_ = leaves_buffer;
        buffer_.push_back({leaves_buffer, size});
        buffer_bytes_ += size;
        const auto fill = buffer_bytes_;
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(leaves_buffer - now);
        count([&](LineCounters& c) {
            c.max_buffer_bytes = std::max(c.max_buffer_bytes, fill);
            c.max_queueing = std::max(c.max_queueing, waited);
        });
    }

    auto leaves = leaves_buffer + impairment_.delay + draw_jitter();
    // Jitter never takes a datagram out before it has left the buffer, nor
    // past the one ahead of it.
    leaves = std::max({leaves, leaves_buffer, last_leaves_});
    // Keeps held_ sorted by leaving time, which lets next_due and take_due look at the front only.
    // With 20 ms delay, a datagram at 0 drawing +5 leaves at 25; one at 1 ms drawing -5 would
    // leave at 16 and is raised to 25.
    last_leaves_ = leaves;
    held_bytes_ += cost;
    held_.push_back({std::move(bytes), client, leaves});
}

std::optional<LineClock::time_point> LineShaper::next_due() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().leaves;
}

std::optional<LineShaper::Datagram> LineShaper::take_due(LineClock::time_point now, bool down) {
    while (!held_.empty() && held_.front().leaves <= now) {
        Datagram d = std::move(held_.front());
        held_.pop_front();
        // Gives back exactly the cost offer added, so d.bytes must still have its full size here.
        held_bytes_ -= d.bytes.size() + kHeldOverheadBytes;
        if (!down) return d;
        count([](LineCounters& c) { ++c.dropped_down; });
    }
    return std::nullopt;
}

void LineShaper::delivered(const Datagram& d, LineClock::time_point sent_at) {
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(sent_at - d.leaves);
    count([&](LineCounters& c) {
        ++c.datagrams_out;
        c.bytes_out += d.bytes.size();
        c.max_late = std::max(c.max_late, late);
    });
}

void LineShaper::send_failed() {
    count([](LineCounters& c) { ++c.send_failed; });
}

void LineShaper::no_client() {
    count([](LineCounters& c) { ++c.datagrams_no_client; });
}

void LineShaper::dropped_by_system(std::uint64_t n) {
    count([&](LineCounters& c) { c.dropped_by_system += n; });
}

// Counts the arrival itself because such a datagram never goes through offer. It therefore uses up
// no loss draw either.
void LineShaper::could_not_forward(std::size_t bytes) {
    count([&](LineCounters& c) {
        ++c.datagrams_in;
        c.bytes_in += bytes;
        ++c.send_failed;
    });
}

// Returns the span and resets it in one step; the totals run on.
LineCounters LineShaper::take_span() { return std::exchange(span_, LineCounters{}); }

}  // namespace ov::testing::detail
