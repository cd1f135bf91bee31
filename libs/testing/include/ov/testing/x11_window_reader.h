// A full-screen X window on a test display that records the input the server
// delivers to it, for tests of injected and blocked input. No X11 header
// here: the events come out as plain records.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ov::testing {

class X11WindowReader {
public:
    explicit X11WindowReader(const std::string& display);  // throws std::runtime_error
    ~X11WindowReader();

    struct Pointer {
        int x_root = 0;
        int y_root = 0;
        unsigned int button = 0;  // for button events
    };

    // Any of the input events below, as it came, with when it was read.
    struct Input {
        enum class Kind { motion, button_press, button_release, key_press, key_release };
        Kind kind = Kind::motion;
        Pointer pointer;           // for pointer events
        unsigned int keycode = 0;  // for key events
        std::chrono::steady_clock::time_point read_at;
    };
    std::optional<Input> next_input(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    std::optional<Pointer> next_motion(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    std::optional<Pointer> next_button_press(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    std::optional<Pointer> next_button_release(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // The UTF-8 text of the next key press that types something (modifier
    // presses are passed over); "<none>" when nothing arrives in time.
    std::string typed(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // How many key presses (modifiers included) arrive before none has come
    // for `quiet`.
    int count_key_presses(std::chrono::milliseconds quiet);
    // Drops every event received so far.
    void drain();
    // Presses and releases a key on the server's own "Xvfb keyboard" device,
    // as the machine's local user would.
    void press_local_key(unsigned int keycode);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::testing
