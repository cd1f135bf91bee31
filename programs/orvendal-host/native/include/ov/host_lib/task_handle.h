// The handle of a task that runs on a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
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

    // Runs body(stop_token) on a thread of its own, as a handle that can
    // also tell when the body has returned.
    template <class F>
    static TaskHandle start(F body) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        TaskHandle handle(std::jthread([body = std::move(body), returned](std::stop_token stop) mutable {
            body(stop);
            returned->store(true, std::memory_order_release);
        }));
        handle.returned_ = std::move(returned);
        return handle;
    }

    void abort() { thread_.request_stop(); }
    // For tests and shutdown paths that must know the task has ended.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Whether the body has returned, so that join() returns at once; always
    // false for a handle not made by start().
    bool returned() const { return returned_ && returned_->load(std::memory_order_acquire); }

private:
    std::jthread thread_;
    std::shared_ptr<std::atomic<bool>> returned_;
};

}  // namespace ov::host_lib
