// Sealed records on a stream: each frame's payload is one record of the
// stream's AeadKey (tag, then ciphertext). The pairings only borrow their
// stream half and key; the caller owns both and may move a key (with its
// counter) to another stream and pair it anew.
//
// Because the nonce is the key's counter, a receiver that failed once is out
// of step with its sender for good; callers end that stream.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/proto/json.h"
#include "ov/transport/stream_half.h"

namespace ov::transport {

// The buffer a record is sealed into before it is written: kept between
// records by whoever writes a stream's records in turn, so a record costs no
// allocation of its own. Never zero-filled, because the seal overwrites
// every byte.
class SealBuffer {
public:
    std::span<std::uint8_t> take(std::size_t size);
    // Gives back a buffer that grew for one large record.
    void trim();

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

// Seals `plaintext` with `key` into `buffer` and writes it on `stream` as one
// frame. The key's counter advances before the write, so a record whose
// write fails has still used its counter value.
asio::awaitable<Status> send_sealed(SendHalf& stream, e2e_crypto::AeadKey& key, SealBuffer& buffer,
                                    std::span<const std::uint8_t> plaintext);
// The same for the plaintext `head` followed by `body`, sealed from where
// they lie into `buffer`: the record costs no buffer but that one.
asio::awaitable<Status> send_sealed(SendHalf& stream, e2e_crypto::AeadKey& key, SealBuffer& buffer,
                                    std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

class EncryptedSender {
public:
    EncryptedSender(SendHalf& stream, e2e_crypto::AeadKey& key) : stream_(&stream), key_(&key) {}

    // Seals and writes one record. The key's counter advances before the
    // write, so a record whose write fails has still used its counter value.
    // One sender must not have two sends in flight: they share its buffer.
    asio::awaitable<Status> send(std::span<const std::uint8_t> plaintext);

    // Sends one message as compact JSON. The writer cannot fail for the
    // message types of this system, so there is no encoding error to report.
    template <class T>
    asio::awaitable<Status> send_json(const T& message) {
        std::string text;
        text.reserve(128);
        proto::append_json(text, message);
        co_return co_await send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

private:
    SendHalf* stream_;
    e2e_crypto::AeadKey* key_;
    SealBuffer buffer_;
};

// A string object rather than a literal: with the literal's length in view,
// GCC 12 follows the moved text down the small-buffer branch it can never
// take and warns of a copy past the buffer's end (-Warray-bounds).
inline const std::string kDeserializeContext = "deserialize JSON from decrypted frame";

class EncryptedReceiver {
public:
    // The largest JSON message read with recv_json.
    static constexpr std::size_t kMaxJsonPlaintext = 65536;

    EncryptedReceiver(RecvHalf& stream, e2e_crypto::AeadKey& key) : stream_(&stream), key_(&key) {}

    // Reads and opens one record whose plaintext is at most `max_plaintext`
    // bytes.
    asio::awaitable<Result<std::vector<std::uint8_t>>> recv(std::size_t max_plaintext);

    // Receives one record holding one JSON document of type T (white space
    // may follow it, nothing else).
    template <class T>
    asio::awaitable<Result<T>> recv_json_with_max(std::size_t max_plaintext) {
        auto plaintext = co_await recv(max_plaintext);
        if (!plaintext) co_return std::unexpected(std::move(plaintext).error());
        auto message = proto::from_json<T>(std::span<const std::uint8_t>(*plaintext));
        co_return context(std::move(message), kDeserializeContext);
    }

    template <class T>
    asio::awaitable<Result<T>> recv_json() {
        co_return co_await recv_json_with_max<T>(kMaxJsonPlaintext);
    }

private:
    RecvHalf* stream_;
    e2e_crypto::AeadKey* key_;
};

}  // namespace ov::transport
