// The line between the program and its stand-in conductor, which can be cut
// and restored: while it is cut nothing listens on its port, so a call is
// refused as by a conductor that is down, and the connections open then are
// closed. Restored, it listens on the same port again and passes every
// connection on to the conductor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::host_app::check {

class ConductorLine {
public:
    explicit ConductorLine(std::uint16_t conductor_port);
    ~ConductorLine();
    ConductorLine(const ConductorLine&) = delete;
    ConductorLine& operator=(const ConductorLine&) = delete;

    // "http://127.0.0.1:PORT", the address to give the program.
    std::string url() const;
    // Each returns once the line is in that state.
    void cut();
    void restore();

private:
    void serve(const std::stop_token& stop);
    void close_all();
    void wake();

    std::uint16_t conductor_port_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    // Each connection of the program with its connection to the conductor.
    std::vector<std::pair<int, int>> pairs_;

    std::mutex mu_;
    std::condition_variable changed_;
    bool want_up_ = true;
    bool up_ = true;
    std::jthread thread_;
};

}  // namespace ov::host_app::check
