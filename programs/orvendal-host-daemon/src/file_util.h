// Small file and text helpers of the daemon.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.h"

namespace ov::host_daemon {

// An open descriptor, closed when it goes.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);
// Everything left to read from `fd`.
Result<std::string> read_all(int fd);

// What the daemon takes as its own (the system folder, run/, state.json)
// must belong to `owner` (the daemon's user) or to root, and no one else may
// write it: otherwise another local user could have put their own
// credential, conductor or sockets there.
bool owned_by(const struct stat& st, uid_t owner);
// The owner half of that: `owner` or root.
inline bool trusted_owner(uid_t uid, uid_t owner) { return uid == owner || uid == 0; }
// "owned by uid 54321 with mode 0666".
std::string ownership_text(const struct stat& st);
// The permission bits as four octal digits ("0600").
std::string mode_text(mode_t mode);

// Creates `dir` and its missing parents, each asked for 0755 (the umask can
// only narrow it), so that no folder the daemon makes is writable by others.
Status make_dirs(const std::filesystem::path& dir);

// Renames `from` to `to` (both relative to the folder `dirfd`, or to the
// working folder with AT_FDCWD) unless something is at `to` already: that
// fails with EEXIST and nothing is replaced.
Status rename_no_replace(int dirfd, const char* from, const char* to);

// Moves `name` in the folder `dir` (open as `dirfd`) aside, to the first free
// "<name>.<tag>-<UTC time>" (then "-2", "-3", ...), never over another
// entry, so that what an operator might recover stays beside the file that
// replaces it. Returns the new path.
Result<std::filesystem::path> set_aside(int dirfd, const std::filesystem::path& dir, std::string_view name,
                                        std::string_view tag);

// Creates `path` afresh with owner-only access (an old file or a link planted
// there is removed, never written through), writes `bytes` and syncs them, so
// that a rename over the real file never publishes a half-written one.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Makes a rename in `dir` durable; failures are ignored (the rename stands).
void sync_dir(const std::filesystem::path& dir);

// Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string url);

}  // namespace ov::host_daemon
