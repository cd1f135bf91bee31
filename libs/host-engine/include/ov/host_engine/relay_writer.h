// The relay writer: the one task that writes the primary host-to-viewer
// stream. It writes the relay-out queue's items in order, moves to a direct
// stream when one is handed over (keeping the relay stream as standby) and
// falls back to the relay once if writing on the direct stream fails or the
// direct stream ends (PrimaryWriter, which the in-app host uses too).
//
// Video goes through a VideoPacer: a picture waits while the stream's
// backlog is more than about one frame interval of the line, and the agent
// is held meanwhile, so the next picture it encodes is a fresh one; the
// queue's other items pass the waiting picture. Pictures that go stale are
// dropped, and the agent is asked for a key frame.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "ov/async/channel.h"
#include "ov/async/watch.h"
#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/event_forwarding.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/video_pacer.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"

namespace ov::host_engine {

namespace relay_out {
struct Event {
    host_ipc::AgentEvent event;
};
struct HostControlResult {
    std::string cmd;                   // the command's written name
    std::optional<std::string> error;  // none: it succeeded
};
// Queued by the direct-path upgrade just before it hands over the stream.
struct SwapMarker {};
}  // namespace relay_out

struct RelayOut : std::variant<relay_out::Event, relay_out::HostControlResult, relay_out::SwapMarker> {
    using Event = relay_out::Event;
    using HostControlResult = relay_out::HostControlResult;
    using SwapMarker = relay_out::SwapMarker;
    using variant::variant;
};

inline constexpr std::size_t kRelayOutCapacity = 32;
inline constexpr std::size_t kStreamHandOverCapacity = 1;

struct RelayWriterInputs {
    e2e_crypto::AeadKey key;                      // primary host-to-viewer
    async::Receiver<RelayOut> queue;              // relay-out, 32
    SendStream control;                           // the relay's primary stream
    async::Receiver<SendStream> send_handover;    // direct send streams, 1
    async::Sender<host_ipc::AgentBound> agent;    // key frames: the fallback's and the pacer's
    ForwardPolicy policy;
    // What the pacer asks of the agent (held, bit rate), the latest value
    // only; none for an agent that cannot be held.
    std::optional<async::WatchSender<VideoPacer::SourceRequest>> video_source{};
};

// Success once the queue has closed and been drained; otherwise the error
// that ended the writer. Everything it was given is released on the way out
// (the standby stream finished, the key wiped).
asio::awaitable<Status> relay_writer_loop(RelayWriterInputs inputs);

}  // namespace ov::host_engine
