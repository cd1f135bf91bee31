#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ov::host_daemon {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno("read", err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno("unlink", errno));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    auto bail = [&](const char* what) {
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
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return bail("fsync");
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
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto ws : kMulti)
        if (at_end ? t.ends_with(ws) : t.starts_with(ws)) return ws.size();
    return 0;
}

}  // namespace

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
