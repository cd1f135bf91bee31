/*
 * Binds this machine to an organization by exchanging an install token for a device credential,
 * then uses that credential for support requests and ad-hoc passwords. The token comes from a
 * deployment file at bootstrap or from the caller of provision_device. Both ways go through
 * exchange, store_binding and save_persisted, in that order, so a failed exchange leaves the
 * binding as it was. Later calls copy what they need out of the shared state first and send their
 * request afterwards.
 */
#include "ov/host_lib/device_cred.h"

#include <sys/stat.h>

#include <variant>

#include "ov/base/log.h"
#include "ov/conductor_client/http_client.h"
#include "ov/conductor_client/status_text.h"
#include "ov/host_lib/fingerprint.h"
#include "file_io.h"

namespace ov::host_lib::device_cred {

namespace fs = std::filesystem;
using conductor_client::HttpClient;
using conductor_client::HttpRequest;
using conductor_client::HttpResponse;
using conductor_client::status_line;
using conductor_client::utf8_lossy;

namespace {

const ov::log::Target kLog{"orvendal_host_lib::device_cred"};
const ov::log::Target kAppLog{"orvendal_host_lib"};

constexpr std::string_view kSidecarName = "orvendal.config.json";

// Redirects and other answers outside 200 to 299 count as refusals.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A device-side call: a plain client of its own, bounded by the handle's
// limit, no conductor-client decoding.
Result<HttpResponse> post_json(const AppHandle& app, std::string url, std::string body,
                               std::optional<std::string> bearer) {
    OV_TRY(auto http, HttpClient::create({.timeout = app.device_call_timeout}));
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer, true});
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = std::move(body);
    return http.send(request);
}

// The body is a result of its own and may have failed to arrive; a refusal is then still reported
// by its status, with empty text.
std::string body_text_or_empty(const HttpResponse& r) { return r.body ? utf8_lossy(*r.body) : std::string(); }

// The HTTP client's text for a success answer it could not decode.
std::string undecodable(const std::string& reason) { return "error decoding response body: " + reason; }

// The exchange's outcomes, told apart because its two callers word them
// differently.
struct SendFailed {
    Error error;
};
struct Refused {
    std::uint16_t status;
    std::string body;
};
struct Undecodable {
    Error error;
};
using ExchangeOutcome = std::variant<ExchangeResp, SendFailed, Refused, Undecodable>;

// Sent without a bearer, since the device has no credential yet and the install token travels in
// the body. The status is checked before the body, so a refusal with an unreadable body is still
// Refused and not Undecodable.
ExchangeOutcome exchange(const AppHandle& app, const std::string& base_url, const ProvisionReq& req) {
    auto response = post_json(app, base_url + "/api/v1/install/exchange", to_json(req), std::nullopt);
    if (!response) return SendFailed{response.error()};
    if (!is_success(response->status)) return Refused{response->status, body_text_or_empty(*response)};
    if (!response->body) return Undecodable{response->body.error()};
    auto parsed = read_exchange_resp(*response->body);
    if (!parsed) return Undecodable{parsed.error()};
    return std::move(*parsed);
}

// Changes only the state in memory; both callers save it right after and return an error if that
// fails. The display name in the answer replaces the stored one.
void store_binding(AppData& data, const ExchangeResp& r) {
    data.with_state([&](Persisted& s) {
        s.device_id = r.device.id;
        s.device_credential = r.credential;
        s.device_public_id_raw = r.device.public_id_raw;
        s.host_display_name = r.device.display_name;
        s.organization_id = r.organization.id;
        s.organization_name = r.organization.name;
        s.organization_logo_url = r.organization.logo_url;
        s.deployment_config_id = r.deployment.id;
        s.deployment_config_name = r.deployment.name;
        s.deployment_logo_url = r.deployment.logo_url;
    });
}

}  // namespace

// Tries the system folder, then the user's folder, then the path from the environment, and returns
// the first file that can be read and parsed. The environment path therefore counts only when
// neither folder yields a usable file.
std::optional<std::pair<fs::path, SidecarConfig>> load_sidecar(const AppHandle& app) {
    std::vector<fs::path> candidates;
    candidates.push_back(app.system_support_dir / kSidecarName);
    if (app.config_dir) candidates.push_back(*app.config_dir / kSidecarName);
    if (auto env = app.machine->env("OV_SIDECAR_CONFIG")) candidates.emplace_back(*env);

    for (const auto& path : candidates) {
        struct stat st{};
        // A file that is not there is the normal case and is passed over silently; one that exists
        // but cannot be used gets a warning, and the search goes on.
        if (::stat(path.c_str(), &st) != 0) continue;
        auto bytes = detail::read_whole_file(path, true);
        if (!bytes) {
            kLog.warn("sidecar read failed", "path", path.string(), "error", bytes.error());
            continue;
        }
        auto config = read_sidecar_config(*bytes);
        if (!config) {
            kLog.warn("sidecar parse failed", "path", path.string(), "error", config.error());
            continue;
        }
        kLog.info("sidecar config loaded", "path", path.string());
        return std::pair{path, std::move(*config)};
    }
    return std::nullopt;
}

// The environment comes before the stored address and that before the built-in default. An empty
// variable counts as unset. Trailing slashes go because callers append paths that begin with one,
// which would otherwise give a double slash.
std::string conductor_url(const AppHandle& app, const Persisted& state) {
    if (auto env = app.machine->env("OV_CONDUCTOR_URL"); env && !env->empty()) return trim_trailing_slashes(*env);
    if (state.conductor_url) return trim_trailing_slashes(*state.conductor_url);
    return trim_trailing_slashes(app.default_conductor_url);
}

// Gives true only when a new binding was made and saved. False means there was nothing to do: a
// credential is already there, no file was found, or the file has no token.
Result<bool> bootstrap_from_sidecar(const AppHandle& app, AppData& data) {
    if (data.with_state([](Persisted& s) { return s.device_credential.has_value(); })) return false;
    auto found = load_sidecar(app);
    if (!found) return false;
    auto& [path, config] = *found;
    if (!config.install_token) {
        kLog.info("sidecar has no install_token; skipping", "path", path.string());
        return false;
    }
    if (config.conductor_url) {
        kAppLog.info("conductor address of the account and session calls taken from the deployment file", "url",
                     *config.conductor_url);
        // Must come before the base address is worked out below, so that the exchange itself goes
        // to the address from the file, unless the environment overrides it.
        data.with_state([&](Persisted& s) { s.conductor_url = config.conductor_url; });
    }

    ProvisionReq req;
    req.install_token = *config.install_token;
    req.fingerprint = stable_fingerprint(*app.machine);
    if (config.display_name) {
        req.display_name = *config.display_name;
    } else {
        // Without a name in the file, the stored one is used, and the fixed text only if there is
        // none.
        req.display_name = data.with_state([](Persisted& s) { return s.host_display_name; }).value_or("Orvendal Host");
    }
    req.platform = "macos";
    std::string base_url = conductor_url(app, data.snapshot());

    auto outcome = exchange(app, base_url, req);
    if (auto* e = std::get_if<SendFailed>(&outcome)) return fail(std::move(e->error).context("install exchange request"));
    if (auto* r = std::get_if<Refused>(&outcome))
        return fail("install exchange returned " + status_line(r->status) + ": " + r->body);
    if (auto* u = std::get_if<Undecodable>(&outcome)) return fail(std::move(u->error).context("install exchange parse"));
    const auto& resp = std::get<ExchangeResp>(outcome);

    store_binding(data, resp);
    if (auto saved = save_persisted(app, data); !saved) return fail(saved.error());
    kLog.info("sidecar bootstrap completed", "path", path.string(), "org_id", resp.organization.id.to_string(),
              "device_id", resp.device.id.to_string());
    return true;
}

void run_bootstrap_task(const AppHandle& app, AppData& data) {
    auto outcome = bootstrap_from_sidecar(app, data);
    if (!outcome) {
        auto chain = outcome.error().chain();
        // Logs only the first entry of the chain, for example "install exchange request", and
        // falls back to the cause when the chain is empty.
        kAppLog.warn("sidecar bootstrap failed", "error", chain.empty() ? outcome.error().cause() : chain.front());
        return;
    }
    if (!*outcome) return;
    // The payload is JSON, hence the inner quotes. A handle without an event channel is turned
    // into a failed status, so it ends in the same warning as an emit that fails.
    Status emitted = app.events ? app.events->emit("host-mode-changed", "\"configured\"")
                                : Status(fail("no event channel"));
    if (!emitted) kAppLog.warn("emit host-mode-changed failed", "error", emitted.error());
}

// Unlike the bootstrap, this does not look for an existing credential, so a successful exchange
// replaces the current binding.
std::expected<DeviceStateView, std::string> provision_device(const AppHandle& app, AppData& data,
                                                             const ProvisionReq& req) {
    std::string base_url = conductor_url(app, data.snapshot());
    auto outcome = exchange(app, base_url, req);
    if (auto* e = std::get_if<SendFailed>(&outcome)) return std::unexpected(e->error.to_string());
    if (auto* r = std::get_if<Refused>(&outcome))
        return std::unexpected("install exchange failed (" + status_line(r->status) + "): " + r->body);
    if (auto* u = std::get_if<Undecodable>(&outcome)) return std::unexpected(undecodable(u->error.to_string()));
    store_binding(data, std::get<ExchangeResp>(outcome));
    if (auto saved = save_persisted(app, data); !saved) return std::unexpected(saved.error());
    return DeviceStateView::from_persisted(data.snapshot());
}

std::expected<std::string, std::string> device_request_help(const AppHandle& app, AppData& data,
                                                            const HelpReq& req) {
    struct Binding {
        std::string credential;
        Uuid org;
        Uuid device;
        std::optional<Uuid> deployment;
        std::string base_url;
    };
    // Credential, organization and device are copied in one step so that they belong to the same
    // binding, and the network call runs outside with_state. If one of the three is missing,
    // nothing is sent.
    auto binding = data.with_state([&](Persisted& s) -> std::optional<Binding> {
        if (!s.device_credential || !s.organization_id || !s.device_id) return std::nullopt;
        return Binding{*s.device_credential, *s.organization_id, *s.device_id, s.deployment_config_id,
                       conductor_url(app, s)};
    });
    if (!binding) return std::unexpected(std::string("device not provisioned"));

    std::string url = binding->base_url + "/api/v1/orgs/" + binding->org.to_string() + "/devices/" +
                      binding->device.to_string() + "/support-request";
    auto response = post_json(app, std::move(url), to_json(HelpRequestBody{binding->deployment, req.message}),
                              binding->credential);
    if (!response) return std::unexpected(response.error().to_string());
    if (!is_success(response->status))
        return std::unexpected("support request failed (" + status_line(response->status) +
                               "): " + body_text_or_empty(*response));
    if (!response->body) return std::unexpected(undecodable(response->body.error().to_string()));
    // The answer only has to be valid JSON; it is handed on as text without being decoded into a
    // type.
    auto value = validate_json_value(*response->body);
    if (!value) return std::unexpected(undecodable(value.error().to_string()));
    return std::move(*value);
}

TextResult device_post_ad_hoc_password(const AppHandle& app, AppData& data, const std::string& password) {
    struct Binding {
        std::string credential;
        Uuid org;
        Uuid device;
        std::string base_url;
    };
    // The same three values are required as for a support request; the deployment is left out
    // because this request does not send it.
    auto binding = data.with_state([&](Persisted& s) -> std::optional<Binding> {
        if (!s.device_credential || !s.organization_id || !s.device_id) return std::nullopt;
        return Binding{*s.device_credential, *s.organization_id, *s.device_id, conductor_url(app, s)};
    });
    if (!binding) return std::unexpected(std::string("device not provisioned"));

    std::string url = binding->base_url + "/api/v1/orgs/" + binding->org.to_string() + "/devices/" +
                      binding->device.to_string() + "/ad-hoc-password";
    auto response = post_json(app, std::move(url), to_json(AdHocPasswordBody{password}), binding->credential);
    if (!response) return std::unexpected(response.error().to_string());
    // The answer's body is not looked at on success, so an unreadable one is no error here.
    if (is_success(response->status)) return {};
    return std::unexpected("ad-hoc password push failed (" + status_line(response->status) +
                           "): " + body_text_or_empty(*response));
}

}  // namespace ov::host_lib::device_cred
