// A UUID as the conductor writes it: hyphenated 8-4-4-4-12 hexadecimal text,
// read in either case and always written in lower case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::conductor_client {

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static std::optional<Uuid> parse(std::string_view text);
    // A random version-4 UUID from the system random source.
    static Uuid random_v4();

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::string to_string() const;

    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ov::conductor_client
