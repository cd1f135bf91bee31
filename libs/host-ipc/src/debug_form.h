// Builder for the log forms of the link messages, in the shape developers of
// the peer programs know from their logs: `Name { member: value, ... }`, texts
// in double quotes, optional members as Some(..) or None.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/debug_text.h"

namespace ov::host_ipc::detail {

// Stands in for a secret's value; never derived from it.
inline constexpr std::string_view kSecretMask = "<redacted>";

class DebugForm {
public:
    explicit DebugForm(std::string_view name) : out_(name) {}

    DebugForm& text(std::string_view name, std::string_view value) { return raw(name, debug_quoted(value)); }
    DebugForm& text(std::string_view name, const std::string& value) { return raw(name, debug_quoted(value)); }
    DebugForm& text(std::string_view name, const std::optional<std::string>& value) {
        return raw(name, value ? "Some(" + debug_quoted(*value) + ")" : std::string("None"));
    }
    DebugForm& flag(std::string_view name, const std::optional<bool>& value) {
        return raw(name, value ? std::string(*value ? "Some(true)" : "Some(false)") : std::string("None"));
    }
    DebugForm& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
    DebugForm& number(std::string_view name, std::uint64_t value) { return raw(name, std::to_string(value)); }
    DebugForm& number(std::string_view name, const std::optional<std::uint32_t>& value) {
        return raw(name, value ? "Some(" + std::to_string(*value) + ")" : std::string("None"));
    }
    // A secret shows only whether it is there.
    DebugForm& secret(std::string_view name, const std::string&) { return raw(name, kSecretMask); }
    DebugForm& secret(std::string_view name, const std::optional<std::string>& value) {
        return raw(name, value ? "Some(" + std::string(kSecretMask) + ")" : std::string("None"));
    }
    DebugForm& raw(std::string_view name, std::string_view value);

    std::string finish();

private:
    std::string out_;
    bool any_ = false;
};

}  // namespace ov::host_ipc::detail
