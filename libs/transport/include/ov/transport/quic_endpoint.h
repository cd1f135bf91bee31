// One UDP socket that both dials and accepts QUIC connections (TLS 1.3,
// ALPN "ov/1", a fresh self-signed certificate per endpoint).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/transport/fingerprint.h"
#include "ov/transport/quic_connection.h"
#include "ov/transport/transport_settings.h"

namespace ov::transport {

inline constexpr std::string_view kAlpn = "ov/1";
inline constexpr std::string_view kPeerServerName = "peer";

struct EndpointConfig {
    // Checks the certificates of servers this endpoint dials. Required.
    std::shared_ptr<const FingerprintVerifier> verifier;
    // Keep-alive and idle timeout per role; empty: tuned_transport().
    std::shared_ptr<const TransportSettings> server_transport;
    std::shared_ptr<const TransportSettings> client_transport;
    // The protocol offered and accepted. Only tests change it.
    std::string alpn = std::string(kAlpn);
};

class QuicEndpoint;

// A connection attempt that reached the endpoint and waits for a decision.
// Dropping it undecided refuses it.
class QuicIncoming {
public:
    QuicIncoming(std::shared_ptr<detail::EndpointCore> endpoint, std::shared_ptr<detail::PendingIncoming> pending);
    QuicIncoming(QuicIncoming&&) noexcept;
    QuicIncoming& operator=(QuicIncoming&&) noexcept;
    ~QuicIncoming();

    // Source address of the attempt (IPv4-mapped IPv6 shown as IPv4).
    asio::ip::udp::endpoint remote_address() const;
    // Accepts and waits until the handshake is confirmed.
    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();
    // Tells the sender that the connection is refused.
    void refuse();

private:
    std::shared_ptr<detail::EndpointCore> endpoint_;
    std::shared_ptr<detail::PendingIncoming> pending_;
};

class QuicEndpoint {
public:
    // Binds the socket; the certificate is generated here and never stored.
    static Result<std::shared_ptr<QuicEndpoint>> create(asio::any_io_executor executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        EndpointConfig config);
    explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core);
    ~QuicEndpoint();

    Result<asio::ip::udp::endpoint> local_addr() const;
    asio::any_io_executor get_executor() const;
    // DER of this endpoint's certificate (what a pin is computed over).
    std::span<const std::uint8_t> certificate_der() const;

    // Dials and waits until the handshake is confirmed. The server name is
    // sent in the handshake and decides whether the pin applies.
    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(asio::ip::udp::endpoint remote,
                                                                     std::string server_name);
    // The next incoming attempt; nullopt once the endpoint is closed.
    asio::awaitable<std::optional<QuicIncoming>> next_incoming();
    // next_incoming() accepted unconditionally.
    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();

    // Closes every connection (code 0) and the socket.
    void close();

private:
    std::shared_ptr<detail::EndpointCore> core_;
};

// Once per process; later calls do nothing.
void ensure_crypto_provider();

// An endpoint whose outgoing dials check servers with `verifier`.
Result<std::shared_ptr<QuicEndpoint>> peer_endpoint(asio::any_io_executor executor,
                                                    const asio::ip::udp::endpoint& bind,
                                                    std::shared_ptr<const FingerprintVerifier> verifier);

// The endpoint of a session: dials to "peer" are exempt, all others pinned.
// Without a fingerprint nothing is bound.
Result<std::shared_ptr<QuicEndpoint>> peer_endpoint_pinned(asio::any_io_executor executor,
                                                           const asio::ip::udp::endpoint& bind,
                                                           std::optional<Fingerprint> fingerprint);

}  // namespace ov::transport
