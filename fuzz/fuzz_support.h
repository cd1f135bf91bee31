// Shared by the libFuzzer targets: a failed property ends the run with what
// was seen; the first input byte chooses what a target does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace ov::fuzz {

[[noreturn]] inline void fail(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool ok, std::string_view property, std::string_view detail = {}) {
    if (!ok) fail(property, detail);
}

// Takes the first byte as the selector of what a target does with the rest.
struct Input {
    std::uint8_t selector = 0;
    std::span<const std::uint8_t> rest;

    static std::optional<Input> split(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return std::nullopt;
        return Input{data[0], {data + 1, size - 1}};
    }
    std::string_view text() const { return {reinterpret_cast<const char*>(rest.data()), rest.size()}; }
};

}  // namespace ov::fuzz
