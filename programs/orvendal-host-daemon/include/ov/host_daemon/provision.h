// The daemon's identity towards the conductor and the relay, and the
// exchange of an install token for a device credential.
#pragma once

#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/host_daemon/daemon_env.h"
#include "ov/platform/machine/machine_info.h"

namespace ov::host_daemon::provision {

inline constexpr std::string_view kInstallFileName = "install.json";

// The computer's name (trimmed) when the system gives a non-blank one, else
// HOSTNAME as it stands when set, valid and not blank, else "Orvendal Host".
std::string display_name(const platform::machine::MachineInfo& machine);

// Lower-case hexadecimal SHA-256 of the hardware UUID text; without one, of
// "ovhost:" and the display name.
std::string stable_fingerprint(const platform::machine::MachineInfo& machine);

// Blocking. When the state holds no credential and "install.json" is there:
// exchanges its token. True when the device was provisioned just now; false
// when there was nothing to do or the exchange failed (logged); an error when
// the state or the install file cannot be read.
Result<bool> maybe_bootstrap(DaemonEnv& env);

// Blocking. One POST to <base_url>/api/v1/install/exchange (30 s limit), then
// the answer stored in the state, the pairing password kept.
Status exchange_install_token(DaemonEnv& env, std::string base_url, const std::string& install_token);

}  // namespace ov::host_daemon::provision
