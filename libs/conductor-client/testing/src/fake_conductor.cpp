/*
 * Runs a small HTTP server on the loopback address for tests. One acceptor thread waits for
 * connections and starts a worker thread for each; a worker cuts requests out of the byte stream,
 * records them and writes back the next scripted reply. The script, the recorded requests, the
 * open sockets and the worker list are shared under mu_, and cv_ signals both new requests and
 * shutdown. The destructor depends on its order: stop flag, wake-up, acceptor, workers, and only
 * then the remaining descriptors.
 */
#include "ov/conductor_client/testing/fake_conductor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ov::conductor_client::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for negative values, which a plain
               // char can hold for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 299: return "Whatever";
        case 300: return "Multiple Choices";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        // Other codes still need some phrase on the status line, so 599 goes out as "HTTP/1.1 599
        // Status".
        default: return "Status";
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process when a client has given up. A send may also
        // take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Reply Reply::with_status(int status, std::string body, std::string content_type) {
    Reply r;
    r.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
    // These statuses have no body in HTTP, so a body passed in is dropped along with its headers.
    // A 204 is just the status line and a blank line, while 200 with "{}" carries Content-Length:
    // 2.
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (!bodyless) {
        if (!content_type.empty()) r.raw += "Content-Type: " + content_type + "\r\n";
        r.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    r.raw += "\r\n";
    if (!bodyless) r.raw += body;
    return r;
}

Reply Reply::raw_then_close(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    // Closing is what makes a too-large Content-Length visible to the client: without it the
    // client would go on waiting for the rest.
    r.close_after = true;
    return r;
}

FakeConductor::FakeConductor() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below finds out which, so several
    // servers can run side by side.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe must exist before the thread starts, as accept_loop polls its read end. The socket
    // already listens by now, so a client may connect as soon as the constructor returns.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeConductor::~FakeConductor() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Shutting down the sockets makes workers blocked in recv return, so the joins below can
        // finish. The descriptors are closed by their workers, not here.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // One byte makes the pipe readable and ends the poll in accept_loop. It stays in the pipe, so
    // the wake-up is not lost if the acceptor is busy at this moment.
    char c = 'x';
    (void)!::write(wake_pipe_[1], &c, 1);
    // The acceptor goes first, since it is the one that adds workers; after this the list can no
    // longer grow.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // The threads are taken out under the lock but joined without it, because a finishing
        // worker needs mu_ to remove its socket.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string FakeConductor::url() const { return "http://" + host(); }
std::string FakeConductor::host() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeConductor::on(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    // The key is method, space and path, such as "POST /auth/login". Give the path without a
    // query, since next_reply cuts the query off before looking it up.
    routes_[method + " " + path].push_back(std::move(reply));
}

void FakeConductor::set(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    // Replaces what was queued, including a last reply that would otherwise keep answering.
    routes_[method + " " + path] = {std::move(reply)};
}

std::vector<RecordedRequest> FakeConductor::requests() const {
    std::lock_guard lock(mu_);
    // Hands out a copy made under the lock, so later requests do not change what the test holds.
    return requests_;
}

bool FakeConductor::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Returns at once if enough requests are already recorded, and false if the time runs out
    // first.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeConductor::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        // The destructor shuts down only sockets listed when it ran. A connection accepted after
        // that would leave its worker blocked, so it is closed here instead. The check and the
        // listing share one lock, which leaves no gap between them.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Call with mu_ held. With replies A and B queued, the first request gets A and removes it; the
// second and all later ones get B, as the last reply is kept.
Reply FakeConductor::next_reply(const RecordedRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    auto it = routes_.find(request.method + " " + path);
    if (it == routes_.end() || it->second.empty()) return Reply::with_status(599, "no scripted reply", "text/plain");
    Reply r = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
}

void FakeConductor::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    auto read_more = [&]() {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t end;
        // Bytes left over from an earlier read are searched first, so a second request already in
        // the buffer is served without another recv.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) goto done;
        {
            RecordedRequest req;
            req.head = buffer.substr(0, end + 4);
            std::string_view head(req.head);
            auto line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            req.method = std::string(line.substr(0, sp1));
            // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are
            // at 3 and 6, giving the two characters "/a".
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            size_t content_length = 0;
            size_t pos = line_end + 2;
            // The last header ends where the blank line begins, at end, so pos then moves past end
            // and the loop stops. With no headers pos starts beyond end and the loop is skipped.
            while (pos < end) {
                auto next = head.find("\r\n", pos);
                std::string_view h = head.substr(pos, next - pos);
                auto colon = h.find(':');
                std::string name(h.substr(0, colon));
                std::string value(colon == std::string_view::npos ? "" : h.substr(colon + 1));
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                // Must come before the next line, which moves both strings away. Only this header
                // sets the body length; without it the body counts as empty.
                if (iequals(name, "Content-Length")) content_length = std::stoul(value);
                req.headers.emplace_back(std::move(name), std::move(value));
                pos = next + 2;
            }
            buffer.erase(0, end + 4);
            while (buffer.size() < content_length)
                if (!read_more()) goto done;
            req.body = buffer.substr(0, content_length);
            // Removes just this body and keeps what follows as the start of the next request on
            // the connection.
            buffer.erase(0, content_length);

            Reply reply;
            {
                std::unique_lock lock(mu_);
                // The request is recorded before any delay, so wait_for_requests sees it while the
                // reply is still held back. Recording and choosing the reply under one lock keeps
                // both in the same order.
                requests_.push_back(req);
                reply = next_reply(req);
                cv_.notify_all();
                // The wait releases mu_, so other connections go on. It returns true only when the
                // server is stopping, and the reply is then dropped, which lets a test end without
                // sitting out a long delay.
                if (reply.delay.count() > 0 && cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) goto done;
            }
            if (!write_all(fd, reply.raw) || reply.close_after) goto done;
        }
    }
done:
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    // The socket leaves the list and is closed under the same lock. Otherwise the destructor could
    // shut down a descriptor number that had since been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace ov::conductor_client::testing
