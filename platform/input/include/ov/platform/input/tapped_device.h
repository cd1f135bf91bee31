// Which of the machine's input devices the local input block holds: the
// keyboards and mice a person at the machine would use to fight the remote
// user. Tablets and touch screens are left alone, as is every device that
// carries injected input.
#pragma once

#include <string>

namespace ov::platform::input {

// What the tap learns about one device, free of any window-system type.
struct InputDeviceTraits {
    std::string name;
    bool slave = false;             // a physical device, not a master cursor or focus
    bool keyboard = false;          // attached to a keyboard master (or floating with keys)
    bool enabled = true;
    bool absolute_pointer = false;  // positions in absolute coordinates (stylus, touch screen)
    bool direct_touch = false;      // a touch screen
    std::string type_name;          // the driver's device type ("MOUSE", "TABLET", ...), may be empty
};

bool tap_blocks_device(const InputDeviceTraits& device);

}  // namespace ov::platform::input
