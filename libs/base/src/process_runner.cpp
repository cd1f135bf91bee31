/*
 * Starts children with posix_spawn and turns their wait status into ProcessExit values; a second
 * runner only records calls and replays scripted answers. In the system runner, run, start and
 * run_output all go through spawn, which checks the path and limits what the child inherits. After
 * that, run and run_output reap the child themselves, while start hands the pid to a
 * SystemStartedProcess that must reap it exactly once. The recording runner's children share a
 * small lock-protected state with their runner, through which they are held, released and counted
 * when killed.
 */
#include "ov/base/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <thread>

extern char** environ;

namespace ov {

std::string ProcessExit::to_string() const {
    if (kind == Kind::exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(code);
    // Gives the name without its prefix, such as "KILL" for 9, or null for a number it does not
    // know; then only the number is printed.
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

Result<std::unique_ptr<StartedProcess>> ProcessRunner::start(const std::vector<std::string>&) {
    return fail("run process: this runner does not start children without waiting");
}

namespace {

// The waits here do not ask for stopped children, so a status is either a signal death or a normal
// exit.
ProcessExit exit_of(int status) {
    if (WIFSIGNALED(status)) return ProcessExit{ProcessExit::Kind::signalled, WTERMSIG(status)};
    return ProcessExit{ProcessExit::Kind::exited, WEXITSTATUS(status)};
}

Result<ProcessExit> wait_child(pid_t pid, const std::string& program) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled by this process can interrupt waitpid while the child still runs; that
        // is retried and not reported.
        if (errno != EINTR) return std::unexpected(Error::from_errno("wait for " + program, errno));
    }
    return exit_of(status);
}

// The child's exit if it has ended, without waiting.
Result<std::optional<ProcessExit>> poll_child(pid_t pid, const std::string& program) {
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return std::optional<ProcessExit>(exit_of(status));
        // With WNOHANG, 0 means the child exists but has not ended, which becomes an empty
        // optional and not an error.
        if (got == 0) return std::optional<ProcessExit>();
        if (errno != EINTR) return std::unexpected(Error::from_errno("wait for " + program, errno));
    }
}

// Owns one child by pid. Until it is reaped the kernel keeps the pid reserved; afterwards the
// number may belong to another process, so reaped_ guards every wait and signal.
class SystemStartedProcess final : public StartedProcess {
public:
    SystemStartedProcess(pid_t pid, std::string program) : pid_(pid), program_(std::move(program)) {
#ifdef SYS_pidfd_open
        // Readable once the child has ended; lets a wait with a limit sleep
        // on the child itself.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
    }
    ~SystemStartedProcess() override {
        if (pidfd_ >= 0) ::close(pidfd_);
        // A child nobody reaps is killed rather than left behind.
        if (!reaped_) (void)kill();
    }

    // Looks at the child first and at the clock second, so a limit of 0 still makes one real check
    // and an exit is not missed at the deadline. A call after the child was reaped is an error.
    Result<std::optional<ProcessExit>> wait_for(std::chrono::milliseconds limit) override {
        if (reaped_) return fail("wait for " + program_ + ": already reaped");
        const auto until = std::chrono::steady_clock::now() + limit;
        auto step = std::chrono::milliseconds(5);
        for (;;) {
            auto polled = poll_child(pid_, program_);
            if (!polled) return std::unexpected(polled.error());
            if (*polled) {
                reaped_ = true;
                return polled;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return std::optional<ProcessExit>();
            // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until
            // the deadline; the extra millisecond makes it sleep past it instead.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                              std::chrono::milliseconds(1);
            if (pidfd_ >= 0) {
                // The sleep is capped at 60,000 ms so that a long limit fits poll's int; the outer
                // loop goes on until the real deadline. Poll's result is not needed, because the
                // next turn asks waitpid again, also after an interrupted sleep.
                pollfd p{pidfd_, POLLIN, 0};
                (void)::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
            } else {
                // No way to sleep on the child here: look again, less often.
                std::this_thread::sleep_for(std::min(step, left));
                // The pauses grow 5, 10, 20, 40, 80, 160 and then stay at 200 ms, each cut to the
                // time left.
                step = std::min(step * 2, std::chrono::milliseconds(200));
            }
        }
    }

    // Returns the exit that waitpid reports. A child that ended by itself just before the signal
    // keeps its own exit status, so the result is not necessarily SIGKILL.
    Result<ProcessExit> kill() override {
        if (reaped_) return fail("kill " + program_ + ": already reaped");
        ::kill(pid_, SIGKILL);
        // Set before the wait, so the destructor does not signal this pid again even if the wait
        // fails.
        reaped_ = true;
        return wait_child(pid_, program_);
    }

private:
    pid_t pid_;
    std::string program_;
    // Stays -1 where the system call is not available, and is negative if it fails; wait_for then
    // polls with sleeps.
    int pidfd_ = -1;
    bool reaped_ = false;
};

class SystemProcessRunner final : public ProcessRunner {
public:
    Result<ProcessExit> run(const std::vector<std::string>& argv) override {
        auto pid = spawn(argv, -1);
        if (!pid) return std::unexpected(pid.error());
        // spawn refuses an empty argv, so front() exists once a pid has been returned.
        return wait_child(*pid, argv.front());
    }

    Result<std::unique_ptr<StartedProcess>> start(const std::vector<std::string>& argv) override {
        auto pid = spawn(argv, -1);
        if (!pid) return std::unexpected(pid.error());
        return std::unique_ptr<StartedProcess>(std::make_unique<SystemStartedProcess>(*pid, argv.front()));
    }

    Result<ProcessOutput> run_output(const std::vector<std::string>& argv) override {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of programs started elsewhere in this process; a
        // stray copy of the write end would hold back end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe for " + argv.front(), errno));
        auto pid = spawn(argv, fds[1]);
        // The parent's write end has to be closed before reading, or the loop below would never
        // see end of file. It is closed on a failed spawn too.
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
            // The stored size never passes the cap, so the subtraction cannot wrap. With 65,536
            // bytes stored, keep is 0 and further reads only drain the pipe.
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
    // `out`, when given, becomes the child's standard output. Nothing but the
    // three standard streams reaches the child: the libraries we use (Asio
    // among them) open sockets and other descriptors without close-on-exec,
    // and a root daemon's child must not hold its sockets.
    static Result<pid_t> spawn(const std::vector<std::string>& argv, int out) {
        // posix_spawn does not search PATH, and a relative name would depend on the current
        // directory, so both are refused before anything is started.
        if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
            return fail("run process: the program must be an absolute path");
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        // The pointers refer to argv's own strings, which outlive the call; the cast only meets
        // the C signature.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // File actions run in the order they are added. This copy has to precede the close of
        // everything above standard error, which also closes the pipe end it copies from.
        if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
#if defined(__APPLE__)
        // Every descriptor is closed but the ones named as inherited.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns its error number and does not report it through errno, so rc is what
        // gets formatted.
        if (rc != 0) return std::unexpected(Error::from_errno("spawn " + argv.front(), rc));
        return pid;
    }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<SystemProcessRunner>(); }

namespace {

// Ends with its scripted exit once the runner's children are released.
class RecordedChild final : public StartedProcess {
public:
    RecordedChild(std::shared_ptr<RecordingProcessRunner::Children> children, ProcessExit exit)
        : children_(std::move(children)), exit_(exit) {}

    Result<std::optional<ProcessExit>> wait_for(std::chrono::milliseconds limit) override {
        if (reaped_) return fail("wait for a recorded child: already reaped");
        std::unique_lock lock(children_->mu);
        // True at once when children are not held; otherwise sleeps until release_children or the
        // limit. On a timeout the child stays unreaped and can be waited for again.
        if (!children_->cv.wait_for(lock, limit, [&] { return !children_->held; })) return std::optional<ProcessExit>();
        reaped_ = true;
        return std::optional<ProcessExit>(exit_);
    }

    // Works on held children too and drops the scripted exit. Only this call raises the count: a
    // recorded child that is just destroyed is not counted as killed.
    Result<ProcessExit> kill() override {
        if (reaped_) return fail("kill a recorded child: already reaped");
        reaped_ = true;
        std::lock_guard lock(children_->mu);
        ++children_->killed;
        return ProcessExit{ProcessExit::Kind::signalled, SIGKILL};
    }

private:
    std::shared_ptr<RecordingProcessRunner::Children> children_;
    ProcessExit exit_;
    bool reaped_ = false;
};

}  // namespace

// Takes the next scripted result, shared in order with start. A scripted error stands for a failed
// spawn, so it returns at once even while children are held.
Result<ProcessExit> RecordingProcessRunner::run(const std::vector<std::string>& argv) {
    Result<ProcessExit> result = ProcessExit{};
    std::shared_ptr<Children> children;
    {
        std::lock_guard lock(mu_);
        calls_.push_back(argv);
        children = children_;
        if (!script_.empty()) {
            result = std::move(script_.front());
            script_.erase(script_.begin());
        }
    }
    // A held child is a slow tool: run waits for it like for a real one.
    if (result) {
        // Waits after mu_ has been released, so another thread can still read calls() or script
        // results while this call is held.
        std::unique_lock lock(children->mu);
        children->cv.wait(lock, [&] { return !children->held; });
    }
    return result;
}

Result<std::unique_ptr<StartedProcess>> RecordingProcessRunner::start(const std::vector<std::string>& argv) {
    Result<ProcessExit> result = ProcessExit{};
    {
        std::lock_guard lock(mu_);
        calls_.push_back(argv);
        if (!script_.empty()) {
            result = std::move(script_.front());
            script_.erase(script_.begin());
        }
    }
    if (!result) return std::unexpected(std::move(result).error());
    return std::unique_ptr<StartedProcess>(std::make_unique<RecordedChild>(children_, *result));
}

void RecordingProcessRunner::hold_children() {
    std::lock_guard lock(children_->mu);
    children_->held = true;
}

void RecordingProcessRunner::release_children() {
    std::lock_guard lock(children_->mu);
    children_->held = false;
    // One release wakes every run and wait_for blocked on the shared state, not just one of them.
    children_->cv.notify_all();
}

std::size_t RecordingProcessRunner::killed() const {
    std::lock_guard lock(children_->mu);
    return children_->killed;
}

// Uses its own queue, so results pushed with push_result do not affect it, and it does not wait
// while children are held.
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
