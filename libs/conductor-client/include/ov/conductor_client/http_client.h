// A small HTTP/1.1 client on libcurl, shared by the conductor client and the
// device-side calls that use a plain HTTPS client of their own (install
// exchange, support request, ad-hoc password).
//
// It sends exactly the headers the caller gives (libcurl adds only Host and,
// for a body, Content-Length): no Accept, no Expect, no User-Agent, no
// cookies. Certificates are checked against the public web roots built into
// the library (the machine's own trust settings are not consulted).
// Redirects are not followed. Plain http:// is refused unless the host is a
// loopback address, so a credential never crosses the network in the clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.h"

namespace ov::conductor_client {

struct HttpHeader {
    std::string name;
    std::string value;
    // Secrets (the Authorization header): never shown in any text this
    // module produces.
    bool sensitive = false;
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<HttpHeader> headers;
    // A POST without a body sends Content-Length 0.
    std::optional<std::string> body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    // The whole body, or the error that broke it off after the answer's
    // head had arrived (time limit, connection reset).
    Result<std::string> body = std::string();
};

struct HttpClientOptions {
    // The limit for the whole exchange, from sending until the body has been
    // read; zero means none.
    std::chrono::milliseconds timeout{0};
};

class HttpClient {
public:
    static Result<HttpClient> create(HttpClientOptions options = {});

    // Sends the request and reads the answer. Fails before the answer's head
    // has arrived: an unusable URL or header, a refused plain-HTTP host,
    // connection, TLS, time limit, or `stop` requested (the transfer is
    // abandoned at once).
    Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

private:
    struct Pool;
    explicit HttpClient(HttpClientOptions options, std::shared_ptr<Pool> pool)
        : options_(options), pool_(std::move(pool)) {}

    HttpClientOptions options_;
    // Idle libcurl handles keep their connections, so a client reuses them;
    // copies share the pool.
    std::shared_ptr<Pool> pool_;
};

// The text of an answer body as UTF-8, each invalid sequence replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether a URL may be used for a request: https://, or http:// to a
// loopback host. Also refuses what cannot be parsed as an absolute URL.
Status check_url(const std::string& url);

// The built-in root certificates (PEM), empty only in a build made without
// them, which then uses the system store.
std::string_view built_in_web_pki_roots();

}  // namespace ov::conductor_client
