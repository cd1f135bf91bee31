#include "ov/base/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

extern char** environ;

namespace ov {

std::string ProcessExit::to_string() const {
    if (kind == Kind::exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(code);
    if (const char* name = sigabbrev_np(code)) {
        text += " (SIG";
        text += name;
        text += ")";
    }
    return text;
}

Result<ProcessOutput> ProcessRunner::run_output(const std::vector<std::string>&) {
    return fail("run process: this runner does not collect output");
}

namespace {

Result<ProcessExit> wait_child(pid_t pid, const std::string& program) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(Error::from_errno("wait for " + program, errno));
    }
    if (WIFSIGNALED(status)) return ProcessExit{ProcessExit::Kind::signalled, WTERMSIG(status)};
    return ProcessExit{ProcessExit::Kind::exited, WEXITSTATUS(status)};
}

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessExit> run(const std::vector<std::string>& argv) override {
        auto pid = spawn(argv, nullptr);
        if (!pid) return std::unexpected(pid.error());
        return wait_child(*pid, argv.front());
    }

    Result<ProcessOutput> run_output(const std::vector<std::string>& argv) override {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe for " + argv.front(), errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        auto pid = spawn(argv, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (!pid) {
            close(fds[0]);
            return std::unexpected(pid.error());
        }
        ProcessOutput output;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxProcessOutput - output.out.size());
            output.out.append(buf, keep);
        }
        close(fds[0]);
        // Reaped whatever the read gave, so no child outlives its call.
        auto exit = wait_child(*pid, argv.front());
        if (!exit) return std::unexpected(exit.error());
        output.exit = *exit;
        return output;
    }

private:
    static Result<pid_t> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
        if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
            return fail("run process: the program must be an absolute path");
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv.front().c_str(), actions, nullptr, args.data(), environ);
        if (rc != 0) return std::unexpected(Error::from_errno("spawn " + argv.front(), rc));
        return pid;
    }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<SystemProcessRunner>(); }

Result<ProcessExit> RecordingProcessRunner::run(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    if (script_.empty()) return ProcessExit{};
    auto result = std::move(script_.front());
    script_.erase(script_.begin());
    return result;
}

Result<ProcessOutput> RecordingProcessRunner::run_output(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    if (outputs_.empty()) return ProcessOutput{};
    auto output = std::move(outputs_.front());
    outputs_.erase(outputs_.begin());
    return output;
}

void RecordingProcessRunner::push_output(Result<ProcessOutput> output) {
    std::lock_guard lock(mu_);
    outputs_.push_back(std::move(output));
}

void RecordingProcessRunner::push_result(Result<ProcessExit> result) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(result));
}

std::vector<std::vector<std::string>> RecordingProcessRunner::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace ov
