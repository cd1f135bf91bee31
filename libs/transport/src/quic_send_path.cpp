// A send stream's backlog and the connection's measures of the line, for
// writers that keep what waits unsent short.
#include <chrono>

#include "ov/transport/quic_connection.h"
#include "quic_core.h"

namespace ov::transport {

namespace detail {

SendPathFigures ConnCore::path_figures(const StreamState& s) const {
    SendPathFigures f;
    f.unsent = s.unsent();
    f.unacked = s.written - s.acked;
    if (!conn_) return f;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    f.delivery_rate = stat.delivery_rate_sec;
    // ngtcp2 keeps the pacing rate in bytes per nanosecond.
    f.pacing_rate = stat.pacing_rate > 0 ? static_cast<std::uint64_t>(stat.pacing_rate * 1e9) : 0;
    f.cwnd = stat.cwnd;
    f.bytes_in_flight = stat.bytes_in_flight;
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    f.smoothed_rtt = duration_cast<microseconds>(nanoseconds(stat.smoothed_rtt));
    if (stat.min_rtt != UINT64_MAX) f.min_rtt = duration_cast<microseconds>(nanoseconds(stat.min_rtt));
    return f;
}

}  // namespace detail

std::optional<SendPathFigures> QuicSendStream::path_figures() const { return conn_->path_figures(*stream_); }

asio::awaitable<void> QuicSendStream::drained_to(std::uint64_t bytes) {
    auto conn = conn_;
    auto s = stream_;
    for (;;) {
        // A stream that can send nothing more has nothing to drain: the
        // caller's next write reports why.
        if (s->unsent() <= bytes || s->send_reset || s->stopped_by_peer || s->closed || conn->ended() ||
            !conn->endpoint())
            co_return;
        s->drain_watch = s->drain_watch ? std::max(*s->drain_watch, bytes) : bytes;
        if (!co_await s->send_waiters.wait()) co_return;
    }
}

}  // namespace ov::transport
