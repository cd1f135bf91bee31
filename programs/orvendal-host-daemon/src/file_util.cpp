/*
 * Does the daemon's file work with plain POSIX calls, and trims text. Replacing a file safely
 * takes three steps in order: write_private_file makes and syncs a fresh file, a rename puts it in
 * place, and sync_dir makes that rename last. Both rename_no_replace and set_aside go through
 * rename_exclusive, which answers EEXIST for a taken name; the first passes that on as an error,
 * the second tries its next name.
 */
#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ov::host_daemon {

namespace fs = std::filesystem;

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    OwnedFd file(fd);
    return read_all(file.get());
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno("read", errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool owned_by(const struct stat& st, uid_t owner) {
    // One writable bit for group or others is enough to refuse: a root-owned entry with mode 0644
    // passes, with 0664 it does not.
    return trusted_owner(st.st_uid, owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ownership_text(const struct stat& st) {
    return "owned by uid " + std::to_string(st.st_uid) + " with mode " + mode_text(st.st_mode);
}

Status make_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    int err = errno;
    // Parents are made only once mkdir reports one missing. For "/a/b/c" with only "/a" there, the
    // call for "/a/b" succeeds and "c" is then tried a second time. The comparison with the parent
    // ends the recursion at a path that is its own parent.
    if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
        OV_CHECK(make_dirs(dir.parent_path()));
        if (::mkdir(dir.c_str(), 0755) == 0) return {};
        err = errno;
    }
    if (err == EEXIST) {
        // An existing folder counts as success, also when another process made it meanwhile. stat
        // follows links, so a link to a folder passes too; anything else is reported as ENOTDIR.
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        err = ENOTDIR;
    }
    return fail(Error::from_errno("mkdir " + dir.string(), err));
}

namespace {

// 0, or the errno of a rename that would have replaced something.
int rename_exclusive(int dirfd, const char* from, const char* to) {
    if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: the daemon serialises its own renames
    // in the folder, and no one else may write it, so a look first holds.
    struct stat there{};
    // Without following links, so that a dangling link also counts as a taken name.
    if (::fstatat(dirfd, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
}

}  // namespace

Status rename_no_replace(int dirfd, const char* from, const char* to) {
    if (int err = rename_exclusive(dirfd, from, to); err != 0) return fail(Error::from_errno("rename", err));
    return {};
}

Result<fs::path> set_aside(int dirfd, const fs::path& dir, std::string_view name, std::string_view tag) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[24];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string from(name);
    const std::string base = from + "." + std::string(tag) + "-" + stamp;
    // A hundred copies kept within one second would be a fault of their own.
    for (int n = 1; n <= 100; ++n) {
        const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
        const int err = rename_exclusive(dirfd, from.c_str(), kept.c_str());
        if (err == 0) {
            (void)::fsync(dirfd);
            return dir / kept;
        }
        // Only a taken name is worth another number; any other error ends the search at once.
        if (err != EEXIST) return fail(Error::from_errno("rename", err));
    }
    return fail("every name for the kept copy is taken: " + base + "-*");
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
    // unlink removes a link itself, not its target. O_EXCL below then fails if something has
    // appeared at the path since.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno("unlink", errno));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    auto bail = [&](const char* what) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(what, err));
    };
    // The creation mode is reduced by the umask; the descriptor gets exactly
    // owner-only before any byte is written.
    if (::fchmod(fd, 0600) != 0) return bail("fchmod");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return bail("write");
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round starts at the
        // fifth.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return bail("fsync");
    // Checked as well, since close can still report a failed write. The descriptor is not closed
    // again after that.
    if (::close(fd) != 0) return fail(Error::from_errno("close", errno));
    return {};
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

namespace {

// Length of a Unicode White_Space character encoded at the start (or, with
// `at_end`, at the end) of `t`; 0 when there is none.
std::size_t white_space_len(std::string_view t, bool at_end) {
    static constexpr std::string_view kMulti[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    if (t.empty()) return 0;
    const char c = at_end ? t.back() : t.front();
    // The range from tab to carriage return covers the five ASCII control characters that count as
    // white space.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto ws : kMulti)
        if (at_end ? t.ends_with(ws) : t.starts_with(ws)) return ws.size();
    return 0;
}

}  // namespace

// Takes off one character per round, by its whole encoded length. The result is a view into the
// caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_len(text, false)) text.remove_prefix(n);
    while (std::size_t n = white_space_len(text, true)) text.remove_suffix(n);
    return text;
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace ov::host_daemon
