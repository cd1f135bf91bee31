// Keep-alive, idle timeout, stream limit and congestion controller of QUIC
// connections; the first two from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ov::transport {

// Whole seconds from an environment variable: optional "+", ASCII digits,
// surrounding whitespace ignored. Absent gives the default silently; invalid
// or 0 gives the default with a warning.
std::uint64_t read_env_secs(std::string_view name, std::uint64_t default_secs);

// How a sender finds the rate its path carries.
enum class CongestionControl {
    // Loss-based: every loss cuts the window, so random loss on a path with a
    // real round trip holds the rate to MSS/RTT x 1.22/sqrt(loss), a
    // fraction of the line.
    cubic,
    // Model-based: paces at the delivery rate it measures and keeps up to
    // twice the path's bandwidth-delay product in flight whatever is lost, a
    // standing queue that fills a shallow bottleneck buffer.
    bbr,
    // Model-based as BBR, but a round trip that loses more than 2 % bounds
    // what it keeps in flight, so it queues less; random loss below that
    // leaves its rate alone.
    bbr2,
};

struct TransportSettings {
    std::chrono::seconds keep_alive{3};
    std::chrono::milliseconds max_idle_timeout{15'000};
    // Bidirectional streams the peer may have open at once.
    std::uint64_t max_streams_bidi = 100;
    // How long a connection may take to complete its handshake; a dial that
    // hears nothing back ends after it as handshake_timed_out.
    std::chrono::milliseconds handshake_timeout{10'000};
    CongestionControl congestion_control = CongestionControl::bbr2;
};

inline constexpr std::uint64_t kDefaultKeepAliveSecs = 3;
inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 15;

// Settings from OV_KEEP_ALIVE_SECS and OV_IDLE_TIMEOUT_SECS, read on every call.
std::shared_ptr<const TransportSettings> tuned_transport();

}  // namespace ov::transport
