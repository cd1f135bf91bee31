// Events from the daemon to the desktop application on the UI socket.
//
// `status` always writes its two optional members, as null when they hold
// nothing; every other optional text is left out when it holds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ov/host_ipc/session_phase.h"
#include "ov/proto/json_schema.h"

namespace ov::host_ipc {

namespace ui_event {

// Has no members, so the "kind" tag "pong" is all that it says; it carries nothing that would link
// it to a particular ping.
struct Pong {
    bool operator==(const Pong&) const = default;
};

// Lives in `ui_event`, which keeps it apart from the plain `Status` that the socket functions
// return as their outcome. Inside UiEvent the short name means this event.
struct Status {
    bool connected_to_relay = false;
    bool paired_with_viewer = false;
    // Zero is a value of its own: it is written as 0, whereas nothing is written as null. Test for
    // presence, not for a non-zero number.
    std::optional<std::uint32_t> active_user_session{};
    std::optional<ServiceSessionMode> active_mode{};
    bool operator==(const Status&) const = default;
};

// The code and password are what the user passes on to the viewer, so they
// travel in the clear on the socket; only the log form masks the password.
struct CodeSessionStatus {
    // The default is named explicitly because a zero-initialised phase would be Connecting, the
    // first in the enumeration; a default-built event therefore reports "idle".
    SessionPhase status = SessionPhase::Idle;
    std::optional<std::string> code{};
    std::optional<std::string> password{};
    std::optional<std::string> message{};
    std::optional<std::string> rejected_code{};
    std::optional<std::string> viewer_name{};
    std::optional<std::string> viewer_phone{};
    std::optional<std::string> viewer_avatar{};
    bool operator==(const CodeSessionStatus&) const = default;
};

struct Config {
    std::optional<std::string> conductor_url{};
    // Tells only whether there is a credential; the credential itself is not a member of this
    // event, so it cannot reach the application through it.
    bool has_credential = false;
    std::optional<std::string> device_public_id_raw{};
    std::optional<std::string> organization_name{};
    std::optional<std::string> organization_logo_url{};
    std::optional<std::string> deployment_logo_url{};
    bool operator==(const Config&) const = default;
};

struct ProvisionResult {
    // Starts as a failure, so success has to be set on purpose. The type does not tie this flag to
    // `error`: a failure without a text can be represented, and a reader should decide by `ok`.
    bool ok = false;
    std::optional<std::string> error{};
    std::optional<std::string> device_public_id_raw{};
    std::optional<std::string> organization_name{};
    bool operator==(const ProvisionResult&) const = default;
};

constexpr auto json_schema(proto::type_tag<Pong>) { return proto::record<Pong>("UiEvent::Pong"); }

// `proto::optional` keeps the key and writes null for nothing, where `omit_empty` would drop the
// key. With no user session and no mode the event still has four fields beside its tag, two of
// them null; changing the marker changes the JSON that the application gets.
constexpr auto json_schema(proto::type_tag<Status>) {
    using proto::field;
    using S = Status;
    return proto::record<S>("UiEvent::Status", field("connected_to_relay", &S::connected_to_relay),
                            field("paired_with_viewer", &S::paired_with_viewer),
                            field("active_user_session", &S::active_user_session, proto::optional),
                            field("active_mode", &S::active_mode, proto::optional));
}

// The phase is written every time, as its lower-case name, for example "waiting". The optional
// texts follow only when they hold something, so a missing "code" means that this event carries
// none.
constexpr auto json_schema(proto::type_tag<CodeSessionStatus>) {
    using proto::field;
    using proto::omit_empty;
    using S = CodeSessionStatus;
    return proto::record<S>("UiEvent::CodeSessionStatus", field("status", &S::status),
                            field("code", &S::code, omit_empty), field("password", &S::password, omit_empty),
                            field("message", &S::message, omit_empty),
                            field("rejected_code", &S::rejected_code, omit_empty),
                            field("viewer_name", &S::viewer_name, omit_empty),
                            field("viewer_phone", &S::viewer_phone, omit_empty),
                            field("viewer_avatar", &S::viewer_avatar, omit_empty));
}

// Only the credential flag is sure to be present; a Config built by default is written as its tag
// and "has_credential" set to false.
constexpr auto json_schema(proto::type_tag<Config>) {
    using proto::field;
    using proto::omit_empty;
    using S = Config;
    return proto::record<S>("UiEvent::Config", field("conductor_url", &S::conductor_url, omit_empty),
                            field("has_credential", &S::has_credential),
                            field("device_public_id_raw", &S::device_public_id_raw, omit_empty),
                            field("organization_name", &S::organization_name, omit_empty),
                            field("organization_logo_url", &S::organization_logo_url, omit_empty),
                            field("deployment_logo_url", &S::deployment_logo_url, omit_empty));
}

// `ok` is written in both outcomes, so a failure shows as an explicit false and not as a missing
// key.
constexpr auto json_schema(proto::type_tag<ProvisionResult>) {
    using proto::field;
    using proto::omit_empty;
    using S = ProvisionResult;
    return proto::record<S>("UiEvent::ProvisionResult", field("ok", &S::ok), field("error", &S::error, omit_empty),
                            field("device_public_id_raw", &S::device_public_id_raw, omit_empty),
                            field("organization_name", &S::organization_name, omit_empty));
}

using Variant = std::variant<Pong, Status, CodeSessionStatus, Config, ProvisionResult>;

}  // namespace ui_event

// Built like UiBound: a distinct type over the variant, with the alternatives re-exported as
// nested names and the variant's constructors inherited. A default-built event is a Pong.
struct UiEvent : ui_event::Variant {
    using Pong = ui_event::Pong;
    using Status = ui_event::Status;
    using CodeSessionStatus = ui_event::CodeSessionStatus;
    using Config = ui_event::Config;
    using ProvisionResult = ui_event::ProvisionResult;

    using ui_event::Variant::Variant;

    // Reaches the base variant, whose own comparison the operator below must use to avoid calling
    // itself.
    const ui_event::Variant& variant() const { return *this; }
    ui_event::Variant& variant() { return *this; }
    friend bool operator==(const UiEvent& a, const UiEvent& b) { return a.variant() == b.variant(); }
};

// Paired with `Variant` by position: CodeSessionStatus is at index 2 and takes the third tag,
// "code_session_status". A new event needs its entry at the same place in both lists.
constexpr auto json_schema(proto::type_tag<UiEvent>) {
    return proto::tagged<UiEvent>("UiEvent", "kind",
                                  {"pong", "status", "code_session_status", "config", "provision_result"});
}

// Log form as for UiBound; the session password is masked.
std::string to_string(const UiEvent& event);

}  // namespace ov::host_ipc

// Compiled once, in the module's own source.
OV_PROTO_JSON_EXTERN(ov::host_ipc::UiEvent);
