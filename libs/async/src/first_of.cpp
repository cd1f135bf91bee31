#include "ov/async/first_of.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace ov::async::detail {

// The first wait against the first of the rest: one pair of Asio's
// operators, nested once per further wait, as a chain of `||` would be.
asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> waits) {
    using namespace asio::experimental::awaitable_operators;
    auto head = std::move(waits.front());
    if (waits.size() == 1) {
        co_await std::move(head);
        co_return 0;
    }
    waits.erase(waits.begin());
    auto first = co_await (std::move(head) || first_of(std::move(waits)));
    co_return first.index() == 0 ? 0 : 1 + std::get<1>(first);
}

}  // namespace ov::async::detail
