// The device side of the application: the deployment file and its
// install-token bootstrap, the base URL of requests made as the device, and
// the device commands that use a plain HTTPS client of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ov/base/error.h"
#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/device_records.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib::device_cred {

// The first deployment file that exists, reads and parses: the machine-wide
// folder, then the configuration folder, then OV_SIDECAR_CONFIG.
std::optional<std::pair<std::filesystem::path, SidecarConfig>> load_sidecar(const AppHandle& app);

// OV_CONDUCTOR_URL when set and not empty, else the record's conductor URL,
// else the built-in default; trailing "/" removed.
std::string conductor_url(const AppHandle& app, const Persisted& state);

// True when it provisioned the device from the deployment file, false when
// there was nothing to do; the error's outermost text says which step failed.
Result<bool> bootstrap_from_sidecar(const AppHandle& app, AppData& data);

// The start-up task: runs the bootstrap once and announces success with
// "host-mode-changed" "configured"; failures are only logged.
void run_bootstrap_task(const AppHandle& app, AppData& data);

// Commands of the web page.
std::expected<DeviceStateView, std::string> provision_device(const AppHandle& app, AppData& data,
                                                             const ProvisionReq& req);
// The conductor's answer as JSON text.
std::expected<std::string, std::string> device_request_help(const AppHandle& app, AppData& data,
                                                            const HelpReq& req);
TextResult device_post_ad_hoc_password(const AppHandle& app, AppData& data, const std::string& password);

}  // namespace ov::host_lib::device_cred
