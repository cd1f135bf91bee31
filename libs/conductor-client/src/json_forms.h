// The JSON forms of the conductor records: one field table per record, fed to
// the message model's reader and writer.
#pragma once

#include "ov/conductor_client/json_codecs.h"
#include "ov/conductor_client/records.h"
#include "ov/proto/json_reader.h"
#include "ov/proto/json_schema.h"
#include "ov/proto/json_writer.h"

namespace ov::conductor_client {

using proto::custom;
using proto::defaulted;
using proto::field;
using proto::key_required;
using proto::may_end_array;
using proto::omit_empty;
using proto::optional;
using proto::record;
using proto::required;
using proto::type_tag;

// The type_tag argument carries no data: it only lets overload resolution pick the table for one
// record type. A table pairs the key on the wire with a pointer to the member, and from_json and
// to_json in records.cpp both work from it, so renaming a key here changes both directions. An
// error body with further keys, such as {"error":"X","code":7}, still reads; one with the key
// twice does not.
constexpr auto json_schema(type_tag<ErrEnvelope>) {
    return record<ErrEnvelope>("ErrEnvelope", field("error", &ErrEnvelope::error));
}

constexpr auto json_schema(type_tag<UserView>) {
    // The flags on the last two members let an answer leave them out. The kUser text in
    // client_test.cpp names neither is_admin nor default_org_id and still reads as a UserView.
    return record<UserView>("UserView", field("id", &UserView::id), field("email", &UserView::email),
                            field("email_verified", &UserView::email_verified),
                            field("is_admin", &UserView::is_admin, defaulted),
                            field("default_org_id", &UserView::default_org_id, optional));
}

constexpr auto json_schema(type_tag<LoginReq>) {
    // Keys are written in table order, so this one gives {"email":...,"password":...}. The client
    // test compares bodies byte for byte, so swapping the two fields would break it.
    return record<LoginReq>("LoginReq", field("email", &LoginReq::email), field("password", &LoginReq::password));
}

constexpr auto json_schema(type_tag<LoginResp>) {
    // The user member is itself a record and is read through the UserView table above, so a change
    // there also changes which login answers are accepted.
    return record<LoginResp>("LoginResp", field("token", &LoginResp::token), field("user", &LoginResp::user),
                             field("expires_at", &LoginResp::expires_at));
}

constexpr auto json_schema(type_tag<RelayBriefInfo>) {
    // Only the fingerprint may be missing: {"display_name":"R","region":"eu"} is a full relay
    // description.
    return record<RelayBriefInfo>("RelayBriefInfo", field("display_name", &RelayBriefInfo::display_name),
                                  field("region", &RelayBriefInfo::region),
                                  field("tls_fingerprint", &RelayBriefInfo::tls_fingerprint, optional));
}

constexpr auto json_schema(type_tag<RelayPickResp>) {
    // The relay is not optional here, unlike in RelayConnectResp, where the same record type
    // carries the opt flags.
    return record<RelayPickResp>("RelayPickResp", field("relay_addr", &RelayPickResp::relay_addr),
                                 field("relay", &RelayPickResp::relay));
}

constexpr auto json_schema(type_tag<RelayConnectReq>) {
    // An optional member without a value is still written, as null: no hint gives
    // {"region_hint":null}, not {}. A member that should vanish from the text needs omit_empty
    // instead, as in the heartbeat request.
    return record<RelayConnectReq>("RelayConnectReq", field("region_hint", &RelayConnectReq::region_hint, optional));
}

// Only the first three members are needed to connect. An answer with just relay_addr, ticket and
// expires_at reads, and the rest stay at what the record gives an absent member.
constexpr auto json_schema(type_tag<RelayConnectResp>) {
    using R = RelayConnectResp;
    // Flags combine with |, and being constexpr the combined value can serve in a table built at
    // compile time. Give a new policy member the same opt, or answers that lack it may be refused.
    constexpr auto opt = optional | may_end_array;
    return record<R>("RelayConnectResp", field("relay_addr", &R::relay_addr), field("ticket", &R::ticket),
                     field("expires_at", &R::expires_at), field("relay", &R::relay, opt),
                     field("code_mode_access", &R::code_mode_access, opt),
                     field("rotate_code_on_disconnect", &R::rotate_code_on_disconnect, opt),
                     field("rotate_password_on_disconnect", &R::rotate_password_on_disconnect, opt),
                     field("lock_host_on_disconnect", &R::lock_host_on_disconnect, opt),
                     field("blackout_window_classes", &R::blackout_window_classes, opt),
                     field("blackout_title_patterns", &R::blackout_title_patterns, opt),
                     field("remove_remote_wallpaper", &R::remove_remote_wallpaper, opt),
                     field("show_remote_cursor", &R::show_remote_cursor, opt), field("policy_id", &R::policy_id, opt),
                     field("policy_name", &R::policy_name, opt), field("policy_hash", &R::policy_hash, opt),
                     field("allow_input_blocking", &R::allow_input_blocking, opt),
                     field("allow_audio", &R::allow_audio, opt), field("allow_blackout", &R::allow_blackout, opt),
                     field("allow_clipboard", &R::allow_clipboard, opt),
                     field("allow_file_transfer", &R::allow_file_transfer, opt),
                     field("restrict_file_transfer_to_home", &R::restrict_file_transfer_to_home, opt));
}

constexpr auto json_schema(type_tag<DeviceView>) {
    using D = DeviceView;
    // The last_seen_at flag differs from the optional ones: the device in client_test.cpp sends it
    // as null and reads, while platform, policy_id, policy_sync_pending and group_ids are left out
    // there altogether. This table serves reading; records.cpp writes devices through
    // DeviceViewOut instead, so a new member usually has to be added to both tables and to
    // page_form.
    return record<D>("DeviceView", field("id", &D::id), field("organization_id", &D::organization_id),
                     field("public_id", &D::public_id), field("public_id_raw", &D::public_id_raw),
                     field("display_name", &D::display_name), field("platform", &D::platform, optional),
                     field("policy_id", &D::policy_id, optional),
                     field("policy_sync_pending", &D::policy_sync_pending, defaulted), field("status", &D::status),
                     field("is_online", &D::is_online), field("group_ids", &D::group_ids, defaulted),
                     field("last_seen_at", &D::last_seen_at, key_required), field("created_at", &D::created_at));
}

constexpr auto json_schema(type_tag<OrganizationBrief>) {
    // Both flags are given for the logo alone; id and name carry none.
    return record<OrganizationBrief>("OrganizationBrief", field("id", &OrganizationBrief::id),
                                     field("name", &OrganizationBrief::name),
                                     field("logo_url", &OrganizationBrief::logo_url, optional | may_end_array));
}

constexpr auto json_schema(type_tag<RegisterDeviceReq>) {
    // This is the order on the wire: fingerprint, display_name, platform. The client test checks
    // that exact text.
    return record<RegisterDeviceReq>("RegisterDeviceReq", field("fingerprint", &RegisterDeviceReq::fingerprint),
                                     field("display_name", &RegisterDeviceReq::display_name),
                                     field("platform", &RegisterDeviceReq::platform));
}

constexpr auto json_schema(type_tag<RegisterDeviceResp>) {
    // An answer holding only device and credential is complete; the organization may be absent.
    // The device is read through the DeviceView table.
    return record<RegisterDeviceResp>("RegisterDeviceResp", field("device", &RegisterDeviceResp::device),
                                      field("credential", &RegisterDeviceResp::credential),
                                      field("organization", &RegisterDeviceResp::organization, optional));
}

constexpr auto json_schema(type_tag<PendingDiagnosticRequest>) {
    using P = PendingDiagnosticRequest;
    // Only request_id has no flag. An absent source takes a default value, while an absent
    // description stays distinguishable as having no value.
    return record<P>("PendingDiagnosticRequest", field("request_id", &P::request_id),
                     field("source", &P::source, defaulted),
                     field("description", &P::description, optional | may_end_array));
}

constexpr auto json_schema(type_tag<DeviceHeartbeatReq>) {
    using H = DeviceHeartbeatReq;
    // Members with omit_empty leave no key behind when unset, so a beat with only a version is
    // {"host_version":"0.6.2"}. The two raw JSON members, encoder_diag and updater_status, are
    // copied in as they stand, which is why this record can be written but not read back.
    return record<H>("DeviceHeartbeatReq", field("applied_policy_hash", &H::applied_policy_hash, omit_empty),
                     field("display_name", &H::display_name, omit_empty),
                     field("encoder_diag", &H::encoder_diag, omit_empty), field("host_version", &H::host_version),
                     field("updater_status", &H::updater_status, omit_empty));
}

constexpr auto json_schema(type_tag<DeviceHeartbeatResp>) {
    using H = DeviceHeartbeatResp;
    // All four members may be missing, so {} is a valid answer that asks for nothing. The update
    // mode read here is still unfiltered text; read_body in records.cpp drops values it does not
    // know.
    return record<H>("DeviceHeartbeatResp", field("update_mode", &H::update_mode, optional),
                     field("install_pending_update", &H::install_pending_update, defaulted),
                     field("current_policy_hash", &H::current_policy_hash, optional),
                     field("pending_diagnostic_request", &H::pending_diagnostic_request, optional));
}

// The web page's form of a device: an absent platform as the empty text.
struct DeviceViewOut {
    // Member order matters: page_form fills this struct by position. Swapping two neighbours of
    // one type, such as public_id and public_id_raw, would still compile and silently exchange
    // their values.
    Uuid id;
    Uuid organization_id;
    std::string public_id;
    std::string public_id_raw;
    std::string display_name;
    // A plain string, not an optional, so the page receives "" where the DeviceView had no
    // platform, and not null.
    std::string platform;
    std::optional<Uuid> policy_id;
    bool policy_sync_pending = false;
    std::string status;
    bool is_online = false;
    std::vector<Uuid> group_ids;
    // No value means no last-seen time was given; it is kept apart from any real time.
    std::optional<DateTime> last_seen_at;
    DateTime created_at;
};

constexpr auto json_schema(type_tag<DeviceViewOut>) {
    using D = DeviceViewOut;
    // The record name is that of DeviceView, not of this struct, and the keys match that table
    // too. The difference lies in the flags: platform, policy_sync_pending and group_ids have none
    // here, since page_form gives them a value in every case.
    return record<D>("DeviceView", field("id", &D::id), field("organization_id", &D::organization_id),
                     field("public_id", &D::public_id), field("public_id_raw", &D::public_id_raw),
                     field("display_name", &D::display_name), field("platform", &D::platform),
                     field("policy_id", &D::policy_id, optional),
                     field("policy_sync_pending", &D::policy_sync_pending), field("status", &D::status),
                     field("is_online", &D::is_online), field("group_ids", &D::group_ids),
                     field("last_seen_at", &D::last_seen_at, optional), field("created_at", &D::created_at));
}

}  // namespace ov::conductor_client
