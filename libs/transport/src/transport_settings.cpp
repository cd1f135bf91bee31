/*
 * Builds the transport settings from two environment variables, falling back to defaults. Each
 * value passes through a chain in which every step relies on the one before: UTF-8 check,
 * trimming, decimal parsing, then rejection of zero. The resulting seconds are clamped before they
 * become signed chrono durations. Each call reads the environment again and returns a new settings
 * object.
 */
#include "ov/transport/transport_settings.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "ov/base/log.h"

namespace ov::transport {

namespace {

const ov::log::Target kSettingsLog{"orvendal_transport"};

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode whitespace beyond ASCII, as UTF-8 sequences.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Removes one character per pass and starts over, because ASCII and wide spaces may alternate. The
// text must be valid UTF-8, so that a matching suffix is a whole character and not the tail of
// another.
std::string_view trim(std::string_view s) {
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        if (is_space(static_cast<unsigned char>(s.front()))) {
            s.remove_prefix(1);
            changed = true;
            continue;
        }
        for (auto w : kWideSpaces)
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                changed = true;
                break;
            }
    }
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        if (is_space(static_cast<unsigned char>(s.back()))) {
            s.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto w : kWideSpaces)
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                changed = true;
                break;
            }
    }
    return s;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // A stray continuation byte (0x80 to 0xbf) matches no lead pattern and gets length 0,
        // which is refused.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        // The smallest code point per length rules out overlong forms: C0 80 decodes to 0, below
        // 0x80.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // Catches empty text and a lone "+"; a second sign fails the digit check below.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161, the digit 5
        // passes and gives exactly 2^64 - 1, while 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::uint64_t read_env_secs(std::string_view name, std::uint64_t default_secs) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return default_secs;
    std::string_view value(raw);
    if (!valid_utf8(value)) return default_secs;
    auto parsed = parse_u64(trim(value));
    // Zero counts as invalid, so these variables cannot switch a timer off.
    if (!parsed || *parsed == 0) {
        kSettingsLog.warn("invalid value; using default", "key", name, "value", value, "default_secs", default_secs);
        return default_secs;
    }
    return *parsed;
}

std::shared_ptr<const TransportSettings> tuned_transport() {
    auto settings = std::make_shared<TransportSettings>();
    auto keep_alive = read_env_secs("OV_KEEP_ALIVE_SECS", kDefaultKeepAliveSecs);
    auto idle = read_env_secs("OV_IDLE_TIMEOUT_SECS", kDefaultIdleTimeoutSecs);
    // Beyond QUIC's idle-timeout field (2^62 - 1 ms) the value is clamped:
    // such a timeout means "practically never" either way.
    constexpr std::uint64_t kMaxIdleMs = (std::uint64_t{1} << 62) - 1;
    // The largest number of seconds that still fits a signed 64-bit count of milliseconds.
    constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
    // Compared by division, since idle * 1000 could wrap first.
    std::uint64_t idle_ms = idle > kMaxIdleMs / 1000 ? kMaxIdleMs : idle * 1000;
    settings->keep_alive = std::chrono::seconds(static_cast<std::int64_t>(std::min(keep_alive, kMaxSecs)));
    settings->max_idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(idle_ms));
    return settings;
}

}  // namespace ov::transport
