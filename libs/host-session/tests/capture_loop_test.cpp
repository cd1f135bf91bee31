#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "event_test_support.h"
#include "fake_capture_platform.h"
#include "ov/base/log.h"
#include "ov/host_session/capture_loop.h"

namespace ov::host_session {
namespace {

using host_ipc::AgentEvent;
using testing::FakeWorld;
using namespace std::chrono_literals;

Result<capture::Frame> closed_error() { return fail(Error("capture stream closed").context("next_frame")); }
Result<capture::Frame> idle_error() { return fail("capture idle; no frame captured yet"); }

proto::MonitorInfo monitor(std::string id, bool primary) {
    return proto::MonitorInfo{.id = std::move(id), .name = "Display", .width = 64, .height = 48,
                              .is_primary = primary, .is_selected = false, .available_modes = {}};
}

class CaptureLoopTest : public ::testing::Test {
protected:
    void TearDown() override { finish(); }

    void start() {
        auto [tx, rx] = make_agent_event_queue();
        rx_.emplace(std::move(rx));
        auto [itx, irx] = make_input_cmd_queue();
        input_rx_.emplace(std::move(irx));
        platform_ = testing::fake_platform(world_);
        loop_ = std::thread([this, tx = std::move(tx), itx = std::move(itx)]() mutable {
            result_ = capture_encode_loop(handles_, std::move(tx), std::move(itx), platform_);
        });
    }

    // Stops the run and collects what it still sends.
    Status finish() {
        handles_.stop->store(true);
        if (rx_) {
            for (auto& e : testing::drain_until_end(*rx_)) {
                all_.push_back(e);
                seen_.push_back(std::move(e));
            }
        }
        if (loop_.joinable()) loop_.join();
        return result_;
    }

    // The next event of type T; events of other types are kept in seen_.
    template <class T>
    T next() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto got = rx_->receive_until(deadline);
            if (!got.value) {
                ADD_FAILURE() << "no such event in time";
                return T{};
            }
            all_.push_back(*got.value);
            if (auto* hit = std::get_if<T>(&got.value->variant())) return std::move(*hit);
            seen_.push_back(std::move(*got.value));
        }
    }

    template <class T>
    std::vector<T> seen_of() const {
        std::vector<T> out;
        for (const auto& e : seen_)
            if (auto* hit = std::get_if<T>(&e.variant())) out.push_back(*hit);
        return out;
    }

    std::vector<InputCmd> input_commands() {
        std::vector<InputCmd> out;
        for (;;) {
            auto got = input_rx_->receive_until(std::chrono::steady_clock::now());
            if (!got.cmd) return out;
            out.push_back(std::move(*got.cmd));
        }
    }

    // Takes the loop's events as they come, so that it never waits on a full
    // queue, until `pred(world)` holds.
    template <class F>
    bool taking_events_until(F pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!world_->with(pred)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (auto got = rx_->receive_until(std::chrono::steady_clock::now() + 10ms); got.value)
                all_.push_back(std::move(*got.value));
        }
        return true;
    }

    // Takes the loop's events as they come for `span`.
    void taking_events_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        taking_events_until([&](FakeWorld&) { return std::chrono::steady_clock::now() >= until; });
    }

    // Waits until `pred(world)` holds.
    template <class F>
    bool eventually(F pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (world_->with(pred)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
    CaptureLoopHandles handles_ = CaptureLoopHandles::with_start_values(2, /*paused=*/false);
    CaptureLoopPlatform platform_;
    std::optional<AgentEventReceiver> rx_;
    std::optional<InputCmdReceiver> input_rx_;
    std::vector<AgentEvent> seen_;  // events passed over by next<T>() or drained at the end
    std::vector<AgentEvent> all_;   // every event received, in order
    std::thread loop_;
    Status result_;
    ov::log::Capture logs_;
};

TEST_F(CaptureLoopTest, FirstFrameIsAKeyFrameAndTimestampsAdvanceNominally) {
    handles_.active_monitor_rect->set(MonitorRect{1, 2, 3, 4});
    start();
    const auto info = next<AgentEvent::EncoderInfo>();
    EXPECT_EQ(info, (AgentEvent::EncoderInfo{.backend = "libx264", .hardware = false}));
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto f = next<AgentEvent::Frame>();
        EXPECT_EQ(f.pts_us, i * 33'333);
        EXPECT_EQ(f.keyframe, i == 0);
    }
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->opens.front(), (testing::EncoderOpen{64, 48, 30, 5000}));
    EXPECT_FALSE(handles_.active_monitor_rect->get());
    const auto cmds = input_commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<input_cmd::SetActiveMonitor>(cmds[0]).monitor_id, std::nullopt);
}

TEST_F(CaptureLoopTest, HardwareBackendIsReportedAsSuch) {
    world_->backend = "h264_videotoolbox";
    start();
    EXPECT_TRUE(next<AgentEvent::EncoderInfo>().hardware);
}

TEST_F(CaptureLoopTest, QualityChangeRebuildsTheEncoderWithAKeyFrame) {
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();
    handles_.quality->store(0);
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    EXPECT_EQ(world_->with([](FakeWorld& w) { return w.opens.back().kbps; }), 1000u);

    handles_.quality->store(0);  // the same level again: nothing happens
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(next<AgentEvent::Frame>().keyframe);
    handles_.quality->store(1);
    next<AgentEvent::EncoderInfo>();
    handles_.quality->store(7);  // above 2 counts as high
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(finish());
    std::vector<std::uint32_t> kbps;
    for (const auto& o : world_->opens) kbps.push_back(o.kbps);
    EXPECT_EQ(kbps, (std::vector<std::uint32_t>{5000, 1000, 2500, 5000}));
    std::size_t logged_1000 = 0;
    for (const auto& l : logs_.lines())
        if (l.message == "encoder initialised" && l.fields.find("bitrate_kbps=1000") != std::string::npos) ++logged_1000;
    EXPECT_EQ(logged_1000, 1u);
}

TEST_F(CaptureLoopTest, NewOutputSizeRecyclesTheEncoderWithAKeyFrame) {
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();
    handles_.active_monitor_rect->set(MonitorRect{5, 5, 5, 5});
    handles_.capture_scale->set(CaptureScale{32, 24});
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->opens, (std::vector<testing::EncoderOpen>{{64, 48, 30, 5000}, {32, 24, 30, 5000}}));
    EXPECT_EQ(world_->encodes.back().stride, 32u * 4);
    EXPECT_FALSE(handles_.active_monitor_rect->get());
    std::vector<std::string> recycled;
    for (const auto& l : logs_.lines())
        if (l.message == "output dims changed; recycling encoder") recycled.push_back(l.fields);
    EXPECT_EQ(recycled, (std::vector<std::string>{" from=64x48 to_w=32 to_h=24"}));
}

TEST_F(CaptureLoopTest, MonitorSwitchSendsTheMarkedListAndKeepsTheClock) {
    world_->monitors = {monitor("1", true), monitor("2", false)};
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();

    handles_.active_monitor_rect->set(MonitorRect{5, 5, 5, 5});
    handles_.selected_monitor->set("2");
    auto changed = next<AgentEvent::MonitorsChanged>();
    ASSERT_EQ(changed.list.monitors.size(), 2u);
    EXPECT_FALSE(changed.list.monitors[0].is_selected);
    EXPECT_TRUE(changed.list.monitors[1].is_selected);
    EXPECT_FALSE(handles_.active_monitor_rect->get());
    next<AgentEvent::Frame>();

    // The display already captured: nothing happens.
    handles_.selected_monitor->set("2");
    for (int i = 0; i < 3; ++i) next<AgentEvent::Frame>();

    // A display nobody has: the primary one is marked.
    handles_.selected_monitor->set("99");
    changed = next<AgentEvent::MonitorsChanged>();
    EXPECT_TRUE(changed.list.monitors[0].is_selected);
    EXPECT_FALSE(changed.list.monitors[1].is_selected);

    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->captures_made,
              (std::vector<std::optional<std::string>>{std::nullopt, "2", "99"}));
    EXPECT_EQ(world_->live_captures, 0);
    std::vector<std::optional<std::string>> active;
    for (auto& c : input_commands()) active.push_back(std::get<input_cmd::SetActiveMonitor>(c).monitor_id);
    EXPECT_EQ(active, (std::vector<std::optional<std::string>>{std::nullopt, "2", "99"}));
    // Same-sized displays: the output size is kept.
    EXPECT_EQ(logs_.count("output dims changed; recycling encoder"), 0u);
    EXPECT_EQ(seen_of<AgentEvent::MonitorsChanged>().size(), 0u);

    // One clock across the switches; the first picture after each is keyed.
    std::uint64_t expected_pts = 0;
    bool after_switch = true;
    for (const auto& e : all_) {
        if (std::holds_alternative<AgentEvent::MonitorsChanged>(e.variant())) after_switch = true;
        const auto* f = std::get_if<AgentEvent::Frame>(&e.variant());
        if (f == nullptr) continue;
        EXPECT_EQ(f->pts_us, expected_pts);
        EXPECT_EQ(f->keyframe, after_switch) << f->pts_us;
        expected_pts += 33'333;
        after_switch = false;
    }
}

TEST_F(CaptureLoopTest, MonitorSwitchWhilePausedHappensAtOnce) {
    world_->monitors = {monitor("1", true), monitor("2", false)};
    handles_.paused->store(true);
    start();
    ASSERT_TRUE(eventually([](FakeWorld& w) { return !w.captures_made.empty(); }));
    handles_.selected_monitor->set("2");
    const auto changed = next<AgentEvent::MonitorsChanged>();
    EXPECT_TRUE(changed.list.monitors[1].is_selected);
    EXPECT_TRUE(finish());
    EXPECT_TRUE(seen_of<AgentEvent::Frame>().empty());
    EXPECT_TRUE(world_->encodes.empty());
}

TEST_F(CaptureLoopTest, ScaleToTheCapturedSizeStillScales) {
    world_->stride_padding = 16;
    handles_.capture_scale->set(CaptureScale{64, 48});
    start();
    next<AgentEvent::Frame>();
    EXPECT_TRUE(finish());
    EXPECT_GE(world_->scalers_made, 1);
    EXPECT_EQ(world_->encodes.front().stride, 64u * 4);
    EXPECT_EQ(world_->encodes.front().first_pixel, (std::vector<std::uint8_t>(4, 0x11)));
}

TEST_F(CaptureLoopTest, ScalerThatCannotBeBuiltFallsBackToNearestNeighbour) {
    world_->scaler_fails = true;
    handles_.capture_scale->set(CaptureScale{32, 24});
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->encodes.front().stride, 32u * 4);
    EXPECT_EQ(world_->encodes.front().bytes, 32u * 4 * 24);
    EXPECT_EQ(world_->encodes.front().first_pixel, (std::vector<std::uint8_t>(4, 0x80)));
    // Tried again for every picture.
    EXPECT_GE(logs_.count("BgraScaler init failed; using nearest-neighbour fallback"), 2u);
}

TEST_F(CaptureLoopTest, ScalerThatFailsKeepsItsPlaceAndFallsBackPerPicture) {
    world_->scale_fails = true;
    handles_.capture_scale->set(CaptureScale{32, 24});
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->scalers_made, 1);
    EXPECT_EQ(world_->encodes.front().bytes, 32u * 4 * 24);
    EXPECT_EQ(world_->encodes.front().first_pixel, (std::vector<std::uint8_t>(4, 0x80)));
    EXPECT_GE(logs_.count("Lanczos scale failed; nearest-neighbour fallback for this frame"), 2u);
}

TEST_F(CaptureLoopTest, ScaleNoEncoderOpensAtIsDroppedForTheCapturedSize) {
    handles_.capture_scale->set(CaptureScale{8, 8});
    start();
    const auto f = next<AgentEvent::Frame>();
    EXPECT_TRUE(f.keyframe);
    EXPECT_TRUE(finish());
    EXPECT_EQ(logs_.count("encoder rebuild FAILED; reverting capture_scale to native and continuing"), 1u);
    EXPECT_FALSE(handles_.capture_scale->get());
    ASSERT_GE(world_->opens.size(), 2u);
    EXPECT_EQ(world_->opens[0], (testing::EncoderOpen{8, 8, 30, 5000}));
    EXPECT_EQ(world_->opens[1], (testing::EncoderOpen{64, 48, 30, 5000}));
    EXPECT_EQ(world_->sleeps.front(), 100ms);
}

TEST_F(CaptureLoopTest, FiveDeadCapturesInARowRebuildTheCapture) {
    // Four dead, then pictures: no rebuild. Then four dead with idle
    // time-outs among them (which do not count) and a fifth: rebuild.
    world_->script.push_back(closed_error());
    for (int i = 0; i < 3; ++i) world_->script.push_back(closed_error());
    start();
    next<AgentEvent::Frame>();
    EXPECT_EQ(world_->with([](FakeWorld& w) { return w.captures_made.size(); }), 1u);
    world_->with([](FakeWorld& w) {
        for (int i = 0; i < 4; ++i) w.script.push_back(closed_error());
        for (int i = 0; i < 3; ++i) w.script.push_back(idle_error());
        w.script.push_back(closed_error());
        // After the rebuild the count starts again: four more do nothing.
        for (int i = 0; i < 4; ++i) w.script.push_back(closed_error());
    });
    ASSERT_TRUE(eventually([](FakeWorld& w) { return w.script.empty(); }));
    // Frames queued before the rebuild come first; then the new encoder's.
    for (int i = 0; i < 20 && !next<AgentEvent::Frame>().keyframe; ++i) {
    }
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->captures_made.size(), 2u);
    EXPECT_EQ(logs_.count("capture thread died (channel disconnected); will rebuild"), 13u);
    EXPECT_EQ(logs_.count("rebuilding capture (selector will reprobe DDA / BitBlt)"), 1u);
    EXPECT_EQ(std::count(world_->sleeps.begin(), world_->sleeps.end(), 200ms), 13);
    // Key frames: the run's first picture and the first after the rebuild.
    int keys = 0;
    for (const auto& e : all_)
        if (auto* f = std::get_if<AgentEvent::Frame>(&e.variant()); f && f->keyframe) ++keys;
    EXPECT_EQ(keys, 2);
}

TEST_F(CaptureLoopTest, RebuildGivesUpAfterFifteenAttempts) {
    start();
    next<AgentEvent::Frame>();
    world_->with([](FakeWorld& w) {
        w.start_failures = 100;
        for (int i = 0; i < 5; ++i) w.script.push_back(closed_error());
    });
    ASSERT_TRUE(eventually([](FakeWorld& w) { return w.captures_made.size() >= 16; }));
    for (auto& e : testing::drain_until_end(*rx_)) seen_.push_back(std::move(e));
    loop_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().to_string(), "capture rebuild failed after 15 attempts");
    EXPECT_EQ(world_->captures_made.size(), 16u);
    EXPECT_EQ(world_->live_captures, 0);
    EXPECT_EQ(logs_.count("capture.start() failed during rebuild; retrying"), 15u);
    // Five pauses after the dead captures, fourteen between the attempts.
    EXPECT_EQ(std::count(world_->sleeps.begin(), world_->sleeps.end(), 200ms), 5 + 14);
}

TEST_F(CaptureLoopTest, StartFailuresEndTheRun) {
    world_->start_failures = 1;
    start();
    loop_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().cause(), "display went away");
    EXPECT_TRUE(testing::drain_until_end(*rx_, 1s).empty());
}

TEST_F(CaptureLoopTest, StartFailureAfterAMonitorSwitchEndsTheRun) {
    start();
    next<AgentEvent::Frame>();
    world_->with([](FakeWorld& w) { w.start_failures = 1; });
    handles_.selected_monitor->set("2");
    for (auto& e : testing::drain_until_end(*rx_)) seen_.push_back(std::move(e));
    loop_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().cause(), "display went away");
    EXPECT_EQ(logs_.count("switching capture to new monitor"), 1u);
}

TEST_F(CaptureLoopTest, EncodeErrorRebuildsTheEncoder) {
    start();
    next<AgentEvent::Frame>();
    world_->with([](FakeWorld& w) { w.encode_failures = 1; });
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    EXPECT_TRUE(finish());
    EXPECT_EQ(logs_.count("encode_bgra failed; tearing down encoder for next-frame rebuild"), 1u);
}

TEST_F(CaptureLoopTest, ClosedQueueEndsTheRunAtTheNextFrameOnly) {
    world_->empty_encodes = 3;  // EncoderInfo is sent into the closed queue, then three pictures give nothing
    // Paused until the queue is closed, so no Frame can slip in first.
    handles_.paused->store(true);
    start();
    rx_->close();
    rx_.reset();
    handles_.paused->store(false);
    loop_.join();
    EXPECT_TRUE(result_);
    EXPECT_EQ(world_->encodes.size(), 4u);
    EXPECT_EQ(logs_.count("outbound channel closed; capture stopping"), 1u);
}

TEST_F(CaptureLoopTest, BlackoutRectanglesArePaintedClipped) {
    world_->blackout = {{-5, -5, 2, 1}, {60, 40, 100, 100}, {10, 10, 10, 20}};
    start();
    // Pictures taken before the scanner's first list is in go out unpainted.
    ASSERT_TRUE(taking_events_until([](FakeWorld& w) { return w.encodes.size() >= 5 && !w.last_picture.empty() && w.last_picture[0] == 0x00; }));
    EXPECT_TRUE(finish());
    const auto& px = world_->last_picture;
    const std::size_t stride = 64 * 4;
    auto pixel = [&](int x, int y) { return std::vector<std::uint8_t>(px.begin() + y * stride + x * 4, px.begin() + y * stride + x * 4 + 4); };
    const std::vector<std::uint8_t> black{0, 0, 0, 0xFF}, grey(4, 0x80);
    EXPECT_EQ(pixel(0, 0), black);
    EXPECT_EQ(pixel(1, 0), black);
    EXPECT_EQ(pixel(2, 0), grey);
    EXPECT_EQ(pixel(0, 1), grey);
    EXPECT_EQ(pixel(63, 47), black);
    EXPECT_EQ(pixel(59, 47), grey);
    EXPECT_EQ(pixel(10, 15), grey);  // an empty rectangle paints nothing
}

// The capture hands out one picture's pixels to several frames (it repeats
// them while the screen is still): blackout must paint over its own copy.
TEST_F(CaptureLoopTest, BlackoutLeavesTheSharedPicture) {
    world_->blackout = {{0, 0, 64, 48}};
    const auto shared = world_->picture();
    world_->repeated = shared;
    start();
    // Painted once the scanner's first list is in.
    ASSERT_TRUE(taking_events_until([](FakeWorld& w) { return w.encodes.size() >= 3 && !w.last_picture.empty() && w.last_picture[0] == 0x00; }));
    EXPECT_TRUE(finish());
    for (std::uint8_t b : shared.data()) ASSERT_EQ(b, 0x80);
}

// While the viewer's send path is full the loop encodes nothing and leaves
// the capture's pictures where they are; once it has room, the newest of
// them goes out, on the running encoder and the nominal clock.
TEST_F(CaptureLoopTest, HeldLoopEncodesNothingThenTheNewestPicture) {
    start();
    next<AgentEvent::Frame>();
    next<AgentEvent::Frame>();
    handles_.video_hold->set(true);
    const std::size_t encoded_at_hold = world_->with([](FakeWorld& w) { return w.encodes.size(); });
    // Taking what the loop sent before the hold, for a few of its waits: at
    // most the picture under way when the hold came is encoded.
    taking_events_for(300ms);
    const std::size_t encoded_while_held = world_->with([](FakeWorld& w) { return w.encodes.size(); });
    EXPECT_LE(encoded_while_held, encoded_at_hold + 1);

    world_->with([](FakeWorld& w) {
        for (std::uint8_t shade : {1, 2, 3}) w.queued.push_back(w.picture(shade));
    });
    taking_events_for(150ms);
    EXPECT_EQ(world_->with([](FakeWorld& w) { return w.queued.size(); }), 3u);  // not taken while held

    handles_.video_hold->set(false);
    ASSERT_TRUE(taking_events_until([&](FakeWorld& w) { return w.encodes.size() > encoded_while_held; }));
    EXPECT_TRUE(finish());
    ASSERT_GT(world_->encodes.size(), encoded_while_held);
    EXPECT_EQ(world_->encodes[encoded_while_held].first_pixel, (std::vector<std::uint8_t>(4, 3)));
    EXPECT_EQ(world_->opens.size(), 1u);
    std::uint64_t expected_pts = 0;
    int keys = 0;
    for (const auto& e : all_) {
        const auto* f = std::get_if<AgentEvent::Frame>(&e.variant());
        if (f == nullptr) continue;
        EXPECT_EQ(f->pts_us, expected_pts);
        expected_pts += 33'333;
        keys += f->keyframe;
    }
    EXPECT_EQ(keys, 1);  // the run's first picture only
}

// A hold does not keep the loop from its other settings: a new monitor is
// taken at once, and stop ends the run, still held.
TEST_F(CaptureLoopTest, HeldLoopStillFollowsTheMonitorAndStop) {
    world_->monitors = {monitor("1", true), monitor("2", false)};
    start();
    next<AgentEvent::Frame>();
    handles_.video_hold->set(true);
    handles_.selected_monitor->set("2");
    EXPECT_TRUE(next<AgentEvent::MonitorsChanged>().list.monitors[1].is_selected);
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(finish());
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
    EXPECT_EQ(world_->captures_made, (std::vector<std::optional<std::string>>{std::nullopt, "2"}));
}

// The line's rate moves the running encoder, under the quality's rate as a
// ceiling, with no new encoder and no key frame; only a new quality opens a
// new encoder, at the lower of the two. Below the ceiling the rate takes the
// line's shape, at it the ceiling's. The changes are logged at debug.
TEST_F(CaptureLoopTest, BitRateFollowsTheLineUnderTheQualitysRate) {
    ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_session::capture_loop=debug"));
    handles_.bitrate_kbps->store(1200);
    start();
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    using Change = testing::RateChange;
    constexpr auto kLine = codec::RateShape::line;
    constexpr auto kCeiling = codec::RateShape::ceiling;
    auto changed_to = [](Change c) {
        return [c](FakeWorld& w) { return !w.rate_changes.empty() && w.rate_changes.back() == c; };
    };

    handles_.bitrate_kbps->store(1800);
    ASSERT_TRUE(taking_events_until(changed_to({0, 1800, kLine})));
    handles_.bitrate_kbps->store(9000);  // more than high quality's 5000
    ASSERT_TRUE(taking_events_until(changed_to({0, 5000, kCeiling})));
    handles_.bitrate_kbps->store(0);  // no limit: the quality's rate, which it has
    handles_.quality->store(0);
    next<AgentEvent::EncoderInfo>();
    handles_.bitrate_kbps->store(700);
    ASSERT_TRUE(taking_events_until(changed_to({1, 700, kLine})));
    EXPECT_TRUE(finish());
    (void)ov::log::set_filter("info");

    EXPECT_EQ(world_->opens,
              (std::vector<testing::EncoderOpen>{{64, 48, 30, 1200, kLine}, {64, 48, 30, 1000, kCeiling}}));
    EXPECT_EQ(world_->rate_changes,
              (std::vector<Change>{{0, 1800, kLine}, {0, 5000, kCeiling}, {1, 700, kLine}}));
    int keys = 0;
    for (const auto& e : all_)
        if (auto* f = std::get_if<AgentEvent::Frame>(&e.variant()); f && f->keyframe) ++keys;
    EXPECT_EQ(keys, 2);  // the first picture of each encoder
    std::vector<std::string> changes;
    for (const auto& l : logs_.lines()) {
        if (l.message != "encoder bit rate changed") continue;
        EXPECT_EQ(l.level, ov::log::Level::debug);
        changes.push_back(l.fields);
    }
    EXPECT_EQ(changes,
              (std::vector<std::string>{" from_kbps=1200 to_kbps=1800 line_bound=true",
                                        " from_kbps=1800 to_kbps=5000 line_bound=false",
                                        " from_kbps=1000 to_kbps=700 line_bound=true"}));
}

// Once a second, under a target of its own, the loop says what the encoder
// was asked and what it gave, so that the rate can be followed from outside
// without the loop's other debug lines: the fake encoder gives two bytes a
// picture, the first picture a key frame.
TEST_F(CaptureLoopTest, SaysEachSecondWhatTheEncoderWasAskedAndGave) {
    ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_session::capture_loop::rate=debug"));
    handles_.bitrate_kbps->store(1200);
    auto seconds = [&] {
        std::vector<std::map<std::string, std::uint64_t>> out;
        for (const auto& l : logs_.lines()) {
            if (l.message != "encoder second") continue;
            EXPECT_EQ(l.target, "orvendal_host_session::capture_loop::rate");
            EXPECT_EQ(l.level, ov::log::Level::debug);
            std::map<std::string, std::uint64_t> fields;
            std::istringstream in(l.fields);
            for (std::string item; in >> item;) {
                const auto eq = item.find('=');
                fields[item.substr(0, eq)] = std::stoull(item.substr(eq + 1));
            }
            out.push_back(fields);
        }
        return out;
    };
    auto until_seconds = [&](std::size_t n) {
        return taking_events_until([&](FakeWorld&) { return seconds().size() >= n; });
    };
    start();
    ASSERT_TRUE(until_seconds(1));
    handles_.bitrate_kbps->store(1800);
    ASSERT_TRUE(until_seconds(3));
    EXPECT_TRUE(finish());
    (void)ov::log::set_filter("info");

    const auto lines = seconds();
    std::uint64_t pictures = 0, keyframes = 0;
    for (const auto& s : lines) {
        EXPECT_GE(s.at("span_ms"), 1000u);
        EXPECT_GT(s.at("pictures"), 0u);
        EXPECT_EQ(s.at("produced_kbps"), s.at("pictures") * 2 * 8 / s.at("span_ms"));
        pictures += s.at("pictures");
        keyframes += s.at("keyframes");
    }
    EXPECT_EQ(lines.front().at("asked_kbps"), 1200u);
    EXPECT_EQ(lines.back().at("asked_kbps"), 1800u);
    EXPECT_EQ(lines.front().at("keyframes"), 1u);
    EXPECT_EQ(keyframes, 1u);
    std::uint64_t frames = 0;
    for (const auto& e : all_) frames += std::holds_alternative<AgentEvent::Frame>(e.variant());
    EXPECT_LE(pictures, frames);
    // Nothing else of the loop's at debug.
    EXPECT_EQ(logs_.count("encoder bit rate changed"), 0u);
}

// An encoder that takes a rate only as it opens keeps small moves of the
// line's rate to itself; a large one is worth a new encoder and its key frame.
TEST_F(CaptureLoopTest, EncoderWithoutLiveRatesIsRebuiltForLargeChangesOnly) {
    world_->encoders_take_new_rates = false;
    start();
    next<AgentEvent::Frame>();
    handles_.bitrate_kbps->store(4000);  // a fifth off
    const std::size_t encoded = world_->with([](FakeWorld& w) { return w.encodes.size(); });
    ASSERT_TRUE(taking_events_until([&](FakeWorld& w) { return w.encodes.size() >= encoded + 10; }));
    EXPECT_EQ(world_->with([](FakeWorld& w) { return w.opens.size(); }), 1u);
    handles_.bitrate_kbps->store(3000);
    next<AgentEvent::EncoderInfo>();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    EXPECT_TRUE(finish());
    EXPECT_EQ(world_->opens, (std::vector<testing::EncoderOpen>{{64, 48, 30, 5000, codec::RateShape::ceiling},
                                                                {64, 48, 30, 3000, codec::RateShape::line}}));
}

// An encoder that takes a rate only as it opens keeps its own through a fall
// of the line's too small for a new one, and sends only the share of the
// pictures that the rate asked pays for: of every 30 pictures captured (a
// second at the capture's rate) the frames sent hold no more than a fifth
// over the rate asked. Back at its own rate it sends every picture again;
// there is no new encoder and no key frame.
TEST_F(CaptureLoopTest, EncoderWithoutLiveRatesSendsNoMoreThanTheLineCarriesBetweenRebuilds) {
    world_->encoders_take_new_rates = false;
    world_->packets_at_rate = true;
    start();
    EXPECT_TRUE(next<AgentEvent::Frame>().keyframe);
    auto pictures = [](FakeWorld& w) { return w.next_frame_calls; };
    handles_.bitrate_kbps->store(4000);  // a fifth off the encoder's 5000
    // Every picture the capture hands out from here on is encoded, or not,
    // at the new rate.
    const int fell = world_->with(pictures);
    ASSERT_TRUE(taking_events_until([&](FakeWorld& w) { return w.next_frame_calls >= fell + 5 * 30; }));
    handles_.bitrate_kbps->store(0);
    const int back = world_->with(pictures);
    ASSERT_TRUE(taking_events_until([&](FakeWorld& w) { return w.next_frame_calls >= back + 60; }));
    EXPECT_TRUE(finish());

    std::map<int, std::size_t> sent;  // bytes by picture
    for (const auto& e : world_->encodes) sent[e.picture] = e.bytes;
    std::size_t frame_bytes = 0;
    int keys = 0;
    for (const auto& e : all_)
        if (auto* f = std::get_if<AgentEvent::Frame>(&e.variant())) {
            frame_bytes = f->data.size();
            keys += f->keyframe;
        }
    EXPECT_EQ(frame_bytes, 5000u * 1000 / 8 / 30);
    for (int first = fell + 1; first + 30 <= back + 1; first += 30) {
        std::size_t bytes = 0;
        for (int p = first; p < first + 30; ++p) bytes += sent.count(p) * frame_bytes;
        EXPECT_LE(bytes, 1.2 * 4000 * 1000 / 8) << "pictures " << first << " on";
    }
    for (int p = back + 1; p <= back + 50; ++p) EXPECT_EQ(sent.count(p), 1u) << "picture " << p;
    EXPECT_EQ(world_->opens.size(), 1u);
    EXPECT_EQ(keys, 1);
}

TEST(ScaleBgraNearest, PicksTheNearestSourcePixels) {
    // 4 x 2 picture whose pixels are numbered 0..7, stride padded to 20.
    std::vector<std::uint8_t> src(20 * 2, 0xEE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) src[y * 20 + x * 4 + c] = std::uint8_t(y * 4 + x);
    EXPECT_EQ(scale_bgra_nearest(src, 4, 2, 20, 2, 1), (std::vector<std::uint8_t>{0, 0, 0, 0, 2, 2, 2, 2}));
    const auto up = scale_bgra_nearest(src, 4, 2, 20, 8, 4);
    ASSERT_EQ(up.size(), 8u * 4 * 4);
    EXPECT_EQ(up[(3 * 8 + 7) * 4], 7);  // bottom-right from bottom-right
    EXPECT_TRUE(scale_bgra_nearest(src, 4, 2, 20, 0, 5).empty());
    EXPECT_TRUE(scale_bgra_nearest(src, 4, 2, 20, 5, 0).empty());
}

TEST(CaptureModeTest, ReadsTheSwitchOnceAndOnlyExactSpellings) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true}, {"true", true}, {"TRUE", true}, {"yes", true}, {"YES", true},
        {"True", false}, {"0", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& [value, on] : cases) {
        ov::log::Capture logs;
        int reads = 0;
        CaptureMode mode([&, v = value](const char* name) {
            EXPECT_STREQ(name, "OV_ENABLE_IDD");
            ++reads;
            return v;
        });
        EXPECT_EQ(mode.idd_enabled(), on) << value.value_or("(unset)");
        EXPECT_EQ(mode.idd_enabled(), on);
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(logs.count("capture mode selected (set OV_ENABLE_IDD=1 for cloud-VM headless)"), 1u);
    }
}

}  // namespace
}  // namespace ov::host_session
