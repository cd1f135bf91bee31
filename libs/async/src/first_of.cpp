#include "ov/async/first_of.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace ov::async::detail {

namespace {

// Wait `from` against the first of those after it: one pair of Asio's
// operators, nested once per further wait, as a chain of `||` would be. The
// waits stay in the caller's frame, which outlives every level.
asio::awaitable<std::size_t> first_from(std::vector<asio::awaitable<void>>& waits, std::size_t from) {
    using namespace asio::experimental::awaitable_operators;
    if (from + 1 == waits.size()) {
        co_await std::move(waits[from]);
        co_return from;
    }
    auto first = co_await (std::move(waits[from]) || first_from(waits, from + 1));
    co_return first.index() == 0 ? from : std::get<1>(first);
}

}  // namespace

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> waits) {
    co_return co_await first_from(waits, 0);
}

}  // namespace ov::async::detail
