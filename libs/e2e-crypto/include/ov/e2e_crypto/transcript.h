// Running SHA-256 over the handshake transcript. Both sides must feed the
// identical bytes: the label, 0x00, 0x00000004, the viewer's public key, then
// the host's (98 bytes); `for_session` does exactly that.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace ov::e2e_crypto {

class Transcript {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Transcript();
    Transcript(Transcript&& other) noexcept;
    Transcript& operator=(Transcript&& other) noexcept;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    ~Transcript();

    // The session transcript of a host and a viewer.
    static Transcript for_session(std::span<const std::uint8_t, 32> viewer_public,
                                  std::span<const std::uint8_t, 32> host_public);

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);

    Digest finalize() &&;

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace ov::e2e_crypto
