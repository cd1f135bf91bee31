/*
 * Starts child processes for tests and cleans up after them: private X and PulseAudio servers,
 * one-off commands, and scratch folders. Each child is started by spawn(), which merges the
 * caller's variables into the inherited environment. The two server constructors hand the new pid
 * to a ChildProcess, then block until the server shows it is up, or throw with the start of its
 * log. Xvfb shows it by writing its display number to a pipe, PulseAudio by answering pactl.
 * Stopping a ChildProcess asks first, then kills, and reaps the child.
 */
#include "ov/testing/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ov::testing {

namespace fs = std::filesystem;

namespace {

// The inherited environment without the names that `extra` sets, followed by `extra`, so no name
// appears with both values. Names are compared up to and including the '=': "HOME=/tmp/a" drops
// "HOME=/root" but keeps "HOMER=1".
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        bool overridden = false;
        for (const auto& x : extra)
            if (x.compare(0, x.find('=') + 1, entry, 0, eq + 1) == 0) overridden = true;
        if (!overridden) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Returns the child's pid, or -1 when it could not be started. posix_spawn does not search PATH,
// so argv must not be empty and its first element has to be a path. The caller must reap the
// child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `envp` holds pointers into these strings, so `env` must stay alive and unchanged until
    // posix_spawn has returned.
    auto env = merged_env(extra_env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv.front().c_str(), actions, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

// What a test server writes goes to a scratch file of its own, not to the
// test's output: a server left behind by a test that crashed would hold the
// test runner's pipe open and keep it waiting for ever. The text is read
// back when the server does not come up.
class ServerLog {
public:
    // O_TMPFILE makes a file without a name, which the system frees once its last descriptor
    // closes, so there is nothing to delete.
    ServerLog() : fd_(::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
        // Not every file system supports O_TMPFILE. With the fallback the output is lost and
        // text() returns an empty string, as the descriptor is write-only.
        if (fd_ < 0) fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    ~ServerLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // The copies made on 1 and 2 do not inherit O_CLOEXEC, so they survive the exec while fd_
    // itself closes in the child.
    void attach(posix_spawn_file_actions_t* actions) const {
        if (fd_ < 0) return;
        posix_spawn_file_actions_adddup2(actions, fd_, 1);
        posix_spawn_file_actions_adddup2(actions, fd_, 2);
    }
    // The first few kilobytes, for an error message.
    std::string text() const {
        char buf[4096];
        // The child's copies share this descriptor's file offset. pread leaves it alone, where a
        // seek and read would move the place the server writes to next.
        const ssize_t n = fd_ >= 0 ? ::pread(fd_, buf, sizeof buf, 0) : -1;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_;
};

}  // namespace

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("ov-test-" + std::to_string(rd()));
        std::error_code ec;
        // False when the name already exists as well as on an error, so a folder made by someone
        // else is never adopted, and later deleted, as ours.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    pid_ = spawn(argv, extra_env, nullptr);
    if (pid_ < 0) throw std::runtime_error("could not start " + argv.front());
}

ChildProcess::~ChildProcess() { stop(); }

// The source gives up its pid, so only one object signals and reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// Sends SIGTERM, checks every 10 ms for up to `grace`, then sends SIGKILL. Returns with the child
// reaped, and does nothing when called again.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    // kill() takes 0 and -1 as whole groups of processes, so an empty object must not get past
    // here.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // A result of 0 means the child is still running. An error other than EINTR means there is
        // nothing left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
}

namespace {
// An upper bound only: both constructors go on as soon as their server answers.
constexpr auto kServerStartLimit = std::chrono::seconds(60);
}  // namespace

XvfbServer::XvfbServer() : XvfbServer(Options{}) {}

XvfbServer::XvfbServer(Options options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Needed only during the constructor; the server's own descriptors keep the file open
    // afterwards.
    const ServerLog log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    log.attach(&actions);
    // The child writes its display number to fd 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                         std::to_string(options.depth);
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3",       "-screen",   "0",
                                  screen,          "-nolisten",  "tcp",     "+extension", "RANDR",
                                  "-noreset"};
    pid_t pid = spawn(argv, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early gives end of file below
    // instead of using up the whole time limit.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        throw std::runtime_error("could not start Xvfb");
    }
    // Owned from here on, so it is ended even when we throw below.
    process_ = ChildProcess::adopt(pid);
    std::string number;
    // A guard against a server that never comes up, not a measure: on a
    // loaded machine with many test servers a start can take a while.
    auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waking every 100 ms lets the loop check the deadline even when nothing is written.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
        // The number may come in pieces, so reading goes on to its newline. "99\n" becomes the
        // display ":99".
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display: " + log.text());
    display_ = ":" + number;
}

PulseServer::PulseServer() {
    auto rt = runtime_.path();
    fs::create_directories(rt / "pulse");
    server_ = "unix:" + (rt / "pa.sock").string();
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + rt.string(), "PULSE_RUNTIME_PATH=" + (rt / "pulse").string(),
                                 "HOME=" + rt.string()};
    // With -n no default script is loaded, so the server has just the modules named here. The null
    // sink gives tests an output without sound hardware.
    std::vector<std::string> argv{"/usr/bin/pulseaudio",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "-n",
                                  "--use-pid-file=no",
                                  "--disallow-exit",
                                  "--load=module-native-protocol-unix socket=" + (rt / "pa.sock").string() +
                                      " auth-anonymous=1",
                                  "--load=module-null-sink sink_name=" + sink_ + " rate=48000 channels=2",
                                  "--load=module-always-sink"};
    const ServerLog log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    log.attach(&actions);
    const pid_t pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) throw std::runtime_error("could not start PulseAudio");
    process_ = ChildProcess::adopt(pid);
    auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The socket may not exist yet just after the spawn, so pactl is tried until it exits with
        // 0.
        if (run_and_wait({"/usr/bin/pactl", "info"}, environment()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("PulseAudio did not come up: " + log.text());
}

// Stopped here, before any member is destroyed, so the server is gone before its runtime folder
// is.
PulseServer::~PulseServer() { process_.stop(); }

std::vector<std::string> PulseServer::environment() const {
    return {"PULSE_SERVER=" + server_, "XDG_RUNTIME_DIR=" + runtime_.path().string(),
            "PULSE_RUNTIME_PATH=" + (runtime_.path() / "pulse").string(), "HOME=" + runtime_.path().string()};
}

// Blocks without a time limit until the program ends. Returns its exit code, or -1 when it did not
// start or was ended by a signal. Standard output is appended to `output` if given; standard error
// is discarded.
int run_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 std::string* output) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn(argv, extra_env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        // While the parent held a write end, the read loop would never see end of file. Reading
        // comes before waitpid because a child that fills the pipe blocks until someone drains it.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ov::testing
