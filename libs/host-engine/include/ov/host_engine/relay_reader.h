// The relay reader: the one task that reads the viewer's primary stream.
// Each frame is one sealed InputEvent; the reader opens it, passes it to the
// input router in arrival order, moves its reading to the direct stream when
// the viewer's SwapMarker says so, and falls back to the relay once if
// reading there fails.
#pragma once

#include <asio/awaitable.hpp>

#include "ov/async/channel.h"
#include "ov/async/oneshot.h"
#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/proto/input_event.h"

namespace ov::host_engine {

// The largest InputEvent JSON the viewer may send (the record adds 16 bytes).
inline constexpr std::size_t kMaxInputEventJson = 65536;
inline constexpr std::size_t kInputQueueCapacity = 64;

struct RelayReaderInputs {
    e2e_crypto::AeadKey key;                          // primary viewer-to-host
    RecvStream control;                               // the relay's primary stream
    async::OneShotReceiver<RecvStream> recv_handover; // the direct stream's receive half
    async::Sender<proto::InputEvent> input;           // to the input router, 64
};

// Success when the input router has gone; otherwise the error that ended the
// reader ("relay_reader recv_json: {}", or the SwapMarker without a stream).
// A position that is not finite never reaches the router: such an event is
// dropped with a debug line.
asio::awaitable<Status> relay_reader_decode_loop(RelayReaderInputs inputs);

}  // namespace ov::host_engine
