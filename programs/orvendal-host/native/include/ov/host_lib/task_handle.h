// The handle of a task that runs on a thread of its own.
#pragma once

#include <thread>

namespace ov::host_lib {

// A background task that can be told to stop at its next suspension point;
// letting go of the handle without abort() leaves it running.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::jthread thread) : thread_(std::move(thread)) {}
    TaskHandle(TaskHandle&&) = default;
    TaskHandle& operator=(TaskHandle&&) = default;
    ~TaskHandle() {
        if (thread_.joinable()) thread_.detach();
    }
    void abort() { thread_.request_stop(); }
    // For tests and shutdown paths that must know the task has ended.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::jthread thread_;
};

}  // namespace ov::host_lib
