/*
 * Builds the daemon's own session plan from its enrolment. try_self_init loads the state, uses the
 * device credential to get a relay ticket from the conductor, settles the pairing password,
 * records the policy hash, and merges state and ticket into a SessionPlan. It waits on the network
 * and on the state store, so the session manager runs it through env.blocking. Without a plan from
 * here, the manager turns to the one in its slot.
 */
#include "ov/host_daemon/selfinit.h"

#include "file_util.h"
#include "ov/base/log.h"
#include "ov/conductor_client/client.h"
#include "ov/host_engine/password.h"
#include "text_forms.h"

namespace ov::host_daemon::selfinit {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::selfinit"};

}  // namespace

// Keeps the ASCII digits and drops everything else, then insists on exactly nine: "123-456-789"
// gives "123456789", while "12-345" gives no code.
std::optional<std::string> desired_code_from(const std::optional<std::string>& public_id_raw) {
    if (!public_id_raw) return std::nullopt;
    std::string digits;
    for (char c : *public_id_raw)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() != 9) return std::nullopt;
    return digits;
}

std::optional<SessionPlan> try_self_init(DaemonEnv& env) {
    auto state = env.state.load();
    // An unreadable state and a host not yet enrolled end the same way, without a log line.
    if (!state || !state->device_credential) return std::nullopt;

    auto client =
        conductor_client::Client::create(env.conductor_url(*state), {.timeout = env.periods.conductor_request});
    if (!client) {
        kLog.warn("self-init: conductor client init failed", "error", client.error());
        return std::nullopt;
    }
    auto ticket = client->device_relay_connect(*state->device_credential, std::nullopt);
    if (!ticket) {
        kLog.warn("self-init: device_relay_connect failed; will retry", "error", ticket.error());
        return std::nullopt;
    }

    std::string password;
    // A blank stored password counts as none and is replaced.
    if (state->pairing_password && !is_blank(*state->pairing_password)) {
        password = *state->pairing_password;
    } else {
        password = host_engine::generate_password();
        auto saved = env.state.update([&](DaemonState& s) {
            s.pairing_password = password;
            return true;
        });
        // A failed save does not stop the session: the plan still carries the new password, but
        // the next call finds none stored and generates another.
        if (!saved)
            kLog.warn("self-init: failed to persist pairing password", "error", saved.error());
        else
            kLog.info("self-init: minted + persisted initial pairing password");
    }

    if (state->applied_policy_hash != ticket->policy_hash) {
        auto saved = env.state.update([&](DaemonState& s) {
            // The outer test used the copy loaded before the conductor was asked; this one looks
            // at the state being updated, which may have gained the same hash since.
            if (s.applied_policy_hash == ticket->policy_hash) return false;
            s.applied_policy_hash = ticket->policy_hash;
            return true;
        });
        if (!saved) kLog.warn("self-init: failed to persist applied_policy_hash", "error", saved.error());
    }

    SessionPlan plan;
    plan.relay_addr = ticket->relay_addr;
    plan.password = std::move(password);
    if (ticket->relay) plan.relay_tls_fingerprint = ticket->relay->tls_fingerprint;
    plan.desired_code = desired_code_from(state->device_public_id_raw);
    plan.code_mode_access = ticket->code_mode_access;
    if (state->device_id) plan.owner_device_id = parse_uuid_any_form(*state->device_id);
    plan.allow_audio = ticket->allow_audio;
    plan.remove_remote_wallpaper = ticket->remove_remote_wallpaper;
    plan.show_remote_cursor = ticket->show_remote_cursor;
    plan.rotate_password_on_disconnect = ticket->rotate_password_on_disconnect;
    plan.rotate_code_on_disconnect = ticket->rotate_code_on_disconnect;
    plan.lock_host_on_disconnect = ticket->lock_host_on_disconnect;
    plan.allow_input_blocking = ticket->allow_input_blocking;
    plan.allow_blackout = ticket->allow_blackout;
    plan.allow_clipboard = ticket->allow_clipboard;
    plan.allow_file_transfer = ticket->allow_file_transfer;

    // Only the presence of a code is logged; the code itself and the password stay out of the log.
    kLog.info("self-init: built session plan (no orvendal-host present)", "relay", plan.relay_addr, "policy_name",
              optional_text(ticket->policy_name), "policy_hash", optional_text(ticket->policy_hash),
              "has_desired_code", plan.desired_code.has_value(), "has_owner_device_id",
              plan.owner_device_id.has_value());
    return plan;
}

}  // namespace ov::host_daemon::selfinit
