// A send stream's backlog and the connection's measures of the line, for
// writers that keep what waits unsent short.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ov/transport/quic_connection.h"
#include "quic_core.h"

namespace ov::transport {

namespace detail {

bool send_ended(const ConnCore& conn, const StreamState& s) {
    return s.send_reset || s.stopped_by_peer || s.closed || conn.ended() || !conn.endpoint();
}

SendPathFigures ConnCore::path_figures(const StreamState& s) const {
    SendPathFigures f;
    f.unsent = s.unsent();
    if (send_ended(*this, s)) {
        // The library keeps a closed connection's last measures until it is
        // freed; shown as the line's, they would have a writer wait for a
        // backlog that never leaves.
        f.ended = true;
        return f;
    }
    f.unacked = s.written - s.acked;
    if (f.unacked > 0)
        f.unanswered_for = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                 s.answered_at);
    if (!conn_) return f;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    f.delivery_rate = stat.delivery_rate_sec;
    // The rate the write loop paces at (pacing.h), in bytes a nanosecond.
    const double rate = pacing_rate(stat);
    f.pacing_rate = rate > 0 ? static_cast<std::uint64_t>(rate * 1e9) : 0;
    f.controller_rate = static_cast<std::uint64_t>(library_pacing_rate(stat) * 1e9);
    f.cwnd = stat.cwnd;
    f.bytes_in_flight = stat.bytes_in_flight;
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    f.smoothed_rtt = duration_cast<microseconds>(nanoseconds(stat.smoothed_rtt));
    if (stat.min_rtt != UINT64_MAX) f.min_rtt = duration_cast<microseconds>(nanoseconds(stat.min_rtt));
    f.unanswered_probes = static_cast<std::uint32_t>(std::min<std::size_t>(stat.pto_count, UINT32_MAX));
    return f;
}

// A probe the peer leaves unanswered doubles the library's probe timeout,
// so after a few seconds of outage the next probe is seconds away and a
// line that has come back stays unused until then: a viewer would see the
// screen again only that much later. While probes go unanswered the
// keep-alive, which pings whenever nothing was sent for its time-out, runs
// at this interval, so the line's return is noticed within it; the first
// acknowledgement puts the configured keep-alive back. A ping is a few
// dozen bytes, and the idle time-out still ends a connection whose peer
// has gone.
constexpr ngtcp2_duration kQuietProbeInterval = 250 * NGTCP2_MILLISECONDS;

void ConnCore::tune_quiet_probing() {
    if (!conn_ || phase_ != Phase::confirmed) return;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const bool quiet = stat.pto_count > 0;
    if (quiet == quiet_probing_) return;
    quiet_probing_ = quiet;
    ngtcp2_conn_set_keep_alive_timeout(conn_, quiet ? std::min(kQuietProbeInterval, keep_alive_) : keep_alive_);
}

}  // namespace detail

std::optional<SendPathFigures> QuicSendStream::path_figures() const { return conn_->path_figures(*stream_); }

asio::awaitable<void> QuicSendStream::drained_to(std::uint64_t bytes) {
    auto conn = conn_;
    auto s = stream_;
    for (;;) {
        // A stream that can send nothing more has nothing to drain: the
        // caller's next write reports why.
        if (s->unsent() <= bytes || detail::send_ended(*conn, *s)) co_return;
        s->drain_watch = s->drain_watch ? std::max(*s->drain_watch, bytes) : bytes;
        if (!co_await s->send_waiters.wait()) co_return;
    }
}

}  // namespace ov::transport
