// The real agent program as a child of a test: its environment given in
// full, its standard output and error in files, ended by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ov::host_agent::testing {

// Owns one child process from spawn to collection. Copying is ruled out because two owners would
// both kill and wait for the same process id.
class AgentProcess {
public:
    AgentProcess(std::string binary, const std::filesystem::path& folder, const std::vector<std::string>& env)
        : out_(folder / "agent.out"), err_(folder / "agent.err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens both files itself before the program starts. O_TRUNC empties them, so a
        // second agent in the same folder does not show the first one's output.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv{binary.data(), nullptr};
        // posix_spawn takes pointers to writable strings. The copy must stay alive and unchanged
        // in size until the call returns, since envp points into its elements.
        std::vector<std::string> env_copy = env;
        std::vector<char*> envp;
        for (auto& e : env_copy) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number directly, so rc is tested and not errno.
        if (rc != 0) throw std::runtime_error("cannot start " + binary);
    }
    ~AgentProcess() {
        // Skipped once wait_exit has collected the child. The guard matters because kill with -1
        // would signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status (128 + signal number for a signalled end); nothing when
    // it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            // WNOHANG gives 0 while the child runs. The deadline is tested after this call, so a
            // zero timeout still checks once.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // The child is collected now and the system may reuse its id, so it is forgotten
                // here.
                pid_ = -1;
                // An end by SIGTERM, signal 15, gives 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }

    // A kB figure of /proc/<pid>/status ("VmHWM", "RssAnon", ...); 0 when gone.
    long status_kb(const std::string& name) const {
        // For "VmHWM:   5120 kB" the text after the colon goes to stol, which skips the blanks and
        // stops at the unit, giving 5120. A process that is gone has no such file, so the loop
        // finds no line.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        return 0;
    }
    long peak_rss_kb() const { return status_kb("VmHWM"); }
    // User plus system CPU time so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field is the program name in brackets and may itself hold blanks or brackets,
        // so counting starts after the last ")". Skipping two characters lands on field 3.
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        // Eleven reads use up fields 3 to 13, leaving utime and stime as the next two.
        for (int i = 3; i < 14; ++i) rest >> field;  // up to utime (field 14)
        long utime = 0, stime = 0;
        rest >> utime >> stime;
        // Both are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

private:
    static std::string read(const std::filesystem::path& p) {
        // Read afresh at each call, so a running agent shows what it has written so far; a file
        // that cannot be opened gives an empty string.
        std::ifstream f(p);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    pid_t pid_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

}  // namespace ov::host_agent::testing
