// A signed-in user's Mac as a device of the user's default organisation.
#pragma once

#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib {

// Registers this Mac unless the binding held already belongs to the signed-in
// user and knows its organisation's name. Errors: "not logged in",
// "no user_id in persisted state", "conductor did not surface a
// default_org_id", a conductor client text, a save failure.
TextResult ensure_device_registered(const AppHandle& app, AppData& data);

// Forgets the credential, device id, public id and organisation id, and saves.
TextResult clear_device_credential(const AppHandle& app, AppData& data);

}  // namespace ov::host_lib
