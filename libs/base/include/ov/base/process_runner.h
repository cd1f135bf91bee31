// Child processes go through one injected runner. Library code receives a
// ProcessRunner and never starts a process itself; only a program's main
// builds the real one, so tests see exact argv through a recording runner and
// never act on the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.h"

namespace ov {

// How a child ended.
struct ProcessExit {
    enum class Kind { exited, signalled };
    Kind kind = Kind::exited;
    int code = 0;  // exit status, or the signal number

    bool success() const { return kind == Kind::exited && code == 0; }
    // "exit status: N" or "signal: N (NAME)".
    std::string to_string() const;
    bool operator==(const ProcessExit&) const = default;
};

// How a child ended, with what it wrote on its standard output.
struct ProcessOutput {
    ProcessExit exit;
    std::string out;
};

// A child that was started and not waited for yet. Whoever holds it reaps
// it: once `wait_for` has given an exit, or `kill` has returned, the child
// is gone.
class StartedProcess {
public:
    virtual ~StartedProcess() = default;
    // Waits at most `limit` for the child to end: how it ended, or nothing
    // while it still runs.
    virtual Result<std::optional<ProcessExit>> wait_for(std::chrono::milliseconds limit) = 0;
    // Ends the child at once (SIGKILL) and reaps it.
    virtual Result<ProcessExit> kill() = 0;
};

// Every child inherits the standard streams and no other descriptor of its
// parent, whether or not that descriptor was opened close-on-exec.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] (an absolute path; no shell, no PATH look-up) with the
    // remaining arguments and waits for it. A spawn failure is an error value.
    virtual Result<ProcessExit> run(const std::vector<std::string>& argv) = 0;
    // As run, and collects the child's standard output (at most
    // kMaxProcessOutput bytes are kept; the rest is read and dropped so the
    // child never blocks on a full pipe). Runners that cannot collect output
    // fail here.
    virtual Result<ProcessOutput> run_output(const std::vector<std::string>& argv);
    // Starts argv as run does and returns at once, the child still running.
    // Runners that cannot start a child without waiting fail here.
    virtual Result<std::unique_ptr<StartedProcess>> start(const std::vector<std::string>& argv);
};

inline constexpr std::size_t kMaxProcessOutput = 64 * 1024;

// The real runner. Only programs' main functions call this.
std::unique_ptr<ProcessRunner> make_system_process_runner();

// Records every argv and answers from a script (default: exit status 0).
class RecordingProcessRunner final : public ProcessRunner {
public:
    Result<ProcessExit> run(const std::vector<std::string>& argv) override;
    // Recorded among the same calls; answers with the next scripted output
    // (default: exit 0 and nothing printed).
    Result<ProcessOutput> run_output(const std::vector<std::string>& argv) override;

    // Recorded among the same calls; the child ends with the next scripted
    // result (a scripted error is the start's own failure). While children
    // are held, a started child runs on until they are released (or it is
    // killed).
    Result<std::unique_ptr<StartedProcess>> start(const std::vector<std::string>& argv) override;
    void hold_children();
    void release_children();
    // How many started children were killed.
    std::size_t killed() const;

    // The next calls answer with these results, in order; then exit 0.
    void push_result(Result<ProcessExit> result);
    void push_output(Result<ProcessOutput> output);
    std::vector<std::vector<std::string>> calls() const;

    // What the started children share with their runner; they may outlive it.
    struct Children {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        std::size_t killed = 0;
    };

private:
    mutable std::mutex mu_;
    std::shared_ptr<Children> children_ = std::make_shared<Children>();
    std::vector<std::vector<std::string>> calls_;
    std::vector<Result<ProcessExit>> script_;
    std::vector<Result<ProcessOutput>> outputs_;
};

}  // namespace ov
