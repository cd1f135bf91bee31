// The application's persisted record: the login and the identity this Mac
// registered under (saved to "state.json"), plus a conductor URL override
// and the device binding that live in memory only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "ov/base/error.h"
#include "ov/conductor_client/uuid.h"
#include "ov/host_lib/app_handle.h"

namespace ov::host_lib {

using conductor_client::Uuid;

// An operation's failure as the web page receives it: one plain text.
using TextResult = std::expected<void, std::string>;

struct Persisted {
    // Saved to the file, in this order.
    std::optional<std::string> auth_token;
    std::optional<std::string> user_email;
    std::optional<Uuid> user_id;
    std::optional<std::string> machine_fingerprint;
    std::optional<std::string> host_display_name;
    // In memory only.
    std::optional<std::string> conductor_url;
    std::optional<std::string> device_credential;
    std::optional<Uuid> device_id;
    std::optional<std::string> device_public_id_raw;
    std::optional<Uuid> organization_id;
    std::optional<std::string> organization_name;
    std::optional<std::string> organization_logo_url;
    std::optional<Uuid> deployment_config_id;
    std::optional<std::string> deployment_config_name;
    std::optional<std::string> deployment_logo_url;
    // The user whose registration gave `device_credential`: none for a
    // binding by install token, and none (no one's) when it is not known.
    // Set only by storing a registration; dropped with the credential.
    std::optional<Uuid> credential_user_id;

    // The record from the state file; the empty record when there is none.
    static Result<Persisted> load(const AppHandle& app);
    // Writes the five saved fields through "state.json.tmp" and a rename.
    Status save(const AppHandle& app) const;

    bool operator==(const Persisted&) const = default;
};

// The full path of "state.json", or an error without a configuration folder.
Result<std::filesystem::path> state_path(const AppHandle& app);

struct RotationFlags {
    bool rotate_code_on_disconnect = false;
    bool rotate_password_on_disconnect = false;
    bool lock_host_on_disconnect = false;
};

// The shared state of the running application. The record's lock is held
// only for a copy or a small change, never across a network or disk wait.
class AppData {
public:
    explicit AppData(Persisted initial = {}) : state_(std::move(initial)) {}

    // Runs fn(Persisted&) under the record's lock. When fn changes the
    // device's identity, the change is counted and, once the lock is
    // released, announced.
    template <class F>
    decltype(auto) with_state(F&& fn) {
        return change(std::nullopt, std::forward<F>(fn));
    }
    // The same for storing a registration of this machine that `user` made,
    // which makes the credential `user`'s. One that gives the device this
    // record holds (the same device id) a new credential in place of one
    // that `user`'s own registration gave only rotates the credential: the
    // identity stays, so what was started under it goes on, and the
    // heartbeat beats with the new credential from its next beat. Over a
    // credential of another user, or of no known user, it is a new identity.
    template <class F>
    decltype(auto) with_registration(const Uuid& user, F&& fn) {
        return change(user, std::forward<F>(fn));
    }
    Persisted snapshot() const {
        std::lock_guard lock(mu_);
        return state_;
    }

    std::optional<std::string> auth_token() const;
    std::optional<std::string> device_credential() const;
    std::optional<Uuid> user_id() const;
    // The override as held, else the built-in default endpoint.
    std::string conductor_url(const AppHandle& app) const;

    // Counts the changes of the device's identity: a session started under
    // one count serves an identity this machine no longer has once it moved.
    std::uint64_t identity_generation() const {
        std::lock_guard lock(mu_);
        return identity_generation_;
    }
    // The newest credential of the identity counted `generation`; none once
    // the identity has moved on.
    std::optional<std::string> credential_of(std::uint64_t generation) const {
        std::lock_guard lock(mu_);
        if (identity_generation_ != generation) return std::nullopt;
        return state_.device_credential;
    }
    // Called after each change of the identity, on the thread that made it,
    // without the record's lock. Set before the record is shared.
    void on_identity_change(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        on_identity_change_ = std::move(fn);
    }

    RotationFlags rotation() const {
        std::lock_guard lock(rotation_mu_);
        return rotation_;
    }
    void set_rotation(RotationFlags flags) {
        std::lock_guard lock(rotation_mu_);
        rotation_ = flags;
    }

private:
    friend TextResult save_persisted(const AppHandle& app, AppData& data);

    // What a session carries of the device: the credential of its conductor
    // calls and heartbeat, the id it registers at the relay as, and the user
    // whose credential it is.
    struct DeviceIdentity {
        std::optional<std::string> credential;
        std::optional<Uuid> device_id;
        std::optional<Uuid> user_id;
        bool operator==(const DeviceIdentity&) const = default;
    };
    static DeviceIdentity identity_of(const Persisted& s) {
        return {s.device_credential, s.device_id, s.credential_user_id};
    }

    template <class F>
    decltype(auto) change(const std::optional<Uuid>& registered_for, F&& fn) {
        using R = std::invoke_result_t<F, Persisted&>;
        std::unique_lock lock(mu_);
        const DeviceIdentity before = identity_of(state_);
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)(state_);
            settle(lock, before, registered_for);
        } else {
            R result = std::forward<F>(fn)(state_);
            settle(lock, before, registered_for);
            return result;
        }
    }
    // A new credential for the same device, in place of one the same user's
    // registration gave: the conductor replaced the key, the machine and its
    // user are the same.
    bool only_rotated(const DeviceIdentity& before, const std::optional<Uuid>& registered_for) const {
        return registered_for && before.user_id == registered_for && before.credential &&
               state_.device_credential && before.device_id && before.device_id == state_.device_id;
    }
    void settle(std::unique_lock<std::mutex>& lock, const DeviceIdentity& before,
                const std::optional<Uuid>& registered_for) {
        // A credential is a user's only by that user's registration: one
        // that anything else put in place, or took away, is no one's.
        if (registered_for)
            state_.credential_user_id = registered_for;
        else if (state_.credential_user_id == before.user_id &&
                 (state_.device_credential != before.credential || state_.device_id != before.device_id))
            state_.credential_user_id.reset();
        if (identity_of(state_) == before || only_rotated(before, registered_for)) return;
        ++identity_generation_;
        auto announce = on_identity_change_;
        lock.unlock();
        if (announce) announce();
    }

    mutable std::mutex mu_;
    Persisted state_;
    std::uint64_t identity_generation_ = 0;
    std::function<void()> on_identity_change_;
    mutable std::mutex rotation_mu_;
    RotationFlags rotation_;
    // Held across one whole save (copy, write, rename): saves never share the
    // temporary file, and the last one to run writes the newest record.
    std::mutex save_mu_;
};

// Saves the current record; the error is "failed to save state: " and the
// failing step's text.
TextResult save_persisted(const AppHandle& app, AppData& data);

// The start-up step: the loaded record, or the empty one after a warning.
Persisted load_or_fresh(const AppHandle& app);

// Command `set_conductor_url`: trailing "/" removed; "URL is empty" when
// nothing is left; anything but an absolute http or https address is refused.
TextResult set_conductor_url(const AppHandle& app, AppData& data, std::string url);

// An absolute http or https address with a host, no credentials in it, and
// no spaces or control characters.
bool is_web_address(std::string_view url);

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string url);

}  // namespace ov::host_lib
