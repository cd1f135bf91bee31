/*
 * Turns JSON text into conductor records and records back into JSON, using the field tables of
 * json_forms.h. Answers come in through the read_body specialisations, which share read_as and
 * hand back either the record or the reader's error as text. Requests and page data go out through
 * the to_json overloads, with devices first converted to their page form. The small read and write
 * functions at the top handle the UUID, time and raw JSON values inside those records.
 */
#include "ov/conductor_client/records.h"

#include "json_forms.h"
#include "ov/proto/json.h"

namespace ov::conductor_client {

// Fails in two ways with different texts: a value that is not a string is reported by the reader
// itself, a string that is no UUID is quoted in the error. The output is assigned only on success,
// so a failed read leaves it as it was.
bool read_uuid(proto::Reader& r, Uuid& out) {
    std::string_view text;
    if (!r.read_string_view(text, "a UUID string")) return false;
    auto uuid = Uuid::parse(text);
    if (!uuid) return r.fail("invalid value: string " + proto::quote_for_error(text) + ", expected a UUID");
    out = *uuid;
    return true;
}

// Writes lowercase digits whatever the case read, so an id that arrived as 6F96... goes out as
// 6f96...
void write_uuid(proto::Writer& w, const Uuid& v) { w.string(v.to_string()); }

// Works as read_uuid does: parse first, assign last, and name the offending text if it does not
// parse.
bool read_date_time(proto::Reader& r, DateTime& out) {
    std::string_view text;
    if (!r.read_string_view(text, "an RFC 3339 formatted date and time string")) return false;
    auto t = DateTime::parse(text);
    if (!t)
        return r.fail("invalid value: string " + proto::quote_for_error(text) +
                      ", expected an RFC 3339 formatted date and time string");
    out = *t;
    return true;
}

void write_date_time(proto::Writer& w, const DateTime& v) { w.string(v.to_string()); }

// Free-form members are only ever sent, never read back.
bool read_raw_json(proto::Reader& r, RawJson&) { return r.fail("a raw JSON member cannot be read"); }

// The text is put into the output as is, without quoting or escaping, so it must already be one
// complete JSON value. A RawJson of [1] becomes "encoder_diag":[1].
void write_raw_json(proto::Writer& w, const RawJson& v) { w.raw(v.text); }

namespace {

// Flattens the reader's structured error into a string, so callers of read_body see only text such
// as a missing field and its position.
template <class T>
std::expected<T, std::string> read_as(std::string_view text) {
    auto value = proto::from_json<T>(text);
    if (!value) return std::unexpected(value.error().to_string());
    // The result is moved out because value is a local about to end; this spares copying strings
    // and lists.
    return std::move(*value);
}

}  // namespace

template <>
std::expected<ErrEnvelope, std::string> read_body<ErrEnvelope>(std::string_view text) {
    return read_as<ErrEnvelope>(text);
}
template <>
std::expected<UserView, std::string> read_body<UserView>(std::string_view text) {
    return read_as<UserView>(text);
}
template <>
std::expected<LoginResp, std::string> read_body<LoginResp>(std::string_view text) {
    return read_as<LoginResp>(text);
}
template <>
std::expected<RelayBriefInfo, std::string> read_body<RelayBriefInfo>(std::string_view text) {
    return read_as<RelayBriefInfo>(text);
}
template <>
std::expected<RelayPickResp, std::string> read_body<RelayPickResp>(std::string_view text) {
    return read_as<RelayPickResp>(text);
}
template <>
std::expected<RelayConnectResp, std::string> read_body<RelayConnectResp>(std::string_view text) {
    return read_as<RelayConnectResp>(text);
}
template <>
std::expected<DeviceView, std::string> read_body<DeviceView>(std::string_view text) {
    return read_as<DeviceView>(text);
}
template <>
std::expected<std::vector<DeviceView>, std::string> read_body<std::vector<DeviceView>>(std::string_view text) {
    // The list has no table of its own in json_forms.h; its elements use the one for DeviceView.
    return read_as<std::vector<DeviceView>>(text);
}
template <>
std::expected<OrganizationBrief, std::string> read_body<OrganizationBrief>(std::string_view text) {
    return read_as<OrganizationBrief>(text);
}
template <>
std::expected<RegisterDeviceResp, std::string> read_body<RegisterDeviceResp>(std::string_view text) {
    return read_as<RegisterDeviceResp>(text);
}
template <>
std::expected<PendingDiagnosticRequest, std::string> read_body<PendingDiagnosticRequest>(std::string_view text) {
    return read_as<PendingDiagnosticRequest>(text);
}
template <>
std::expected<DeviceHeartbeatResp, std::string> read_body<DeviceHeartbeatResp>(std::string_view text) {
    auto value = read_as<DeviceHeartbeatResp>(text);
    // Runs only on a successful read. The mode is moved into the by-value parameter and the
    // filtered result assigned back, so an unknown mode looks to callers just like an absent one.
    if (value) value->update_mode = known_update_mode(std::move(value->update_mode));
    return value;
}

// Keeps the three listed words and turns anything else into no value. The match is exact: "auto"
// stays, while "Auto", "" and "beta" become nullopt. A new mode must be added here or it is
// dropped without an error.
std::optional<std::string> known_update_mode(std::optional<std::string> mode) {
    if (mode && (*mode == "auto" || *mode == "manual" || *mode == "disabled")) return mode;
    return std::nullopt;
}

std::string to_json(const LoginReq& r) { return proto::to_json(r); }
std::string to_json(const RegisterDeviceReq& r) { return proto::to_json(r); }
std::string to_json(const DeviceHeartbeatReq& r) { return proto::to_json(r); }
std::string to_json(const RelayConnectReq& r) { return proto::to_json(r); }
std::string to_json(const UserView& r) { return proto::to_json(r); }

namespace {
// The initialiser is positional and must follow the member order of DeviceViewOut. An absent
// platform becomes the empty string here.
DeviceViewOut page_form(const DeviceView& d) {
    return DeviceViewOut{d.id,       d.organization_id,     d.public_id, d.public_id_raw, d.display_name,
                         d.platform.value_or(std::string()), d.policy_id, d.policy_sync_pending, d.status,
                         d.is_online, d.group_ids,          d.last_seen_at, d.created_at};
}
}  // namespace

std::string to_json(const DeviceView& r) { return proto::to_json(page_form(r)); }

std::string to_json(const std::vector<DeviceView>& list) {
    std::vector<DeviceViewOut> out;
    out.reserve(list.size());
    // Converts element by element, so order is kept and an empty list is written as an empty JSON
    // array.
    for (const auto& d : list) out.push_back(page_form(d));
    return proto::to_json(out);
}

}  // namespace ov::conductor_client
