/*
 * Registers the host with the relay: the host's settings, its public key and its local addresses
 * become one JSON hello, sent framed on the control stream. register_host runs the whole path, and
 * the two functions it calls can also be used apart, the first without any I/O. Nothing here reads
 * a reply, so a good status speaks for the send alone.
 */
#include "ov/host_engine/registration.h"

#include <string>

#include "ov/proto/json.h"
#include "ov/transport/candidates.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/stream_framing.h"

namespace ov::host_engine {
namespace {

// A string object rather than a literal: with the literal's length in view,
// GCC 12 follows the moved text down the small-buffer branch it can never
// take and warns of a copy past the buffer's end (-Warray-bounds).
const std::string kSendContext = "send RegisterHost";

}  // namespace

proto::ClientHello::RegisterHost build_register_host(const Registration& registration,
                                                     const proto::PublicKey& e2e_pubkey,
                                                     const std::vector<asio::ip::udp::endpoint>& local_addrs) {
    proto::ClientHello::RegisterHost m;
    m.protocol_version = proto::kRelayProtocolVersion;
    // Without a desired code the field keeps its default and nothing is parsed.
    if (registration.desired_code) m.desired_code = proto::SessionCode::parse(*registration.desired_code);
    m.password = registration.password;
    m.owner_device_id = registration.owner_device_id;
    m.e2e_pubkey = e2e_pubkey;
    m.code_mode_access = registration.code_mode_access;
    m.display_name = registration.display_name;
    m.local_addrs.reserve(local_addrs.size());
    for (const auto& a : local_addrs) m.local_addrs.push_back(transport::endpoint_text(a));
    m.host_fingerprint = registration.host_fingerprint;
    return m;
}

asio::awaitable<Status> send_register_host(transport::SendHalf& control_send,
                                           const proto::ClientHello::RegisterHost& message) {
    const std::string text = proto::to_json(proto::ClientHello{message});
    // The span only borrows the text's bytes. The text is a named local, so it stays in the
    // coroutine's frame until the send has finished.
    auto sent = co_await transport::send_framed(
        control_send, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return context(std::move(sent), kSendContext);
}

asio::awaitable<Status> register_host(RelayConnection& relay, const Registration& registration,
                                      const proto::PublicKey& e2e_pubkey) {
    // The candidates come from the endpoint that carries the relay connection, so that endpoint
    // must still be set here, as must control_send below.
    const auto candidates = transport::gather_local_candidates(*relay.endpoint);
    const auto message = build_register_host(registration, e2e_pubkey, candidates);
    co_return co_await send_register_host(*relay.control_send, message);
}

}  // namespace ov::host_engine
