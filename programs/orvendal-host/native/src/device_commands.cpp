/*
 * Adapts the device functions to the form the page expects: views become JSON text, successes
 * without a value become "null", and error strings pass through. Only clear_device changes the
 * stored state itself.
 */
#include "ov/host_lib/commands.h"
#include "ov/host_lib/device_cred.h"
#include "ov/host_lib/registration.h"

namespace ov::host_lib {

CommandResult register_machine(const AppHandle& app, AppData& data) {
    if (auto r = ensure_device_registered(app, data); !r) return std::unexpected(r.error());
    return std::string("null");
}

CommandResult provision_device(const AppHandle& app, AppData& data, const ProvisionReq& req) {
    auto view = device_cred::provision_device(app, data, req);
    if (!view) return std::unexpected(view.error());
    return to_json(*view);
}

CommandResult device_state(const AppHandle&, AppData& data) {
    return to_json(DeviceStateView::from_persisted(data.snapshot()));
}

CommandResult clear_device(const AppHandle& app, AppData& data) {
    // Undoes the device binding but leaves the login, the conductor address and the host's display
    // name. With the credential gone, bootstrap_from_sidecar no longer returns early and may
    // provision the device again from a deployment file; the display name then serves as its
    // fallback.
    data.with_state([](Persisted& s) {
        s.device_credential.reset();
        s.device_id.reset();
        s.device_public_id_raw.reset();
        s.organization_id.reset();
        s.organization_name.reset();
        s.organization_logo_url.reset();
        s.deployment_config_id.reset();
        s.deployment_config_name.reset();
        s.deployment_logo_url.reset();
    });
    if (auto saved = save_persisted(app, data); !saved) return std::unexpected(saved.error());
    return std::string("null");
}

CommandResult device_request_help(const AppHandle& app, AppData& data, const HelpReq& req) {
    return device_cred::device_request_help(app, data, req);
}

CommandResult device_post_ad_hoc_password(const AppHandle& app, AppData& data, const std::string& password) {
    if (auto r = device_cred::device_post_ad_hoc_password(app, data, password); !r) return std::unexpected(r.error());
    return std::string("null");
}

}  // namespace ov::host_lib
