// XTest into a private Xvfb, read back by a small X client window.
#include <gtest/gtest.h>

#include "ov/platform/input/event_poster.h"
#include "ov/platform/input/local_input_tap.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/x11_window_reader.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A client that reads its events late still reads every borrowed character
// as it was typed: no keycode is remapped under a key it has not read yet.
TEST_F(X11InputTest, LateReaderSeesEveryBorrowedCharacter) {
    // More distinct characters than there are spare keycodes to borrow.
    constexpr int kChars = 90;
    std::string expected;
    std::thread typist([&] {
        for (int i = 0; i < kChars; ++i) {
            const std::u16string text(1, static_cast<char16_t>(0x4E00 + i));
            EXPECT_TRUE(poster_->post(KeyEvent{0, true, std::nullopt, text}));
            EXPECT_TRUE(poster_->post(KeyEvent{0, false, std::nullopt, text}));
        }
    });
    for (int i = 0; i < kChars; ++i) {
        const char32_t cp = 0x4E00 + i;  // three UTF-8 bytes
        expected += static_cast<char>(0xE0 | (cp >> 12));
        expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        expected += static_cast<char>(0x80 | (cp & 0x3F));
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(150ms);  // reads in late batches
        for (std::string c; (c = reader_.typed(20ms)) != "<none>";) got += c;
    }
    typist.join();
    EXPECT_EQ(got, expected);
}

// The server repeats no injected key: the viewer's own repeats are the only
// ones meant to exist.
TEST_F(X11InputTest, HeldInjectedKeyIsNotRepeatedByTheServer) {
    ASSERT_TRUE(poster_->post(KeyEvent{0, true, std::nullopt, {}}));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(poster_->post(KeyEvent{0, false, std::nullopt, {}}));
    EXPECT_EQ(reader_.count_key_presses(300ms), 1);
}

// The block ends with the process that holds it, however it ends; this
// reader stays connected meanwhile, so the server does not reset.
TEST_F(X11InputTest, TapEndsWhenItsProcessIsKilled) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        auto made = make_x11_local_input_tap(xvfb_.display());
        if (!made) _exit(1);
        const char armed = 1;
        if (write(ready[1], &armed, 1) != 1) _exit(1);
        (*made)->run();
        _exit(0);
    }
    close(ready[1]);
    // Reaps the child on an early return, and only once.
    struct Reaper {
        pid_t pid;
        void kill_now() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Reaper() { kill_now(); }
    } reaper{child};
    char armed = 0;
    const bool was_armed = read(ready[0], &armed, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(was_armed);

    reader_.press_local_key(39);  // 's', dropped
    EXPECT_EQ(reader_.typed(300ms), "<none>");
    reaper.kill_now();
    reader_.press_local_key(41);  // 'f': local input flows again
    EXPECT_EQ(reader_.typed(), "f");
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
