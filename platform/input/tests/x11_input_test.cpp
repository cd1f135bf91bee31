// XTest into a private Xvfb, read back by a small X client window.
#include <gtest/gtest.h>

#include "ov/platform/input/event_poster.h"
#include "ov/platform/input/local_input_tap.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/x11_window_reader.h"

#include <thread>

namespace {

using namespace ov::platform::input;
using namespace std::chrono_literals;

class X11InputTest : public ::testing::Test {
protected:
    ov::testing::XvfbServer xvfb_{{.width = 800, .height = 600}};
    ov::testing::X11WindowReader reader_{xvfb_.display()};
    std::unique_ptr<EventPoster> poster_ = make_x11_event_poster(xvfb_.display()).value();
};

TEST_F(X11InputTest, PointerButtonsAndWheel) {
    auto bounds = poster_->main_display_bounds();
    EXPECT_EQ(bounds.width, 800);
    EXPECT_EQ(bounds.height, 600);

    ASSERT_TRUE(poster_->post(MouseEvent{MouseEventType::mouse_moved, 100, 200, 0}));
    auto motion = reader_.next_motion();
    ASSERT_TRUE(motion);
    EXPECT_EQ(motion->x_root, 100);
    EXPECT_EQ(motion->y_root, 200);

    struct Case {
        MouseEventType down, up;
        std::uint32_t button;
        unsigned int x_button;
    };
    for (auto c : {Case{MouseEventType::left_mouse_down, MouseEventType::left_mouse_up, 0, 1},
                   Case{MouseEventType::right_mouse_down, MouseEventType::right_mouse_up, 1, 3},
                   Case{MouseEventType::other_mouse_down, MouseEventType::other_mouse_up, 2, 2}}) {
        ASSERT_TRUE(poster_->post(MouseEvent{c.down, 300, 400, c.button}));
        auto press = reader_.next_button_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(press->button, c.x_button);
        EXPECT_EQ(press->x_root, 300);
        ASSERT_TRUE(poster_->post(MouseEvent{c.up, 300, 400, c.button}));
        auto release = reader_.next_button_release();
        ASSERT_TRUE(release);
        EXPECT_EQ(release->button, c.x_button);
    }

    // Wheel: one click per line, up/down for wheel 1, left/right for wheel 2,
    // and a huge delta is cut to the per-event cap.
    reader_.drain();
    auto presses = [&] {
        std::vector<unsigned int> buttons;
        while (auto ev = reader_.next_button_press(300ms)) buttons.push_back(ev->button);
        return buttons;
    };
    ASSERT_TRUE(poster_->post(ScrollEvent{2, -1}));
    EXPECT_EQ(presses(), (std::vector<unsigned int>{4, 4, 7}));
    ASSERT_TRUE(poster_->post(ScrollEvent{-1000000, 0}));
    EXPECT_EQ(presses(), std::vector<unsigned int>(20, 5));
}

TEST_F(X11InputTest, KeysLayoutAndUnicodeText) {
    auto layout = poster_->current_keyboard_layout();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->translate(0, kModNone), u"a");
    EXPECT_EQ(layout->translate(0, kModShift), u"A");
    EXPECT_EQ(layout->translate(18, kModShift), u"!");
    EXPECT_EQ(layout->translate(127, kModNone), std::nullopt);

    auto key = [&](std::uint16_t code, std::optional<std::uint64_t> flags, std::u16string text = {}) {
        ASSERT_TRUE(poster_->post(KeyEvent{code, true, flags, text}));
        ASSERT_TRUE(poster_->post(KeyEvent{code, false, flags, text}));
    };
    key(0, std::nullopt);
    EXPECT_EQ(reader_.typed(), "a");
    key(0, kFlagMaskShift);
    EXPECT_EQ(reader_.typed(), "A");
    key(18, std::nullopt);
    EXPECT_EQ(reader_.typed(), "1");
    // Characters that no key produces go through a borrowed keycode.
    key(0, std::nullopt, u"é");
    EXPECT_EQ(reader_.typed(), "é");
    key(0, std::nullopt, u"€");
    EXPECT_EQ(reader_.typed(), "€");
    key(0, std::nullopt, u"é");
    EXPECT_EQ(reader_.typed(), "é");
    EXPECT_FALSE(poster_->post(KeyEvent{0, true, std::nullopt, u"ab"}));
}

TEST_F(X11InputTest, TapDropsLocalInputAndPassesInjected) {
    reader_.press_local_key(38);  // 'a' from the local keyboard
    EXPECT_EQ(reader_.typed(), "a");

    auto made = make_x11_local_input_tap(xvfb_.display());
    ASSERT_TRUE(made) << made.error().to_string();
    std::unique_ptr<LocalInputTap> tap = std::move(*made);
    EXPECT_TRUE(tap->hid_level());
    std::thread loop([&] { tap->run(); });

    // No ASSERT until the loop thread is joined: leaving with it running
    // would abort the whole binary.
    reader_.press_local_key(39);                                      // 's', dropped
    EXPECT_TRUE(poster_->post(KeyEvent{2, true, std::nullopt, {}}));  // 'd', injected
    EXPECT_TRUE(poster_->post(KeyEvent{2, false, std::nullopt, {}}));
    EXPECT_EQ(reader_.typed(), "d");
    EXPECT_EQ(reader_.typed(300ms), "<none>");

    tap->stop();
    loop.join();
    tap.reset();
    reader_.press_local_key(41);  // 'f': local input flows again
    EXPECT_EQ(reader_.typed(), "f");
}

}  // namespace
