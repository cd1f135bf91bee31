// Helpers shared by the crypto tests: hex text, and access to state that the
// public interface rightly keeps closed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov/e2e_crypto/aead_key.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"

namespace ov::e2e_crypto {

struct AeadKeyTestPeer {
    static void set_counter(AeadKey& key, std::uint64_t counter) { key.counter_ = counter; }
    static const std::array<std::uint8_t, 32>& raw(const AeadKey& key) { return key.raw_; }
};

struct EphemeralKeypairTestPeer {
    static EphemeralKeypair from_secret(std::span<const std::uint8_t, 32> secret) {
        auto pair = EphemeralKeypair::from_secret(secret);
        if (!pair) throw std::runtime_error(pair.error().message());
        return std::move(*pair);
    }
};

namespace test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    if (hex == "-") return {};
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        throw std::invalid_argument("bad hex");
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::array<std::uint8_t, 32> from_hex32(std::string_view hex) {
    auto v = from_hex(hex);
    if (v.size() != 32) throw std::invalid_argument("not 32 bytes");
    std::array<std::uint8_t, 32> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Whether the object of type T at `storage` still holds `bytes` anywhere in
// it: how the tests see that a secret was wiped.
template <class T>
bool storage_holds(const unsigned char* storage, const std::array<std::uint8_t, 32>& bytes) {
    return std::search(storage, storage + sizeof(T), bytes.begin(), bytes.end()) != storage + sizeof(T);
}

inline AeadKey key_from(std::string_view hex) {
    auto key = AeadKey::from_raw(from_hex32(hex));
    if (!key) throw std::runtime_error(key.error().message());
    return std::move(*key);
}

}  // namespace test
}  // namespace ov::e2e_crypto
