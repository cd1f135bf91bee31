// One io_context on a thread of its own, for the relay and the viewer: their
// QUIC endpoints live on it, and blocking test code reaches it through
// post() and call().
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ov/base/error.h"

namespace ov::testing::detail {

class IoThread {
public:
    explicit IoThread(std::string name);
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    bool in_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

    // Runs `fn` on the thread and waits for it.
    void run_sync(std::function<void()> fn);

    // Starts the coroutine on the thread and waits for its result. After
    // `timeout` the coroutine is cancelled (its waits end with errors) and the
    // call fails with "<what>: timed out after N ms".
    template <class T>
    Result<T> call(std::string what, asio::awaitable<Result<T>> task, std::chrono::milliseconds timeout);

    // Ends the thread: `before_stop` runs on it first (close endpoints there),
    // then the thread gets a moment to let the coroutines see their errors.
    void shutdown(std::function<void()> before_stop);

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;
};

template <class T>
Result<T> IoThread::call(std::string what, asio::awaitable<Result<T>> task, std::chrono::milliseconds timeout) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<T>> result;
        asio::cancellation_signal cancel;
    };
    // From the thread itself the wait below could never end.
    if (in_thread()) return fail(what + ": called from the fixture's own thread");
    auto state = std::make_shared<State>();
    auto wrapper = [](std::shared_ptr<State> s, asio::awaitable<Result<T>> t) -> asio::awaitable<void> {
        Result<T> r = co_await std::move(t);
        std::lock_guard lock(s->mu);
        s->result.emplace(std::move(r));
        s->cv.notify_all();
    };
    asio::post(io_, [this, state, wrapper, t = std::move(task), what]() mutable {
        asio::co_spawn(io_, wrapper(state, std::move(t)),
                       asio::bind_cancellation_slot(state->cancel.slot(), [state, what](std::exception_ptr e) {
                           if (!e) return;
                           std::lock_guard lock(state->mu);
                           if (state->result) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               state->result.emplace(fail(what + ": " + ex.what()));
                           } catch (...) {
                               state->result.emplace(fail(what + ": unknown exception"));
                           }
                           state->cv.notify_all();
                       }));
    });
    std::unique_lock lock(state->mu);
    if (state->cv.wait_for(lock, timeout, [&] { return state->result.has_value(); })) return std::move(*state->result);
    lock.unlock();
    asio::post(io_, [state] { state->cancel.emit(asio::cancellation_type::all); });
    lock.lock();
    // Cancelled waits end promptly; the result then says what went wrong, but
    // the caller asked for a bound, so a timeout is what it gets.
    state->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state->result.has_value(); });
    return fail(what + ": timed out after " + std::to_string(timeout.count()) + " ms");
}

}  // namespace ov::testing::detail
