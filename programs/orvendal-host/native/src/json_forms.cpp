// The JSON forms of the application's own records: one field table each.
#include "ov/conductor_client/json_codecs.h"
#include "ov/host_lib/device_records.h"
#include "ov/proto/json.h"
#include "state_file_format.h"

namespace ov::host_lib {

using proto::defaulted;
using proto::field;
using proto::optional;
using proto::record;
using proto::type_tag;

// The tag argument carries no data and only selects the overload. Lookup goes through the record's
// namespace, so a table has to stay in the same namespace as its record.
constexpr auto json_schema(type_tag<SidecarConfig>) {
    return record<SidecarConfig>("SidecarConfig", field("display_name", &SidecarConfig::display_name, optional),
                                 field("install_token", &SidecarConfig::install_token, optional),
                                 field("conductor_url", &SidecarConfig::conductor_url, optional));
}

// This table serves both directions: read_provision_req parses the page's argument with it and
// to_json writes the record with it, so renaming a key changes both forms.
constexpr auto json_schema(type_tag<ProvisionReq>) {
    return record<ProvisionReq>("ProvisionReq", field("install_token", &ProvisionReq::install_token),
                                field("fingerprint", &ProvisionReq::fingerprint),
                                field("display_name", &ProvisionReq::display_name),
                                field("platform", &ProvisionReq::platform, optional));
}

constexpr auto json_schema(type_tag<DeviceInfo>) {
    return record<DeviceInfo>("DeviceInfo", field("id", &DeviceInfo::id),
                              field("public_id_raw", &DeviceInfo::public_id_raw),
                              field("public_id", &DeviceInfo::public_id),
                              field("display_name", &DeviceInfo::display_name));
}

constexpr auto json_schema(type_tag<DeploymentInfo>) {
    return record<DeploymentInfo>("DeploymentInfo", field("id", &DeploymentInfo::id),
                                  field("name", &DeploymentInfo::name),
                                  field("logo_url", &DeploymentInfo::logo_url, optional));
}

constexpr auto json_schema(type_tag<OrganizationInfo>) {
    return record<OrganizationInfo>("OrganizationInfo", field("id", &OrganizationInfo::id),
                                    field("name", &OrganizationInfo::name),
                                    field("logo_url", &OrganizationInfo::logo_url, optional));
}

// The device, deployment and organization members are records themselves and go through their own
// tables above.
constexpr auto json_schema(type_tag<ExchangeResp>) {
    return record<ExchangeResp>("ExchangeResp", field("device", &ExchangeResp::device),
                                field("deployment", &ExchangeResp::deployment),
                                field("organization", &ExchangeResp::organization),
                                field("credential", &ExchangeResp::credential));
}

constexpr auto json_schema(type_tag<HelpReq>) {
    return record<HelpReq>("HelpReq", field("message", &HelpReq::message, optional));
}

// HelpReq is what the page supplies; this separate record adds the deployment config id, which the
// page's form has no key for.
constexpr auto json_schema(type_tag<HelpRequestBody>) {
    return record<HelpRequestBody>("HelpRequestBody",
                                   field("deployment_config_id", &HelpRequestBody::deployment_config_id, optional),
                                   field("message", &HelpRequestBody::message, optional));
}

constexpr auto json_schema(type_tag<AdHocPasswordBody>) {
    return record<AdHocPasswordBody>("AdHocPasswordBody", field("password", &AdHocPasswordBody::password));
}

// The page learns only whether a login and a machine credential exist; neither secret has a field
// here.
constexpr auto json_schema(type_tag<AuthStateView>) {
    return record<AuthStateView>("AuthStateView", field("logged_in", &AuthStateView::logged_in),
                                 field("email", &AuthStateView::email, optional),
                                 field("conductor_url", &AuthStateView::conductor_url),
                                 field("has_machine_credential", &AuthStateView::has_machine_credential));
}

constexpr auto json_schema(type_tag<DeviceStateView>) {
    using D = DeviceStateView;
    return record<D>("DeviceStateView", field("provisioned", &D::provisioned), field("configured", &D::configured),
                     field("device_id", &D::device_id, optional), field("public_id_raw", &D::public_id_raw, optional),
                     field("public_id", &D::public_id, optional), field("display_name", &D::display_name, optional),
                     field("organization_id", &D::organization_id, optional),
                     field("organization_name", &D::organization_name, optional),
                     field("organization_logo_url", &D::organization_logo_url, optional),
                     field("deployment_config_id", &D::deployment_config_id, optional),
                     field("deployment_config_name", &D::deployment_config_name, optional),
                     field("deployment_logo_url", &D::deployment_logo_url, optional));
}

namespace {

// The five saved keys of "state.json".
struct StateFile {
    std::optional<std::string> auth_token;
    std::optional<std::string> user_email;
    std::optional<Uuid> user_id;
    std::optional<std::string> machine_fingerprint;
    std::optional<std::string> host_display_name;
};

// Used for reading only. state_file_text spells out the same keys by hand, so a key added or
// renamed here must be changed there too, or saved values will not be found again.
constexpr auto json_schema(type_tag<StateFile>) {
    return record<StateFile>("Persisted", field("auth_token", &StateFile::auth_token, optional),
                             field("user_email", &StateFile::user_email, optional),
                             field("user_id", &StateFile::user_id, optional),
                             field("machine_fingerprint", &StateFile::machine_fingerprint, optional),
                             field("host_display_name", &StateFile::host_display_name, optional));
}

// Decodes T through its json_schema and reduces the decoder's error to its text, which gives the
// readers below one common error form.
template <class T>
Result<T> read_as(std::string_view text) {
    auto value = proto::from_json<T>(text);
    if (!value) return fail(value.error().to_string());
    return value;
}

}  // namespace

Result<SidecarConfig> read_sidecar_config(std::string_view text) {
    // An installer writes an object; the array form that conductor records
    // also accept is not a deployment file.
    proto::Reader probe(text);
    proto::ValueKind kind;
    // The kind is examined only if peek succeeded, since it is otherwise unset. When peek fails,
    // the text falls through to read_as, which starts again from the beginning and reports the
    // error itself.
    if (probe.peek(kind) && kind != proto::ValueKind::object) {
        probe.fail_invalid_type("struct SidecarConfig");
        return fail(probe.error_text());
    }
    return read_as<SidecarConfig>(text);
}
Result<ExchangeResp> read_exchange_resp(std::string_view text) { return read_as<ExchangeResp>(text); }
// This reader and read_help_req are passed by name to Args::get in invoke, so their signatures
// have to suit that parameter.
Result<ProvisionReq> read_provision_req(std::string_view text) { return read_as<ProvisionReq>(text); }
Result<HelpReq> read_help_req(std::string_view text) { return read_as<HelpReq>(text); }

// The proto:: qualifier matters in these overloads: an unqualified to_json(r) would pick the same
// function again and recurse without end.
std::string to_json(const ProvisionReq& r) { return proto::to_json(r); }
std::string to_json(const HelpRequestBody& r) { return proto::to_json(r); }
std::string to_json(const AdHocPasswordBody& r) { return proto::to_json(r); }
std::string to_json(const AuthStateView& r) { return proto::to_json(r); }
std::string to_json(const DeviceStateView& r) { return proto::to_json(r); }

// Checks that the text parses as one JSON value and returns a copy of it as given, not re-encoded,
// so spacing and key order are kept.
Result<std::string> validate_json_value(std::string_view text) {
    proto::Reader reader(text);
    if (reader.skip_value() && reader.finish()) return std::string(text);
    return fail(reader.error_text());
}

namespace detail {

std::string state_file_text(const Persisted& s) {
    // The values are matched by position, so they must follow the declaration order of StateFile.
    // Several neighbours share a type, and swapping two of them would still compile.
    StateFile f{s.auth_token, s.user_email, s.user_id, s.machine_fingerprint, s.host_display_name};
    std::string out = "{\n";
    proto::Writer w(out);
    // The writer and append_json both add to the same string, so the order of these calls is the
    // order of the text. A fingerprint of "ab" gives a line with two spaces, the quoted key, a
    // colon and space, "ab" and a comma.
    auto member = [&](std::string_view key, const auto& value, bool last) {
        w.raw("  ");
        w.string(key);
        w.raw(": ");
        proto::append_json(out, value);
        w.raw(last ? "\n" : ",\n");
    };
    // Each key is written even when its optional is empty, so the file has all five. Only the
    // final call passes true, which leaves out the comma; a key appended after it must take over
    // that argument.
    member("auth_token", f.auth_token, false);
    member("user_email", f.user_email, false);
    member("user_id", f.user_id, false);
    member("machine_fingerprint", f.machine_fingerprint, false);
    member("host_display_name", f.host_display_name, true);
    out += "}";
    return out;
}

Result<Persisted> parse_state_file(std::string_view text) {
    OV_TRY(auto f, read_as<StateFile>(text));
    // Only the five saved keys are filled in. The device credential, device id, organization and
    // deployment fields are not restored from this text.
    Persisted p;
    p.auth_token = std::move(f.auth_token);
    p.user_email = std::move(f.user_email);
    p.user_id = f.user_id;
    p.machine_fingerprint = std::move(f.machine_fingerprint);
    p.host_display_name = std::move(f.host_display_name);
    return p;
}

}  // namespace detail

std::string group_public_id(const std::string& raw) {
    // A cut is between characters when the byte after it does not continue
    // a UTF-8 sequence.
    auto boundary = [&](size_t at) { return (static_cast<unsigned char>(raw[at]) & 0xC0) != 0x80; };
    // The length counts bytes and is tested first, which keeps indexes 3 and 6 in range.
    // "123456789" is split into 123, 456 and 789, while "12345678" comes back unchanged.
    // "abé56789" is also nine bytes, but byte 3 is 0xA9, the second half of the é, so it too is
    // returned whole.
    if (raw.size() != 9 || !boundary(3) || !boundary(6)) return raw;
    return raw.substr(0, 3) + kPublicIdGroupSeparator + raw.substr(3, 3) + kPublicIdGroupSeparator + raw.substr(6, 3);
}

DeviceStateView DeviceStateView::from_persisted(const Persisted& s) {
    DeviceStateView v;
    // Both parts are required, and only the presence of the credential reaches the view, not its
    // value.
    v.provisioned = s.device_credential.has_value() && s.device_id.has_value();
    // Tied to provisioned because clear_device_credential leaves deployment_config_id in place;
    // the id alone would still report a cleared device as configured.
    v.configured = v.provisioned && s.deployment_config_id.has_value();
    // These copies are made whether or not the device is provisioned. After
    // clear_device_credential the organization id is gone but its name remains, so a reader of the
    // view should go by the two flags and not by which texts are present.
    v.device_id = s.device_id;
    v.public_id_raw = s.device_public_id_raw;
    // The grouped form is derived anew each time and not stored, so it cannot drift from the raw
    // id; without a raw id it is left unset.
    if (s.device_public_id_raw) v.public_id = group_public_id(*s.device_public_id_raw);
    v.display_name = s.host_display_name;
    v.organization_id = s.organization_id;
    v.organization_name = s.organization_name;
    v.organization_logo_url = s.organization_logo_url;
    v.deployment_config_id = s.deployment_config_id;
    v.deployment_config_name = s.deployment_config_name;
    v.deployment_logo_url = s.deployment_logo_url;
    return v;
}

}  // namespace ov::host_lib
