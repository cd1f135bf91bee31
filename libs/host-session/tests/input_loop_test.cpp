/*
 * Checks how the input loop consumes a command queue: in order, past failing commands, and to an
 * end that releases held input. Each test makes a queue, hands the receiving end to the loop
 * together with a factory for the sink, and steers the loop through the sender. The sinks write
 * into a record owned by the test, which is read after the loop's thread has been joined. The last
 * test has no thread or sink: its factory fails and the loop returns on the test's own thread.
 */
#include "ov/host_session/input_loop.h"

#include <gtest/gtest.h>

#include <future>

#include "ov/base/log.h"
#include "ov/base/thread.h"

namespace {

using ov::host_session::InputCmd;
using ov::host_session::input_apply_loop;
using ov::host_session::make_input_cmd_queue;
using ov::proto::InputEvent;
namespace cmd = ov::host_session::input_cmd;

// Kept outside the sink because the loop owns the sink through a unique_ptr, while the test reads
// these values after the loop has ended.
struct Recorded {
    std::vector<InputEvent> applied;
    std::vector<std::optional<std::string>> monitors;
    int released = 0;             // release_held calls
    // Size of `applied` at the latest release, which shows whether the release came after the last
    // event.
    std::size_t applied_at_release = 0;
};

class RecordingSink final : public ov::input::InputSink {
public:
    explicit RecordingSink(Recorded& r) : r_(r) {}
    ov::Status apply(InputEvent e) override {
        // Must be read before the event is moved from. Typed text is the kind this sink refuses,
        // yet it is still recorded, so a refused event counts as applied.
        bool fail = std::holds_alternative<InputEvent::TypeChar>(e);
        r_.applied.push_back(std::move(e));
        if (fail) return ov::fail("refused");
        return {};
    }
    ov::Status set_active_monitor(const std::optional<std::string>& id) override {
        r_.monitors.push_back(id);
        if (id == "9") return ov::fail("no such monitor");
        return {};
    }
    ov::Status release_held() override {
        ++r_.released;
        r_.applied_at_release = r_.applied.size();
        return {};
    }

private:
    Recorded& r_;
};

TEST(InputApplyLoop, AppliesInOrderGoesOnAfterFailuresAndDrainsBeforeExit) {
    ov::log::Capture logs;
    Recorded rec;
    auto [tx, rx] = make_input_cmd_queue();
    // Queued before the loop starts and the last sender dropped: still applied.
    ASSERT_TRUE(tx.send_blocking(cmd::Event{InputEvent::MouseMove{0.5f, 0.5f}}));
    ASSERT_TRUE(tx.send_blocking(cmd::Event{InputEvent::TypeChar{"x"}}));
    ASSERT_TRUE(tx.send_blocking(cmd::SetActiveMonitor{"2"}));
    ASSERT_TRUE(tx.send_blocking(cmd::SetActiveMonitor{"9"}));
    ASSERT_TRUE(tx.send_blocking(cmd::Event{InputEvent::SwapMarker{}}));
    { auto gone = std::move(tx); }
    // The lambda is mutable because the receiver it owns is moved on into the loop.
    auto t = ov::spawn_thread("ov-input-apply", [&, rx = std::move(rx)]() mutable {
        input_apply_loop(std::move(rx), [&]() -> ov::Result<std::unique_ptr<ov::input::InputSink>> {
            return std::make_unique<RecordingSink>(rec);
        });
    });
    // The join makes the loop's writes to `rec` visible here, so the record needs no lock.
    t.join();
    ASSERT_EQ(rec.applied.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<InputEvent::MouseMove>(rec.applied[0]));
    EXPECT_TRUE(std::holds_alternative<InputEvent::SwapMarker>(rec.applied[2]));
    EXPECT_EQ(rec.monitors, (std::vector<std::optional<std::string>>{"2", "9"}));
    EXPECT_EQ(logs.count("InputSink::apply failed"), 1u);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines())
        if (line.level == ov::log::Level::warn) warnings.push_back(line.message + line.fields);
    // The whole list is compared, so one extra warning fails the test too. A value with spaces is
    // logged in quotes, a single word without.
    EXPECT_EQ(warnings, (std::vector<std::string>{"InputSink::apply failed error=refused",
                                                  "InputSink::set_active_monitor failed error=\"no such monitor\" "
                                                  "monitor_id=9"}));
    EXPECT_EQ(logs.count("input thread: channel closed, exiting"), 1u);
    EXPECT_EQ(rec.released, 1) << "what the session left pressed is let go at its end";
    EXPECT_EQ(rec.applied_at_release, 3u) << "after everything was applied";
}

// The end of the session: the loop stops after the command in hand, drops
// what is queued behind it and lets go of what is held.
TEST(InputApplyLoop, ADiscardedQueueEndsTheLoopWithoutApplyingWhatIsQueued) {
    Recorded rec;
    // A handshake: the sink reports through `in_hand` that it has the first event, then blocks
    // until the test fulfils `go_on`.
    std::promise<void> in_hand, go_on;
    class HeldSink final : public ov::input::InputSink {
    public:
        HeldSink(Recorded& r, std::promise<void>& in_hand, std::shared_future<void> go_on)
            : r_(r), in_hand_(in_hand), go_on_(std::move(go_on)) {}
        ov::Status apply(InputEvent e) override {
            r_.applied.push_back(std::move(e));
            // Only the first event takes part; a second set_value on the same promise would throw.
            if (r_.applied.size() == 1) {
                in_hand_.set_value();
                go_on_.wait();
            }
            return {};
        }
        ov::Status release_held() override {
            ++r_.released;
            return {};
        }

    private:
        Recorded& r_;
        std::promise<void>& in_hand_;
        std::shared_future<void> go_on_;
    };
    auto [tx, rx] = make_input_cmd_queue();
    auto t = ov::spawn_thread("ov-input-apply", [&, rx = std::move(rx), go = go_on.get_future().share()]() mutable {
        input_apply_loop(std::move(rx), [&]() -> ov::Result<std::unique_ptr<ov::input::InputSink>> {
            return std::make_unique<HeldSink>(rec, in_hand, go);
        });
    });
    ASSERT_TRUE(tx.send_blocking(cmd::Event{InputEvent::Key{ov::proto::Key::KeyA, true, {}, false}}));
    // Without this wait the discard below could drop the key itself before the loop had taken it.
    ASSERT_EQ(in_hand.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send_blocking(cmd::Event{InputEvent::TypeChar{"x"}}));
    // Discard comes before the sink is let go; the other way round, the loop could apply some of
    // the queued text first.
    tx.discard();
    go_on.set_value();
    t.join();  // ends though `tx` is still held
    ASSERT_EQ(rec.applied.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<InputEvent::Key>(rec.applied[0]));
    EXPECT_EQ(rec.released, 1);
}

TEST(InputApplyLoop, AnInjectorThatCannotBeMadeEndsTheLoopAndLaterSendsFail) {
    ov::log::Capture logs;
    auto [tx, rx] = make_input_cmd_queue();
    // The factory's error makes the loop return at once, and the receiver moved into it is gone by
    // the time the send below is tried, so that send returns false although `tx` is still held.
    input_apply_loop(std::move(rx), []() -> ov::Result<std::unique_ptr<ov::input::InputSink>> {
        return ov::fail("no display");
    });
    EXPECT_EQ(logs.count("new_platform_input failed; input thread exiting"), 1u);
    EXPECT_FALSE(tx.send_blocking(cmd::Event{InputEvent::SwapMarker{}}));
}

}  // namespace
