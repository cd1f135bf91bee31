// The records of the device side that the conductor client does not own: the
// deployment file, the install exchange, the help request and the views the
// web page reads.
#pragma once

#include <optional>
#include <string>

#include "ov/base/error.h"
#include "ov/conductor_client/uuid.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib {

// "orvendal.config.json": every key optional; absent or null is none.
struct SidecarConfig {
    std::optional<std::string> display_name;
    std::optional<std::string> install_token;
    std::optional<std::string> conductor_url;
};

// The install exchange's request, members written in this order.
struct ProvisionReq {
    std::string install_token;
    std::string fingerprint;
    std::string display_name;
    std::optional<std::string> platform;  // written as null when none
};

struct DeviceInfo {
    Uuid id;
    std::string public_id_raw;
    std::string public_id;
    std::string display_name;
};

struct DeploymentInfo {
    Uuid id;
    std::string name;
    std::optional<std::string> logo_url;
};

struct OrganizationInfo {
    Uuid id;
    std::string name;
    std::optional<std::string> logo_url;
};

struct ExchangeResp {
    DeviceInfo device;
    DeploymentInfo deployment;
    OrganizationInfo organization;
    std::string credential;
};

struct HelpReq {
    std::optional<std::string> message;
};

struct HelpRequestBody {
    std::optional<Uuid> deployment_config_id;
    std::optional<std::string> message;
};

struct AdHocPasswordBody {
    std::string password;
};

struct AuthStateView {
    bool logged_in = false;
    std::optional<std::string> email;
    std::string conductor_url;
    bool has_machine_credential = false;
};

struct DeviceStateView {
    bool provisioned = false;
    bool configured = false;
    std::optional<Uuid> device_id;
    std::optional<std::string> public_id_raw;
    std::optional<std::string> public_id;
    std::optional<std::string> display_name;
    std::optional<Uuid> organization_id;
    std::optional<std::string> organization_name;
    std::optional<std::string> organization_logo_url;
    std::optional<Uuid> deployment_config_id;
    std::optional<std::string> deployment_config_name;
    std::optional<std::string> deployment_logo_url;

    static DeviceStateView from_persisted(const Persisted& state);
};

// The raw public id grouped for display: nine bytes as three groups of three
// joined by the separator below when both cuts fall between characters,
// anything else unchanged.
inline constexpr char kPublicIdGroupSeparator = ' ';
std::string group_public_id(const std::string& raw);

// Strict readers (the error is the JSON reader's text with its position) and
// compact writers.
Result<SidecarConfig> read_sidecar_config(std::string_view text);
Result<ExchangeResp> read_exchange_resp(std::string_view text);
Result<ProvisionReq> read_provision_req(std::string_view text);
Result<HelpReq> read_help_req(std::string_view text);
std::string to_json(const ProvisionReq& r);
std::string to_json(const HelpRequestBody& r);
std::string to_json(const AdHocPasswordBody& r);
std::string to_json(const AuthStateView& r);
std::string to_json(const DeviceStateView& r);

}  // namespace ov::host_lib

namespace ov::host_lib {
// The text itself when it is one well-formed JSON value with nothing but
// white space after it; else the reader's error.
Result<std::string> validate_json_value(std::string_view text);
}  // namespace ov::host_lib
