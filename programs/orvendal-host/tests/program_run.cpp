#include "program_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ov::host_app::testing {

namespace fs = std::filesystem;

namespace {

// A sanitized build's settings reach the program whatever environment the
// test gives it: its leak suppressions, and the symbolizer they match with.
constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                               "ASAN_SYMBOLIZER_PATH"};

std::vector<std::string> with_sanitizer_settings(std::vector<std::string> env) {
    for (const char* name : kSanitizerVariables) {
        const char* value = std::getenv(name);
        const std::string prefix = std::string(name) + "=";
        const bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
        if (value && !given) env.push_back(prefix + value);
    }
    return env;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file of /proc/<pid>; empty once the process has gone, which can happen
// between the open and the read (a stream read would throw there).
std::string proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

long status_kib(pid_t pid) {
    std::istringstream in(proc_file(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The fields of /proc/<pid>/stat after the command's name, from the state
// on (field 3 of proc(5) first); empty once the process has gone.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

pid_t parent_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 1 ? std::stoi(fields[1]) : -1;
}

// User and system time (fields 14 and 15), in clock ticks.
long cpu_ticks(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

template <class F>
void for_each_child(pid_t parent, F&& f) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t p = std::stoi(name);
        if (parent_of(p) == parent) f(p);
    }
}

}  // namespace

ProgramRun::ProgramRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const fs::path& output_dir)
    : out_(output_dir / "stdout.log"), err_(output_dir / "stderr.log") {
    fs::create_directories(output_dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto full_env = with_sanitizer_settings(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : full_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

ProgramRun::~ProgramRun() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // No status is also what a program that the signal ended gives, and its
    // id is given up once it is reaped: only one still running is killed,
    // never "-1", which is every process there is.
    (void)wait_exit(std::chrono::seconds(5));
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string ProgramRun::out() const { return slurp(out_); }
std::string ProgramRun::err() const { return slurp(err_); }

bool ProgramRun::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        if (pid_ <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ProgramRun::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    // Reaped (or not ours to wait for): its id may be another process's
    // from now on, which the end by id must never reach.
    pid_ = -1;
    return false;
}

long ProgramRun::rss_kib(bool with_children) const {
    long total = status_kib(pid_);
    if (with_children) for_each_child(pid_, [&](pid_t p) { total += status_kib(p); });
    return total;
}

double ProgramRun::cpu_seconds() const {
    long ticks = cpu_ticks(pid_);
    for_each_child(pid_, [&](pid_t p) { ticks += cpu_ticks(p); });
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace ov::host_app::testing
