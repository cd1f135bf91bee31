// The processes the benchmark starts, each known by its id from start to
// end. Ending them is the owners' work (the fixtures' and Child's
// destructors, which run on every way out of a run, a failure included);
// SIGINT or SIGTERM only asks the benchmark to wind down, and a second one
// kills every process still known here and ends the benchmark at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ov/testing/fixtures.h"

namespace ov::line_bench {

void install_interrupt_handlers();
// Whether SIGINT or SIGTERM came.
bool interrupted();

void track(pid_t pid);
void untrack(pid_t pid);

// A program of the benchmark's, its standard output and error in a log file.
class Child {
public:
    // Throws std::runtime_error when it cannot be started.
    Child(std::string name, std::vector<std::string> argv, std::vector<std::string> env,
          std::filesystem::path log);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return process_.pid(); }
    // Whether it has ended (it is reaped only when stopped).
    bool ended() const;
    // The last lines of its log.
    std::string log_tail(std::size_t lines = 12) const;
    const std::filesystem::path& log_path() const { return log_; }
    void stop();

private:
    std::string name_;
    std::filesystem::path log_;
    testing::ChildProcess process_;
};

}  // namespace ov::line_bench
