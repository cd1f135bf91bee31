// The direct-path probe: dial every viewer candidate and accept the viewer's
// dial on the same endpoint at once, and keep one connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::transport {

class QuicConnection;
class QuicEndpoint;

struct ProbeOptions {
    // How long each half (dialling, accepting) may take. Only tests shorten it.
    std::chrono::milliseconds half_deadline{5000};
};

struct DirectPath {
    std::shared_ptr<QuicConnection> connection;
    // How it was chosen: "accepted", "accepted-only" or "fallback-dialed".
    std::string picked;
};

struct PunchResult {
    std::shared_ptr<QuicConnection> dialled;   // null: none
    std::shared_ptr<QuicConnection> accepted;  // null: none
};

// Never fails: without a direct path the result is empty and the caller
// stays on the relay. The endpoint is borrowed, not closed.
asio::awaitable<std::optional<DirectPath>> probe_direct_path_multi(std::shared_ptr<QuicEndpoint> endpoint,
                                                                   std::vector<asio::ip::udp::endpoint> candidates,
                                                                   ProbeOptions options = {});

// Both halves over sorted, de-duplicated candidates; returns once both ended.
// Only connections from a candidate address are accepted, at most one.
asio::awaitable<PunchResult> punch_both_multi(std::shared_ptr<QuicEndpoint> endpoint,
                                              const std::vector<asio::ip::udp::endpoint>& candidates,
                                              ProbeOptions options = {});

// "192.0.2.1:5000", "[2001:db8::1]:5000".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

}  // namespace ov::transport
