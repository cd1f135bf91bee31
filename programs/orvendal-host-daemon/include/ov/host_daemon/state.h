// The daemon's device state, "state.json" in the system folder: the conductor
// it was provisioned against, the device credential, the pairing password of
// its own sessions, the conductor's names for the device, its organisation
// and deployment, and the hash of the last applied session policy.
//
// Nothing is cached: every use loads the file. Every change goes through
// `StateStore::update`, which holds one lock across load, change and save, so
// that the heartbeat, self-initialisation and the UI's provisioning never
// write back an older copy over each other's change; loads take the same
// lock, so that a file set aside is set aside once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

class StateStore {
public:
    // `dir` is the system folder; the file is dir/"state.json". The file is
    // trusted only when it belongs to `owner` (by default the process's
    // effective user, as the daemon writes it) or to root and no one else may
    // write it.
    explicit StateStore(std::filesystem::path dir);
    StateStore(std::filesystem::path dir, uid_t owner);
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    uid_t owner() const { return owner_; }

    // A missing file is the empty state; any other failure is an error
    // ("read <path>", "<path> is not valid UTF-8", "parse <path>"). A file
    // that cannot be used (damaged, not a plain file, or another user's, or
    // one that others may write) is logged once and moved aside to
    // "state.json.unreadable-<time>" or "state.json.untrusted-<time>", so that
    // the next load finds none and nothing that an operator could recover is
    // lost; one that failed to be read is left where it is.
    Result<DaemonState> load() const;

    // Under the store's lock: loads the file afresh, lets `change` edit the
    // state, and saves it when `change` returns true. A load failure ends the
    // cycle with that error unless `on_unreadable` gives a state to go on
    // from; that state is then saved only where no file stands any more (a
    // file that could not be moved aside is never written over). Returns the
    // state as it stands afterwards.
    using Change = std::function<bool(DaemonState&)>;
    using Recover = std::function<std::optional<DaemonState>(const Error&)>;
    Result<DaemonState> update(const Change& change, const Recover& on_unreadable = {});

    // Writes the whole state (temporary file, owner-only, synced, renamed).
    // Callers other than `update` hold no lock: for tests and tools.
    Status save(const DaemonState& state) const;

private:
    // Which of the daemon's refusals a file meets, for its log line and the
    // name it is kept under.
    enum class Refusal { unreadable, untrusted };
    struct FileId {
        dev_t dev;
        ino_t ino;
        long ctime_sec;
        long ctime_nsec;
        bool operator==(const FileId&) const = default;
    };

    Result<DaemonState> load_locked() const;
    Result<DaemonState> refuse(int dirfd, const struct stat& st, Error why, Refusal refusal, bool keep) const;
    Status write(const DaemonState& state, bool over_a_file) const;

    std::filesystem::path dir_;
    std::filesystem::path path_;
    uid_t owner_;
    mutable std::mutex mu_;
    // The last file refused but left in place, so that its refusal is logged
    // once and not at every load.
    mutable std::optional<FileId> reported_;
};

}  // namespace ov::host_daemon
