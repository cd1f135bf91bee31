/*
 * Drives cursor_probe_loop with a scripted list of ticks in place of a real cursor and checks the
 * events it queues and the lines it logs. In run_script the loop runs on its own thread, reads one
 * Tick per round through ScriptedProbe and sends into the agent event queue, which the test drains
 * until the sender is gone. The probe sets the stop flag the loop watches, so a script ends its
 * own run. The later tests call the loop directly, to check a stop set beforehand and a queue
 * closed midway.
 */
#include <gtest/gtest.h>

#include <thread>

#include "event_test_support.h"
#include "ov/base/log.h"
#include "ov/host_session/cursor_loop.h"

namespace ov::host_session {
namespace {

using capture::cursor::NormalisedPosition;
using host_ipc::AgentEvent;
using proto::CursorKind;

// What the probe shows on one tick.
// (No optional picture is taken as an argument: g++ 12 at -O1 warns that an
// empty one moved into the member may be read uninitialised.)
struct Tick {
    Tick() = default;
    // Implicit, so that a script can write a bare kind in braces for a tick with neither picture
    // nor position.
    Tick(CursorKind k) : kind(k) {}
    Tick(CursorKind k, proto::CursorImage i) : kind(k), image(std::move(i)) {}
    // The nullopt argument holds the picture's place, so a tick built with a position has no
    // picture.
    Tick(CursorKind k, std::nullopt_t, std::optional<NormalisedPosition> p) : kind(k), position(p) {}
    CursorKind kind = CursorKind::Default;
    std::optional<proto::CursorImage> image;
    std::optional<NormalisedPosition> position;
};

// Plays one Tick per call of current(); sets the stop flag after the last.
class ScriptedProbe final : public capture::cursor::CursorProbe {
public:
    ScriptedProbe(std::vector<Tick> ticks, std::shared_ptr<std::atomic<bool>> stop)
        : ticks_(std::move(ticks)), stop_(std::move(stop)) {}
    // Moves the script on and must come first in a tick, since current_image() and position()
    // answer from the Tick it leaves in now_. The script needs at least one Tick: with none,
    // size() - 1 wraps round and the index falls outside the vector.
    CursorKind current() override {
        now_ = ticks_[std::min(next_, ticks_.size() - 1)];
        // With three ticks the third call raises next_ to 3 and sets stop, while that tick is
        // still to be handled, so its events are still expected. A further call would repeat the
        // last tick, through the min above.
        if (++next_ >= ticks_.size()) stop_->store(true);
        return now_.kind;
    }
    std::optional<proto::CursorImage> current_image() override { return now_.image; }
    std::optional<NormalisedPosition> position() const { return now_.position; }

private:
    std::vector<Tick> ticks_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::size_t next_ = 0;
    Tick now_;
};

// Two pictures differ in their bytes only by fill; hot is used for both axes, so picture(1, 3) and
// picture(1, 9) have equal bytes but different hot spots.
proto::CursorImage picture(std::uint8_t fill, std::uint16_t hot = 0) {
    return proto::CursorImage{.png = {137, 80, 78, 71, fill}, .hotspot_x = hot, .hotspot_y = hot};
}

struct Run {
    std::vector<AgentEvent> events;
    std::vector<ov::log::Line> lines;
};

Run run_script(std::vector<Tick> ticks) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_agent_event_queue();
    ov::log::Capture logs;
    // Good for one call, as it moves the script into the probe. The raw pointer stays valid while
    // the returned set owns the probe, because moving a unique_ptr leaves the object where it is.
    CursorProbeFactory factory = [&ticks, stop] {
        auto probe = std::make_unique<ScriptedProbe>(std::move(ticks), stop);
        auto* raw = probe.get();
        return CursorProbeSet{std::move(probe), [raw] { return raw->position(); }};
    };
    // The sender is moved in, not copied: one left behind in this function would keep the queue
    // open, and the drain below would run into its time limit.
    std::thread loop([&, tx = std::move(tx)]() mutable {
        cursor_probe_loop(std::move(tx), stop, nullptr, factory, std::chrono::milliseconds(0));
    });
    Run run;
    // Drained before the join, so the loop cannot be stuck on a full queue while this thread waits
    // for it.
    run.events = testing::drain_until_end(rx);
    loop.join();
    // Read after the join, so that lines logged as the loop ends are included.
    run.lines = logs.lines();
    return run;
}

AgentEvent changed(CursorKind k) { return AgentEvent::CursorChanged{.cursor = k}; }
AgentEvent at(float x, float y) { return AgentEvent::CursorPosition{.x = x, .y = y}; }
AgentEvent image_event(const proto::CursorImage& i) {
    return AgentEvent::CursorImage{.png = i.png, .hotspot_x = i.hotspot_x, .hotspot_y = i.hotspot_y};
}

TEST(CursorLoop, SendsOnlyChanges) {
    const NormalisedPosition p{0.5f, 0.25f};
    struct Case {
        const char* what;
        std::vector<Tick> ticks;
        std::vector<AgentEvent> expected;
    };
    const Case cases[] = {
        {"first tick: shape, then position",
         {{CursorKind::Text, std::nullopt, p}},
         {changed(CursorKind::Text), at(0.5f, 0.25f)}},
        {"nothing changes: nothing more is sent",
         {{CursorKind::Text, std::nullopt, p}, {CursorKind::Text, std::nullopt, p}, {CursorKind::Text, std::nullopt, p}},
         {changed(CursorKind::Text), at(0.5f, 0.25f)}},
        {"pointer, picture, pointer again",
         {{CursorKind::Pointer}, {CursorKind::Default, picture(1)}, {CursorKind::Pointer}},
         {changed(CursorKind::Pointer), image_event(picture(1)), changed(CursorKind::Pointer)}},
        {"same picture with another hot spot: nothing",
         {{CursorKind::Default, picture(1, 3)}, {CursorKind::Default, picture(1, 9)}},
         {image_event(picture(1, 3))}},
        {"two pictures in turn: each time",
         {{CursorKind::Default, picture(1)}, {CursorKind::Default, picture(2)}, {CursorKind::Default, picture(1)}},
         {image_event(picture(1)), image_event(picture(2)), image_event(picture(1))}},
        {"a picture that comes back after a standard shape is sent again",
         {{CursorKind::Default, picture(1)}, {CursorKind::Default}, {CursorKind::Default, picture(1)}},
         {image_event(picture(1)), changed(CursorKind::Default), image_event(picture(1))}},
        {"no position: no position event",
         {{CursorKind::Move, std::nullopt, std::nullopt}},
         {changed(CursorKind::Move)}},
        {"moves of at most 0.00001 are held back until they add up",
         {{CursorKind::Default, std::nullopt, NormalisedPosition{0.5f, 0.5f}},
          {CursorKind::Default, std::nullopt, NormalisedPosition{0.500008f, 0.499992f}},
          {CursorKind::Default, std::nullopt, NormalisedPosition{0.500016f, 0.5f}},
          {CursorKind::Default, std::nullopt, NormalisedPosition{0.500016f, 0.6f}}},
         {changed(CursorKind::Default), at(0.5f, 0.5f), at(0.500016f, 0.5f), at(0.500016f, 0.6f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_script(c.ticks).events, c.expected);
    }
}

// Both diagnostics name the crosshair, so neither comes from the first tick, the one tick that
// shows text.
TEST(CursorLoop, LogsShapeChangesAndAPeriodicDiagnostic) {
    std::vector<Tick> ticks(180, Tick{CursorKind::Crosshair});
    ticks[0].kind = CursorKind::Text;
    auto run = run_script(ticks);
    std::vector<std::string> shape_lines, diag_lines;
    for (const auto& l : run.lines) {
        if (l.message == "cursor probe: shape changed, emitting") shape_lines.push_back(l.fields);
        if (l.message == "cursor probe: periodic diag") diag_lines.push_back(l.fields);
    }
    EXPECT_EQ(shape_lines, (std::vector<std::string>{" cur=text prev=none", " cur=crosshair prev=text"}));
    EXPECT_EQ(diag_lines, (std::vector<std::string>(2, " cur=crosshair custom_image=false")));
}

TEST(CursorLoop, StopSetBeforeStartSendsNothing) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = make_agent_event_queue();
    ov::log::Capture logs;
    // Set by the position callback alone; a shape that was read and sent would show up in the
    // drained events instead.
    bool probed = false;
    CursorProbeFactory factory = [&] {
        auto probe = std::make_unique<ScriptedProbe>(std::vector<Tick>{{CursorKind::Text}}, stop);
        return CursorProbeSet{std::move(probe), [&probed] {
                                  probed = true;
                                  return std::optional<NormalisedPosition>{};
                              }};
    };
    cursor_probe_loop(std::move(tx), stop, nullptr, factory);
    EXPECT_TRUE(testing::drain_until_end(rx, std::chrono::milliseconds(100)).empty());
    EXPECT_FALSE(probed);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message, "cursor probe loop: shutdown");
}

TEST(CursorLoop, EndsAtTheNextSendOnceTheQueueIsGone) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_agent_event_queue();
    ov::log::Capture logs;
    // A shape that changes every tick, so every tick sends.
    std::vector<Tick> ticks;
    // At a millisecond or more per tick this script lasts at least 100 seconds, far beyond the 10
    // second deadline below, so a loop that ends in time was not stopped by its probe.
    for (int i = 0; i < 100000; ++i) ticks.push_back({i % 2 ? CursorKind::Text : CursorKind::Pointer});
    CursorProbeFactory factory = [&] {
        return CursorProbeSet{std::make_unique<ScriptedProbe>(ticks, stop), nullptr};
    };
    std::atomic<bool> done{false};
    std::thread loop([&, tx = std::move(tx)]() mutable {
        cursor_probe_loop(std::move(tx), stop, nullptr, factory, std::chrono::milliseconds(1));
        done = true;
    });
    // Waits for a first event, so the queue is closed under a loop that is already sending.
    ASSERT_TRUE(testing::next_event(rx));
    rx.close();
    // Polls a flag instead of joining at once, so a loop that runs on fails the check rather than
    // holding up the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done);
    stop->store(true);  // lets the thread go should the check above have failed
    loop.join();
    EXPECT_EQ(logs.count("cursor probe loop: shutdown"), 1u);
}

}  // namespace
}  // namespace ov::host_session
