#include "ov/transport/encrypted_stream.h"

#include <limits>

#include "ov/transport/stream_framing.h"

namespace ov::transport {

asio::awaitable<Status> EncryptedSender::send(std::span<const std::uint8_t> plaintext) {
    auto record = key_->seal(plaintext);
    if (!record) co_return fail(e2e_crypto::to_error(record.error()).context("AEAD seal"));
    co_return co_await send_framed(*stream_, *record);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> EncryptedReceiver::recv(std::size_t max_plaintext) {
    // The limit is on the plaintext; the frame also carries the tag. A limit
    // near the top of the range must not wrap round to a small one.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t max_record =
        max_plaintext > kMax - e2e_crypto::AeadKey::kTagSize ? kMax : max_plaintext + e2e_crypto::AeadKey::kTagSize;
    auto record = co_await recv_framed(*stream_, max_record);
    if (!record) co_return fail(std::move(record).error());
    auto plaintext = key_->open(*record);
    if (!plaintext)
        co_return fail(e2e_crypto::to_error(plaintext.error()).context("AEAD open (tampering, wrong key, or out-of-order frame)"));
    co_return std::move(*plaintext);
}

}  // namespace ov::transport
