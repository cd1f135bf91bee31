// A task that its owner can abort and await. `spawn` runs the coroutine on a
// strand of its own, so that an abort (a terminal cancellation, delivered on
// that strand) never races the task itself. An aborted task stops at its next
// cancellable wait: Asio timers and sockets, and every wait of this folder's
// queues, slots and notifications, which then report the end of their
// primitive. What the task holds is released as its frame unwinds.
//
//   auto task = ov::async::spawn(io.get_executor(), run_session(...));
//   ...
//   task.abort();
//   co_await task.join();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "ov/async/detail/wait_list.h"

namespace ov::async {

namespace detail {
struct TaskState {
    explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    detail::Mutex mu;
    WaitList joiners{mu};
    bool finished = false;
    std::exception_ptr failure;

    void finish(std::exception_ptr e) {
        std::lock_guard lock(mu);
        if (finished) return;
        finished = true;
        failure = e;
        joiners.wake_all();
    }
};

// Ends the task for its joiners however its coroutine ends: when it
// completes, and when it is destroyed without completing, as a runtime that
// is taken apart destroys the coroutines suspended in it. A joiner left
// waiting for a task that will never complete would hold the task's state
// while the state's list of joiners holds the joiner: neither would ever be
// freed.
class TaskEnd {
public:
    explicit TaskEnd(std::shared_ptr<TaskState> s) : state_(std::move(s)) {}
    TaskEnd(TaskEnd&& other) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    ~TaskEnd() {
        if (state_) state_->finish(nullptr);
    }
    void operator()(std::exception_ptr e) {
        auto s = std::move(state_);
        s->finish(e);
    }

private:
    std::shared_ptr<TaskState> state_;
};
}  // namespace detail

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

    // Asks the task to stop at its next cancellable wait. Safe from any thread;
    // does nothing once the task has ended.
    void abort() const {
        if (!state_) return;
        asio::dispatch(state_->strand, [s = state_] {
            bool done;
            {
                std::lock_guard lock(s->mu);
                done = s->finished;
            }
            if (!done) s->signal.emit(asio::cancellation_type::terminal);
        });
    }

    bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->finished;
    }

    // Waits for the task's end (returns at once when it has ended).
    asio::awaitable<void> join() const {
        auto s = state_;
        if (!s) co_return;
        for (;;) {
            {
                std::lock_guard lock(s->mu);
                if (s->finished) co_return;
            }
            const bool woken = co_await s->joiners.wait(s, [raw = s.get()] { return raw->finished; });
            if (!woken) co_return;
        }
    }

    // The exception that ended the task, if one did.
    std::exception_ptr failure() const {
        if (!state_) return nullptr;
        std::lock_guard lock(state_->mu);
        return state_->failure;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `executor`.
inline TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(asio::make_strand(executor));
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), detail::TaskEnd(state)));
    return TaskHandle(state);
}

}  // namespace ov::async
