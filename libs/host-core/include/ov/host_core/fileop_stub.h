// The file-operation stream of the in-app host: it speaks the stream's
// protocol but carries out no file operation. Every request is answered with
// an error naming the deployment that does, everything else is read and
// dropped, until the stream ends.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "ov/e2e_crypto/aead_key.h"
#include "ov/transport/stream_half.h"

namespace ov::host_core {

// The largest file-stream message read, in bytes of plaintext.
inline constexpr std::size_t kMaxFileStreamPlaintext = 0x1556554;
inline constexpr std::string_view kFileOpsUnsupported =
    "file ops not supported on this host (standalone host-core path; the workstation orvendal-host-service "
    "deployment supports file ops via its user-session agent)";

// Ends on the first failure (a failed hello is logged); the halves are
// released and the keys wiped whichever way it ends, cancellation included.
asio::awaitable<void> host_core_fileop_stub(std::unique_ptr<transport::SendHalf> send,
                                            std::unique_ptr<transport::RecvHalf> recv, e2e_crypto::AeadKey send_key,
                                            e2e_crypto::AeadKey recv_key);

}  // namespace ov::host_core
