// The request and answer records of the conductor, with their strict
// readers: members matched by name, unknown members skipped, a missing
// required member, a wrong kind or a repeated member refused, nothing but
// white space after the record. A refusal is the JSON reader's text ending
// in " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/conductor_client/date_time.h"
#include "ov/conductor_client/uuid.h"

namespace ov::conductor_client {

// A JSON value passed through unread (the heartbeat's free-form members);
// `text` must hold one well-formed JSON value.
struct RawJson {
    std::string text;
};

struct ErrEnvelope {
    std::string error;
};

struct UserView {
    Uuid id;
    std::string email;
    bool email_verified = false;
    bool is_admin = false;
    std::optional<Uuid> default_org_id;
};

struct LoginReq {
    std::string email;
    std::string password;
};

struct LoginResp {
    std::string token;
    UserView user;
    DateTime expires_at;
};

struct RelayBriefInfo {
    std::string display_name;
    std::string region;
    std::optional<std::string> tls_fingerprint;
};

struct RelayPickResp {
    std::string relay_addr;
    RelayBriefInfo relay;
};

struct RelayConnectReq {
    std::optional<std::string> region_hint;
};

struct RelayConnectResp {
    std::string relay_addr;
    std::string ticket;
    DateTime expires_at;
    std::optional<RelayBriefInfo> relay;
    std::optional<std::string> code_mode_access;
    std::optional<bool> rotate_code_on_disconnect;
    std::optional<bool> rotate_password_on_disconnect;
    std::optional<bool> lock_host_on_disconnect;
    std::optional<std::string> blackout_window_classes;
    std::optional<std::string> blackout_title_patterns;
    std::optional<bool> remove_remote_wallpaper;
    std::optional<bool> show_remote_cursor;
    std::optional<Uuid> policy_id;
    std::optional<std::string> policy_name;
    std::optional<std::string> policy_hash;
    std::optional<bool> allow_input_blocking;
    std::optional<bool> allow_audio;
    std::optional<bool> allow_blackout;
    std::optional<bool> allow_clipboard;
    std::optional<bool> allow_file_transfer;
    std::optional<bool> restrict_file_transfer_to_home;
};

struct DeviceView {
    Uuid id;
    Uuid organization_id;
    std::string public_id;
    std::string public_id_raw;
    std::string display_name;
    std::optional<std::string> platform;
    std::optional<Uuid> policy_id;
    bool policy_sync_pending = false;
    std::string status;
    bool is_online = false;
    std::vector<Uuid> group_ids;
    std::optional<DateTime> last_seen_at;
    DateTime created_at;
};

struct OrganizationBrief {
    Uuid id;
    std::string name;
    std::optional<std::string> logo_url;
};

struct RegisterDeviceReq {
    std::string fingerprint;
    std::string display_name;
    std::string platform;
};

struct RegisterDeviceResp {
    DeviceView device;
    std::string credential;
    std::optional<OrganizationBrief> organization;
};

struct PendingDiagnosticRequest {
    Uuid request_id;
    std::string source;
    std::optional<std::string> description;
};

// The body of a heartbeat: `host_version` always, every other member only
// when given; written with the members in byte order of their names.
struct DeviceHeartbeatReq {
    std::optional<std::string> applied_policy_hash;
    std::optional<std::string> display_name;
    std::optional<RawJson> encoder_diag;
    std::string host_version;
    std::optional<RawJson> updater_status;
};

struct DeviceHeartbeatResp {
    std::optional<std::string> update_mode;  // "auto", "manual" or "disabled" only
    bool install_pending_update = false;
    std::optional<std::string> current_policy_hash;
    std::optional<PendingDiagnosticRequest> pending_diagnostic_request;
};

// Reads a whole answer body as T; the error is the JSON reader's text.
// Defined for every answer record above and for std::vector<DeviceView>.
template <class T>
std::expected<T, std::string> read_body(std::string_view text);
template <>
std::expected<ErrEnvelope, std::string> read_body<ErrEnvelope>(std::string_view text);
template <>
std::expected<UserView, std::string> read_body<UserView>(std::string_view text);
template <>
std::expected<LoginResp, std::string> read_body<LoginResp>(std::string_view text);
template <>
std::expected<RelayBriefInfo, std::string> read_body<RelayBriefInfo>(std::string_view text);
template <>
std::expected<RelayPickResp, std::string> read_body<RelayPickResp>(std::string_view text);
template <>
std::expected<RelayConnectResp, std::string> read_body<RelayConnectResp>(std::string_view text);
template <>
std::expected<DeviceView, std::string> read_body<DeviceView>(std::string_view text);
template <>
std::expected<std::vector<DeviceView>, std::string> read_body<std::vector<DeviceView>>(std::string_view text);
template <>
std::expected<OrganizationBrief, std::string> read_body<OrganizationBrief>(std::string_view text);
template <>
std::expected<RegisterDeviceResp, std::string> read_body<RegisterDeviceResp>(std::string_view text);
template <>
std::expected<PendingDiagnosticRequest, std::string> read_body<PendingDiagnosticRequest>(std::string_view text);
template <>
std::expected<DeviceHeartbeatResp, std::string> read_body<DeviceHeartbeatResp>(std::string_view text);

// Compact JSON of the request records, members in declaration order.
std::string to_json(const LoginReq& r);
std::string to_json(const RegisterDeviceReq& r);
std::string to_json(const DeviceHeartbeatReq& r);
std::string to_json(const RelayConnectReq& r);

// The web page's JSON form of the records it is handed.
std::string to_json(const UserView& r);
std::string to_json(const DeviceView& r);
std::string to_json(const std::vector<DeviceView>& r);

// Keeps only the three known update modes.
std::optional<std::string> known_update_mode(std::optional<std::string> mode);

}  // namespace ov::conductor_client
