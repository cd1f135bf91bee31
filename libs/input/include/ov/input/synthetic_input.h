// The injector: turns viewer input events into synthetic pointer and
// keyboard events and posts them through the platform's event poster, so the
// machine reacts as if its own mouse and keyboard had been used.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "ov/input/input_sink.h"
#include "ov/input/keymap.h"
#include "ov/platform/input/event_poster.h"

namespace ov::input {

// The virtual key code of a key; nothing for the keys that post nothing
// (modifiers, Caps Lock, Print Screen, Unknown).
std::optional<std::uint16_t> virtual_key_code(proto::Key key);

class SyntheticInput final : public InputSink {
public:
    // Builds the keymap from the layout that is current now; a later layout
    // change is not seen.
    static std::unique_ptr<SyntheticInput> create(std::unique_ptr<platform::input::EventPoster> poster);

    Status apply(proto::InputEvent event) override;
    // Posts the release of every key whose last event was a press and of
    // every held button, at the pointer's last position.
    Status release_held() override;

    std::size_t keymap_entries() const { return keymap_.size(); }

private:
    SyntheticInput(std::unique_ptr<platform::input::EventPoster> poster, Keymap keymap)
        : poster_(std::move(poster)), keymap_(std::move(keymap)) {}

    struct Point {
        double x, y;
    };
    Point position(float x, float y);
    Point at(float x, float y);  // position() and remembered as the pointer's
    Status post(const platform::input::SyntheticEvent& event, const char* what);

    Status move(const proto::InputEvent::MouseMove& e);
    Status button(const proto::InputEvent::MouseButton& e);
    Status scroll(const proto::InputEvent::MouseScroll& e);
    Status key(const proto::InputEvent::Key& e);
    Status type_text(const std::string& text);

    std::unique_ptr<platform::input::EventPoster> poster_;
    Keymap keymap_;
    bool left_held_ = false;
    bool right_held_ = false;
    bool middle_held_ = false;
    std::set<std::uint16_t> keys_held_;  // virtual key codes
    Point pointer_{0, 0};
};

// The injector on this platform: XTest on the named X display.
Result<std::unique_ptr<InputSink>> new_platform_input(const std::string& display_name);

}  // namespace ov::input
