/*
 * Turns each conductor API call into an HTTP request and its answer into a typed record or a
 * ClientError. A call builds a PreparedRequest with get, post_json or post_empty, adds the bearer
 * token where the endpoint takes one, and passes it to send, which runs it on the shared
 * HttpClient. A failed exchange becomes a transport error there; an answer of whatever status goes
 * on to decode_json or decode_empty. The calls are const and keep no token or session between
 * them, so the caller supplies the credential each time.
 */
#include "ov/conductor_client/client.h"

namespace ov::conductor_client {

namespace {

ClientError transport(const Error& e) { return ClientError::transport(e.to_string()); }

}  // namespace

// Marks the header as sensitive so that its value stays out of produced text. It changes the
// request in place and returns a reference to it, which is why callers keep the request in a named
// variable and pass the result straight to send.
PreparedRequest& PreparedRequest::bearer(std::string_view token) {
    request_.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
    return *this;
}

ClientResult<Client> Client::create(std::string base_url, ClientOptions options) {
    auto http = HttpClient::create({.timeout = options.timeout});
    if (!http) return std::unexpected(transport(http.error()));
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return Client(std::move(base_url), std::move(*http));
}

// The path is appended as it stands, without escaping, so it must begin with a slash and already
// be valid URL text.
PreparedRequest Client::get(std::string_view path) const {
    PreparedRequest p;
    p.request_.method = "GET";
    p.request_.url = base_url_ + std::string(path);
    return p;
}

PreparedRequest Client::post_json(std::string_view path, std::string body) const {
    PreparedRequest p;
    p.request_.method = "POST";
    p.request_.url = base_url_ + std::string(path);
    p.request_.headers.push_back({"Content-Type", "application/json", false});
    p.request_.body = std::move(body);
    return p;
}

// Leaves the body unset and names no Content-Type, which makes HttpClient::send also hold back the
// form type libcurl would add to a POST.
PreparedRequest Client::post_empty(std::string_view path) const {
    PreparedRequest p;
    p.request_.method = "POST";
    p.request_.url = base_url_ + std::string(path);
    // libcurl would write its own Content-Length for the empty body; this one
    // takes its place so the request carries exactly the one header.
    p.request_.headers.push_back({"Content-Length", "0", false});
    return p;
}

// Fails only when no complete answer head arrived. A 404 or 500 is a success at this level, and so
// is an answer whose body broke off; the decoding step has to look at both the status and the body
// result.
ClientResult<HttpResponse> Client::send(const PreparedRequest& request, std::stop_token stop) const {
    auto response = http_.send(request.request(), stop);
    if (!response) return std::unexpected(transport(response.error()));
    return std::move(*response);
}

ClientResult<LoginResp> Client::login(const LoginReq& request) const {
    auto r = send(post_json("/auth/login", to_json(request)));
    if (!r) return std::unexpected(r.error());
    return decode_json<LoginResp>(*r);
}

ClientResult<UserView> Client::signup(const LoginReq& request) const {
    auto r = send(post_json("/auth/signup", to_json(request)));
    if (!r) return std::unexpected(r.error());
    return decode_json<UserView>(*r);
}

ClientResult<void> Client::logout(std::string_view token) const {
    auto prepared = post_empty("/auth/logout");
    auto r = send(prepared.bearer(token));
    if (!r) return std::unexpected(r.error());
    return decode_empty(*r);
}

ClientResult<UserView> Client::me(std::string_view token) const {
    auto prepared = get("/api/v1/me");
    auto r = send(prepared.bearer(token));
    if (!r) return std::unexpected(r.error());
    return decode_json<UserView>(*r);
}

ClientResult<RegisterDeviceResp> Client::register_device(std::string_view token, const Uuid& org,
                                                         const RegisterDeviceReq& request) const {
    // The organization id goes into the path as hyphenated hexadecimal text, so it needs no URL
    // escaping.
    auto prepared = post_json("/api/v1/orgs/" + org.to_string() + "/devices", to_json(request));
    auto r = send(prepared.bearer(token));
    if (!r) return std::unexpected(r.error());
    return decode_json<RegisterDeviceResp>(*r);
}

ClientResult<std::vector<DeviceView>> Client::list_devices(std::string_view token, const Uuid& org) const {
    auto prepared = get("/api/v1/orgs/" + org.to_string() + "/devices");
    auto r = send(prepared.bearer(token));
    if (!r) return std::unexpected(r.error());
    return decode_json<std::vector<DeviceView>>(*r);
}

// Takes a stop token, unlike the other calls here, so a heartbeat in flight can be abandoned. A
// requested stop comes back as a transport error carrying "request cancelled".
ClientResult<DeviceHeartbeatResp> Client::device_heartbeat(std::string_view credential,
                                                           const DeviceHeartbeatReq& request,
                                                           std::stop_token stop) const {
    auto prepared = post_json("/api/v1/devices/self/heartbeat", to_json(request));
    auto r = send(prepared.bearer(credential), stop);
    if (!r) return std::unexpected(r.error());
    return decode_json<DeviceHeartbeatResp>(*r);
}

ClientResult<RelayPickResp> Client::pick_public_relay() const {
    auto r = send(get("/api/v1/relays/pick"));
    if (!r) return std::unexpected(r.error());
    return decode_json<RelayPickResp>(*r);
}

ClientResult<RelayConnectResp> Client::device_relay_connect(std::string_view credential,
                                                            std::optional<std::string> region_hint) const {
    auto prepared = post_json("/api/v1/devices/self/relay-connect", to_json(RelayConnectReq{std::move(region_hint)}));
    auto r = send(prepared.bearer(credential));
    if (!r) return std::unexpected(r.error());
    return decode_json<RelayConnectResp>(*r);
}

ClientResult<void> Client::device_stop_sharing(std::string_view credential) const {
    auto prepared = post_empty("/api/v1/devices/self/stop-sharing");
    auto r = send(prepared.bearer(credential));
    if (!r) return std::unexpected(r.error());
    return decode_empty(*r);
}

// Prefers the message inside an ErrEnvelope. A body that does not read as one, such as a proxy's
// HTML page or an empty text, is returned whole, so the caller still sees what was answered.
std::string refusal_message(const std::string& body_text) {
    if (auto envelope = read_body<ErrEnvelope>(body_text)) return std::move(envelope->error);
    return body_text;
}

// For calls whose success carries no data: any status from 200 to 299 succeeds without a look at
// the body, even if reading it broke off.
ClientResult<void> decode_empty(const HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) return {};
    // A body that broke off counts as empty text here, so the error still reports the status,
    // which matters more than the lost message.
    std::string text = response.body ? utf8_lossy(*response.body) : std::string();
    return std::unexpected(ClientError::http(response.status, refusal_message(text)));
}

}  // namespace ov::conductor_client
