// Runs a coroutine of a fuzz target to its end on a private io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <utility>

#include "fuzz_support.h"

namespace ov::fuzz {

inline void run(asio::io_context& io, asio::awaitable<void> task) {
    bool done = false;
    auto wrapper = [](asio::awaitable<void> t, bool& d) -> asio::awaitable<void> {
        co_await std::move(t);
        d = true;
    };
    // An exception is a finding too: it must not vanish in the io_context.
    asio::co_spawn(io, wrapper(std::move(task), done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    io.restart();
    check(done, "the task ran to its end");
}

}  // namespace ov::fuzz
