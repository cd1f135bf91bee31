// The host's registration with the relay: one RegisterHost message, written
// as a plain length-prefixed JSON frame on the control stream. It carries
// the pairing password, so it is never logged.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <vector>

#include "ov/base/error.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/session_inputs.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

// The desired code keeps its nine digits (anything else gives none), the
// password is always present, the candidates are written as socket-address
// texts.
proto::ClientHello::RegisterHost build_register_host(const Registration& registration,
                                                     const proto::PublicKey& e2e_pubkey,
                                                     const std::vector<asio::ip::udp::endpoint>& local_addrs);

// Writes the message as one frame. Errors carry the context "send RegisterHost".
asio::awaitable<Status> send_register_host(transport::SendHalf& control_send,
                                           const proto::ClientHello::RegisterHost& message);

// The whole registration step: the endpoint's local candidates gathered,
// the message built and written on the control stream.
asio::awaitable<Status> register_host(RelayConnection& relay, const Registration& registration,
                                      const proto::PublicKey& e2e_pubkey);

}  // namespace ov::host_engine
