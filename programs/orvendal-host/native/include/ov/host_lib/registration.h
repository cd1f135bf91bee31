// A signed-in user's Mac as a device of the user's default organisation.
#pragma once

#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib {

// Whether `user` may go on with the device binding that `s` holds: one that
// `user`'s own registration made, or one made by an install token, which is
// the machine's deployment's and no user's. A binding of another user, or
// of a user not known, is not theirs.
bool binding_serves(const Persisted& s, const Uuid& user);

// Registers this Mac unless the binding held already serves the signed-in
// user and knows its organisation's name. Errors: "not logged in",
// "no user_id in persisted state", "conductor did not surface a
// default_org_id", a conductor client text, a save failure.
TextResult ensure_device_registered(const AppHandle& app, AppData& data);

// Forgets the credential, device id, public id and organisation id, and saves.
TextResult clear_device_credential(const AppHandle& app, AppData& data);

}  // namespace ov::host_lib
