// A stand-in for the daemon's UI socket: a Unix stream listener in a test
// folder whose every connection runs a script on a thread of its own. The
// script speaks raw frames, so tests can send what a real daemon never would.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov::host_lib::testing {

// Borrows the descriptor: FakeDaemon closes it in stop(), after the script's thread has ended. A
// frame is a four-byte length, highest byte first, then that many bytes.
class DaemonConn {
public:
    explicit DaemonConn(int fd) : fd_(fd) {}

    // One frame's body; none at the end of the stream or on a short read.
    std::optional<std::string> read_frame() {
        // Unsigned bytes keep the shifts free of sign extension. The bytes 00 00 01 02 give a body
        // of 256 + 2 = 258 bytes, and a length of zero gives an empty string, not none.
        unsigned char head[4];
        if (!read_all(head, 4)) return std::nullopt;
        const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                  (std::uint32_t(head[2]) << 8) | head[3];
        std::string body(len, '\0');
        if (!read_all(body.data(), len)) return std::nullopt;
        return body;
    }
    void write_frame(const std::string& body) {
        write_header(static_cast<std::uint32_t>(body.size()));
        write_raw(body);
    }
    // Separate from write_frame() so that a script can announce a length its body does not match.
    void write_header(std::uint32_t len) {
        const char head[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
        write_raw(std::string(head, 4));
    }
    void write_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed peer into an error; without it SIGPIPE could end the test process.
            auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads the hello and answers ok; the hello's body.
    std::optional<std::string> accept_hello(const std::string& answer = R"({"kind":"ok"})") {
        auto hello = read_frame();
        if (hello) write_frame(answer);
        return hello;
    }
    // Blocks until the peer closes its side.
    void wait_closed() {
        // Bytes that still arrive are thrown away. The shutdown in FakeDaemon::stop() ends this
        // wait too.
        char c;
        while (::recv(fd_, &c, 1, 0) > 0) {
        }
    }

private:
    bool read_all(void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            auto got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_;
};

// All connections run the same script_ object, possibly at the same time, so whatever it captures
// must allow for that.
class FakeDaemon {
public:
    using Script = std::function<void(DaemonConn&)>;

    FakeDaemon(std::filesystem::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the zeroed array holds keeps the path null-terminated.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        std::filesystem::create_directories(path_.parent_path());
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeDaemon() { stop(); }

    // Closes the listener and every open connection, then waits for the scripts.
    void stop() {
        // Lets the destructor follow an explicit stop() without joining the threads twice.
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // The shutdown above makes the blocked accept4 fail. With the acceptor gone, no connection
        // or worker can be added after the lists are taken below.
        acceptor_.join();
        ::close(listen_fd_);
        std::filesystem::remove(path_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            // Wakes scripts blocked in a read. Closing waits until the workers are joined, so a
            // descriptor number cannot be reused under a running script.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            // Taken out here to be joined without the lock, since a script calling record() needs
            // mu_ to finish.
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
        std::lock_guard lock(mu_);
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

    int connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    // Counts accepted connections, ended ones included; true does not mean that a script has got
    // anywhere yet.
    bool wait_for_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
    }
    // What the scripts stored with record(), in order.
    std::vector<std::string> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    void record(std::string text) {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(text));
        cv_.notify_all();
    }
    bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            ++connections_;
            fds_.push_back(fd);
            workers_.emplace_back([this, fd] {
                DaemonConn conn(fd);
                // Once the script returns, the shutdown gives the peer its end of stream, while
                // the descriptor stays open for stop() to close.
                script_(conn);
                ::shutdown(fd, SHUT_RDWR);
            });
            cv_.notify_all();
        }
    }

    std::filesystem::path path_;
    Script script_;
    int listen_fd_ = -1;
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int connections_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::vector<std::string> received_;
};

}  // namespace ov::host_lib::testing
