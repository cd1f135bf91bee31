/*
 * Turns a UiEvent into text in the same way as the UiBound requests: one overload for each
 * alternative, picked by std::visit, with DebugForm joining the fields. Values that already have a
 * text form, such as the session status and mode, are converted first and handed over through raw.
 */
#include "ov/host_ipc/ui_event.h"

#include "debug_form.h"
#include "ov/proto/json.h"

namespace ov::host_ipc {
namespace {

using detail::DebugForm;

struct UiEventForm {
    std::string operator()(const ui_event::Pong&) const { return "Pong"; }

    std::string operator()(const ui_event::Status& m) const {
        // The optional mode is tested before it is dereferenced: an empty one prints None, and a
        // mode of Code prints Some(Code).
        return DebugForm("Status")
            .flag("connected_to_relay", m.connected_to_relay)
            .flag("paired_with_viewer", m.paired_with_viewer)
            .number("active_user_session", m.active_user_session)
            .raw("active_mode", m.active_mode ? "Some(" + to_string(*m.active_mode) + ")" : "None")
            .finish();
    }

    std::string operator()(const ui_event::CodeSessionStatus& m) const {
        // The password goes through secret, while the code and the viewer's details are passed as
        // text.
        return DebugForm("CodeSessionStatus")
            .raw("status", to_string(m.status))
            .text("code", m.code)
            .secret("password", m.password)
            .text("message", m.message)
            .text("rejected_code", m.rejected_code)
            .text("viewer_name", m.viewer_name)
            .text("viewer_phone", m.viewer_phone)
            .text("viewer_avatar", m.viewer_avatar)
            .finish();
    }

    std::string operator()(const ui_event::Config& m) const {
        // The event tells whether a credential exists through has_credential, so there is no
        // credential value to print here.
        return DebugForm("Config")
            .text("conductor_url", m.conductor_url)
            .flag("has_credential", m.has_credential)
            .text("device_public_id_raw", m.device_public_id_raw)
            .text("organization_name", m.organization_name)
            .text("organization_logo_url", m.organization_logo_url)
            .text("deployment_logo_url", m.deployment_logo_url)
            .finish();
    }

    std::string operator()(const ui_event::ProvisionResult& m) const {
        // The error field is passed on whether or not ok is set.
        return DebugForm("ProvisionResult")
            .flag("ok", m.ok)
            .text("error", m.error)
            .text("device_public_id_raw", m.device_public_id_raw)
            .text("organization_name", m.organization_name)
            .finish();
    }
};

}  // namespace

std::string to_string(const UiEvent& event) { return std::visit(UiEventForm{}, event); }

}  // namespace ov::host_ipc

OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::UiEvent);
