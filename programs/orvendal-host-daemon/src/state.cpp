/*
 * Loads, checks and saves the daemon's state as one JSON file in a given directory. A load opens
 * the file, judges its type and owner through the descriptor, reads it, checks its UTF-8 and
 * parses it; a failure in those checks goes through refuse(), which may move the file aside and
 * logs it. A missing file or directory is an empty state and no error. update() holds one lock
 * across load, change and write, and a save goes through a temporary file that is renamed into
 * place.
 */
#include "ov/host_daemon/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ov/base/log.h"
#include "ov/platform/machine/machine_info.h"
#include "ov/proto/json.h"
#include "file_util.h"

namespace ov::host_daemon {

namespace fs = std::filesystem;

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::state"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReadContext = "read ";
constexpr const char* kFileName = "state.json";
constexpr std::string_view kUnreadableLine = "state.json could not be read; the daemon goes on without it";
constexpr std::string_view kUntrustedLine =
    "state.json is not the daemon's own (another user owns it or may write it); its credential and conductor "
    "are not used";

// The members the file may hold: the state's own, and the older name of the
// credential, kept apart so that a file holding both can be refused.
struct StateFile {
    std::optional<std::string> conductor_url;
    std::optional<std::string> device_credential;
    std::optional<std::string> pairing_password;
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
    std::optional<std::string> machine_credential;
};

constexpr auto json_schema(proto::type_tag<StateFile>) {
    using proto::field;
    using proto::optional;
    return proto::record<StateFile>(
        "DaemonState",
        field("conductor_url", &StateFile::conductor_url, optional),
        field("device_credential", &StateFile::device_credential, optional),
        field("pairing_password", &StateFile::pairing_password, optional),
        field("device_id", &StateFile::device_id, optional),
        field("device_public_id", &StateFile::device_public_id, optional),
        field("device_public_id_raw", &StateFile::device_public_id_raw, optional),
        field("organization_id", &StateFile::organization_id, optional),
        field("organization_name", &StateFile::organization_name, optional),
        field("deployment_id", &StateFile::deployment_id, optional),
        field("deployment_name", &StateFile::deployment_name, optional),
        field("organization_logo_url", &StateFile::organization_logo_url, optional),
        field("deployment_logo_url", &StateFile::deployment_logo_url, optional),
        field("applied_policy_hash", &StateFile::applied_policy_hash, optional),
        field("machine_credential", &StateFile::machine_credential, optional));
}

struct NamedField {
    std::string_view name;
    std::optional<std::string> DaemonState::*member;
};
// Drives what is written and in which order. A new DaemonState field needs an entry here as well
// as in StateFile, its schema and parse_state_file(): without this one it would be read but
// dropped at the next save. The older credential name is left out on purpose of the format, so a
// credential read under it is written back as device_credential.
constexpr NamedField kFields[] = {
    {"conductor_url", &DaemonState::conductor_url},
    {"device_credential", &DaemonState::device_credential},
    {"pairing_password", &DaemonState::pairing_password},
    {"device_id", &DaemonState::device_id},
    {"device_public_id", &DaemonState::device_public_id},
    {"device_public_id_raw", &DaemonState::device_public_id_raw},
    {"organization_id", &DaemonState::organization_id},
    {"organization_name", &DaemonState::organization_name},
    {"deployment_id", &DaemonState::deployment_id},
    {"deployment_name", &DaemonState::deployment_name},
    {"organization_logo_url", &DaemonState::organization_logo_url},
    {"deployment_logo_url", &DaemonState::deployment_logo_url},
    {"applied_policy_hash", &DaemonState::applied_policy_hash},
};

}  // namespace

std::string DaemonState::conductor_url_or(std::string_view default_url) const {
    // A URL of blanks counts as unset and gives the default; any other is returned as stored,
    // untrimmed.
    if (conductor_url && !is_blank(*conductor_url)) return *conductor_url;
    return std::string(default_url);
}

std::string state_file_text(const DaemonState& state) {
    std::string out;
    for (const auto& f : kFields) {
        const auto& value = state.*f.member;
        if (!value) continue;
        // An empty output marks the first member, so skipped fields leave no stray comma. With
        // only device_id "d" set, the text is an opening brace, the line "device_id": "d" indented
        // by two spaces, and a closing brace; with nothing set it is {}.
        out += out.empty() ? "{\n" : ",\n";
        out += "  ";
        out += proto::to_json(std::string(f.name));
        out += ": ";
        out += proto::to_json(*value);
    }
    out += out.empty() ? "{}" : "\n}";
    return out;
}

Result<DaemonState> parse_state_file(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    auto file = proto::from_json<StateFile>(text);
    if (!file) return fail(file.error());
    // Refused even when both values are equal, so that no choice between two credentials is made
    // silently.
    if (file->device_credential && file->machine_credential) return fail("duplicate field `device_credential`");
    DaemonState state;
    state.conductor_url = std::move(file->conductor_url);
    state.device_credential =
        file->device_credential ? std::move(file->device_credential) : std::move(file->machine_credential);
    state.pairing_password = std::move(file->pairing_password);
    state.device_id = std::move(file->device_id);
    state.device_public_id = std::move(file->device_public_id);
    state.device_public_id_raw = std::move(file->device_public_id_raw);
    state.organization_id = std::move(file->organization_id);
    state.organization_name = std::move(file->organization_name);
    state.deployment_id = std::move(file->deployment_id);
    state.deployment_name = std::move(file->deployment_name);
    state.organization_logo_url = std::move(file->organization_logo_url);
    state.deployment_logo_url = std::move(file->deployment_logo_url);
    state.applied_policy_hash = std::move(file->applied_policy_hash);
    return state;
}

// Without an explicit owner, the file is expected to belong to the user the process effectively
// runs as.
StateStore::StateStore(fs::path dir) : StateStore(std::move(dir), ::geteuid()) {}
// path_ is built from dir_, so dir_ has to stay declared before path_ in the class. An empty
// directory becomes the current one, which gives open() a path it can use.
StateStore::StateStore(fs::path dir, uid_t owner)
    : dir_(dir.empty() ? fs::path(".") : dir), path_(dir_ / kFileName), owner_(owner) {}

Result<DaemonState> StateStore::load() const {
    std::lock_guard lock(mu_);
    return load_locked();
}

// The caller holds mu_: load() takes it for a single read, and update() calls this directly
// because it already has it.
Result<DaemonState> StateStore::load_locked() const {
    const std::string where = path_.string();
    const std::string read_context = std::string(kReadContext) + where;
    auto none = [&where] {
        kLog.info("no state.json; daemon idles until provisioned", "path", where);
        return DaemonState{};
    };
    // The later open, stat and move work relative to this descriptor, so they stay in the same
    // directory even if its path comes to name another one meanwhile.
    const int dirfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (errno == ENOENT) return none();
        return fail(Error::from_errno("open", errno).context(read_context));
    }
    const OwnedFd folder(dirfd);
    // Opened without following a link and judged by what the descriptor
    // holds, so that the file read is the file judged. Non-blocking: a FIFO
    // planted here must not hold the daemon up.
    const int fd = ::openat(dirfd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Only a file that is not there is "no state": anything else may hide
        // a credential that a save must not replace.
        if (err == ENOENT) return none();
        // The open error alone does not tell what stands there, so the entry itself is looked at,
        // without following a link. A link will not get better by waiting and is moved aside;
        // another error, such as EACCES, may pass, so that file stays where it is.
        struct stat st{};
        if (::fstatat(dirfd, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The file went away between the open and this look, which is the same as never having
            // been there.
            if (errno == ENOENT) return none();
            return fail(Error::from_errno("open", err).context(read_context));
        }
        if (S_ISLNK(st.st_mode))
            return refuse(dirfd, st, Error("a symbolic link").context(read_context), Refusal::unreadable,
                          true);
        return refuse(dirfd, st, Error::from_errno("open", err).context(read_context), Refusal::unreadable,
                      false);
    }
    const OwnedFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno("fstat", errno).context(read_context));
    if (S_ISDIR(st.st_mode))
        return refuse(dirfd, st, Error("a directory").context(read_context), Refusal::unreadable, true);
    if (!S_ISREG(st.st_mode))
        return refuse(dirfd, st, Error("not a regular file").context(read_context), Refusal::unreadable,
                      true);
    // The credential and the conductor address in it steer a root service:
    // only a file that no other user could have written is taken.
    if (!owned_by(st, owner_))
        return refuse(dirfd, st, Error("not trusted: " + ownership_text(st)).context(read_context),
                      Refusal::untrusted, true);
    // A read error says nothing about the content, so the file is left in place for a later load,
    // unlike one with bad UTF-8 or bad JSON, which is moved aside.
    auto bytes = read_all(fd);
    if (!bytes)
        return refuse(dirfd, st, std::move(bytes).error().context(read_context), Refusal::unreadable, false);
    if (!platform::machine::is_valid_utf8(*bytes))
        return refuse(dirfd, st, Error("invalid UTF-8 sequence").context(where + " is not valid UTF-8"),
                      Refusal::unreadable, true);
    auto state = parse_state_file(*bytes);
    if (!state)
        return refuse(dirfd, st, std::move(state).error().context("parse " + where), Refusal::unreadable,
                      true);
    kLog.info("daemon state loaded", "path", where, "has_conductor", state->conductor_url.has_value(),
              "has_credential", state->device_credential.has_value());
    return state;
}

// Always returns the failure `why`, whatever becomes of the file. With `keep` the file is moved
// aside under a tag naming the refusal; without it, or when the move fails, it stays where it is.
// `st` must describe the file that was judged, since its device and inode identify it here.
Result<DaemonState> StateStore::refuse(int dirfd, const struct stat& st, Error why, Refusal refusal,
                                       bool keep) const {
    std::optional<fs::path> kept;
    std::string left_in_place = "the failure may pass; nothing is written over it";
    if (keep) {
        // Only the file judged is moved: under the lock no task of the daemon
        // puts another one there.
        struct stat now{};
        if (::fstatat(dirfd, kFileName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            return fail(std::move(why));  // replaced meanwhile: the next load judges the new one
        const char* tag = refusal == Refusal::untrusted ? "untrusted" : "unreadable";
        auto moved = set_aside(dirfd, dir_, kFileName, tag);
        if (moved)
            kept = std::move(*moved);
        else
            left_in_place =
                "could not be kept aside (" + moved.error().to_string() + "); nothing is written over it";
    }
    // A file left in place would be refused again at every load.
    if (!kept) {
        // The change time is part of the identity because writing to a file or changing its mode
        // or owner updates it: a file altered in place is logged again, while an unchanged one is
        // logged once.
        const FileId id{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        // Only the log line is skipped; the caller still gets the error.
        if (reported_ == id) return fail(std::move(why));
        reported_ = id;
    }
    const std::string where = path_.string();
    const std::string kept_field = kept ? "kept" : "left_in_place";
    const std::string kept_value = kept ? kept->string() : left_in_place;
    // An untrusted file is logged with its owner and mode, which are what was judged, and as an
    // error rather than a warning.
    if (refusal == Refusal::untrusted)
        kLog.error(kUntrustedLine, "path", where, "owner", st.st_uid, "mode", mode_text(st.st_mode),
                   kept_field, kept_value);
    else
        kLog.warn(kUnreadableLine, "path", where, "error", why, kept_field, kept_value);
    return fail(std::move(why));
}

Status StateStore::save(const DaemonState& state) const { return write(state, true); }

// The text goes to a temporary file in the same directory first, since rename() replaces a name
// atomically only within one file system: a reader finds the old state or the new one, never half
// of either. With `over_a_file` false, an existing file makes the write fail instead of being
// replaced.
Status StateStore::write(const DaemonState& state, bool over_a_file) const {
    OV_CHECK_CTX(make_dirs(dir_), "create dir " + dir_.string());
    fs::path tmp = path_;
    // Gives state.json.tmp, as the new extension takes the place of ".json".
    tmp.replace_extension("json.tmp");
    OV_CHECK_CTX(write_private_file(tmp, state_file_text(state)), "write " + tmp.string());
    const std::string rename_context = "rename " + tmp.string() + " -> " + path_.string();
    if (over_a_file) {
        if (::rename(tmp.c_str(), path_.c_str()) != 0)
            return fail(Error::from_errno("rename", errno).context(rename_context));
    } else if (auto renamed = rename_no_replace(AT_FDCWD, tmp.c_str(), path_.c_str()); !renamed) {
        // The temporary file holds what was to be saved, a credential
        // perhaps: it is not left lying about.
        (void)::unlink(tmp.c_str());
        return fail(std::move(renamed).error().context(rename_context));
    }
    // Comes after the rename, because it is the directory that records the new name.
    sync_dir(dir_);
    kLog.info("daemon state saved", "path", path_.string());
    return {};
}

// `change` edits the loaded state and returns whether to save it. Both callbacks run with mu_
// held, so they must not call load() or update() on this store. `on_unreadable` is asked on any
// load failure, not for a missing file, and may supply a state to start from; if it is empty or
// returns none, the load error is returned and nothing is written.
Result<DaemonState> StateStore::update(const Change& change, const Recover& on_unreadable) {
    std::lock_guard lock(mu_);
    auto loaded = load_locked();
    bool over_a_file = true;
    if (!loaded) {
        std::optional<DaemonState> fresh;
        if (on_unreadable) fresh = on_unreadable(loaded.error());
        if (!fresh) return fail(std::move(loaded).error());
        loaded = std::move(*fresh);
        // The refused file was moved aside, or it is still there and must
        // stay: either way the new state goes only where none stands.
        over_a_file = false;
    }
    DaemonState state = std::move(*loaded);
    // When `change` returns false nothing is written, yet the state is still returned as it
    // stands, including one supplied by `on_unreadable`. A failed write returns its error instead
    // of the state.
    if (change(state)) OV_CHECK(write(state, over_a_file));
    return state;
}

}  // namespace ov::host_daemon
