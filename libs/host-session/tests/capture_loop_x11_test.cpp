// The capture loop on a real X server with the real encoder: what it sends
// decodes back to the painted screen, with the nominal clock, key frames
// where a new encoder starts, a monitor list when it moves display, and the
// screen as it is after a hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "event_test_support.h"
#include "h264_test_decoder.h"
#include "ov/host_session/capture_loop.h"
#include "ov/testing/fixtures.h"
#include "x_screen_painter.h"

namespace ov::host_session {
namespace {

using host_ipc::AgentEvent;
using namespace std::chrono_literals;

class CaptureLoopOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = platform::screen::open_screen_services(xvfb_.display());
        ASSERT_TRUE(services) << services.error().to_string();
        platform_ = platform_capture_loop(*services);
    }
    void TearDown() override {
        handles_.stop->store(true);
        if (rx_) testing::drain_until_end(*rx_);
        if (loop_.joinable()) loop_.join();
    }
    void start() {
        auto [tx, rx] = make_agent_event_queue();
        rx_.emplace(std::move(rx));
        auto [itx, irx] = make_input_cmd_queue();
        input_rx_.emplace(std::move(irx));
        loop_ = std::thread([this, tx = std::move(tx), itx = std::move(itx)]() mutable {
            result_ = capture_encode_loop(handles_, std::move(tx), std::move(itx), platform_);
        });
    }

    // Receives events, decoding each Frame, until `done(picture)` holds for a
    // decoded picture or the time is up.
    template <class Done>
    bool receive_until(Done done, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = rx_->receive_until(deadline);
            if (!got.value) return false;
            events_.push_back(*got.value);
            if (auto* f = std::get_if<AgentEvent::Frame>(&got.value->variant())) {
                for (auto& pic : decoder_.decode(f->data))
                    if (done(pic)) return true;
            }
        }
        return false;
    }

    ov::testing::XvfbServer xvfb_{{.width = 320, .height = 240, .depth = 24}};
    testing::XScreenPainter painter_{xvfb_.display()};
    CaptureLoopPlatform platform_;
    CaptureLoopHandles handles_ = CaptureLoopHandles::with_start_values(2, /*paused=*/false);
    std::optional<AgentEventReceiver> rx_;
    std::optional<InputCmdReceiver> input_rx_;
    std::thread loop_;
    Status result_;
    testing::H264TestDecoder decoder_;
    std::vector<AgentEvent> events_;
};

TEST_F(CaptureLoopOnX11, FramesDecodeToThePaintedScreenWithKeyFramesAtEachNewEncoder) {
    painter_.fill(0, 0, 320, 240, 0x2040E0);
    start();
    ASSERT_TRUE(receive_until([](const testing::DecodedPicture& p) {
        return p.width == 320 && p.height == 240 && testing::near_rgb(p.at(160, 120), 0x2040E0);
    }));

    painter_.fill(0, 0, 320, 240, 0xE0C020);
    ASSERT_TRUE(receive_until([](const testing::DecodedPicture& p) { return testing::near_rgb(p.at(10, 10), 0xE0C020); }));

    // A new quality level means a new encoder, which starts with a key frame.
    handles_.quality->store(0);
    painter_.fill(0, 0, 320, 240, 0x20C040);
    ASSERT_TRUE(receive_until([](const testing::DecodedPicture& p) { return testing::near_rgb(p.at(300, 200), 0x20C040); }));

    std::uint64_t expected_pts = 0;
    bool new_encoder = false;
    int encoders = 0;
    for (const auto& e : events_) {
        if (auto* info = std::get_if<AgentEvent::EncoderInfo>(&e.variant())) {
            EXPECT_EQ(info->backend, "libx264");
            EXPECT_FALSE(info->hardware);
            new_encoder = true;
            ++encoders;
        }
        const auto* f = std::get_if<AgentEvent::Frame>(&e.variant());
        if (f == nullptr) continue;
        EXPECT_EQ(f->pts_us, expected_pts);
        if (new_encoder) {
            EXPECT_TRUE(f->keyframe) << f->pts_us;
        }
        new_encoder = false;
        expected_pts += 33'333;
    }
    EXPECT_EQ(encoders, 2);
}

// Held while the screen changed twice, then released: nothing was sent while
// held, and the first new picture is the screen as it is at the release, not
// the change that waited in the capture (the X stream lends its pictures from
// two buffers, both held by then), on the running encoder.
TEST_F(CaptureLoopOnX11, AfterAHoldTheFirstNewPictureIsTheScreenAsItIsThen) {
    constexpr unsigned long kBefore = 0x2040E0, kWaited = 0xE02020, kNow = 0x20C040;
    painter_.fill(0, 0, 320, 240, kBefore);
    start();
    ASSERT_TRUE(receive_until(
        [](const testing::DecodedPicture& p) { return testing::near_rgb(p.at(160, 120), kBefore); }));

    handles_.video_hold->set(true);
    std::vector<unsigned long> shown;  // what each decoded picture shows, by the colours painted
    auto take_for = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            auto got = rx_->receive_until(std::chrono::steady_clock::now() + 10ms);
            if (!got.value) continue;
            events_.push_back(*got.value);
            if (auto* f = std::get_if<AgentEvent::Frame>(&got.value->variant()))
                for (auto& pic : decoder_.decode(f->data))
                    for (unsigned long c : {kBefore, kWaited, kNow})
                        if (testing::near_rgb(pic.at(160, 120), c)) shown.push_back(c);
        }
    };
    take_for(150ms);  // the loop is now waiting on the hold, not on the capture
    painter_.fill(0, 0, 320, 240, kWaited);
    take_for(200ms);
    painter_.fill(0, 0, 320, 240, kNow);
    take_for(200ms);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](unsigned long c) { return c == kBefore; }))
        << "a picture was sent while held";

    handles_.video_hold->set(false);
    ASSERT_TRUE(receive_until([&](const testing::DecodedPicture& p) {
        if (testing::near_rgb(p.at(160, 120), kBefore)) return false;
        shown.push_back(testing::near_rgb(p.at(160, 120), kNow) ? kNow : kWaited);
        return true;
    }));
    EXPECT_EQ(shown.back(), kNow) << "the picture that waited was sent";
    int encoders = 0;
    for (const auto& e : events_) encoders += std::holds_alternative<AgentEvent::EncoderInfo>(e.variant());
    EXPECT_EQ(encoders, 1);
}

TEST_F(CaptureLoopOnX11, SwitchToAnotherMonitorSendsTheMarkedList) {
    painter_.fill(0, 0, 160, 240, 0xE02020);
    painter_.fill(160, 0, 160, 240, 0x2020E0);
    const std::string left = painter_.add_monitor("OV-LEFT", 0, 0, 160, 240);
    painter_.add_monitor("OV-RIGHT", 160, 0, 160, 240);
    start();
    ASSERT_TRUE(receive_until([](const testing::DecodedPicture& p) { return p.width > 0; }));

    handles_.selected_monitor->set(left);
    bool switched = false;
    ASSERT_TRUE(receive_until([&](const testing::DecodedPicture& p) {
        for (const auto& e : events_)
            if (std::holds_alternative<AgentEvent::MonitorsChanged>(e.variant())) switched = true;
        return switched && p.width == 160 && testing::near_rgb(p.at(80, 120), 0xE02020);
    }));

    std::vector<proto::MonitorList> lists;
    for (const auto& e : events_)
        if (auto* m = std::get_if<AgentEvent::MonitorsChanged>(&e.variant())) lists.push_back(m->list);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_GE(lists[0].monitors.size(), 2u);
    std::vector<std::string> selected;
    for (const auto& m : lists[0].monitors)
        if (m.is_selected) selected.push_back(m.id);
    EXPECT_EQ(selected, std::vector<std::string>{left});

    std::vector<std::optional<std::string>> active;
    while (auto cmd = input_rx_->receive_until(std::chrono::steady_clock::now()).cmd)
        active.push_back(std::get<input_cmd::SetActiveMonitor>(*cmd).monitor_id);
    EXPECT_EQ(active, (std::vector<std::optional<std::string>>{std::nullopt, left}));
}

}  // namespace
}  // namespace ov::host_session
