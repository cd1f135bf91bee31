/*
 * Checks the bounded queue between senders and one receiver: waiting when full, dropping with
 * try_send, closing from the receiving side, and ending when the senders are gone. Blocking sends
 * run on a second thread with a copied sender, while the test thread receives or closes to let
 * them go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ov/host_session/event_queue.h"

namespace ov::host_session {
namespace {

using namespace std::chrono_literals;

TEST(EventQueue, FullQueueMakesTheSenderWaitForAFreeSlot) {
    auto [tx, rx] = make_bounded_queue<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<bool> third_sent{false};
    std::thread sender([&, tx = tx]() {
        EXPECT_TRUE(tx.send(3));
        third_sent = true;
    });
    // Gives the sender time to fill up against the two queued values; the receive() below then
    // frees the slot it needs.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(rx.receive(), 1);
    sender.join();
    EXPECT_TRUE(third_sent);
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive(), 3);
}

TEST(EventQueue, TrySendDropsWhatDoesNotFitWithoutWaiting) {
    auto [tx, rx] = make_bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(rx.receive(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.receive(), 2);
    // The refused 3 is gone for good, so 4 follows 2.
    EXPECT_EQ(rx.receive(), 4);
    rx.close();
    EXPECT_FALSE(tx.try_send(5));
}

TEST(EventQueue, ClosingTheReceiverFailsWaitingAndLaterSends) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::thread sender([tx = tx]() { EXPECT_FALSE(tx.send(2)); });
    std::this_thread::sleep_for(20ms);
    // Whether the sender is already waiting or only now arrives, its send must fail, or the join
    // would hang.
    rx.close();
    sender.join();
    EXPECT_FALSE(tx.send(3));
}

TEST(EventQueue, ReceiverDrainsThenSeesTheEndOnceEverySenderIsGone) {
    auto [tx, rx] = make_bounded_queue<int>(4);
    {
        auto second = tx;
        ASSERT_TRUE(second.send(7));
    }
    ASSERT_TRUE(tx.send(8));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive(), 7);
    EXPECT_EQ(rx.receive(), 8);
    // Both senders are destroyed by now, so this reports the end, not a timeout.
    auto end = rx.receive_until(std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(end.ended);
    EXPECT_FALSE(end.value);
}

TEST(EventQueue, ReceiveUntilGivesUpAtTheDeadline) {
    // tx stays alive here, which is why the result is a timeout with ended false.
    auto [tx, rx] = make_agent_event_queue();
    auto got = rx.receive_until(std::chrono::steady_clock::now() + 10ms);
    EXPECT_FALSE(got.value);
    EXPECT_FALSE(got.ended);
}

}  // namespace
}  // namespace ov::host_session
