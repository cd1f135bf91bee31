/*
 * Drives coroutines from plain test code. `run_void` turns the io_context itself until its task
 * ends or the limit passes, while the spawned loops advance only when something runs that context,
 * and leave their status in a shared slot.
 */
#include "engine_test_support.h"

namespace ov::host_engine::test {

void run_void(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit) {
    // Shared with the handler, which may still run after a timeout has thrown and this call's
    // locals are gone.
    auto failure = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(task), [failure, done](std::exception_ptr e) {
        *done = true;
        *failure = e;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A context that ran out of work stays stopped, and without this `run_one_for` would return at
    // once.
    io.restart();
    while (!*done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!*done) throw std::runtime_error("coroutine did not finish in time");
    if (*failure) std::rethrow_exception(*failure);
}

namespace {

template <class Inputs>
LoopResult spawn_loop(asio::io_context& io, Inputs inputs, asio::awaitable<Status> (*loop)(Inputs)) {
    auto result = std::make_shared<std::optional<Status>>();
    asio::co_spawn(
        io,
        [](Inputs in, auto* run, LoopResult out) -> asio::awaitable<void> {
            // The slot stays empty until the loop returns, so a filled one means it has ended,
            // with success or an error.
            out->emplace(co_await run(std::move(in)));
        }(std::move(inputs), loop, result),
        asio::detached);
    return result;
}

}  // namespace

LoopResult spawn_writer(asio::io_context& io, RelayWriterInputs inputs) {
    return spawn_loop(io, std::move(inputs), &relay_writer_loop);
}

LoopResult spawn_reader(asio::io_context& io, RelayReaderInputs inputs) {
    return spawn_loop(io, std::move(inputs), &relay_reader_decode_loop);
}

}  // namespace ov::host_engine::test
