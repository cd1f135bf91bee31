/*
 * Keeps the host's saved record: finds its file, reads and writes it, and hands out values from
 * the copy in memory. The AppData getters lock mu_ and return copies, while save_persisted writes
 * a snapshot, so the file work runs on a copy of its own. A save fills a temporary file and
 * renames it over the old one, which leaves either the old record or the new one in place, whole.
 * set_conductor_url goes the full way: tidy, check, change memory, save.
 */
#include "ov/host_lib/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ov/base/log.h"
#include "file_io.h"
#include "state_file_format.h"
#include "log_target.h"

namespace ov::host_lib {

namespace fs = std::filesystem;

namespace {

// Owner-only from the start and again on the open descriptor (an existing
// file keeps its old mode through O_CREAT); a symlink planted at the path is
// refused, not followed.
Status write_private_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    auto bail = [&](const char* what) {
        // Taken before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(Error::from_errno(what, err));
    };
    if (::fchmod(fd, 0600) != 0) return bail("fchmod");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal stopped the call before it wrote a byte; the same bytes are tried again.
            if (errno == EINTR) continue;
            return bail("write");
        }
        // write may take less than it was given: of 10 bytes with 4 taken, the next round offers
        // the last 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // The rename must never publish a file whose bytes are not on disk yet.
    if (::fsync(fd) != 0) return bail("fsync");
    // close can still report a write error. bail is not used here, since it would close the
    // descriptor a second time.
    if (::close(fd) != 0) return fail(Error::from_errno("close", errno));
    return {};
}

}  // namespace

Result<fs::path> state_path(const AppHandle& app) {
    if (!app.config_dir) return fail("could not determine the application configuration folder");
    return *app.config_dir / "state.json";
}

Result<Persisted> Persisted::load(const AppHandle& app) {
    OV_TRY(auto path, state_path(app));
    struct stat st{};
    // A first start has no file, which gives an empty record and no error. lstat looks at the path
    // itself, so a symlink without a target still goes on to the read.
    if (::lstat(path.c_str(), &st) != 0) return Persisted{};
    auto bytes = detail::read_whole_file(path, false);
    if (!bytes) return fail(std::move(bytes).error().context("read " + path.string()));
    auto record = detail::parse_state_file(*bytes);
    if (!record) return fail(std::move(record).error().context("parse " + path.string()));
    return record;
}

Status Persisted::save(const AppHandle& app) const {
    OV_TRY(auto path, state_path(app));
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error(ec.message()).context("mkdir " + path.parent_path().string()));
    }
    std::string text = detail::state_file_text(*this);
    fs::path tmp = path;
    // "state.json" becomes "state.json.tmp" in the same folder, because rename replaces a file in
    // one step only within one filesystem.
    tmp.replace_extension("json.tmp");
    if (auto w = write_private_file(tmp, text); !w) return fail(std::move(w).error().context("write " + tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(Error::from_errno("rename", errno).context("rename " + tmp.string()));
    return {};
}

std::optional<std::string> AppData::auth_token() const {
    std::lock_guard lock(mu_);
    return state_.auth_token;
}

std::optional<std::string> AppData::device_credential() const {
    std::lock_guard lock(mu_);
    return state_.device_credential;
}

std::optional<Uuid> AppData::user_id() const {
    std::lock_guard lock(mu_);
    return state_.user_id;
}

std::string AppData::conductor_url(const AppHandle& app) const {
    std::lock_guard lock(mu_);
    return state_.conductor_url ? *state_.conductor_url : app.default_conductor_url;
}

TextResult save_persisted(const AppHandle& app, AppData& data) {
    // Held over both the snapshot and the write: otherwise two saves could share the temporary
    // file, or an older snapshot could land on top of a newer one.
    std::lock_guard save_lock(data.save_mu_);
    Persisted copy = data.snapshot();
    auto saved = copy.save(app);
    if (!saved) {
        const auto& e = saved.error();
        auto chain = e.chain();
        return std::unexpected("failed to save state: " + (chain.empty() ? e.cause() : chain.front()));
    }
    return {};
}

Persisted load_or_fresh(const AppHandle& app) {
    auto loaded = Persisted::load(app);
    if (loaded) return std::move(*loaded);
    // The unreadable file stays where it is until the next save replaces it.
    kLog.warn("couldn't load persisted state; starting fresh", "error", loaded.error());
    return Persisted{};
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_web_address(std::string_view url) {
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string scheme = lower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.front() == ':' || host.find('@') != std::string_view::npos) return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

TextResult set_conductor_url(const AppHandle& app, AppData& data, std::string url) {
    url = trim_trailing_slashes(std::move(url));
    if (url.empty()) return std::unexpected(std::string("URL is empty"));
    // Every account call and its bearer token go to this address: only a
    // plain absolute web address is taken.
    if (!is_web_address(url)) return std::unexpected(std::string("URL must be an absolute http or https address"));
    kLog.info("conductor address of the account and session calls changed", "url", url);
    // url is moved away here, so the log line has to come first. Memory changes before the save,
    // and a failed save does not undo it.
    data.with_state([&](Persisted& s) { s.conductor_url = std::move(url); });
    return save_persisted(app, data);
}

}  // namespace ov::host_lib
