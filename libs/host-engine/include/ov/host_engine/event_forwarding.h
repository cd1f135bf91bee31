// Agent events and host-control results as session frames. Each call writes
// zero or one frame on the stream it is given, sealed with that stream's
// key, and never retries; it holds no state, so the relay writer and the
// audio writer each call it with their own stream and key.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_engine/session_inputs.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

// The switches that gate what leaves the host: clipboard text and images,
// and the clipboard's file list.
struct ForwardPolicy {
    PolicySwitch allow_clipboard;
    PolicySwitch allow_file_transfer;
};

// heartbeat, exiting and the file-transfer kinds write nothing and succeed;
// so do clipboard items a switch forbids.
asio::awaitable<Status> forward_agent_event(host_ipc::AgentEvent event, transport::SendHalf& stream,
                                            e2e_crypto::AeadKey& key, transport::SealBuffer& buffer,
                                            ForwardPolicy policy);

// {"cmd", "error"} with flags VIDEO_FLAG_HOST_CONTROL_RESULT; error null on success.
asio::awaitable<Status> forward_host_control_result(std::string cmd, std::optional<std::string> error,
                                                    transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                                    transport::SealBuffer& buffer);

}  // namespace ov::host_engine
