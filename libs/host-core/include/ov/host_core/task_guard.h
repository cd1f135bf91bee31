// The tasks a session starts and must not outlive it: dropping the guard
// aborts every one still running.
#pragma once

#include <vector>

#include "ov/async/task.h"

namespace ov::host_core {

class TaskGuard {
public:
    TaskGuard() = default;
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        auto tasks = std::move(tasks_);
        for (const auto& t : tasks) t.abort();  // a finished task is left alone
    }

    void track(async::TaskHandle task) { tasks_.push_back(std::move(task)); }

private:
    std::vector<async::TaskHandle> tasks_;
};

}  // namespace ov::host_core
