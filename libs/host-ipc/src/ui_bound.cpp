/*
 * Turns a UiBound request into text by visiting the variant with one overload for each
 * alternative. Requests without fields give just their name, while the others pass their fields
 * one by one to a DebugForm and return what finish gives. Each field is routed by hand to text,
 * flag or secret, and that routing is what a maintainer must get right when a message gains a
 * field.
 */
#include "ov/host_ipc/ui_bound.h"

#include "debug_form.h"
#include "ov/proto/json.h"

namespace ov::host_ipc {
namespace {

using detail::DebugForm;

// The overloads must cover every alternative of UiBound, or the std::visit in to_string does not
// compile. A field left out of an overload, by contrast, goes unnoticed by the compiler.
struct UiBoundForm {
    std::string operator()(const ui_bound::Ping&) const { return "Ping"; }
    std::string operator()(const ui_bound::QueryStatus&) const { return "QueryStatus"; }
    std::string operator()(const ui_bound::StopSession&) const { return "StopSession"; }
    std::string operator()(const ui_bound::QueryConfig&) const { return "QueryConfig"; }

    std::string operator()(const ui_bound::StartCodeSession& m) const {
        // The labels are literals that repeat the member names, so renaming a member leaves its
        // label as it was. The password alone goes through secret; desired_code is passed as
        // ordinary text.
        return DebugForm("StartCodeSession")
            .text("relay_addr", m.relay_addr)
            .secret("password", m.password)
            .text("desired_code", m.desired_code)
            .text("owner_device_id", m.owner_device_id)
            .text("relay_tls_fingerprint", m.relay_tls_fingerprint)
            .text("code_mode_access", m.code_mode_access)
            .text("blackout_window_classes", m.blackout_window_classes)
            .text("blackout_title_patterns", m.blackout_title_patterns)
            .flag("rotate_password_on_disconnect", m.rotate_password_on_disconnect)
            .flag("rotate_code_on_disconnect", m.rotate_code_on_disconnect)
            .flag("lock_host_on_disconnect", m.lock_host_on_disconnect)
            .flag("remove_remote_wallpaper", m.remove_remote_wallpaper)
            .flag("show_remote_cursor", m.show_remote_cursor)
            .flag("allow_input_blocking", m.allow_input_blocking)
            .flag("allow_audio", m.allow_audio)
            .flag("allow_blackout", m.allow_blackout)
            .flag("allow_clipboard", m.allow_clipboard)
            .flag("allow_file_transfer", m.allow_file_transfer)
            .flag("restrict_file_transfer_to_home", m.restrict_file_transfer_to_home)
            .finish();
    }

    std::string operator()(const ui_bound::SetMachineConfig& m) const {
        // Only device_credential is a secret here; the ids, names and fingerprint are passed as
        // text.
        return DebugForm("SetMachineConfig")
            .text("conductor_url", m.conductor_url)
            .secret("device_credential", m.device_credential)
            .text("device_id", m.device_id)
            .text("device_public_id_raw", m.device_public_id_raw)
            .text("organization_id", m.organization_id)
            .text("organization_name", m.organization_name)
            .text("host_display_name", m.host_display_name)
            .text("machine_fingerprint", m.machine_fingerprint)
            .text("deployment_id", m.deployment_id)
            .text("deployment_name", m.deployment_name)
            .finish();
    }

    std::string operator()(const ui_bound::RotatePassword& m) const {
        return DebugForm("RotatePassword").secret("password", m.password).finish();
    }

    std::string operator()(const ui_bound::ProvisionWithToken& m) const {
        // The install token takes the same secret route as the passwords.
        return DebugForm("ProvisionWithToken")
            .secret("install_token", m.install_token)
            .text("conductor_url", m.conductor_url)
            .finish();
    }
};

}  // namespace

std::string to_string(const UiBound& request) { return std::visit(UiBoundForm{}, request); }

}  // namespace ov::host_ipc

OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::UiBound);
