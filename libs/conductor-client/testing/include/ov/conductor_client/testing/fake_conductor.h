// A scripted conductor for tests: an HTTP/1.1 server on 127.0.0.1 (ephemeral
// port) that records every request byte for byte and answers from a script.
// Each route ("POST /auth/login") has a queue of replies; its last reply
// stays and answers every further request. A request without a scripted
// route gets 599 with the body "no scripted reply".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::conductor_client::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string head;    // the raw head, request line to the blank line
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    std::string raw;                      // the exact bytes written back
    std::chrono::milliseconds delay{0};   // wait before writing them
    bool close_after = false;             // close the connection afterwards

    // A well-formed answer with Content-Length; a 1xx/204/304 gets no body.
    static Reply with_status(int status, std::string body, std::string content_type = "application/json");
    // Writes `head_and_partial_body` and closes: a body cut off midway.
    static Reply raw_then_close(std::string bytes);
    Reply&& after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class FakeConductor {
public:
    FakeConductor();
    ~FakeConductor();
    FakeConductor(const FakeConductor&) = delete;
    FakeConductor& operator=(const FakeConductor&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", as the Host header carries it.
    std::string host() const;

    // Appends a reply to the route's queue.
    void on(std::string method, std::string path, Reply reply);
    // Makes `reply` the route's only reply.
    void set(std::string method, std::string path, Reply reply);
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);
    Reply next_reply(const RecordedRequest& request);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::map<std::string, std::vector<Reply>> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace ov::conductor_client::testing
