#include "ov/base/process_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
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

namespace {

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessExit> run(const std::vector<std::string>& argv) override {
        if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
            return fail("run process: the program must be an absolute path");
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv.front().c_str(), nullptr, nullptr, args.data(), environ);
        if (rc != 0) return std::unexpected(Error::from_errno("spawn " + argv.front(), rc));
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return std::unexpected(Error::from_errno("wait for " + argv.front(), errno));
        }
        if (WIFSIGNALED(status)) return ProcessExit{ProcessExit::Kind::signalled, WTERMSIG(status)};
        return ProcessExit{ProcessExit::Kind::exited, WEXITSTATUS(status)};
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

void RecordingProcessRunner::push_result(Result<ProcessExit> result) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(result));
}

std::vector<std::vector<std::string>> RecordingProcessRunner::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace ov
