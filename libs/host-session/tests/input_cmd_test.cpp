#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/input_cmd.h"

namespace ov::host_session {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> monitor_of(const std::optional<InputCmd>& cmd) {
    return std::get<InputCmd::SetActiveMonitor>(cmd.value()).monitor_id;
}

// receive() on a thread of its own, so that a receiver that never wakes fails
// the test instead of hanging it. The thread shares the receiver and is left
// behind only in that failure.
std::optional<InputCmd> receive_within(const std::shared_ptr<InputCmdReceiver>& receiver,
                                       std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<std::optional<InputCmd>>>();
    auto result = done->get_future();
    std::thread t([receiver, done] { done->set_value(receiver->receive()); });
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "receive() did not return within " << limit.count() << " ms";
        t.detach();
        return std::nullopt;
    }
    t.join();
    return result.get();
}

TEST(InputCmdQueue, KeepsOrderAcrossSendersAndEndsWhenAllSendersAreGone) {
    auto [owner, queue_end] = make_input_cmd_queue();
    auto receiver = std::make_shared<InputCmdReceiver>(std::move(queue_end));
    auto capture_loop = std::make_optional(owner);  // a second sender
    ASSERT_TRUE(owner.send(input_cmd::SetActiveMonitor{"1"}));
    ASSERT_TRUE(capture_loop->send(input_cmd::SetActiveMonitor{std::nullopt}));
    ASSERT_TRUE(owner.send(input_cmd::Event{proto::InputEvent{proto::InputEvent::SwapMarker{}}}));

    EXPECT_EQ(monitor_of(receive_within(receiver, 2s)), "1");
    EXPECT_EQ(monitor_of(receive_within(receiver, 2s)), std::nullopt);
    auto event = receive_within(receiver, 2s);
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::visit([](const auto& c) { return std::is_same_v<std::decay_t<decltype(c)>, InputCmd::Event>; }, *event));

    capture_loop.reset();
    // One sender left: the queue is open, a wait just times out.
    auto waited = receiver->receive_until(std::chrono::steady_clock::now() + 20ms);
    EXPECT_FALSE(waited.cmd);
    EXPECT_FALSE(waited.ended);

    // Commands sent before the last sender leaves are still delivered.
    ASSERT_TRUE(owner.send(input_cmd::SetActiveMonitor{"2"}));
    { auto gone = std::move(owner); }
    EXPECT_EQ(monitor_of(receive_within(receiver, 2s)), "2");
    EXPECT_FALSE(receive_within(receiver, 2s));
    EXPECT_TRUE(receiver->receive_until(std::chrono::steady_clock::now() + 1s).ended);
}

TEST(InputCmdQueue, BlockedReceiverWakesForASendFromAnotherThread) {
    auto [sender, receiver] = make_input_cmd_queue();
    std::atomic<bool> received{false};
    // The only sender lives on the thread and leaves 2 s after its send at
    // the latest, so a receiver the send fails to wake still returns, late.
    std::thread t([s = std::move(sender), &received] {
        std::this_thread::sleep_for(20ms);
        (void)s.send(input_cmd::SetActiveMonitor{"7"});
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!received && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(monitor_of(receiver.receive()), "7");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    received = true;
    t.join();
}

TEST(InputCmdQueue, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_input_cmd_queue();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(input_cmd::SetActiveMonitor{}));
}

TEST(CaptureLoopHandles, AgentStartValuesAndSeparateCells) {
    auto h = CaptureLoopHandles::agent_defaults();
    EXPECT_FALSE(h.force_keyframe->load());
    EXPECT_EQ(h.quality->load(), 2);
    EXPECT_EQ(h.selected_monitor->get(), std::nullopt);
    EXPECT_FALSE(h.stop->load());
    EXPECT_EQ(h.active_monitor_rect->get(), std::nullopt);
    EXPECT_TRUE(h.paused->load());
    EXPECT_EQ(h.capture_scale->get(), std::nullopt);

    // The loop's copy shares the owner's cells.
    CaptureLoopHandles loop = h;
    h.selected_monitor->set("42");
    h.force_keyframe->store(true);
    EXPECT_TRUE(loop.selected_monitor->equals(std::optional<std::string>("42")));
    EXPECT_TRUE(loop.force_keyframe->exchange(false));
    EXPECT_FALSE(h.force_keyframe->load());
}

}  // namespace
}  // namespace ov::host_session
