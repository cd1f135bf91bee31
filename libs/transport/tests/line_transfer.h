// One stream sent over an impaired line between two loopback QUIC endpoints:
// bulk data as fast as the sender allows, or video-like bursts (an access
// unit every frame interval, a larger one now and then), with what the
// receiver got, how long each unit took and what the line's bottleneck
// buffer held. Shared by the transport tests and the line benchmark.
//
// Everything runs on the calling thread's io_context except the line, which
// has a thread of its own. Times are taken from the moment the connection is
// up, on one steady clock for both sides.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/testing/impaired_line.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/transport_settings.h"

namespace ov::transport::test {

struct LineTransferOptions {
    ov::testing::LineImpairment up;  // the sender's direction
    ov::testing::LineImpairment down;
    // None: the settings every endpoint of the programs gets (tuned_transport).
    std::optional<CongestionControl> congestion;
    std::chrono::milliseconds length{5'000};  // of the transfer, from the connection's start
    // The carried rate and the buffer's largest fill after the start are
    // counted from here, past the controller's start-up.
    std::chrono::milliseconds warmup{1'000};
    // Zero: bulk. Otherwise one unit of this size every `unit_interval`,
    // each `key_every`-th of `key_bytes` instead.
    std::size_t unit_bytes = 0;
    std::size_t key_bytes = 0;
    int key_every = 60;
    std::chrono::microseconds unit_interval{33'333};
    // A small request and its echo every 100 ms on a stream of its own, in
    // front of the data in the sender's queue.
    bool probe_rtt = false;
    std::uint32_t seed = 1;
};

struct LineTransferFigures {
    double carried_bps = 0;  // stream bytes the receiver got after the warm-up
    std::vector<double> rtt_ms;   // the probes' round trips
    std::vector<double> unit_ms;  // each unit written after the warm-up: written to fully received
    ov::testing::ImpairedLine::Counters line;
    std::size_t max_fill_after_warmup = 0;  // the sender's direction
};

namespace line_detail {

using Clock = std::chrono::steady_clock;

inline Result<std::shared_ptr<QuicEndpoint>> endpoint(asio::io_context& io, std::optional<CongestionControl> cc) {
    EndpointConfig config;
    config.verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), Fingerprint{});
    if (cc) {
        auto settings = std::make_shared<TransportSettings>(*tuned_transport());
        settings->congestion_control = *cc;
        config.server_transport = settings;
        config.client_transport = settings;
    }
    return QuicEndpoint::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, std::move(config));
}

struct State {
    explicit State(const LineTransferOptions& options) : o(options) {}

    const LineTransferOptions& o;
    Clock::time_point start = Clock::now();
    bool stop = false;
    std::uint64_t received = 0;
    std::vector<std::uint64_t> unit_ends;  // stream offsets where units end
    std::vector<Clock::time_point> unit_sent;
    std::size_t units_done = 0;
    LineTransferFigures figures;
};

inline asio::awaitable<void> pause(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> receive_data(State& st, QuicRecvStream recv) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await recv.read_some(buf);
        if (!n || *n == 0) co_return;
        auto now = Clock::now();
        st.received += *n;
        while (st.units_done < st.unit_ends.size() && st.received >= st.unit_ends[st.units_done]) {
            auto sent = st.unit_sent[st.units_done];
            if (sent - st.start >= st.o.warmup)
                st.figures.unit_ms.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
            ++st.units_done;
        }
    }
}

inline asio::awaitable<void> echo(QuicStream s) {
    std::uint8_t b[8];
    while (co_await s.recv.read_exact(b)) {
        if (!co_await s.send.write_all(b)) co_return;
    }
}

inline asio::awaitable<void> serve(State& st, std::shared_ptr<QuicEndpoint> ep) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    for (;;) {
        auto s = co_await (*conn)->accept_bi();
        if (!s) co_return;
        // The data stream is the first one the sender opens.
        if (s->recv.id() == 0) {
            asio::co_spawn(co_await asio::this_coro::executor, receive_data(st, std::move(s->recv)), asio::detached);
        } else {
            asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
        }
    }
}

inline asio::awaitable<void> send_data(State& st, QuicSendStream send) {
    std::vector<std::uint8_t> block(std::max<std::size_t>({64 * 1024, st.o.unit_bytes, st.o.key_bytes}), 0x5a);
    if (st.o.unit_bytes == 0) {
        while (!st.stop)
            if (!co_await send.write_all(block)) co_return;
        co_return;
    }
    std::uint64_t offset = 0;
    for (int i = 0; !st.stop; ++i) {
        auto due = st.start + i * st.o.unit_interval;
        if (auto now = Clock::now(); due > now) co_await pause(due - now);
        std::size_t n = (i % st.o.key_every == 0 && st.o.key_bytes) ? st.o.key_bytes : st.o.unit_bytes;
        offset += n;
        st.unit_ends.push_back(offset);
        st.unit_sent.push_back(Clock::now());
        if (!co_await send.write_all(std::span(block).first(n))) co_return;
    }
}

inline asio::awaitable<void> probe(State& st, QuicStream s) {
    std::uint8_t b[8] = {};
    for (std::uint64_t seq = 0; !st.stop; ++seq) {
        auto t = Clock::now();
        std::memcpy(b, &seq, sizeof seq);
        if (!co_await s.send.write_all(b)) co_return;
        if (!co_await s.recv.read_exact(b)) co_return;
        st.figures.rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        auto next = t + std::chrono::milliseconds(100);
        if (auto now = Clock::now(); next > now) co_await pause(next - now);
    }
}

}  // namespace line_detail

// Runs one transfer; fails when the line or the connection cannot be set up.
inline Result<LineTransferFigures> run_line_transfer(const LineTransferOptions& o) {
    using namespace line_detail;
    asio::io_context io;
    OV_TRY(auto server, endpoint(io, o.congestion));
    OV_TRY(auto client, endpoint(io, o.congestion));
    ov::testing::ImpairedLine::Options lo;
    lo.far_address = "127.0.0.1:" + std::to_string(server->local_addr()->port());
    lo.up = o.up;
    lo.down = o.down;
    lo.seed = o.seed;
    auto line = ov::testing::ImpairedLine::start(lo);
    if (!line) return std::unexpected(std::move(line).error());

    State st(o);
    std::optional<Status> outcome;
    asio::co_spawn(io, serve(st, server), asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await client->connect({asio::ip::address_v4::loopback(), (*line)->port()}, "peer");
        if (!conn) {
            outcome = fail(conn.error().context("dial through the line"));
            co_return;
        }
        auto data = co_await (*conn)->open_bi();
        if (!data) {
            outcome = fail(data.error().context("open the data stream"));
            co_return;
        }
        st.start = Clock::now();
        if (o.probe_rtt) {
            auto p = co_await (*conn)->open_bi(0);
            if (p) asio::co_spawn(io, probe(st, std::move(*p)), asio::detached);
        }
        asio::co_spawn(io, send_data(st, std::move(data->send)), asio::detached);
        co_await pause(st.start + o.warmup - Clock::now());
        const auto at_warmup = st.received;
        co_await pause(st.start + o.length - Clock::now());
        st.figures.carried_bps = static_cast<double>(st.received - at_warmup) * 8 /
                                 std::chrono::duration<double>(o.length - o.warmup).count();
        st.stop = true;
        outcome = Status{};
        (*conn)->close(0, "done");
        client->close();
        server->close();
    }, asio::detached);
    io.run_for(o.length + std::chrono::seconds(20));
    if (!outcome) return fail("the transfer did not end");
    if (!*outcome) return std::unexpected(std::move(*outcome).error());

    auto& f = st.figures;
    f.line = (*line)->counters();
    // The line's log counts seconds from its own start, a handshake before ours.
    auto warm_at = st.start + o.warmup - (*line)->started_at();
    auto warm_s = static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(warm_at).count());
    for (const auto& sec : (*line)->per_second())
        if (sec.second >= warm_s) f.max_fill_after_warmup = std::max(f.max_fill_after_warmup, sec.up.max_buffer_bytes);
    return std::move(st.figures);
}

}  // namespace ov::transport::test
