// Failures as values: an error carries its cause and the chain of context
// texts that the callers added on the way up ("send RegisterHost" -> "write
// frame" -> "stream reset").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

class Error {
public:
    explicit Error(std::string cause) : cause_(std::move(cause)) {}

    // An error from a failed system call: "<what>: <strerror(err)>".
    static Error from_errno(std::string_view what, int err);

    // Adds an outer context text; the newest context stands first in to_string().
    Error& context(std::string text) & {
        contexts_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        contexts_.push_back(std::move(text));
        return std::move(*this);
    }

    // Whether retrying the same operation later can help (a lost connection,
    // a busy device) as opposed to a permanent failure (bad input, refused).
    bool temporary() const { return temporary_; }
    Error& set_temporary(bool temporary = true) & {
        temporary_ = temporary;
        return *this;
    }
    Error&& set_temporary(bool temporary = true) && {
        temporary_ = temporary;
        return std::move(*this);
    }

    // A fixed name for what went wrong ("certificate-refused"), for a caller
    // that acts on it or puts it in its own words, such as a page telling
    // the user why a session failed; empty when the failing operation gave
    // none. Context texts added on the way up leave it as it is.
    const std::string& kind() const { return kind_; }
    Error& set_kind(std::string kind) & {
        kind_ = std::move(kind);
        return *this;
    }
    Error&& set_kind(std::string kind) && {
        kind_ = std::move(kind);
        return std::move(*this);
    }

    // The innermost text, as the failing operation reported it.
    const std::string& cause() const { return cause_; }
    // Context texts, outermost first.
    std::vector<std::string> chain() const { return {contexts_.rbegin(), contexts_.rend()}; }
    // "outer: inner: cause".
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    std::string cause_;
    std::vector<std::string> contexts_;  // innermost first
    bool temporary_ = false;
    std::string kind_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected(Error(std::move(cause))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context text to a failed result and passes a good one through.
template <class T>
Result<T> context(Result<T>&& result, std::string_view text) {
    if (!result) result.error().context(std::string(text));
    return std::move(result);
}

}  // namespace ov

// OV_TRY(auto x, expr): evaluates expr (a Result); on failure returns its error
// from the enclosing function, otherwise binds the value.
#define OV_CONCAT_INNER(a, b) a##b
#define OV_CONCAT(a, b) OV_CONCAT_INNER(a, b)
#define OV_TRY(decl, expr) OV_TRY_IMPL(OV_CONCAT(ov_try_, __LINE__), decl, expr)
#define OV_TRY_IMPL(tmp, decl, expr)                                  \
    auto tmp = (expr);                                                \
    if (!tmp) return std::unexpected(std::move(tmp).error());         \
    decl = std::move(tmp).value()

// OV_CHECK(expr): returns the error of a failed Status (or any Result) from the
// enclosing function.
#define OV_CHECK(expr)                                                            \
    do {                                                                          \
        if (auto ov_check_r = (expr); !ov_check_r)                                \
            return std::unexpected(std::move(ov_check_r).error());                \
    } while (0)

// OV_CHECK_CTX(expr, "text"): as OV_CHECK, adding a context text.
#define OV_CHECK_CTX(expr, text)                                                  \
    do {                                                                          \
        if (auto ov_check_r = (expr); !ov_check_r)                                \
            return std::unexpected(std::move(ov_check_r).error().context(text));  \
    } while (0)
