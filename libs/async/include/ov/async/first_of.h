// Waits for the first of several waits to end. The waits run side by side on
// the caller's executor; once one has ended, the others are cancelled and
// waited for, and the index of the first comes back. A wait that ends by an
// exception does not count as the first while another may still end
// normally; when every wait fails, the call throws too.
//
//   const std::size_t first = co_await ov::async::first_of(events.ready(), audio.ready(), task.join());
//
// This is what Asio's `a || b || c` does for waits whose values the caller
// does not keep. Every `||` instantiates Asio's parallel-group machinery for
// its operand types, and a chain of them nests it once per link; here that
// machinery is compiled once, in this library, and each call site only turns
// its waits into `asio::awaitable<void>`.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace ov::async {

namespace detail {

// At least one wait.
asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> waits);

template <class T>
asio::awaitable<void> ignore_value(asio::awaitable<T> wait) {
    (void)co_await std::move(wait);
}

inline asio::awaitable<void> ignore_value(asio::awaitable<void> wait) {
    return wait;
}

}  // namespace detail

// The same for a set of waits chosen at run time (at least one).
inline asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> waits) {
    return detail::first_of(std::move(waits));
}

// A wait whose value the caller does not keep, for first_of's set.
template <class T>
asio::awaitable<void> without_value(asio::awaitable<T> wait) {
    return detail::ignore_value(std::move(wait));
}

template <class... T>
    requires(sizeof...(T) >= 2)
asio::awaitable<std::size_t> first_of(asio::awaitable<T>... waits) {
    std::vector<asio::awaitable<void>> all;
    all.reserve(sizeof...(T));
    (all.push_back(detail::ignore_value(std::move(waits))), ...);
    return detail::first_of(std::move(all));
}

}  // namespace ov::async
