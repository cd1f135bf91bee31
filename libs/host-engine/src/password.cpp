#include "ov/host_engine/password.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "ov/base/log.h"

namespace ov::host_engine {

namespace {

constexpr std::uint64_t kN = kPasswordAlphabet.size();

std::uint32_t random_word() {
    std::array<unsigned char, 4> b{};
    // OpenSSL's generator is seeded from the system and reseeds itself; a
    // failure here means the machine has no usable entropy at all, and no
    // password is better than a guessable one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (RAND_bytes(b.data(), static_cast<int>(b.size())) == 1) {
            std::uint32_t v;
            std::memcpy(&v, b.data(), sizeof v);
            return v;
        }
    }
    static const ov::log::Target log{"orvendal_host_engine"};
    log.error("system random source failed; cannot make a pairing password");
    std::abort();
}

}  // namespace

std::uint32_t password_index(std::uint32_t c, const std::function<std::uint32_t()>& next_word) {
    const std::uint64_t product = std::uint64_t{c} * kN;
    auto index = static_cast<std::uint32_t>(product >> 32);
    const auto low = static_cast<std::uint32_t>(product);
    // Only a low half within 30 of the top can carry into the index once the
    // fraction below it is known; one more word settles that.
    if (low >= static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(kN - 1))) {
        const std::uint64_t d_product = std::uint64_t{next_word()} * kN;
        const auto d_high = static_cast<std::uint32_t>(d_product >> 32);
        const std::uint64_t sum = std::uint64_t{low} + d_high;
        index += static_cast<std::uint32_t>(sum >> 32);
    }
    return index;
}

std::string generate_password() {
    std::string out;
    out.reserve(kPasswordLength);
    for (std::size_t i = 0; i < kPasswordLength; ++i) out += kPasswordAlphabet[password_index(random_word(), random_word)];
    return out;
}

}  // namespace ov::host_engine
