// The real program as a child of the test: its own environment (nothing
// inherited but PATH), its output in files, its exit status, and an end by
// its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::host_app::testing {

class ProgramRun {
public:
    ProgramRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output_dir);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;
    // Waits until standard output holds `text`; false on timeout or exit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits for the exit; the status, or none on timeout (or a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    // The resident set of the process and of its web processes, in KiB.
    long rss_kib(bool with_children) const;
    // The processor time the process and its web processes have used so far.
    double cpu_seconds() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
};

}  // namespace ov::host_app::testing
