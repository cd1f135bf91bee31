#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "ov/async/task.h"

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
    ASSERT_TRUE(owner.send_blocking(input_cmd::SetActiveMonitor{"1"}));
    ASSERT_TRUE(capture_loop->send_blocking(input_cmd::SetActiveMonitor{std::nullopt}));
    ASSERT_TRUE(owner.send_blocking(input_cmd::Event{proto::InputEvent{proto::InputEvent::SwapMarker{}}}));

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
    ASSERT_TRUE(owner.send_blocking(input_cmd::SetActiveMonitor{"2"}));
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
        (void)s.send_blocking(input_cmd::SetActiveMonitor{"7"});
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
    EXPECT_FALSE(sender.send_blocking(input_cmd::SetActiveMonitor{}));
}

// Commands in a compact notation: "m7" a pointer move to x 7, "k" a key,
// "b" a button, "s" a scroll, "t" typed text, "c" clipboard text, "f"
// clipboard files, "i" a clipboard image, "a" a monitor change.
InputCmd command(const std::string& word) {
    using E = proto::InputEvent;
    switch (word[0]) {
        case 'm': return input_cmd::Event{E::MouseMove{std::stof(word.substr(1)), 0.5f}};
        case 'k': return input_cmd::Event{E::Key{proto::Key::KeyA, true, {}, false}};
        case 'b': return input_cmd::Event{E::MouseButton{proto::MouseButton::Left, true, 0, 0}};
        case 's': return input_cmd::Event{E::MouseScroll{0, 1, 0, 0}};
        case 't': return input_cmd::Event{E::TypeChar{"x"}};
        case 'c': return input_cmd::Event{E::ClipboardText{"x"}};
        case 'f': return input_cmd::Event{E::SetClipboardFiles{{"/x"}}};
        case 'i': return input_cmd::Event{E::ClipboardImage{{1, 2}}};
        default: return input_cmd::SetActiveMonitor{"1"};
    }
}

std::string word(const InputCmd& cmd) {
    if (std::holds_alternative<InputCmd::SetActiveMonitor>(cmd)) return "a";
    const auto& e = std::get<InputCmd::Event>(cmd).event;
    if (auto* m = std::get_if<proto::InputEvent::MouseMove>(&e)) return "m" + std::to_string(static_cast<int>(m->x));
    if (std::holds_alternative<proto::InputEvent::Key>(e)) return "k";
    if (std::holds_alternative<proto::InputEvent::MouseButton>(e)) return "b";
    if (std::holds_alternative<proto::InputEvent::MouseScroll>(e)) return "s";
    if (std::holds_alternative<proto::InputEvent::TypeChar>(e)) return "t";
    if (std::holds_alternative<proto::InputEvent::ClipboardText>(e)) return "c";
    if (std::holds_alternative<proto::InputEvent::SetClipboardFiles>(e)) return "f";
    if (std::holds_alternative<proto::InputEvent::ClipboardImage>(e)) return "i";
    return "?";
}

// Everything queued now, in order.
std::string drain(InputCmdReceiver& receiver) {
    std::string out;
    while (auto cmd = receiver.receive_until(std::chrono::steady_clock::now()).cmd)
        out += (out.empty() ? "" : " ") + word(*cmd);
    return out;
}

// Sends every word in order; "|" stands for the injector taking all that is
// queued at that point. The result is what the injector receives.
std::string through_queue(const std::string& words) {
    auto [sender, receiver] = make_input_cmd_queue();
    std::string out;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
        if (w == "|") {
            auto taken = drain(receiver);
            if (!taken.empty()) out += (out.empty() ? "" : " ") + taken;
            continue;
        }
        EXPECT_TRUE(sender.send_blocking(command(w))) << w;
    }
    auto rest = drain(receiver);
    if (!rest.empty()) out += (out.empty() ? "" : " ") + rest;
    return out;
}

TEST(InputCmdQueue, AMoveTakesThePlaceOnlyOfAMoveRightBeforeIt) {
    const struct {
        const char* sent;
        const char* received;
    } cases[] = {
        {"m1 m2 m3", "m3"},
        {"m1 k m2", "m1 k m2"},
        {"m1 m2 k m3 m4 m5 k", "m2 k m5 k"},
        {"b m1 m2 b", "b m2 b"},
        {"s m1 m2 s m3", "s m2 s m3"},
        {"m1 m2 t m3 m4 c m5 m6 f m7 m8 i m9 m10", "m2 t m4 c m6 f m8 i m10"},
        {"m1 a m2 m3", "m1 a m3"},
        {"k k b b s s t c f i a a", "k k b b s s t c f i a a"},
        // A move the injector has taken is applied; the next one comes on its own.
        {"m1 | m2 m3", "m1 m3"},
        {"m1 m2 | m3 | m4", "m2 m3 m4"},
        {"k m1 | m2", "k m1 m2"},
    };
    for (const auto& c : cases) EXPECT_EQ(through_queue(c.sent), c.received) << c.sent;
}

// A send into a full queue waits until the receiver makes room; a move
// right behind a move never waits.
TEST(InputCmdQueue, AFullQueueHoldsSendersBackUntilThereIsRoom) {
    constexpr std::size_t kCapacity = 4;
    auto [sender, receiver] = make_input_cmd_queue(kCapacity);
    asio::io_context io;
    // The send of a task, polled once: true once it has returned.
    auto send_in_task = [&io, s = sender](std::string w, std::optional<Status>& outcome) {
        asio::co_spawn(
            io,
            [s, w, &outcome]() -> asio::awaitable<void> {
                InputCmd cmd = command(w);
                outcome = co_await s.send(std::move(cmd));
            },
            asio::detached);
        io.restart();
        io.poll();
        return outcome.has_value();
    };
    for (const char* w : {"k", "b", "s", "m1"}) {
        std::optional<Status> sent;
        ASSERT_TRUE(send_in_task(w, sent) && *sent) << w << " fits";
    }
    std::optional<Status> merged, typed, moved;
    ASSERT_TRUE(send_in_task("m2", merged) && *merged) << "a move behind a move takes its place, full or not";
    EXPECT_EQ(sender.queued(), kCapacity);
    EXPECT_FALSE(send_in_task("t", typed)) << "the text waits for room";

    EXPECT_EQ(word(*receiver.receive()), "k");
    io.restart();
    io.run_for(5s);  // until the woken send has returned
    ASSERT_TRUE(typed && *typed);
    EXPECT_EQ(sender.queued(), kCapacity);

    // A plain thread's send waits alike.
    auto blocked = std::async(std::launch::async, [s = sender] { return s.send_blocking(command("c")); });
    EXPECT_EQ(word(*receiver.receive()), "b");
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());

    // A move behind anything else takes a place of its own.
    EXPECT_FALSE(send_in_task("m3", moved));
    EXPECT_EQ(word(*receiver.receive()), "s");
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(drain(receiver), "m2 t c m3");
}

TEST(InputCmdQueue, DiscardDropsWhatIsQueuedAndEndsTheQueueAtOnce) {
    auto [sender, queue_end] = make_input_cmd_queue(2);
    auto receiver = std::make_shared<InputCmdReceiver>(std::move(queue_end));
    ASSERT_TRUE(sender.send_blocking(command("k")));
    ASSERT_TRUE(sender.send_blocking(command("b")));
    auto blocked = std::async(std::launch::async, [s = sender] { return s.send_blocking(command("s")); });
    asio::io_context io;
    std::optional<Status> waiting;
    asio::co_spawn(
        io,
        [s = sender, &waiting]() -> asio::awaitable<void> {
            InputCmd cmd = command("t");
            waiting = co_await s.send(std::move(cmd));
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(waiting);

    sender.discard();
    EXPECT_FALSE(receive_within(receiver, 2s)) << "the end, though a sender remains";
    EXPECT_EQ(sender.queued(), 0u);
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    EXPECT_FALSE(sender.send_blocking(command("k")));
    EXPECT_TRUE(receiver->receive_until(std::chrono::steady_clock::now()).ended);
}

// The end of a session cancels a send that waits for room; the queue is
// left as it was.
TEST(InputCmdQueue, ACancelledSendGivesUp) {
    auto [sender, receiver] = make_input_cmd_queue(1);
    ASSERT_TRUE(sender.send_blocking(command("k")));
    asio::io_context io;
    std::optional<Status> outcome;
    auto task = async::spawn(io.get_executor(), [](InputCmdSender s, std::optional<Status>& out) -> asio::awaitable<void> {
        InputCmd cmd = command("b");
        out = co_await s.send(std::move(cmd));
    }(sender, outcome));
    io.poll();
    EXPECT_FALSE(outcome);
    task.abort();
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(drain(receiver), "k");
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
