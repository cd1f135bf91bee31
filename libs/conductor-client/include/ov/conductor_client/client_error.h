// The one error of every conductor call. Its display text is what the web
// page, the log lines and the daemon's error chains show, so it is built in
// exactly one place.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ov/base/error.h"

namespace ov::conductor_client {

class ClientError {
public:
    enum class Kind { transport, http, decode };

    // The HTTP client could not be built, the request could not be built or
    // sent, or the answer could not be read; `description` is the HTTP
    // client's own text.
    static ClientError transport(std::string description) {
        return ClientError(Kind::transport, 0, std::move(description));
    }
    // The conductor answered with a status outside 200 to 299.
    static ClientError http(std::uint16_t status, std::string message) {
        return ClientError(Kind::http, status, std::move(message));
    }
    // A success answer whose body is not the expected record; `description`
    // is the JSON reader's text with its position.
    static ClientError decode(std::string description) {
        return ClientError(Kind::decode, 0, std::move(description));
    }

    Kind kind() const { return kind_; }
    // The status of an `http` error; 0 for the other kinds.
    std::uint16_t status() const { return status_; }
    // The `http` message, or the transport or decode description.
    const std::string& message() const { return text_; }

    // "transport: ...", "401 Unauthorized: ...", "decode: ...".
    std::string to_string() const;
    // Transport("..."), Http { status: 401, message: "..." }, Decode("...").
    std::string debug_string() const;
    // As a link of an error chain: a transport failure names the HTTP
    // client's error as its cause, so the chain shows it twice; the other
    // kinds have no cause.
    ov::Error to_error() const;

    bool operator==(const ClientError&) const = default;

private:
    ClientError(Kind kind, std::uint16_t status, std::string text)
        : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_;
    std::uint16_t status_;
    std::string text_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace ov::conductor_client
