#include "ov/transport/encrypted_stream.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "ov/transport/stream_framing.h"

namespace ov::transport {

namespace {
// A buffer beyond this is freed after its send rather than kept for the next.
constexpr std::size_t kKeptFrameBuffer = std::size_t{1} << 20;
constexpr std::size_t kPrefix = 4;
}  // namespace

std::span<std::uint8_t> SealBuffer::take(std::size_t size) {
    if (capacity_ < size) {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
    }
    return {bytes_.get(), size};
}

void SealBuffer::trim() {
    if (capacity_ > kKeptFrameBuffer) {
        bytes_.reset();
        capacity_ = 0;
    }
}

// Not a coroutine of its own: the record's one frame is the two-piece one's.
asio::awaitable<Status> send_sealed(SendHalf& stream, e2e_crypto::AeadKey& key, SealBuffer& buffer,
                                    std::span<const std::uint8_t> plaintext) {
    return send_sealed(stream, key, buffer, plaintext, {});
}

asio::awaitable<Status> send_sealed(SendHalf& stream, e2e_crypto::AeadKey& key, SealBuffer& buffer,
                                    std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    using e2e_crypto::AeadKey;
    const std::size_t record_size = AeadKey::sealed_size(head.size() + body.size());
    if (record_size > kMaxFramePayload) {
        // Sealed all the same, so the counter moves as for any failed write.
        std::vector<std::uint8_t> record(record_size);
        if (auto r = key.seal_into(head, body, record); !r)
            co_return fail(e2e_crypto::to_error(r.error()).context("AEAD seal"));
        co_return co_await send_framed(stream, record);
    }
    // The frame (prefix and record) is sealed in place and written in one
    // piece.
    std::span<std::uint8_t> frame = buffer.take(kPrefix + record_size);
    if (auto r = key.seal_into(head, body, frame.subspan(kPrefix)); !r)
        co_return fail(e2e_crypto::to_error(r.error()).context("AEAD seal"));
    const auto prefix = frame_prefix(static_cast<std::uint32_t>(record_size));
    std::copy(prefix.begin(), prefix.end(), frame.begin());
    auto status = co_await stream.write_all(frame);
    buffer.trim();
    co_return status;
}

asio::awaitable<Status> EncryptedSender::send(std::span<const std::uint8_t> plaintext) {
    co_return co_await send_sealed(*stream_, *key_, buffer_, plaintext);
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
