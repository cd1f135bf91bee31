/*
 * Renders a ClientError as a readable line, as a debug form with quoted text, or as the general
 * ov::Error, choosing by its kind.
 */
#include "ov/conductor_client/client_error.h"

#include "ov/base/debug_text.h"
#include "ov/conductor_client/status_text.h"

namespace ov::conductor_client {

namespace {

std::string quoted(const std::string& text) { return debug_quoted(text); }

}  // namespace

std::string ClientError::to_string() const {
    switch (kind_) {
        case Kind::transport: return "transport: " + text_;
        case Kind::http: return status_line(status_) + ": " + text_;
        case Kind::decode: return "decode: " + text_;
    }
    // Reached only if kind_ holds none of the cases above; every path must return a string.
    return text_;
}

std::string ClientError::debug_string() const {
    switch (kind_) {
        case Kind::transport: return "Transport(" + quoted(text_) + ")";
        case Kind::http:
            return "Http { status: " + std::to_string(status_) + ", message: " + quoted(text_) + " }";
        case Kind::decode: return "Decode(" + quoted(text_) + ")";
    }
    return text_;
}

ov::Error ClientError::to_error() const {
    // A transport error keeps its bare text as the inner error with the prefixed line as context;
    // the other kinds become one flat message.
    if (kind_ == Kind::transport) return ov::Error(text_).context(to_string());
    return ov::Error(to_string());
}

}  // namespace ov::conductor_client
