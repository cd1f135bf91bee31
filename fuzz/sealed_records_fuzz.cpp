// Sealed records: a genuine record opens to the bytes sealed, nothing
// altered opens, and a receiver's counter moves only on success. The same
// over a stream: the fuzzer's bytes behind one genuine frame never open.
#include <array>
#include <vector>

#include "bytes_recv_half.h"
#include "fuzz_support.h"
#include "run_task.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/transport/encrypted_stream.h"

namespace {

using ov::e2e_crypto::AeadError;
using ov::e2e_crypto::AeadKey;
using Bytes = std::vector<std::uint8_t>;

// Each call builds a separate key object from the same bytes, so sender and receiver match while
// each keeps its own counter.
AeadKey make_key() {
    std::array<std::uint8_t, AeadKey::kKeySize> raw{};
    // Gives 3, 10, 17 and so on, cut to eight bits; a fixed key keeps runs repeatable.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto key = AeadKey::from_raw(raw);
    if (!key) ov::fuzz::fail("key construction", key.error().message());
    return std::move(*key);
}

// Takes the receiver by reference so that the calls in records share one counter, and a refusal
// that moved it would show here.
void expect_refused(AeadKey& receiver, const Bytes& record, std::string_view what) {
    const auto counter = receiver.counter();
    auto opened = receiver.open(record);
    ov::fuzz::check(!opened, what);
    // A record shorter than the tag must be told apart from one of sufficient length that fails to
    // open.
    ov::fuzz::check(opened.error() == (record.size() < AeadKey::kTagSize ? AeadError::TooShort : AeadError::Open),
                    "a refused record gives the open failure");
    ov::fuzz::check(receiver.counter() == counter, "a refused record leaves the counter");
}

// The input is the plaintext; its bytes also choose how the record is
// altered, so every position and kind of change is reached.
void records(std::span<const std::uint8_t> plaintext, std::uint8_t selector) {
    AeadKey sender = make_key();
    AeadKey receiver = make_key();
    auto record = sender.seal(plaintext);
    ov::fuzz::check(record && record->size() == plaintext.size() + AeadKey::kTagSize, "seal");

    expect_refused(receiver, Bytes(plaintext.begin(), plaintext.end()), "raw bytes do not open as a record");
    Bytes altered = *record;
    // A sealed record holds at least the tag, so the modulus is not zero and at stays inside the
    // record.
    const std::size_t at = plaintext.empty() ? 0 : plaintext[0] % altered.size();
    switch (selector % 3) {
        // Each case must really change the record. The mask has its low bit set, so the flip is
        // never empty: selector 6 gives mask 7. Cutting at a position below the size shortens the
        // record, and inserting lengthens it.
        case 0: altered[at] ^= static_cast<std::uint8_t>(selector | 1); break;
        case 1: altered.resize(at); break;
        default: altered.insert(altered.begin() + static_cast<std::ptrdiff_t>(at), selector); break;
    }
    expect_refused(receiver, altered, "an altered record does not open");

    // Runs after the refusals on purpose: the genuine record opens only if they left the
    // receiver's counter at its start.
    auto opened = receiver.open(*record);
    ov::fuzz::check(opened && Bytes(opened->begin(), opened->end()) == Bytes(plaintext.begin(), plaintext.end()),
                    "a genuine record opens to its plaintext");
    ov::fuzz::check(receiver.counter() == 1, "an opened record moves the counter");
    expect_refused(receiver, *record, "a replayed record does not open");
}

asio::awaitable<void> receive(ov::fuzz::BytesRecvHalf& stream, AeadKey& key, const Bytes& first) {
    ov::transport::EncryptedReceiver receiver(stream, key);
    auto opened = co_await receiver.recv(ov::transport::EncryptedReceiver::kMaxJsonPlaintext);
    ov::fuzz::check(opened && *opened == first, "the genuine frame opens");
    // With nothing behind the frame there is nothing to refuse, so the second read is skipped.
    if (stream.left() > 0) {
        auto next = co_await receiver.recv(ov::transport::EncryptedReceiver::kMaxJsonPlaintext);
        ov::fuzz::check(!next, "bytes the sender never sealed do not open");
    }
}

void stream(std::span<const std::uint8_t> rest, std::uint8_t selector) {
    AeadKey sender = make_key();
    AeadKey key = make_key();
    const Bytes first = {'h', 'e', 'l', 'l', 'o'};
    const Bytes record = *sender.seal(first);
    // A four-byte big-endian length prefix. Only its last byte is filled, so the record must stay
    // below 256 bytes; keep first short.
    Bytes bytes = {0, 0, 0, static_cast<std::uint8_t>(record.size())};
    bytes.insert(bytes.end(), record.begin(), record.end());
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // Chunks run from 1 to 32 bytes: selector 11 gives 5 % 32 + 1 = 6. half only views bytes,
    // which must outlive the run.
    ov::fuzz::BytesRecvHalf half(bytes, (selector >> 1) % 32 + 1);
    asio::io_context io;
    ov::fuzz::run(io, receive(half, key, first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    // Bit 0 picks the test and is shifted out for records, so selector 12 arrives there as 6.
    if (input->selector & 1) {
        stream(input->rest, input->selector);
    } else {
        records(input->rest, input->selector >> 1);
    }
    return 0;
}
