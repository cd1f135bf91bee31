// Blocking work (HTTPS calls to the conductor, which may take their whole
// time limit) runs on a pool of its own, so that it never holds up a
// runtime thread that serves the sockets.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "ov/async/oneshot.h"
#include "ov/base/error.h"

namespace ov::host_daemon {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 2) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `fn` on the pool and resumes with its result. `fn` owns what it
    // uses: an abandoned wait leaves it to finish alone, its result dropped.
    // Must return a Result (or Status), so that an abandoned wait can be told
    // from an answer.
    template <class Fn, class R = std::invoke_result_t<Fn&>>
    asio::awaitable<R> run(Fn fn) {
        auto [tx, rx] = async::oneshot<R>();
        asio::post(pool_, [fn = std::move(fn), tx = std::move(tx)]() mutable { tx.send(fn()); });
        auto result = co_await rx.wait();
        if (!result) co_return R(fail("blocking call abandoned"));
        co_return std::move(*result);
    }

private:
    asio::thread_pool pool_;
};

}  // namespace ov::host_daemon
