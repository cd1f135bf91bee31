/*
 * Runs a table of hand-built device traits through tap_blocks_device, with no X server involved.
 * The two builders give devices that the block should hold, and the rows then vary the name or one
 * trait to show what gets a device refused.
 */
#include <gtest/gtest.h>

#include "ov/platform/input/tapped_device.h"

namespace {

using ov::platform::input::InputDeviceTraits;
using ov::platform::input::tap_blocks_device;

// Fields left out keep their defaults, so the device is enabled and neither absolute nor touch.
InputDeviceTraits keyboard(std::string name) {
    return {.name = std::move(name), .slave = true, .keyboard = true, .type_name = "KEYBOARD"};
}
InputDeviceTraits mouse(std::string name) { return {.name = std::move(name), .slave = true, .type_name = "MOUSE"}; }

TEST(TappedDevice, BlocksLocalKeyboardsAndMiceOnly) {
    // Takes the traits by value, so a row's change touches only its own copy.
    auto with = [](InputDeviceTraits t, auto change) {
        change(t);
        return t;
    };
    struct Case {
        const char* what;
        InputDeviceTraits device;
        bool blocked;
    };
    // The lower-case "touchscreen" row needs type matching to ignore case, while "TOUCHPAD" shows
    // that a relative pad is still held.
    const Case cases[] = {
        {"keyboard", keyboard("AT Translated Set 2 keyboard"), true},
        {"mouse", mouse("Logitech USB Optical Mouse"), true},
        {"touchpad (relative)", with(mouse("SynPS/2 Touchpad"), [](auto& t) { t.type_name = "TOUCHPAD"; }), true},
        {"XTest keyboard", keyboard("Virtual core XTEST keyboard"), false},
        {"XTest pointer", mouse("Virtual core XTEST pointer"), false},
        {"master", with(keyboard("Virtual core keyboard"), [](auto& t) { t.slave = false; }), false},
        {"disabled", with(mouse("Old mouse"), [](auto& t) { t.enabled = false; }), false},
        {"tablet stylus (absolute)", with(mouse("Wacom Intuos Pen stylus"), [](auto& t) { t.absolute_pointer = true; }),
         false},
        {"tablet by type", with(mouse("Huion pen"), [](auto& t) { t.type_name = "TABLET"; }), false},
        {"eraser by type", with(mouse("Wacom eraser"), [](auto& t) { t.type_name = "ERASER"; }), false},
        {"tablet pad keys", with(keyboard("Wacom pad"), [](auto& t) { t.type_name = "PAD"; }), false},
        {"touch screen", with(mouse("ELAN Touchscreen"), [](auto& t) { t.direct_touch = true; }), false},
        {"touch screen by type", with(mouse("Touch"), [](auto& t) { t.type_name = "touchscreen"; }), false},
    };
    // EXPECT lets later rows run after a failure, and the label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(tap_blocks_device(c.device), c.blocked) << c.what;
}

}  // namespace
