// Test fixtures: a private temporary folder, a private Xvfb display and a
// private PulseAudio server. Each starts its own process and ends exactly that
// process by its id; nothing here touches the developer's display, sound
// server or files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::testing {

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process started from an argv (no shell) and ended by its pid.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Takes ownership of a child started elsewhere.
    static ChildProcess adopt(pid_t pid) {
        ChildProcess p;
        p.pid_ = pid;
        return p;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // SIGTERM, then SIGKILL after the grace time; reaps the child.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
};

// Xvfb on a display number it chooses itself (-displayfd), so fixtures never
// collide with each other or with a real display.
class XvfbServer {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        int depth = 24;
    };
    // Starts the server and waits until it accepts connections. Throws
    // std::runtime_error when it does not come up within a few seconds.
    XvfbServer();
    explicit XvfbServer(Options options);
    ~XvfbServer() = default;

    // ":N", to pass explicitly to XOpenDisplay and to child tools.
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_.pid(); }

private:
    ChildProcess process_;
    std::string display_;
};

// PulseAudio with its own runtime folder and socket and a null sink "ovnull"
// (monitor "ovnull.monitor").
class PulseServer {
public:
    PulseServer();  // throws std::runtime_error when it does not come up
    ~PulseServer();

    // "unix:/tmp/.../pa.sock", to pass explicitly as the server name.
    const std::string& server() const { return server_; }
    const std::string& sink() const { return sink_; }
    pid_t pid() const { return process_.pid(); }
    std::string monitor_source() const { return sink_ + ".monitor"; }
    // Environment entries for child tools (pacat, pactl): PULSE_SERVER and the runtime path.
    std::vector<std::string> environment() const;

private:
    TempDir runtime_;
    ChildProcess process_;
    std::string server_;
    std::string sink_ = "ovnull";
};

// Runs argv to completion with extra environment entries; returns the exit
// status (or -1 when it could not start or was signalled).
int run_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                 std::string* output = nullptr);

}  // namespace ov::testing
