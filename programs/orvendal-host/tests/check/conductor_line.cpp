/*
 * Relays TCP connections over loopback: one thread accepts them, dials the conductor's port for
 * each and copies bytes both ways. cut() and restore() set the wanted state, wake that thread's
 * poll through a pipe and wait until it reports the change made. While the thread runs it alone
 * changes the listener and the pairs, so the mutex needs to cover just the wanted and the actual
 * state.
 */
#include "conductor_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace ov::host_app::check {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    return at;
}

int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for the conductor line");
    // Lets restore() bind the same port again while connections from before the cut still linger
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("the conductor line cannot listen on port " + std::to_string(port));
    }
    return fd;
}

int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies what `from` holds to `to`; false once either side is done.
bool pass_on(int from, int to) {
    std::array<char, 16384> buf;
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) return false;
    // A write may take part of the buffer, so it repeats from where the last one ended until all n
    // bytes are out.
    for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::write(to, buf.data() + sent, static_cast<std::size_t>(n - sent));
        if (w <= 0) return false;
        sent += w;
    }
    return true;
}

}  // namespace

ConductorLine::ConductorLine(std::uint16_t conductor_port) : conductor_port_(conductor_port) {
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for the conductor line");
    // Port 0 lets the kernel pick a free one; getsockname reads it back, and restore() later needs
    // that number.
    listen_fd_ = listen_on(0);
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // Started last, as serve() uses the pipe, the listener and the port at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ConductorLine::~ConductorLine() {
    thread_.request_stop();
    wake();
    // Assigning an empty jthread joins the old one, so the descriptors below are closed once
    // nothing polls them.
    thread_ = {};
    close_all();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string ConductorLine::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The pipe does not block: when it is full a wake-up is already waiting, so a failed write loses
// nothing.
void ConductorLine::wake() {
    const char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
}

void ConductorLine::cut() {
    std::unique_lock lock(mu_);
    want_up_ = false;
    wake();
    // The wait releases the mutex, which serve() needs to make the change. On a line already cut
    // it returns at once.
    changed_.wait(lock, [&] { return !up_; });
}

void ConductorLine::restore() {
    std::unique_lock lock(mu_);
    want_up_ = true;
    wake();
    changed_.wait(lock, [&] { return up_; });
}

void ConductorLine::close_all() {
    for (auto [a, b] : pairs_) {
        ::close(a);
        ::close(b);
    }
    pairs_.clear();
}

void ConductorLine::serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        // Built anew each round: the wake pipe at 0, the listener at 1 if there is one, then two
        // entries per pair.
        std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}};
        if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
        const std::size_t first_pair = fds.size();
        for (auto [a, b] : pairs_) {
            fds.push_back({a, POLLIN, 0});
            fds.push_back({b, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            char drain[64];
            // Ends when the empty non-blocking pipe gives -1; bytes left behind would make the
            // next poll return at once.
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
            std::lock_guard lock(mu_);
            if (want_up_ != up_) {
                if (want_up_) {
                    listen_fd_ = listen_on(port_);
                } else {
                    ::close(listen_fd_);
                    listen_fd_ = -1;
                    close_all();
                }
                // Set after the sockets have changed, so a waiter never sees the new state early.
                up_ = want_up_;
                changed_.notify_all();
            }
            continue;
        }
        if (listen_fd_ >= 0 && fds[1].revents) {
            const int program = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (program >= 0) {
                const int conductor = dial(conductor_port_);
                if (conductor < 0) {
                    ::close(program);
                } else {
                    pairs_.emplace_back(program, conductor);
                }
            }
            // A new pair has no entries in fds, so the loop below would index past its end; the
            // next round polls it.
            continue;
        }
        std::vector<std::pair<int, int>> kept;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const auto [a, b] = pairs_[i];
            bool open = true;
            // With the listener present first_pair is 2, so pair 1 has its program side at fds[4]
            // and its conductor side at fds[5]. A hang-up also sets revents; the read then finds
            // the end and the pair is closed.
            if (fds[first_pair + 2 * i].revents) open = pass_on(a, b);
            if (open && fds[first_pair + 2 * i + 1].revents) open = pass_on(b, a);
            if (open) {
                kept.emplace_back(a, b);
            } else {
                ::close(a);
                ::close(b);
            }
        }
        pairs_ = std::move(kept);
    }
}

}  // namespace ov::host_app::check
