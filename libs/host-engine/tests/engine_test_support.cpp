#include "engine_test_support.h"

namespace ov::host_engine::test {

void run_void(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit) {
    auto failure = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(task), [failure, done](std::exception_ptr e) {
        *done = true;
        *failure = e;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!*done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!*done) throw std::runtime_error("coroutine did not finish in time");
    if (*failure) std::rethrow_exception(*failure);
}

}  // namespace ov::host_engine::test
