// The cursor loop on a real X server: shapes named by a cursor theme travel
// as kinds, other cursors as PNG pictures, pointer moves as positions.
#include <gtest/gtest.h>

#include <thread>

#include "event_test_support.h"
#include "ov/host_session/cursor_loop.h"
#include "ov/testing/fixtures.h"
// X11 last: its macros clash with the headers above.
#include "../../../platform/cursor/tests/x_cursor_scene.h"

namespace ov::host_session {
namespace {

using host_ipc::AgentEvent;
using proto::CursorKind;
using testing::as;
using testing::next_event;

// Width and height from a PNG file's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
               png[at + 3];
    };
    if (png.size() < 24) return {0, 0};
    return {be32(16), be32(20)};
}

auto solid = [](unsigned, unsigned) { return true; };

class CursorLoopOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        scene_.show(8, 8, 1, 1, "left_ptr", solid);
        scene_.warp(80, 50);
    }
    void TearDown() override {
        stop_->store(true);
        // A loop blocked on a full queue sees its send fail instead of
        // holding the join.
        rx_.reset();
        if (loop_.joinable()) loop_.join();
    }
    void start() {
        auto [tx, rx] = make_agent_event_queue();
        rx_.emplace(std::move(rx));
        loop_ = std::thread([this, tx = std::move(tx)]() mutable {
            cursor_probe_loop(std::move(tx), stop_, nullptr, platform_cursor_probe(xvfb_.display()),
                              std::chrono::milliseconds(5));
        });
    }

    ov::testing::XvfbServer xvfb_{{.width = 320, .height = 200, .depth = 24}};
    platform::cursor::testing::XCursorScene scene_{xvfb_.display()};
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<AgentEventReceiver> rx_;
    std::thread loop_;
};

TEST_F(CursorLoopOnX11, FollowsNamedAndCustomCursorsAndThePointer) {
    start();
    auto e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorChanged>(e));
    EXPECT_EQ(as<AgentEvent::CursorChanged>(e)->cursor, CursorKind::Default);
    e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorPosition>(e));
    EXPECT_FLOAT_EQ(as<AgentEvent::CursorPosition>(e)->x, 0.25f);
    EXPECT_FLOAT_EQ(as<AgentEvent::CursorPosition>(e)->y, 0.25f);

    scene_.show(8, 8, 0, 0, "xterm", solid);
    e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorChanged>(e));
    EXPECT_EQ(as<AgentEvent::CursorChanged>(e)->cursor, CursorKind::Text);

    // An application's own cursor, with no theme name.
    scene_.show(12, 10, 4, 7, "", [](unsigned x, unsigned y) { return (x + y) % 2 == 0; });
    e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorImage>(e));
    EXPECT_EQ(png_size(as<AgentEvent::CursorImage>(e)->png), std::make_pair(12u, 10u));
    EXPECT_EQ(as<AgentEvent::CursorImage>(e)->hotspot_x, 4);
    EXPECT_EQ(as<AgentEvent::CursorImage>(e)->hotspot_y, 7);

    scene_.show(8, 8, 0, 0, "hand2", solid);
    e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorChanged>(e));
    EXPECT_EQ(as<AgentEvent::CursorChanged>(e)->cursor, CursorKind::Pointer);

    scene_.warp(319, 199);
    e = next_event(*rx_);
    ASSERT_TRUE(as<AgentEvent::CursorPosition>(e));
    EXPECT_NEAR(as<AgentEvent::CursorPosition>(e)->x, 1.0, 0.01);
    EXPECT_NEAR(as<AgentEvent::CursorPosition>(e)->y, 1.0, 0.01);

    // Nothing changes: nothing more arrives.
    auto quiet = rx_->receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(quiet.value);
}

TEST_F(CursorLoopOnX11, ProbeGivesNoPictureForTheArrow) {
    auto source = platform::cursor::new_cursor_source(xvfb_.display());
    auto probe = capture::cursor::new_platform_cursor_probe(source);
    EXPECT_EQ(probe->current(), CursorKind::Default);
    EXPECT_FALSE(probe->current_image());
    scene_.show(8, 8, 0, 0, "sb_v_double_arrow", solid);
    EXPECT_EQ(probe->current(), CursorKind::ResizeNS);
    EXPECT_FALSE(probe->current_image());
}

}  // namespace
}  // namespace ov::host_session
