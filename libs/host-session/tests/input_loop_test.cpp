#include "ov/host_session/input_loop.h"

#include <gtest/gtest.h>

#include "ov/base/log.h"
#include "ov/base/thread.h"

namespace {

using ov::host_session::InputCmd;
using ov::host_session::input_apply_loop;
using ov::host_session::make_input_cmd_queue;
using ov::proto::InputEvent;
namespace cmd = ov::host_session::input_cmd;

struct Recorded {
    std::vector<InputEvent> applied;
    std::vector<std::optional<std::string>> monitors;
};

class RecordingSink final : public ov::input::InputSink {
public:
    explicit RecordingSink(Recorded& r) : r_(r) {}
    ov::Status apply(InputEvent e) override {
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

private:
    Recorded& r_;
};

TEST(InputApplyLoop, AppliesInOrderGoesOnAfterFailuresAndDrainsBeforeExit) {
    ov::log::Capture logs;
    Recorded rec;
    auto [tx, rx] = make_input_cmd_queue();
    // Queued before the loop starts and the last sender dropped: still applied.
    ASSERT_TRUE(tx.send(cmd::Event{InputEvent::MouseMove{0.5f, 0.5f}}));
    ASSERT_TRUE(tx.send(cmd::Event{InputEvent::TypeChar{"x"}}));
    ASSERT_TRUE(tx.send(cmd::SetActiveMonitor{"2"}));
    ASSERT_TRUE(tx.send(cmd::SetActiveMonitor{"9"}));
    ASSERT_TRUE(tx.send(cmd::Event{InputEvent::SwapMarker{}}));
    { auto gone = std::move(tx); }
    auto t = ov::spawn_thread("ov-input-apply", [&, rx = std::move(rx)]() mutable {
        input_apply_loop(std::move(rx), [&]() -> ov::Result<std::unique_ptr<ov::input::InputSink>> {
            return std::make_unique<RecordingSink>(rec);
        });
    });
    t.join();
    ASSERT_EQ(rec.applied.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<InputEvent::MouseMove>(rec.applied[0]));
    EXPECT_TRUE(std::holds_alternative<InputEvent::SwapMarker>(rec.applied[2]));
    EXPECT_EQ(rec.monitors, (std::vector<std::optional<std::string>>{"2", "9"}));
    EXPECT_EQ(logs.count("InputSink::apply failed"), 1u);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines())
        if (line.level == ov::log::Level::warn) warnings.push_back(line.message + line.fields);
    EXPECT_EQ(warnings, (std::vector<std::string>{"InputSink::apply failed error=refused",
                                                  "InputSink::set_active_monitor failed error=\"no such monitor\" "
                                                  "monitor_id=9"}));
    EXPECT_EQ(logs.count("input thread: channel closed, exiting"), 1u);
}

TEST(InputApplyLoop, AnInjectorThatCannotBeMadeEndsTheLoopAndLaterSendsFail) {
    ov::log::Capture logs;
    auto [tx, rx] = make_input_cmd_queue();
    input_apply_loop(std::move(rx), []() -> ov::Result<std::unique_ptr<ov::input::InputSink>> {
        return ov::fail("no display");
    });
    EXPECT_EQ(logs.count("new_platform_input failed; input thread exiting"), 1u);
    EXPECT_FALSE(tx.send(cmd::Event{InputEvent::SwapMarker{}}));
}

}  // namespace
