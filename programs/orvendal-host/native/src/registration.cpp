#include "ov/host_lib/registration.h"

#include "ov/base/log.h"
#include "ov/conductor_client/client.h"
#include "ov/host_lib/fingerprint.h"
#include "log_target.h"

namespace ov::host_lib {

bool binding_serves(const Persisted& s, const Uuid& user) {
    if (s.credential_user_id) return *s.credential_user_id == user;
    return s.deployment_config_id.has_value();
}

TextResult clear_device_credential(const AppHandle& app, AppData& data) {
    data.with_state([](Persisted& s) {
        s.device_credential.reset();
        s.device_id.reset();
        s.device_public_id_raw.reset();
        s.organization_id.reset();
    });
    return save_persisted(app, data);
}

TextResult ensure_device_registered(const AppHandle& app, AppData& data) {
    auto token = data.auth_token();
    if (!token) return std::unexpected(std::string("not logged in"));
    auto user_id = data.user_id();
    if (!user_id) return std::unexpected(std::string("no user_id in persisted state"));

    auto client = conductor_client::Client::create(data.conductor_url(app), {.timeout = app.conductor_timeout});
    if (!client) return std::unexpected(client.error().to_string());

    Persisted copy = data.snapshot();
    if (copy.device_credential) {
        // Whose the credential is, not who is signed in now: a sign-in
        // writes its user before it gets here, and a sign-out leaves the
        // credential of the user who left.
        if (binding_serves(copy, *user_id) && copy.device_id) {
            if (copy.organization_name && !copy.organization_name->empty()) return {};
            kLog.info(
                "device registered but state.json is missing organization_name; re-calling register_device to "
                "backfill (v66 self-heal)");
        } else {
            kLog.info("stored device credential belongs to a different user; re-registering");
            if (auto cleared = clear_device_credential(app, data); !cleared) return cleared;
        }
    }

    auto me = client->me(*token);
    if (!me) return std::unexpected(me.error().to_string());
    if (!me->default_org_id) return std::unexpected(std::string("conductor did not surface a default_org_id"));

    conductor_client::RegisterDeviceReq request;
    // Computed outside the lock: the fingerprint reads the hardware id. Only
    // a value the record still lacks is stored, so a value pinned meanwhile
    // by another run wins.
    auto held = data.with_state([](Persisted& s) {
        return std::pair{s.machine_fingerprint, s.host_display_name};
    });
    std::string fingerprint = held.first ? *held.first : stable_fingerprint(*app.machine);
    std::string display_name = held.second ? *held.second : default_display_name(*app.machine);
    data.with_state([&](Persisted& s) {
        if (!s.machine_fingerprint) s.machine_fingerprint = fingerprint;
        if (!s.host_display_name) s.host_display_name = display_name;
        request.fingerprint = *s.machine_fingerprint;
        request.display_name = *s.host_display_name;
    });
    request.platform = "macos";

    auto registered = client->register_device(*token, *me->default_org_id, request);
    if (!registered) return std::unexpected(registered.error().to_string());

    // The registration of the device already held, over a credential of the
    // same user, rotates it and leaves what runs as it is.
    data.with_registration(*user_id, [&](Persisted& s) {
        s.device_id = registered->device.id;
        s.device_credential = registered->credential;
        s.device_public_id_raw = registered->device.public_id_raw;
        s.organization_id = registered->device.organization_id;
        s.host_display_name = registered->device.display_name;
        if (registered->organization) {
            s.organization_name = registered->organization->name;
            s.organization_logo_url = registered->organization->logo_url;
        }
    });
    return save_persisted(app, data);
}

}  // namespace ov::host_lib
