/*
 * Carries out the page's account commands: each talks to the conductor through a client made for
 * that call, or works on the stored state, and answers with JSON text or a plain error string.
 * Commands without a result answer "null". Changes to the login are made in the shared state first
 * and then written out with save_persisted.
 */
#include "ov/base/log.h"
#include "ov/conductor_client/client.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/registration.h"
#include "log_target.h"

namespace ov::host_lib {

namespace {

using conductor_client::Client;

// Makes a failure that converts to CommandResult, so each error path is a single return.
std::unexpected<std::string> text(std::string t) { return std::unexpected(std::move(t)); }

}  // namespace

CommandResult login(const AppHandle& app, AppData& data, const std::string& email, const std::string& password) {
    auto client = Client::create(data.conductor_url(app), {.timeout = app.conductor_timeout});
    if (!client) return text(client.error().to_string());
    auto resp = client->login({email, password});
    if (!resp) return text(resp.error().to_string());
    data.with_state([&](Persisted& s) {
        s.auth_token = resp->token;
        s.user_email = resp->user.email;
        s.user_id = resp->user.id;
    });
    if (auto saved = save_persisted(app, data); !saved) return text(saved.error());
    // The login is already saved here, so a failed registration is logged and the command still
    // succeeds.
    if (auto registered = ensure_device_registered(app, data); !registered)
        kLog.warn("post-login auto-register failed; start-session will retry", "error", registered.error());
    return conductor_client::to_json(resp->user);
}

// Stores nothing and yields no token, so the new user still has to log in.
CommandResult signup(const AppHandle& app, AppData& data, const std::string& email, const std::string& password) {
    auto client = Client::create(data.conductor_url(app), {.timeout = app.conductor_timeout});
    if (!client) return text(client.error().to_string());
    auto user = client->signup({email, password});
    if (!user) return text(user.error().to_string());
    return conductor_client::to_json(*user);
}

CommandResult logout(const AppHandle& app, AppData& data) {
    // Token and address are read before the state is cleared, because the call to the conductor at
    // the end still needs the token.
    auto token = data.auth_token();
    std::string base_url = data.conductor_url(app);
    data.with_state([](Persisted& s) {
        s.auth_token.reset();
        s.user_email.reset();
        s.user_id.reset();
    });
    if (auto saved = save_persisted(app, data); !saved) return text(saved.error());
    if (!token) return std::string("null");
    auto client = Client::create(base_url, {.timeout = app.conductor_timeout});
    if (!client) return text(client.error().to_string());
    // The login is gone locally whatever the conductor says.
    (void)client->logout(*token);
    return std::string("null");
}

CommandResult auth_state(const AppHandle& app, AppData& data) {
    std::string url = data.conductor_url(app);
    // A single snapshot keeps the fields consistent with one another. The view tells only whether
    // a token and a credential exist, not their values.
    Persisted copy = data.snapshot();
    return to_json(AuthStateView{copy.auth_token.has_value(), copy.user_email, url, copy.device_credential.has_value()});
}

CommandResult list_my_devices(const AppHandle& app, AppData& data) {
    auto token = data.auth_token();
    if (!token) return text("not logged in");
    auto client = Client::create(data.conductor_url(app), {.timeout = app.conductor_timeout});
    if (!client) return text(client.error().to_string());
    auto me = client->me(*token);
    if (!me) return text(me.error().to_string());
    // Devices are listed by organization, so a user without a default one gets an empty list and
    // no error.
    if (!me->default_org_id) return std::string("[]");
    auto devices = client->list_devices(*token, *me->default_org_id);
    if (!devices) return text(devices.error().to_string());
    return conductor_client::to_json(*devices);
}

CommandResult set_conductor_url_command(const AppHandle& app, AppData& data, const std::string& url) {
    if (auto r = set_conductor_url(app, data, url); !r) return text(r.error());
    return std::string("null");
}

}  // namespace ov::host_lib
