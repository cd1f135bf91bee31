/*
 * Looks for a direct QUIC connection to a peer by dialling all its candidate addresses while
 * accepting on the same endpoint, both under one deadline. probe_direct_path_multi cleans up the
 * list, lets punch_both_multi run the two halves, and keeps at most one of the connections they
 * return. The dial tasks report through a shared DialSet, which has no lock, so its users must not
 * run in parallel.
 */
#include "ov/transport/p2p_probe.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "ov/base/log.h"
#include "ov/transport/candidates.h"
#include "ov/transport/quic_endpoint.h"

namespace ov::transport {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

const ov::log::Target kLog{"orvendal_transport::p2p_probe"};

// What the dial tasks report back; shared with them because they may finish
// after the dialling half has stopped listening.
struct DialSet {
    explicit DialSet(const asio::any_io_executor& ex, std::size_t n) : wake(ex), signals(n) {}
    // Used as a condition variable: cancelling it wakes whoever waits, who then checks the fields
    // below again.
    asio::steady_timer wake;
    // One per candidate and never resized, because the running dials hold slots that belong to
    // these elements.
    std::vector<asio::cancellation_signal> signals;
    std::vector<bool> running;
    std::size_t finished = 0;
    std::vector<std::shared_ptr<QuicConnection>> made;  // in completion order
};

// The arguments are taken by value so that the coroutine owns them and keeps the endpoint alive
// for as long as the dial runs.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial_one(std::shared_ptr<QuicEndpoint> endpoint,
                                                                  asio::ip::udp::endpoint candidate) {
    co_return co_await endpoint->connect(candidate, std::string(kPeerServerName));
}

// Returns the first connection made, or null once every dial has failed or the deadline has
// passed. Finished connections are looked at before the clock, so one that arrives right at the
// deadline still counts.
asio::awaitable<std::shared_ptr<QuicConnection>> dialling_half(std::shared_ptr<DialSet> dials, Clock::time_point deadline) {
    for (;;) {
        if (!dials->made.empty()) co_return dials->made.front();
        if (dials->finished == dials->signals.size()) co_return nullptr;
        if (Clock::now() >= deadline) co_return nullptr;
        dials->wake.expires_at(deadline);
        asio::error_code ec;
        // Expiry and cancellation both just end the wait; the error is dropped because the loop
        // decides from the shared state.
        co_await dials->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Accepts one connection from an allowed address and port and refuses others. The list is held by
// reference, so the caller must keep it alive until this completes.
asio::awaitable<std::shared_ptr<QuicConnection>> accepting_half(std::shared_ptr<QuicEndpoint> endpoint,
                                                                const std::vector<asio::ip::udp::endpoint>& allowed,
                                                                Clock::time_point deadline) {
    asio::steady_timer timer(endpoint->get_executor(), deadline);
    for (;;) {
        // Whichever side finishes first cancels the other. The timer keeps its absolute deadline
        // across rounds, so refused callers do not extend the wait.
        auto next = co_await (endpoint->next_incoming() || timer.async_wait(asio::use_awaitable));
        if (next.index() != 0) co_return nullptr;  // deadline
        auto& incoming = std::get<0>(next);
        if (!incoming) co_return nullptr;          // endpoint closed
        // A dual-stack socket reports IPv4 peers in mapped form, which would not equal the
        // unmapped entries of the allowed list.
        auto from = unmap_v4(incoming->remote_address());
        if (std::find(allowed.begin(), allowed.end(), from) == allowed.end()) {
            incoming->refuse();
            continue;
        }
        // The handshake runs against the same deadline, so a caller that stalls in it cannot hold
        // the probe open.
        auto accepted = co_await (incoming->accept() || timer.async_wait(asio::use_awaitable));
        if (accepted.index() != 0) co_return nullptr;
        auto& conn = std::get<0>(accepted);
        if (!conn) co_return nullptr;
        co_return *conn;
    }
}

}  // namespace

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    auto a = ep.address();
    // The brackets keep the colons of the address apart from the one before the port.
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<PunchResult> punch_both_multi(std::shared_ptr<QuicEndpoint> endpoint,
                                              const std::vector<asio::ip::udp::endpoint>& candidates,
                                              ProbeOptions options) {
    auto ex = endpoint->get_executor();
    auto dials = std::make_shared<DialSet>(ex, candidates.size());
    dials->running.assign(candidates.size(), true);
    const auto deadline = Clock::now() + options.half_deadline;
    std::vector<asio::ip::udp::endpoint> allowed;
    for (const auto& c : candidates) allowed.push_back(unmap_v4(c));

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The completion handler also runs for a failed or cancelled dial, and the wind-down below
        // relies on that to see its count reach the number of candidates. It holds the DialSet
        // itself, so the state outlives any waiter.
        asio::co_spawn(ex, dial_one(endpoint, candidates[i]),
                       asio::bind_cancellation_slot(
                           dials->signals[i].slot(),
                           [dials, i](std::exception_ptr, Result<std::shared_ptr<QuicConnection>> r) {
                               dials->running[i] = false;
                               ++dials->finished;
                               // A dial that threw arrives as a default-constructed result, which
                               // holds a null pointer, so both tests are needed.
                               if (r && *r) dials->made.push_back(std::move(*r));
                               dials->wake.cancel();
                           }));
    }

    // Waits for both halves: an early dial does not end the probe, and accepting goes on until it
    // has a result or the deadline passes.
    auto [dialled, accepted] = co_await (dialling_half(dials, deadline) && accepting_half(endpoint, allowed, deadline));

    // No dial outlives the probe: cancel the rest and wait for them to wind
    // down; connections they made and the half did not take are dropped.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (dials->running[i]) dials->signals[i].emit(asio::cancellation_type::terminal);
    while (dials->finished < candidates.size()) {
        // A finishing dial normally cuts this wait short; the 100 ms limit makes the loop check
        // the count again even if no wake-up comes.
        dials->wake.expires_after(std::chrono::milliseconds(100));
        asio::error_code ec;
        co_await dials->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Dials may still succeed during the wind-down, so this runs after it. It must also come
    // before dialled is moved out below, or the comparison would no longer spare the chosen
    // connection.
    for (auto& c : dials->made)
        if (c != dialled) c->close(0, "");
    dials->made.clear();
    co_return PunchResult{std::move(dialled), std::move(accepted)};
}

asio::awaitable<std::optional<DirectPath>> probe_direct_path_multi(std::shared_ptr<QuicEndpoint> endpoint,
                                                                   std::vector<asio::ip::udp::endpoint> candidates,
                                                                   ProbeOptions options) {
    // Sorting also unmaps and removes duplicates, so no endpoint is dialled twice and the logged
    // count is of distinct candidates.
    sort_candidates(candidates);
    if (candidates.empty()) co_return std::nullopt;
    const auto start = Clock::now();
    auto punched = co_await punch_both_multi(endpoint, candidates, options);
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    std::optional<DirectPath> result;
    // An accepted connection wins over a dialled one; the label records which case applied and
    // goes into the log line below.
    if (punched.accepted && punched.dialled) {
        punched.dialled->close(0, "not chosen");
        result = DirectPath{std::move(punched.accepted), "accepted"};
    } else if (punched.accepted) {
        result = DirectPath{std::move(punched.accepted), "accepted-only"};
    } else if (punched.dialled) {
        result = DirectPath{std::move(punched.dialled), "fallback-dialed"};
    }
    if (result) {
        kLog.info("direct QUIC path established (multi-candidate)", "peer",
                  endpoint_text(result->connection->remote_address()), "candidates", candidates.size(), "elapsed_ms",
                  elapsed_ms, "picked", result->picked);
    } else {
        kLog.info("direct QUIC path unavailable \u2014 staying on relay", "candidates", candidates.size(), "elapsed_ms",
                  elapsed_ms);
    }
    co_return result;
}

}  // namespace ov::transport
