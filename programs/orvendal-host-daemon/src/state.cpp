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
    if (conductor_url && !is_blank(*conductor_url)) return *conductor_url;
    return std::string(default_url);
}

std::string state_file_text(const DaemonState& state) {
    std::string out;
    for (const auto& f : kFields) {
        const auto& value = state.*f.member;
        if (!value) continue;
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

bool is_read_failure(const Error& error) {
    auto chain = error.chain();
    return !chain.empty() && chain.front().starts_with(kReadContext);
}

Result<DaemonState> StateStore::load() const {
    const std::string where = path_.string();
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
        const int err = errno;
        // Only a file that is not there is "no state": anything else may hide
        // a credential that a save must not replace.
        if (err == ENOENT) {
            kLog.info("no state.json; daemon idles until provisioned", "path", where);
            return DaemonState{};
        }
        return fail(Error::from_errno("stat", err).context(std::string(kReadContext) + where));
    }
    auto bytes = read_file(path_);
    if (!bytes) return fail(std::move(bytes).error().context(std::string(kReadContext) + where));
    if (!platform::machine::is_valid_utf8(*bytes))
        return fail(Error("invalid UTF-8 sequence").context(where + " is not valid UTF-8"));
    auto state = parse_state_file(*bytes);
    if (!state) return fail(std::move(state).error().context("parse " + where));
    kLog.info("daemon state loaded", "path", where, "has_conductor", state->conductor_url.has_value(),
              "has_credential", state->device_credential.has_value());
    return state;
}

Status StateStore::save(const DaemonState& state) const {
    const fs::path dir = path_.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()).context("create dir " + dir.string()));
    fs::path tmp = path_;
    tmp.replace_extension("json.tmp");
    OV_CHECK_CTX(write_private_file(tmp, state_file_text(state)), "write " + tmp.string());
    if (::rename(tmp.c_str(), path_.c_str()) != 0)
        return fail(Error::from_errno("rename", errno).context("rename " + tmp.string() + " -> " + path_.string()));
    sync_dir(dir);
    kLog.info("daemon state saved", "path", path_.string());
    return {};
}

Result<DaemonState> StateStore::update(const Change& change, const Recover& on_unreadable) {
    std::lock_guard lock(mu_);
    auto loaded = load();
    if (!loaded) {
        std::optional<DaemonState> fresh;
        if (on_unreadable) fresh = on_unreadable(loaded.error());
        if (!fresh) return fail(std::move(loaded).error());
        loaded = std::move(*fresh);
    }
    DaemonState state = std::move(*loaded);
    if (change(state)) OV_CHECK(save(state));
    return state;
}

}  // namespace ov::host_daemon
