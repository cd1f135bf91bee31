// Structured logging: one target per module, named by the module's path
// ("orvendal_proto", "orvendal_transport::p2p_probe"), a fixed message text
// and named fields:
//
//     static const ov::log::Target kLog{"orvendal_transport"};
//     kLog.info("relay connected", "relay_addr", addr, "session_id", id);
//
// Fields are formatted only when the target's level lets the line through.
// The filter comes from OV_LOG ("info", "warn,orvendal_transport=debug", ...)
// and spdlog writes the lines; spdlog itself stays out of this header.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "ov/base/error.h"

namespace ov::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Text of a field value. Strings pass as they are; numbers in decimal; errors
// with their context chain; other types through a `to_string` they provide.
inline void append_value(std::string& out, std::string_view v) { out += v; }
inline void append_value(std::string& out, const char* v) { out += v ? v : "(null)"; }
inline void append_value(std::string& out, const std::string& v) { out += v; }
inline void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void append_value(std::string& out, const Error& e) { out += e.to_string(); }
template <class T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
void append_value(std::string& out, T v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
template <class T>
    requires requires(const T& t) { { to_string(t) } -> std::convertible_to<std::string>; }
void append_value(std::string& out, const T& v) {
    out += to_string(v);
}
template <class T>
    requires requires(const T& t) { { t.to_string() } -> std::convertible_to<std::string>; } &&
             (!std::same_as<T, Error>)
void append_value(std::string& out, const T& v) {
    out += v.to_string();
}

// Appends " name=value", quoting a value that holds a space, quote or control.
void append_field(std::string& out, std::string_view name, std::string_view value);

class Target {
public:
    // `name` must outlive the target (a string literal): threads that run on
    // while the process exits may still log through a static target.
    explicit Target(std::string_view name);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();

    std::string_view name() const { return name_; }
    bool enabled(Level level) const {
        return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
    }

    template <class... F> void trace(std::string_view msg, const F&... fields) const { log(Level::trace, msg, fields...); }
    template <class... F> void debug(std::string_view msg, const F&... fields) const { log(Level::debug, msg, fields...); }
    template <class... F> void info(std::string_view msg, const F&... fields) const { log(Level::info, msg, fields...); }
    template <class... F> void warn(std::string_view msg, const F&... fields) const { log(Level::warn, msg, fields...); }
    template <class... F> void error(std::string_view msg, const F&... fields) const { log(Level::error, msg, fields...); }

    template <class... F>
    void log(Level level, std::string_view msg, const F&... fields) const {
        static_assert(sizeof...(F) % 2 == 0, "fields come in name, value pairs");
        if (!enabled(level)) return;
        std::string text;
        append_fields(text, fields...);
        emit(level, msg, text);
    }

    // Applied by the filter; not for callers.
    void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

private:
    static void append_fields(std::string&) {}
    template <class V, class... Rest>
    static void append_fields(std::string& out, std::string_view name, const V& value, const Rest&... rest) {
        std::string v;
        append_value(v, value);
        append_field(out, name, v);
        append_fields(out, rest...);
    }
    void emit(Level level, std::string_view msg, std::string_view fields) const;

    std::string_view name_;
    std::atomic<int> level_;
};

struct Options {
    // The filter text; empty means the OV_LOG environment variable, and an
    // unset variable means "info".
    std::string filter;
    // Also write to this file (the application's log file); empty: stdout only.
    std::string file_path;
    // Colour on a terminal unless NO_COLOR is set to a non-empty value.
    bool color = true;
    // Write every line through at once (a long-running program whose log
    // file is read while it runs); otherwise from warnings up.
    bool flush_every_line = false;
};

// Sets up the output and the filter. Programs call it once from main; without
// it lines go to stdout with the OV_LOG filter. A filter that does not parse
// never stops a program: it logs at "info" and says once, at warn, which item
// it ignored. Fails only when the output cannot be opened.
Status init(const Options& options);

// The filter a program runs with for a filter text: the text itself when it
// parses, else "info" together with the first item that does not parse.
struct FilterChoice {
    std::string filter;
    std::optional<std::string> ignored_item;
};
FilterChoice choose_filter(std::string_view filter);

// Parses and applies a filter: a comma-separated list of "level" (the default)
// and "module=level" items. A module item covers the module and its sub-targets
// ("orvendal_transport" covers "orvendal_transport::p2p_probe"); the longest
// matching item wins. An unparsable filter is refused and nothing changes.
Status set_filter(std::string_view filter);

// The level a target of this name gets under the current filter.
Level level_for(std::string_view target);

// For tests: while a Capture lives, every line that passes the filter is also
// recorded in it (the lines still go to the output).
struct Line {
    Level level;
    std::string target;
    std::string message;
    std::string fields;  // " name=value ..." as written
};

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // How many recorded lines carry this fixed message text.
    std::size_t count(std::string_view message) const;

    void record(Line line);

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace ov::log
