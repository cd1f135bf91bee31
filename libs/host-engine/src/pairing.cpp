/*
 * Reads the relay's messages on the control stream until one names the viewer to pair with, and
 * gives up early when shutdown is signalled. Each pass of the loop races one message against the
 * signal. What the messages say about the code and the viewer gathers in locals, and the
 * PeerCandidate message turns them into the result. A malformed address only costs that candidate,
 * while a read error, a relay error or a PeerCandidate out of order ends the wait with a failure.
 */
#include "ov/host_engine/pairing.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>

#include <charconv>

#include "engine_log.h"
#include "ov/proto/json.h"
#include "ov/transport/stream_framing.h"

namespace ov::host_engine {

namespace {

using namespace asio::experimental::awaitable_operators;
using proto::RelayHello;

// A failed read and a message that does not parse both come back as an error in the Result, and
// wait_for_pair ends on either.
asio::awaitable<Result<RelayHello>> next_message(transport::RecvHalf& stream) {
    auto frame = co_await transport::recv_framed(stream, kMaxRelayMessage);
    if (!frame) co_return fail(std::move(frame).error());
    co_return proto::from_json<RelayHello>(std::span<const std::uint8_t>(*frame));
}

// Waits on a copy, so a change that arrives while the message side wins the
// race is still unseen on the caller's receiver and found on the next pass.
asio::awaitable<void> signal_fired(ShutdownSignal probe) {
    const bool changed = co_await probe.changed();
    (void)changed;  // a change and the writer going away both mean stop
}

// If no random byte can be had the answer is false, which merely starts the message side first;
// the signal is still raced.
bool coin() {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return false;
    return (b & 1) != 0;
}

// Looks without suspending for the same two cases signal_fired waits for: a change, or the sender
// gone.
bool fired(const ShutdownSignal& s) { return s.has_changed() || !s.sender_alive(); }

// Races the next message against the signal; nullopt: the signal won.
asio::awaitable<std::optional<Result<RelayHello>>> message_or_shutdown(transport::RecvHalf& stream,
                                                                     ShutdownSignal& shutdown) {
    // Neither side is favoured when both are ready.
    const bool signal_first = coin();
    // Returning here, before a read has begun, takes nothing off the stream.
    if (signal_first && fired(shutdown)) co_return std::nullopt;
    if (signal_first) {
        // The index follows the order of the operands, so the signal is 0 here and 1 in the race
        // below. The losing side is cancelled, perhaps in the middle of a frame; that does no
        // harm, as wait_for_pair reads no more once the signal has won. A failed read is a value,
        // not an exception, so it wins the race like a message.
        auto r = co_await (signal_fired(shutdown) || next_message(stream));
        if (r.index() == 0) co_return std::nullopt;
        co_return std::move(std::get<1>(r));
    }
    auto r = co_await (next_message(stream) || signal_fired(shutdown));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

}  // namespace

// Text for logs and display. One byte outside printable ASCII replaces the whole code with
// question marks, so a partly readable code is never shown; the raw code travels beside the text.
std::string code_text(const proto::SessionCode& code) {
    std::string out;
    for (auto b : code.bytes()) {
        if (b < 0x20 || b > 0x7e) return "?????????";
        out += static_cast<char>(b);
    }
    return out;
}

// Accepts an IP literal with a port and looks up no names, so a host name fails in make_address.
Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The bound is tested before the character after the bracket is read, so text ending in
        // "]" is refused without reading past its end. For "[::1]:80" the bracket is at 4, which
        // gives host "::1" and port "80".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("invalid socket address syntax");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("invalid socket address syntax");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A bare IPv6 address needs its brackets.
        if (host.find(':') != std::string_view::npos) return fail("invalid socket address syntax");
    }
    std::uint16_t port_number = 0;
    // The whole port text must be consumed and fit 16 bits: "80x" stops early, "65536" is out of
    // range, and a sign or a space is refused.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size())
        return fail("invalid socket address syntax");
    asio::error_code aec;
    const auto address = asio::ip::make_address(std::string(host), aec);
    if (aec) return fail("invalid socket address syntax");
    // Brackets are for IPv6 only. Empty text has already failed for want of a colon, so front()
    // has a character to read.
    if (text.front() == '[' && !address.is_v6()) return fail("invalid socket address syntax");
    return asio::ip::udp::endpoint(address, port_number);
}

// Ends in one of three ways: Paired, PairShutdown when the signal wins, or an error. The stream
// and the signal are borrowed for the whole wait and must outlive it; the callback may be empty.
asio::awaitable<Result<PairOutcome>> wait_for_pair(transport::RecvHalf& control_recv, ShutdownSignal& shutdown,
                                                   PairProgressCallback progress) {
    const auto& log = engine_log();
    bool viewer_connected = false;
    std::optional<proto::SessionCode> assigned;
    pair_progress::ViewerInfo viewer;

    for (;;) {
        // Two layers: an empty optional means shutdown, and a Result inside it may still hold an
        // error.
        auto next = co_await message_or_shutdown(control_recv, shutdown);
        if (!next) co_return PairShutdown{};
        if (!*next) co_return fail(std::move(*next).error().context("await relay messages"));
        auto& message = **next;

        if (auto* m = std::get_if<RelayHello::HostRegistered>(&message)) {
            const std::string code = code_text(m->code);
            std::optional<std::string> rejected;
            if (m->requested_was) {
                rejected = code_text(*m->requested_was);
                log.warn("desired_code_rejected: relay reassigned because the code was already in use", "rejected",
                         *rejected, "assigned", code);
            } else {
                log.info("code-mode HostRegistered", "code", code);
            }
            // A later registration replaces this one, so the pairing carries the last code the
            // relay assigned.
            assigned = m->code;
            if (progress) progress(pair_progress::Registered{m->code, code, rejected});
        } else if (std::holds_alternative<RelayHello::ViewerJoined>(message)) {
            co_return fail("unexpected relay message: ViewerJoined");
        } else if (std::holds_alternative<RelayHello::PeerConnected>(message)) {
            viewer_connected = true;
            log.info("paired");
        } else if (auto* m = std::get_if<RelayHello::ViewerInfo>(&message)) {
            log.info("got ViewerInfo for connected-indicator", "has_name", m->display_name.has_value(), "has_phone",
                     m->phone.has_value(), "avatar_bytes", m->avatar ? m->avatar->size() : std::size_t{0});
            // Only kept for now. It is reported once a PeerCandidate is accepted, and if no
            // ViewerInfo came before that, the callback gets an empty one.
            viewer = pair_progress::ViewerInfo{m->display_name, m->phone, m->avatar};
        } else if (auto* m = std::get_if<RelayHello::PeerCandidate>(&message)) {
            Paired paired;
            if (auto addr = parse_socket_addr(m->addr)) {
                log.info("got PeerCandidate; will attempt P2P upgrade", "peer", m->addr);
                paired.viewer_addr = *addr;
            } else {
                // Pairing goes on with viewer_addr empty. upgrade_candidates then returns nothing,
                // even if LAN addresses below parse, so the session stays on the relay.
                log.warn("bad PeerCandidate addr; staying on relay", "addr", m->addr, "error", addr.error());
            }
            for (const auto& la : m->local_addrs) {
                if (auto addr = parse_socket_addr(la))
                    paired.lan_candidates.push_back(*addr);
                else
                    log.warn("bad PeerCandidate local_addr; skipping", "la", la, "error", addr.error());
            }
            if (!paired.lan_candidates.empty())
                log.info("PeerCandidate carried viewer LAN candidates", "count", paired.lan_candidates.size());
            // Tested before the callback runs, so a viewer is not reported for a pairing that is
            // about to fail.
            if (!viewer_connected) co_return fail("relay sent PeerCandidate without PeerConnected");
            if (progress) progress(viewer);
            // The viewer's public key, which derive_session_subkeys needs to reach the same keys
            // as the viewer.
            paired.viewer_public = m->peer_e2e_pubkey;
            paired.assigned = assigned;
            // Without an earlier HostRegistered there is no code to show, and the pairing still
            // succeeds.
            if (assigned) paired.code = code_text(*assigned);
            co_return paired;
        } else if (auto* m = std::get_if<RelayHello::Error>(&message)) {
            co_return fail("relay error: " + m->message);
        }
        // WaitingForViewer and unknown types: nothing to do.
    }
}

}  // namespace ov::host_engine
