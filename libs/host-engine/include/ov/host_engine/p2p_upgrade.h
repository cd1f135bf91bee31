// The direct-path upgrade: probe the viewer's candidates and, when a direct
// QUIC connection comes up, hand its stream to the relay reader and the relay
// writer (with the swap marker queued in between) and offer a second stream
// for audio. It never ends the session; every failure leaves the session on
// the relay.
//
// The direct connection proves nothing about its peer; what ties it to the
// viewer is that only candidate addresses are dialled or accepted, and that
// every frame either way is sealed with the session's keys.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "ov/async/channel.h"
#include "ov/async/oneshot.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/transport/p2p_probe.h"

namespace ov::host_engine {

struct P2pUpgradeInputs {
    // The viewer's address first, then its LAN candidates (upgrade_candidates).
    std::vector<asio::ip::udp::endpoint> candidates;
    std::shared_ptr<transport::QuicEndpoint> endpoint;  // the session's, shared with the relay connection
    async::Sender<RelayOut> relay_out;                  // for the swap marker
    async::Sender<SendStream> send_handover;            // to the relay writer
    async::OneShotSender<RecvStream> recv_handover;     // to the relay reader
    async::Sender<SendStream> audio_handover;           // the direct audio stream, if anyone takes it
    transport::ProbeOptions probe{};                    // only tests shorten it
};

// The candidate list of a pairing: none without the viewer's address, since
// then no upgrade is tried at all.
std::vector<asio::ip::udp::endpoint> upgrade_candidates(const Paired& paired);

// Runs the upgrade once; its outcome is in the log only.
asio::awaitable<void> run_p2p_upgrade(P2pUpgradeInputs inputs);

// Logs "direct (P2P) QUIC connection closed" with the reason once the
// connection has closed; holds its own handle until then.
void start_direct_watcher(const asio::any_io_executor& executor, std::shared_ptr<transport::QuicConnection> connection);

}  // namespace ov::host_engine
