// The conductor client: one base URL and one HTTP client with a 15-second
// limit per request. Every call turns its answer into a record or a
// ClientError in the same way (decode_json, decode_empty).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/conductor_client/client_error.h"
#include "ov/conductor_client/http_client.h"
#include "ov/conductor_client/records.h"

namespace ov::conductor_client {

struct ClientOptions {
    std::chrono::milliseconds timeout{15000};
};

// A request built but not yet sent. A fault found while building it (an
// unusable token) travels with it and surfaces as a transport error when it
// is sent.
class PreparedRequest {
public:
    // Adds "Authorization: Bearer <token>", kept out of every text.
    PreparedRequest& bearer(std::string_view token);
    const HttpRequest& request() const { return request_; }

private:
    friend class Client;
    HttpRequest request_;
};

class Client {
public:
    // Keeps `base_url` with every trailing "/" removed; nothing else about
    // it is checked here, so an unusable URL shows up when a request is sent.
    static ClientResult<Client> create(std::string base_url, ClientOptions options = {});

    const std::string& base_url() const { return base_url_; }

    PreparedRequest get(std::string_view path) const;
    PreparedRequest post_json(std::string_view path, std::string body) const;
    // A POST with Content-Length 0 and no body (and no Content-Type).
    PreparedRequest post_empty(std::string_view path) const;
    ClientResult<HttpResponse> send(const PreparedRequest& request, std::stop_token stop = {}) const;

    // The operations of the conductor.
    ClientResult<LoginResp> login(const LoginReq& request) const;
    ClientResult<UserView> signup(const LoginReq& request) const;
    ClientResult<void> logout(std::string_view token) const;
    ClientResult<UserView> me(std::string_view token) const;
    ClientResult<RegisterDeviceResp> register_device(std::string_view token, const Uuid& org,
                                                     const RegisterDeviceReq& request) const;
    ClientResult<std::vector<DeviceView>> list_devices(std::string_view token, const Uuid& org) const;
    ClientResult<DeviceHeartbeatResp> device_heartbeat(std::string_view credential, const DeviceHeartbeatReq& request,
                                                       std::stop_token stop = {}) const;
    ClientResult<RelayPickResp> pick_public_relay() const;
    ClientResult<RelayConnectResp> device_relay_connect(std::string_view credential,
                                                        std::optional<std::string> region_hint) const;
    ClientResult<void> device_stop_sharing(std::string_view credential) const;

private:
    Client(std::string base_url, HttpClient http) : base_url_(std::move(base_url)), http_(std::move(http)) {}

    std::string base_url_;
    HttpClient http_;
};

// The message of a refusal: the `error` text of an error envelope, else the
// whole body as received.
std::string refusal_message(const std::string& body_text);

// A success answer (200 to 299) read as the record T; a refusal as Http;
// a body that could not be read as Transport, whatever the status.
template <class T>
ClientResult<T> decode_json(const HttpResponse& response) {
    if (!response.body) return std::unexpected(ClientError::transport(response.body.error().to_string()));
    std::string text = utf8_lossy(*response.body);
    if (response.status < 200 || response.status > 299)
        return std::unexpected(ClientError::http(response.status, refusal_message(text)));
    auto record = read_body<T>(text);
    if (!record) return std::unexpected(ClientError::decode(std::move(record).error()));
    return std::move(record).value();
}

// Success for 200 to 299 whatever the body; otherwise Http, an unreadable
// body counting as empty.
ClientResult<void> decode_empty(const HttpResponse& response);

}  // namespace ov::conductor_client
