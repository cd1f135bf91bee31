#include "test_support.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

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

std::unique_ptr<Client> Client::as_user(uid_t uid, const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        char byte = 'c';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ::_exit(::sendmsg(pair[1], &msg, MSG_NOSIGNAL) == 1 ? 0 : 5);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int fd = -1;
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Client>(new Client(Adopt{}, fd));
}

}  // namespace ov::host_daemon::testing
