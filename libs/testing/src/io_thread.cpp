#include "io_thread.h"

#include <asio/steady_timer.hpp>
#include <future>

#include "ov/base/thread.h"

namespace ov::testing::detail {

IoThread::IoThread(std::string name) : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this, name = std::move(name)] {
        set_this_thread_name(name);
        for (;;) {
            try {
                io_.run();
                break;
            } catch (...) {
                // A fixture's coroutine that throws must not take the test
                // program down; the call that awaited it reports the failure.
            }
        }
        std::lock_guard lock(mu_);
        finished_ = true;
        cv_.notify_all();
    });
}

IoThread::~IoThread() { shutdown({}); }

void IoThread::run_sync(std::function<void()> fn) {
    if (in_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io_, [&] {
        fn();
        done.set_value();
    });
    f.wait();
}

void IoThread::shutdown(std::function<void()> before_stop) {
    if (!thread_.joinable()) return;
    asio::post(io_, [this, before_stop = std::move(before_stop)] {
        if (before_stop) before_stop();
        guard_.reset();
    });
    {
        std::unique_lock lock(mu_);
        // Closed connections end their waiters at once; whatever still waits
        // after this (a timer, a stuck peer) is stopped below.
        if (!cv_.wait_for(lock, std::chrono::seconds(3), [&] { return finished_; })) io_.stop();
    }
    thread_.join();
}

}  // namespace ov::testing::detail
