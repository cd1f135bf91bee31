// Requests from the desktop application to the daemon on the UI socket.
//
// Every optional member has two states, a value or nothing, and nothing is
// not false: an unset policy switch of start_code_session is decided where
// the session plan is used. The writer leaves out what holds nothing and
// never writes null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ov/proto/json_schema.h"

namespace ov::host_ipc {

namespace ui_bound {

// Carries no data: the "kind" tag alone tells this request from the other member-less ones, and
// any two values compare equal.
struct Ping {
    bool operator==(const Ping&) const = default;
};

struct QueryStatus {
    bool operator==(const QueryStatus&) const = default;
};

// Only the relay address and the password are always written; the seventeen optional members
// appear in the JSON just when they are set. Nothing in this type checks a value's form, so the
// formats noted beside the members are not enforced here.
struct StartCodeSession {
    std::string relay_addr{};  // "host:port"
    std::string password{};    // secret: masked in the log form
    // Kept as the text that was given: "123 456 789" and "123456789" name the same digits but
    // compare unequal here.
    std::optional<std::string> desired_code{};  // nine digits in any grouping
    std::optional<std::string> owner_device_id{};
    std::optional<std::string> relay_tls_fingerprint{};  // 64 hex digits
    std::optional<std::string> code_mode_access{};
    std::optional<std::string> blackout_window_classes{};
    std::optional<std::string> blackout_title_patterns{};
    // This switch and the ones below have three states. `if (x)` on such a member asks whether it
    // was set, not whether it is true, so an explicit false passes that test; read the value with
    // `*x` only after checking that there is one.
    std::optional<bool> rotate_password_on_disconnect{};
    std::optional<bool> rotate_code_on_disconnect{};
    std::optional<bool> lock_host_on_disconnect{};
    std::optional<bool> remove_remote_wallpaper{};
    std::optional<bool> show_remote_cursor{};
    std::optional<bool> allow_input_blocking{};
    std::optional<bool> allow_audio{};
    std::optional<bool> allow_blackout{};
    std::optional<bool> allow_clipboard{};
    std::optional<bool> allow_file_transfer{};
    std::optional<bool> restrict_file_transfer_to_home{};
    // Compares the optional states too: an unset switch is not equal to one set to false.
    bool operator==(const StartCodeSession&) const = default;
};

struct StopSession {
    bool operator==(const StopSession&) const = default;
};

// The device's enrolment record.
struct SetMachineConfig {
    // Every member of this record is optional, so a default-built one is valid and is written with
    // its "kind" tag and nothing else. An absent member and an empty text are different values,
    // and the type keeps them apart.
    std::optional<std::string> conductor_url{};
    std::optional<std::string> device_credential{};  // secret: masked in the log form
    std::optional<std::string> device_id{};
    std::optional<std::string> device_public_id_raw{};
    std::optional<std::string> organization_id{};
    std::optional<std::string> organization_name{};
    std::optional<std::string> host_display_name{};
    std::optional<std::string> machine_fingerprint{};
    std::optional<std::string> deployment_id{};
    std::optional<std::string> deployment_name{};
    bool operator==(const SetMachineConfig&) const = default;
};

struct QueryConfig {
    bool operator==(const QueryConfig&) const = default;
};

struct RotatePassword {
    std::string password{};  // secret: masked in the log form
    bool operator==(const RotatePassword&) const = default;
};

struct ProvisionWithToken {
    std::string install_token{};  // secret: masked in the log form
    // Left out of the JSON when unset, unlike the token, which is written even when it is an empty
    // text.
    std::optional<std::string> conductor_url{};
    bool operator==(const ProvisionWithToken&) const = default;
};

// The four requests without members have records without fields; the record still has to exist,
// because each alternative of the variant needs a schema of its own.
constexpr auto json_schema(proto::type_tag<Ping>) { return proto::record<Ping>("UiBound::Ping"); }
constexpr auto json_schema(proto::type_tag<QueryStatus>) { return proto::record<QueryStatus>("UiBound::QueryStatus"); }
constexpr auto json_schema(proto::type_tag<StopSession>) { return proto::record<StopSession>("UiBound::StopSession"); }
constexpr auto json_schema(proto::type_tag<QueryConfig>) { return proto::record<QueryConfig>("UiBound::QueryConfig"); }

// Binds each JSON name to a member. The string is what the peer sees, so renaming the C++ member
// alone leaves the protocol unchanged, while changing the string breaks peers that use the old
// one. A new optional member needs both a line here and `omit_empty`, which keeps the promise that
// null is never written.
constexpr auto json_schema(proto::type_tag<StartCodeSession>) {
    using proto::field;
    using proto::omit_empty;
    using S = StartCodeSession;
    return proto::record<S>(
        "UiBound::StartCodeSession",
        field("relay_addr", &S::relay_addr),
        field("password", &S::password),
        field("desired_code", &S::desired_code, omit_empty),
        field("owner_device_id", &S::owner_device_id, omit_empty),
        field("relay_tls_fingerprint", &S::relay_tls_fingerprint, omit_empty),
        field("code_mode_access", &S::code_mode_access, omit_empty),
        field("blackout_window_classes", &S::blackout_window_classes, omit_empty),
        field("blackout_title_patterns", &S::blackout_title_patterns, omit_empty),
        field("rotate_password_on_disconnect", &S::rotate_password_on_disconnect, omit_empty),
        field("rotate_code_on_disconnect", &S::rotate_code_on_disconnect, omit_empty),
        field("lock_host_on_disconnect", &S::lock_host_on_disconnect, omit_empty),
        field("remove_remote_wallpaper", &S::remove_remote_wallpaper, omit_empty),
        field("show_remote_cursor", &S::show_remote_cursor, omit_empty),
        field("allow_input_blocking", &S::allow_input_blocking, omit_empty),
        field("allow_audio", &S::allow_audio, omit_empty),
        field("allow_blackout", &S::allow_blackout, omit_empty),
        field("allow_clipboard", &S::allow_clipboard, omit_empty),
        field("allow_file_transfer", &S::allow_file_transfer, omit_empty),
        field("restrict_file_transfer_to_home", &S::restrict_file_transfer_to_home, omit_empty));
}

// The same binding for the enrolment record. A member added to the struct but not listed here
// would still take part in `==`, yet would be lost on the way through the socket.
constexpr auto json_schema(proto::type_tag<SetMachineConfig>) {
    using proto::field;
    using proto::omit_empty;
    using S = SetMachineConfig;
    return proto::record<S>("UiBound::SetMachineConfig",
                            field("conductor_url", &S::conductor_url, omit_empty),
                            field("device_credential", &S::device_credential, omit_empty),
                            field("device_id", &S::device_id, omit_empty),
                            field("device_public_id_raw", &S::device_public_id_raw, omit_empty),
                            field("organization_id", &S::organization_id, omit_empty),
                            field("organization_name", &S::organization_name, omit_empty),
                            field("host_display_name", &S::host_display_name, omit_empty),
                            field("machine_fingerprint", &S::machine_fingerprint, omit_empty),
                            field("deployment_id", &S::deployment_id, omit_empty),
                            field("deployment_name", &S::deployment_name, omit_empty));
}

// The password has no `omit_empty`, so the field is present in each message written, even when the
// text is empty.
constexpr auto json_schema(proto::type_tag<RotatePassword>) {
    return proto::record<RotatePassword>("UiBound::RotatePassword",
                                         proto::field("password", &RotatePassword::password));
}

constexpr auto json_schema(proto::type_tag<ProvisionWithToken>) {
    using S = ProvisionWithToken;
    return proto::record<S>("UiBound::ProvisionWithToken", proto::field("install_token", &S::install_token),
                            proto::field("conductor_url", &S::conductor_url, proto::omit_empty));
}

using Variant = std::variant<Ping, QueryStatus, StartCodeSession, StopSession, SetMachineConfig, QueryConfig, RotatePassword, ProvisionWithToken>;

}  // namespace ui_bound

// A type of its own derived from the variant, not an alias, so that the schema and log overloads
// attach to this message and the nested names can be written as `UiBound::Ping`. The inherited
// constructors let any alternative be turned straight into a request; a default-built one holds
// Ping, the first alternative.
struct UiBound : ui_bound::Variant {
    using Ping = ui_bound::Ping;
    using QueryStatus = ui_bound::QueryStatus;
    using StartCodeSession = ui_bound::StartCodeSession;
    using StopSession = ui_bound::StopSession;
    using SetMachineConfig = ui_bound::SetMachineConfig;
    using QueryConfig = ui_bound::QueryConfig;
    using RotatePassword = ui_bound::RotatePassword;
    using ProvisionWithToken = ui_bound::ProvisionWithToken;

    using ui_bound::Variant::Variant;

    // Gives the plain variant beneath. The comparison below depends on it: `a == b` on the derived
    // type would pick that same operator again and recurse without end.
    const ui_bound::Variant& variant() const { return *this; }
    ui_bound::Variant& variant() { return *this; }
    friend bool operator==(const UiBound& a, const UiBound& b) { return a.variant() == b.variant(); }
};

// Tags pair with the alternatives of `Variant` by position, so both lists must keep the same order
// and length. RotatePassword is at index 6 and so gets the seventh tag, "rotate_password";
// swapping two entries in just one list would label messages with the wrong kind. The tag is
// stored under "kind", so no alternative should have a field of that name.
constexpr auto json_schema(proto::type_tag<UiBound>) {
    return proto::tagged<UiBound>("UiBound", "kind",
                                  {"ping", "query_status", "start_code_session", "stop_session",
                                   "set_machine_config", "query_config", "rotate_password",
                                   "provision_with_token"});
}

// Log form: the variant name, then its members as `name: value` in braces
// (texts quoted, optional members as Some(..) or None). The password, the
// device credential and the install token are replaced by a fixed mask.
std::string to_string(const UiBound& request);

}  // namespace ov::host_ipc

// Compiled once, in the module's own source.
OV_PROTO_JSON_EXTERN(ov::host_ipc::UiBound);
