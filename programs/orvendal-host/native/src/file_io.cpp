/*
 * Reads a file from its current start to end of file into a string, closing the descriptor on
 * success and on a read error alike.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ov::host_lib::detail {

Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_symlink) {
    // O_NOFOLLOW concerns only the last path component; symlinked parent directories are still
    // followed.
    int flags = O_RDONLY | O_CLOEXEC | (follow_symlink ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(Error::from_errno("open", errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(Error::from_errno("read", err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ov::host_lib::detail
