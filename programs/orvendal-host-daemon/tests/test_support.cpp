#include "test_support.h"

#include <sys/wait.h>

#include <cerrno>

namespace ov::host_daemon::testing {

int knock_as(uid_t uid, const std::filesystem::path& path, const std::string& hello_frame) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)::send(fd, hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n > 0 ? 1 : (n == 0 || errno == ECONNRESET ? 0 : 5));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code <= 1 ? code : -1;
}

}  // namespace ov::host_daemon::testing
