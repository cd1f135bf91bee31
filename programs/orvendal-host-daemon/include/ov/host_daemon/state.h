// The daemon's device state, "state.json" in the system folder: the conductor
// it was provisioned against, the device credential, the pairing password of
// its own sessions, the conductor's names for the device, its organisation
// and deployment, and the hash of the last applied session policy.
//
// Nothing is cached: every use loads the file. Every change goes through
// `StateStore::update`, which holds one lock across load, change and save, so
// that the heartbeat, self-initialisation and the UI's provisioning never
// write back an older copy over each other's change.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::host_daemon {

struct DaemonState {
    std::optional<std::string> conductor_url;
    std::optional<std::string> device_credential;  // secret
    std::optional<std::string> pairing_password;   // secret
    std::optional<std::string> device_id;
    std::optional<std::string> device_public_id;
    std::optional<std::string> device_public_id_raw;
    std::optional<std::string> organization_id;
    std::optional<std::string> organization_name;
    std::optional<std::string> deployment_id;
    std::optional<std::string> deployment_name;
    std::optional<std::string> organization_logo_url;
    std::optional<std::string> deployment_logo_url;
    std::optional<std::string> applied_policy_hash;

    bool operator==(const DaemonState&) const = default;

    // The stored conductor URL unless it is blank, else `default_url`.
    std::string conductor_url_or(std::string_view default_url) const;
};

// The file's text: pretty-printed, members in field order, absent ones left
// out, "{}" for an empty state, no line feed at the end.
std::string state_file_text(const DaemonState& state);
// Reads that text (and older files): any member order, unknown keys skipped,
// null as absent, "machine_credential" as device_credential, one leading
// byte-order mark skipped.
Result<DaemonState> parse_state_file(std::string_view text);

// Whether a load failed because the file could not be read at all (as
// opposed to a file that was read and is not a state): such a file may hold
// a credential, so nothing may be written over it.
bool is_read_failure(const Error& error);

class StateStore {
public:
    // `dir` is the system folder; the file is dir/"state.json".
    explicit StateStore(std::filesystem::path dir) : path_(std::move(dir) / "state.json") {}
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A missing file is the empty state; any other failure is an error
    // ("read <path>", "<path> is not valid UTF-8", "parse <path>").
    Result<DaemonState> load() const;

    // Under the store's lock: loads the file afresh, lets `change` edit the
    // state, and saves it when `change` returns true. A load failure ends the
    // cycle with that error unless `on_unreadable` gives a state to go on
    // from. Returns the state as it stands afterwards.
    using Change = std::function<bool(DaemonState&)>;
    using Recover = std::function<std::optional<DaemonState>(const Error&)>;
    Result<DaemonState> update(const Change& change, const Recover& on_unreadable = {});

    // Writes the whole state (temporary file, owner-only, synced, renamed).
    // Callers other than `update` hold no lock: for tests and tools.
    Status save(const DaemonState& state) const;

private:
    std::filesystem::path path_;
    std::mutex mu_;
};

}  // namespace ov::host_daemon
