// How the write loop spaces a connection's packets on the QUIC library's
// pacing clock.
//
// ngtcp2 0.12 paces by refusing to send (except acknowledgements) before a
// deadline that each pass of the write loop sets: the bytes of the pass over
// the library's pacing rate, counted from the time given to
// ngtcp2_conn_update_pkt_tx_time. It lets a packet go up to 1 ms before that
// deadline, to make up for a late event loop. Left at that:
// - Cubic's send quantum is 64 KiB whatever the rate, so a pass of one
//   quantum put 44 packets on the wire back to back, which fills a shallow
//   bottleneck buffer on a slow line in one go.
// - A pass shorter than 1 ms of the rate is not spaced at all, and every
//   acknowledgement that arrives within the last millisecond before the
//   deadline starts the next pass early, so the rate overshoots.
// - The rate itself knows nothing of the path while the sender is
//   application-limited, as video is: BBR keeps the rate it starts with (2.89
//   times its initial window a millisecond, some 300 Mbit/s) until it has
//   seen the pipe full, and Cubic's window grows while little is in flight.
//   A key frame then leaves at that rate and overflows the bottleneck.
// So a pass sends at most kPacingBurst of the rate; the rate is at most
// kDeliveryHeadroom times the delivery rate the path has shown, once it has
// shown one; the library is given a time that makes its deadline, less its
// early allowance, fall when the pass has had its time at that rate (less a
// credit for a pass that started late); and the timer wakes kPacingEarly
// before the expiry.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>

namespace ov::transport::detail {

// How early ngtcp2 0.12 lets a packet go before its pacing deadline (its
// private NGTCP2_PKT_PACING_OVERHEAD).
inline constexpr ngtcp2_duration kPacingEarly = NGTCP2_MILLISECONDS;
// The most of the pacing rate one pass sends back to back: short enough that
// a pass barely shows in a bottleneck buffer, long enough that a pass costs
// little on a fast path (where the send quantum bounds it first).
inline constexpr ngtcp2_duration kPacingBurst = 2 * NGTCP2_MILLISECONDS;

// Whether ngtcp2's pacing clock may be used: updating it before the first
// RTT sample stalls the handshake (ngtcp2 0.12).
inline bool pacing_started(const ngtcp2_conn_stat& cs) { return cs.first_rtt_sample_ts != UINT64_MAX; }

// The library's pacing rate in bytes a nanosecond: the controller's, else its
// window over the smoothed RTT with the library's factor 1.25.
inline double library_pacing_rate(const ngtcp2_conn_stat& cs) {
    if (cs.pacing_rate > 0) return cs.pacing_rate;
    if (cs.smoothed_rtt == 0) return 0;
    return static_cast<double>(cs.cwnd) / static_cast<double>(cs.smoothed_rtt) * 1.25;
}

// At most this many times the delivery rate the path has shown (the best of
// the library's last 12 round trips): a sender with more to send still grows
// its rate by half every round trip, more than the quarter by which BBR tells
// that the pipe is not full yet, while a key frame after a quiet spell leaves
// at most half again as fast as the path carried, and a bottleneck buffer
// holds no more than a third of it.
inline constexpr double kDeliveryHeadroom = 1.5;

// The initial window of a connection (as the library computes it, RFC 9002)
// in packets: what any sender may put on a path in its first round trip.
inline constexpr double kInitialWindowPackets = 10;

// The least the delivery cap holds the rate to: the initial window a round
// trip. The first delivery samples are of what little a connection carries
// before its video (the handshake, a registration, a ping), a few kbit/s:
// half again as fast as that put one packet a second on the wire, and a
// pass timed at such a rate held the next one back for hundreds of
// milliseconds after the rate had grown. Spreading the initial window over
// the round trip is never burstier than the window itself.
inline double initial_window_rate(const ngtcp2_conn_stat& cs) {
    if (cs.smoothed_rtt == 0) return 0;
    return kInitialWindowPackets * static_cast<double>(cs.max_tx_udp_payload_size) /
           static_cast<double>(cs.smoothed_rtt);
}

// The rate the write loop paces at, in bytes a nanosecond; 0: not paced.
inline double pacing_rate(const ngtcp2_conn_stat& cs) {
    double rate = library_pacing_rate(cs);
    if (cs.delivery_rate_sec > 0) {
        double shown = std::max(kDeliveryHeadroom * static_cast<double>(cs.delivery_rate_sec) / NGTCP2_SECONDS,
                                initial_window_rate(cs));
        if (rate <= 0 || shown < rate) rate = shown;
    }
    return rate;
}

// Bytes one pass may send: kPacingBurst of the pacing rate, at least one
// packet and at most `cap`.
inline std::size_t pacing_pass_bytes(const ngtcp2_conn_stat& cs, std::size_t max_pkt, std::size_t cap) {
    double rate = pacing_rate(cs);
    if (!pacing_started(cs) || rate <= 0) return cap;
    double bytes = rate * static_cast<double>(kPacingBurst);
    if (bytes >= static_cast<double>(cap)) return cap;
    return std::clamp(static_cast<std::size_t>(bytes), std::min(max_pkt, cap), cap);
}

// The write loop's side of one connection's pacing clock.
class PacingClock {
public:
    // The time to give ngtcp2_conn_update_pkt_tx_time after a pass that put
    // `bytes` in flight at `now`: one that makes the library let the next
    // packet go when those bytes have had their time at the pacing rate,
    // less up to half of that for the time this pass started late, so a
    // timer or an event loop that runs late does not hold the rate below
    // the pacing rate.
    ngtcp2_tstamp after_pass(const ngtcp2_conn_stat& cs, ngtcp2_tstamp now, std::size_t bytes) {
        double ours = pacing_rate(cs), library = library_pacing_rate(cs);
        if (ours <= 0 || library <= 0) return now;
        double interval = static_cast<double>(bytes) / ours;
        double late = due_ != 0 && now > due_ ? static_cast<double>(now - due_) : 0;
        due_ = now + static_cast<ngtcp2_duration>(interval - std::min(late, interval / 2));
        // The library lets the next packet go kPacingEarly before its own
        // interval after the time it is given.
        return static_cast<ngtcp2_tstamp>(static_cast<double>(due_) + static_cast<double>(kPacingEarly) -
                                          static_cast<double>(bytes) / library);
    }

private:
    ngtcp2_tstamp due_ = 0;  // when the last pass had had its time
};

// When the connection's timer should fire for `expiry`: kPacingEarly before
// it, since the pacing deadline was given that late, unless that is already
// past, so a wake that finds nothing due waits for the expiry itself.
inline ngtcp2_tstamp timer_wake(ngtcp2_tstamp expiry, ngtcp2_tstamp now) {
    if (expiry == UINT64_MAX || expiry <= now + kPacingEarly) return expiry;
    return expiry - kPacingEarly;
}

}  // namespace ov::transport::detail
