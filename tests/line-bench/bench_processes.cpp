/*
 * Runs programs as child processes with their output in a log, and kills them if the bench is
 * interrupted. Child starts its program through a shell and enters the pid in a fixed table, and
 * stop() takes it out again. The signal handler shares that table: a first signal is only counted,
 * for interrupted() to report, and a later one kills each recorded process and exits with 130.
 */
#include "bench_processes.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>

namespace ov::line_bench {

namespace {

constexpr std::size_t kSlots = 64;
std::array<std::atomic<pid_t>, kSlots> g_tracked{};
std::atomic<int> g_signals{0};

void on_signal(int) {
    if (g_signals.fetch_add(1) == 0) return;
    // Only async-signal-safe calls from here on.
    for (auto& slot : g_tracked) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    ::_exit(130);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_signals.load() > 0; }

void track(pid_t pid) {
    for (auto& slot : g_tracked) {
        // Reset for each slot, because a failed exchange overwrites it with the value found.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void untrack(pid_t pid) {
    for (auto& slot : g_tracked) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

Child::Child(std::string name, std::vector<std::string> argv, std::vector<std::string> env,
             std::filesystem::path log)
    : name_(std::move(name)), log_(std::move(log)) {
    // The shell gives way to the program (the same process), its output in
    // the log.
    std::vector<std::string> shell{"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log_.string()};
    // "sh" becomes $0 and the log path $1; after the shift, "$@" is exactly argv.
    shell.insert(shell.end(), argv.begin(), argv.end());
    process_ = testing::ChildProcess(shell, env);
    track(process_.pid());
}

Child::~Child() { stop(); }

void Child::stop() {
    const pid_t pid = process_.pid();
    if (pid <= 0) return;
    process_.stop(std::chrono::milliseconds(5000));
    // Removed only after the stop, so an interrupt during the wait still finds the pid.
    untrack(pid);
}

bool Child::ended() const {
    if (!process_.running()) return true;
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string pid, comm, state;
    if (!(stat >> pid >> comm >> state)) return true;
    // A zombie has ended but keeps its /proc entry until it is waited for.
    return state == "Z";
}

std::string Child::log_tail(std::size_t lines) const {
    std::ifstream in(log_);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) last.pop_front();
    }
    std::string out;
    for (const auto& l : last) out += "    " + l + "\n";
    return out;
}

}  // namespace ov::line_bench
