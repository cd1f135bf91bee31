#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ov/async/channel.h"
#include "ov/async/first_of.h"
#include "ov/async/notify.h"
#include "ov/async/oneshot.h"
#include "ov/async/task.h"
#include "ov/async/watch.h"

namespace ov::async {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fresh io_context until it and everything it spawned end.
// Coroutines below take what they use as parameters, never as lambda
// captures: a lambda's captures die with the lambda, before its coroutine.
template <class Fn>
void run_coro(Fn body) {
    asio::io_context io;
    asio::co_spawn(io, body(io.get_executor()), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run_for(10s);
    ASSERT_TRUE(io.stopped()) << "coroutine did not finish";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(BoundedQueue, SenderWaitsWhileFullAndValuesArriveInOrder) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<int>(2);
        std::vector<int> sent_at_once;
        asio::co_spawn(ex, [](Sender<int> tx, std::vector<int>& sent) -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                sent.push_back(i);
            }
        }(std::move(tx), sent_at_once), asio::detached);
        co_await sleep_for(20ms);
        // Two fit; the third send waits for the reader.
        EXPECT_EQ(sent_at_once.size(), 2u);
        std::vector<int> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_TRUE(rx.ended());
    });
}

TEST(BoundedQueue, EndsOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
    run_coro([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<std::string>(4);
        auto second = tx;
        EXPECT_EQ(tx.try_send("a"), TrySend::sent);
        tx.reset();
        EXPECT_EQ(second.try_send("b"), TrySend::sent);
        EXPECT_FALSE(rx.ended());
        second.reset();
        EXPECT_EQ(*co_await rx.recv(), "a");
        EXPECT_EQ(*co_await rx.recv(), "b");
        EXPECT_FALSE((co_await rx.recv()).has_value());
    });
}

TEST(BoundedQueue, SendsFailOnceTheReceiverIsGone) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<int>(1);
        EXPECT_EQ(tx.try_send(1), TrySend::sent);
        EXPECT_EQ(tx.try_send(2), TrySend::full);
        std::optional<bool> blocked_result;
        asio::co_spawn(ex, [](Sender<int> tx, std::optional<bool>& result) -> asio::awaitable<void> {
            result = co_await tx.send(3);
        }(tx, blocked_result), asio::detached);
        co_await sleep_for(10ms);
        EXPECT_FALSE(blocked_result.has_value());
        rx.reset();
        co_await sleep_for(10ms);
        EXPECT_EQ(blocked_result, std::optional<bool>(false));
        EXPECT_EQ(tx.try_send(4), TrySend::closed);
        EXPECT_TRUE(tx.is_closed());
    });
}

TEST(BoundedQueue, CloseRefusesSendsButKeepsWhatIsQueued) {
    run_coro([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<int>(4);
        EXPECT_TRUE(co_await tx.send(7));
        rx.close();
        EXPECT_FALSE(co_await tx.send(8));
        EXPECT_EQ(*co_await rx.recv(), 7);
    });
}

TEST(BoundedQueue, ReadinessWaitsTakeNothingAndLoseNothingWhenRaced) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [a_tx, a_rx] = bounded<int>(2);
        auto [b_tx, b_rx] = bounded<int>(2);
        asio::co_spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
            co_await sleep_for(10ms);
            EXPECT_TRUE(co_await tx.send(5));
        }(std::move(b_tx)), asio::detached);
        // The losing wait is cancelled; it had taken nothing, so a value that
        // reaches its queue later is still there.
        auto first = co_await (a_rx.ready() || b_rx.ready());
        EXPECT_EQ(first.index(), 1u);
        EXPECT_EQ(b_rx.size(), 1u);
        EXPECT_EQ(a_tx.try_send(1), TrySend::sent);
        const bool a_ready = co_await a_rx.ready();
        EXPECT_TRUE(a_ready);
        EXPECT_EQ(a_rx.try_recv(), std::optional<int>(1));
        EXPECT_EQ(b_rx.try_recv(), std::optional<int>(5));
        // The end of a queue counts as ready too.
        a_tx.reset();
        const bool ended = co_await a_rx.ready();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(a_rx.ended());
    });
}

TEST(BoundedQueue, ThreadsAndTasksShareOneQueueAcrossAPoolOfThreads) {
    // Producers on plain threads and in tasks on a four-thread pool; nothing
    // is lost or duplicated and the reader sees the end.
    asio::thread_pool pool(4);
    auto [tx, rx] = bounded<int>(3);
    constexpr int kPerProducer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send_blocking(p * kPerProducer + i));
        });
    }
    for (int p = 2; p < 4; ++p) {
        asio::co_spawn(pool, [](Sender<int> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send(p * kPerProducer + i));
        }(tx, p), asio::detached);
    }
    tx.reset();
    std::promise<long long> sum;
    asio::co_spawn(pool, [](Receiver<int> rx, std::promise<long long>& out) -> asio::awaitable<void> {
        long long total = 0;
        while (auto v = co_await rx.recv()) total += *v;
        out.set_value(total);
    }(std::move(rx), sum), asio::detached);
    auto result = sum.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    const long long n = 4LL * kPerProducer;
    EXPECT_EQ(result.get(), n * (n - 1) / 2);
    for (auto& t : threads) t.join();
    pool.join();
}

TEST(BoundedQueue, BlockingReceiveTimesOutAndSeesTheEnd) {
    auto [tx, rx] = unbounded<int>();
    EXPECT_FALSE(rx.recv_blocking_for(20ms).has_value());
    EXPECT_FALSE(rx.ended());
    std::thread producer([tx = std::move(tx)]() mutable { tx.send_blocking(5); });
    EXPECT_EQ(rx.recv_blocking(), 5);
    producer.join();
    EXPECT_FALSE(rx.recv_blocking().has_value());
    EXPECT_TRUE(rx.ended());
}

TEST(OneShot, HandsOverOneValueOrReportsTheSenderGone) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            auto [tx, rx] = oneshot<std::string>();
            asio::co_spawn(ex, [](OneShotSender<std::string> tx) -> asio::awaitable<void> {
                co_await sleep_for(5ms);
                EXPECT_TRUE(tx.send("stream"));
            }(std::move(tx)), asio::detached);
            EXPECT_EQ(co_await rx.wait(), "stream");
        }
        {
            auto [tx, rx] = oneshot<int>();
            tx.reset();
            EXPECT_FALSE((co_await rx.wait()).has_value());
        }
        {
            auto [tx, rx] = oneshot<int>();
            rx.reset();
            EXPECT_FALSE(tx.receiver_alive());
            EXPECT_FALSE(tx.send(1));
        }
    });
}

TEST(Watch, ReadersSeeTheLatestValueAndTheWritersEnd) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = watch<int>(0);
        auto second = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
        tx.send(1);
        tx.send(2);
        // No backlog: one change, the newest value.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.get(), 2);
        EXPECT_FALSE(rx.has_changed());
        asio::co_spawn(ex, [](WatchSender<int> tx) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            tx.send(3);
            co_await sleep_for(5ms);
        }(std::move(tx)), asio::detached);
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.get(), 3);
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_FALSE(rx.sender_alive());
        // A reader that had not looked yet still gets the last value first.
        EXPECT_TRUE(co_await second.changed());
        EXPECT_EQ(second.get(), 3);
        co_await second.closed();
    });
}

TEST(Notify, PermitSurvivesUntilTheNextWaitAndWaitersAllWake) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto n = Notify::create();
        n->notify_one();
        n->notify_one();  // permits do not pile up
        co_await n->notified();
        std::atomic<int> woke{0};
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(ex, [](std::shared_ptr<Notify> n, std::atomic<int>& count) -> asio::awaitable<void> {
                co_await n->notified();
                ++count;
            }(n, woke), asio::detached);
        }
        co_await sleep_for(10ms);
        EXPECT_EQ(woke.load(), 0);
        n->notify_waiters();
        co_await sleep_for(10ms);
        EXPECT_EQ(woke.load(), 3);
    });
}

// Parks until cancelled; says so through `cancelled`.
asio::awaitable<void> park(bool& cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    cancelled = ec == asio::error::operation_aborted;
}

TEST(FirstOf, TheFirstToEndWinsAndTheOthersAreCancelledAndEndedBeforeItReturns) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<int>(2);
        // The value arrives once the waits below have started.
        asio::co_spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await tx.send(5));
        }(std::move(tx)), asio::detached);
        bool a = false, b = false, d = false;
        const auto first = co_await first_of(park(a), park(b), rx.ready(), park(d));
        EXPECT_EQ(first, 2u);
        EXPECT_TRUE(a && b && d);
        EXPECT_EQ(rx.try_recv(), std::optional<int>(5));  // a readiness wait takes nothing
    });
}

TEST(FirstOf, AFailedWaitDoesNotWinWhileAnotherCanStillEnd) {
    run_coro([](asio::any_io_executor) -> asio::awaitable<void> {
        auto fails = []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        };
        EXPECT_EQ(co_await first_of(fails(), sleep_for(1ms)), 1u);
        bool threw = false;
        try {
            co_await first_of(fails(), fails(), fails());
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
    });
}

TEST(Task, AbortStopsATaskAtItsNextWaitAndJoinReturns) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = bounded<int>(1);
        bool queue_ended = false;
        auto reader = spawn(ex, [](Receiver<int> rx, bool& ended) -> asio::awaitable<void> {
            auto v = co_await rx.recv();
            ended = !v.has_value();
        }(std::move(rx), queue_ended));
        bool timer_aborted = false;
        auto sleeper = spawn(ex, [](bool& aborted) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            std::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            aborted = ec == asio::error::operation_aborted;
        }(timer_aborted));
        co_await sleep_for(10ms);
        EXPECT_FALSE(reader.finished());
        reader.abort();
        sleeper.abort();
        co_await reader.join();
        co_await sleeper.join();
        EXPECT_TRUE(queue_ended);
        EXPECT_TRUE(timer_aborted);
        // The aborted reader left the queue: its sender sees it gone.
        EXPECT_EQ(tx.try_send(1), TrySend::closed);
        reader.abort();  // after the end: nothing happens
    });
}

TEST(Task, JoinReportsAnExceptionThatEndedTheTask) {
    run_coro([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto task = spawn(ex, []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        co_await task.join();
        EXPECT_TRUE(task.finished());
        EXPECT_TRUE(task.failure() != nullptr);
    });
}

}  // namespace
}  // namespace ov::async

namespace ov::async {
namespace {

TEST(Teardown, DestroyingTheRuntimeUnderWaitingTasksNeitherHangsNorLeaks) {
    // One task sleeps holding the only sender; another waits for it holding
    // the receiver. Taking the runtime apart ends the sleeper, whose sender
    // then wakes the reader while the runtime is shutting down: the reader's
    // frame is destroyed as its wake-up is delivered, and it takes the same
    // queue's lock on the way out.
    auto done = std::async(std::launch::async, [] {
        auto io = std::make_unique<asio::io_context>();
        auto [tx, rx] = bounded<int>(1);
        // Tasks on strands: a strand that is shut down destroys what is
        // posted to it at once.
        auto reader = spawn(io->get_executor(), [](Receiver<int> rx) -> asio::awaitable<void> {
            auto v = co_await rx.recv();
            (void)v;
        }(std::move(rx)));
        auto sleeper = spawn(io->get_executor(), [](Sender<int> tx) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            std::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await tx.send(1);
        }(std::move(tx)));
        io->run_for(std::chrono::milliseconds(20));
        // The handles go before the runtime: their strands belong to it.
        reader = {};
        sleeper = {};
        io.reset();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Teardown, ATaskThatJoinsOneDestroyedWithTheRuntimeIsFreedToo) {
    // The sleeper never completes: taking the runtime apart destroys it.
    // Its joiner waits in the sleeper's state, and holds that state through
    // its handle; it must be released with the runtime, not left holding
    // what it holds (here the marker) for ever.
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watched = marker;
    auto done = std::async(std::launch::async, [marker = std::move(marker)]() mutable {
        auto io = std::make_unique<asio::io_context>();
        auto sleeper = spawn(io->get_executor(), []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            std::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }());
        auto joiner = spawn(io->get_executor(), [](TaskHandle task, std::shared_ptr<int> held) -> asio::awaitable<void> {
            co_await task.join();
            (void)held;
        }(sleeper, std::move(marker)));
        io->run_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(joiner.finished());
        sleeper = {};
        joiner = {};
        io.reset();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(watched.expired()) << "the joiner's frame outlived the runtime";
}

}  // namespace
}  // namespace ov::async
