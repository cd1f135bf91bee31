/*
 * Enrols the host with its conductor by trading an install token for a device credential.
 * maybe_bootstrap starts the work when the stored state has no credential: it takes the token from
 * the install file in the system directory, picks a conductor address and passes both to
 * exchange_install_token. That posts the token with the machine's fingerprint and display name,
 * and writes the answer to env.state. The stored credential ends the cycle, since maybe_bootstrap
 * returns early once it finds one.
 */
#include "ov/host_daemon/provision.h"

#include <sys/stat.h>

#include "file_util.h"
#include "ov/base/log.h"
#include "ov/conductor_client/http_client.h"
#include "ov/conductor_client/status_text.h"
#include "ov/host_lib/device_records.h"
#include "ov/host_lib/fingerprint.h"
#include "ov/proto/json.h"
#include "text_forms.h"

namespace ov::host_daemon::provision {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::provision"};

// "install.json", put there by whoever installs the daemon; read only.
struct InstallConfig {
    std::string install_token;
    // When absent, maybe_bootstrap falls back to the address env.conductor_url gives for the
    // loaded state.
    std::optional<std::string> conductor_url;
};

constexpr auto json_schema(proto::type_tag<InstallConfig>) {
    return proto::record<InstallConfig>("InstallConfig",
                                        proto::field("install_token", &InstallConfig::install_token),
                                        proto::field("conductor_url", &InstallConfig::conductor_url, proto::optional))
        .without_array_form();
}

}  // namespace

// Tries the computer name, then HOSTNAME, then a fixed text, so the result is never blank. A
// computer name of " Studio " gives "Studio"; one of spaces alone counts as missing and falls
// through to HOSTNAME.
std::string display_name(const platform::machine::MachineInfo& machine) {
    if (auto name = machine.computer_name()) {
        // The trimmed view points into `text`, which must outlive it.
        const std::string text = conductor_client::utf8_lossy(*name);
        auto trimmed = trim_white_space(text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Unlike the computer name, this value is neither repaired nor trimmed: invalid UTF-8 or a
    // blank rules it out, anything else is returned as it stands.
    if (auto host = machine.env("HOSTNAME"); host && platform::machine::is_valid_utf8(*host) && !is_blank(*host))
        return *host;
    return "Orvendal Host";
}

// Hashes the hardware UUID, which does not depend on the machine's name. The fallback hashes the
// display name behind a prefix, so there a renamed computer gets a different fingerprint.
std::string stable_fingerprint(const platform::machine::MachineInfo& machine) {
    auto uuid = machine.hardware_uuid();
    if (uuid) return host_lib::sha256_hex(*uuid);
    kLog.warn("machine-uid unavailable; using hostname-derived fingerprint", "err", uuid.error());
    return host_lib::sha256_hex("ovhost:" + display_name(machine));
}

Status exchange_install_token(DaemonEnv& env, std::string base_url, const std::string& install_token) {
    // The path added below begins with a slash, so one left on the base would be doubled. The
    // trimmed form is also what gets stored as conductor_url.
    base_url = trim_trailing_slashes(std::move(base_url));
    host_lib::ProvisionReq body{install_token, stable_fingerprint(env.machine), display_name(env.machine), "macos"};

    // A client of its own: the exchange waits longer than the conductor
    // client's other calls.
    auto http = conductor_client::HttpClient::create({.timeout = env.periods.install_exchange});
    if (!http) return fail(std::move(http).error().context("build HTTPS client for the install exchange"));

    const std::string url = base_url + "/api/v1/install/exchange";
    conductor_client::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = host_lib::to_json(body);
    auto response = http->send(request);
    if (!response) return fail(std::move(response).error().context("install exchange POST " + url));
    // send succeeds for any answered request, whatever its status, so refusals are caught here:
    // 200 to 299 pass, 302 or 401 fail. The body is a result of its own, and one that could not be
    // read leaves the text after the colon empty.
    if (response->status < 200 || response->status > 299) {
        std::string text = response->body ? conductor_client::utf8_lossy(*response->body) : std::string();
        return fail("install exchange returned " + conductor_client::status_line(response->status) + ": " + text);
    }
    if (!response->body) return fail(std::move(response->body).error().context("parse install exchange response"));
    auto answer = host_lib::read_exchange_resp(*response->body);
    if (!answer) return fail(std::move(answer).error().context("parse install exchange response"));

    auto saved = env.state.update(
        [&](DaemonState& s) {
            // Built from a blank state, so only the pairing password survives a new enrolment.
            // Everything not set here, applied_policy_hash for one, returns to its default; a new
            // field that must outlive an exchange has to be carried over explicitly.
            DaemonState next;
            next.conductor_url = base_url;
            next.device_credential = answer->credential;
            next.pairing_password = std::move(s.pairing_password);
            next.device_id = answer->device.id.to_string();
            next.device_public_id = answer->device.public_id;
            next.device_public_id_raw = answer->device.public_id_raw;
            next.organization_id = answer->organization.id.to_string();
            next.organization_name = answer->organization.name;
            next.deployment_id = answer->deployment.id.to_string();
            next.deployment_name = answer->deployment.name;
            next.organization_logo_url = answer->organization.logo_url;
            next.deployment_logo_url = answer->deployment.logo_url;
            s = std::move(next);
            return true;
        },
        // An unusable file has been moved aside by the load and the new state
        // takes its place; one that could not be read at all stays where it
        // is, the store writes nothing over it and the exchange fails.
        [](const Error&) -> std::optional<DaemonState> { return DaemonState{}; });
    if (!saved) return fail(std::move(saved).error().context("save state after install exchange"));
    kLog.info("install-token exchange complete — daemon is now provisioned", "device_id",
              optional_text(saved->device_id), "org", optional_text(saved->organization_name), "deployment",
              optional_text(saved->deployment_name));
    return {};
}

// True only when this call completed an exchange. False covers a host already enrolled, no install
// file and a failed exchange; an error means the state or the install file could not be read or
// parsed.
Result<bool> maybe_bootstrap(DaemonEnv& env) {
    auto state = env.state.load();
    if (!state) return fail(std::move(state).error().context("load state"));
    if (state->device_credential) return false;

    const auto path = env.system_dir / kInstallFileName;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    auto bytes = read_file(path);
    if (!bytes) return fail(std::move(bytes).error().context("read " + path.string()));
    auto config = proto::from_json<InstallConfig>(*bytes);
    if (!config) return fail(std::move(config).error().context("parse " + path.string()));

    std::string base_url = config->conductor_url ? *config->conductor_url : env.conductor_url(*state);
    auto exchanged = exchange_install_token(env, std::move(base_url), config->install_token);
    // A failed exchange is logged and reported as false, not as an error. The install file stays
    // in place, so a later call tries the same token again while no credential is stored.
    if (!exchanged) {
        kLog.warn("install.json exchange failed; daemon idles until re-provisioned", "error",
                  outer_text(exchanged.error()));
        return false;
    }
    return true;
}

}  // namespace ov::host_daemon::provision
