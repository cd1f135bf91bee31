// A UDP forwarder between one client and one server for tests: it can drop
// and reorder datagrams, or swallow everything (a peer that vanished).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <optional>
#include <random>
#include <vector>

#include "quic_test_support.h"

namespace ov::transport::test {

// Each datagram goes from receive() through forward() to send(), which uses the same socket, so
// both sides see only the relay's address. The sender's address alone decides the direction. The
// pending receive holds this, so a relay must stay at one address while it runs.
class UdpRelay {
public:
    struct Options {
        double drop = 0;     // share of datagrams dropped
        double reorder = 0;  // share held back and sent after the next one
        std::uint32_t seed = 1;
    };

    // Port 0 lets the system pick a free port; address() tells the client where to dial.
    UdpRelay(asio::io_context& io, asio::ip::udp::endpoint server, Options opts)
        : socket_(io, {asio::ip::address_v4::loopback(), 0}), server_(server), opts_(opts), rng_(opts.seed) {
        receive();
    }

    asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
    void blackhole(bool on) { blackhole_ = on; }
    std::size_t dropped() const { return dropped_; }
    std::size_t reordered() const { return reordered_; }
    std::size_t forwarded() const { return forwarded_; }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(buf_), from_, [this](asio::error_code ec, std::size_t n) {
            // Closing the socket also completes the pending receive with an error, so ec is
            // checked before any member is touched. No new receive is started then, which ends the
            // forwarding.
            if (ec) return;
            forward(n);
            receive();
        });
    }

    void forward(std::size_t n) {
        if (blackhole_) return;
        asio::ip::udp::endpoint to;
        int dir;
        if (from_ == server_) {
            if (!client_) return;
            to = *client_;
            dir = 1;
        } else {
            // The latest sender other than the server becomes the client, so replies follow it if
            // its port changes.
            client_ = from_;
            to = server_;
            dir = 0;
        }
        std::uniform_real_distribution<double> u(0, 1);
        // The draw lies in [0, 1), so a share of 0 drops nothing and a share of 1 drops
        // everything.
        if (u(rng_) < opts_.drop) {
            ++dropped_;
            return;
        }
        std::vector<std::uint8_t> packet(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        auto& held = held_[dir];
        // Each direction holds at most one datagram. If A is held and B gets through, B is sent
        // first and then A; B can't be held itself while the slot is taken. Without a later
        // datagram in that direction, A is never sent.
        if (!held && u(rng_) < opts_.reorder) {
            held = std::move(packet);
            ++reordered_;
            return;
        }
        send(packet, to);
        if (held) {
            send(*held, to);
            held.reset();
        }
    }

    void send(const std::vector<std::uint8_t>& packet, const asio::ip::udp::endpoint& to) {
        asio::error_code ec;
        socket_.send_to(asio::buffer(packet), to, 0, ec);
        ++forwarded_;
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
    Options opts_;
    std::mt19937 rng_;
    std::array<std::uint8_t, 65536> buf_{};
    asio::ip::udp::endpoint from_;
    std::optional<asio::ip::udp::endpoint> client_;
    std::optional<std::vector<std::uint8_t>> held_[2];
    bool blackhole_ = false;
    std::size_t dropped_ = 0, reordered_ = 0, forwarded_ = 0;
};

// Dials `server` through `relay`; the server sees the relay as the client.
inline ConnPair connect_via(asio::io_context& io, QuicEndpoint& client, QuicEndpoint& server, UdpRelay& relay) {
    // Shared with the detached accept task, which may still be pending when this function throws.
    auto accepted = std::make_shared<std::optional<Result<std::shared_ptr<QuicConnection>>>>();
    auto accept_task = [](QuicEndpoint& ep, auto out) -> asio::awaitable<void> { out->emplace(co_await ep.accept()); };
    asio::co_spawn(io, accept_task(server, accepted), asio::detached);
    auto dialled = run_for(io, client.connect(relay.address(), "peer"));
    // The dial can complete before the accept does, so the loop keeps running for up to 10 seconds
    // until the accept has a result.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!*accepted && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!dialled) throw std::runtime_error(dialled.error().to_string());
    if (!*accepted || !**accepted) throw std::runtime_error("accept failed");
    return {*dialled, ***accepted};
}

}  // namespace ov::transport::test
