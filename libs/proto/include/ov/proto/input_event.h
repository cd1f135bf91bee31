// The viewer's input events: pointer, wheel, keys, text, clipboard content,
// host-control commands, file requests and the relay-to-direct swap marker.
//
// Events come from the viewer and the catch-all spellings hide what it sent:
// a kind, key or button that this host does not know reads as Unknown and is
// written on as "Unknown" / "unknown", so the agent never sees foreign names.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ov/proto/file_ops.h"
#include "ov/proto/host_control.h"
#include "ov/proto/json_schema.h"

namespace ov::proto {

// Physical keys, named as the W3C UI Events `code` values.
// clang-format off
enum class Key : std::uint8_t {
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Space, Enter, Tab, Backspace, Escape, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
    Home, End, PageUp, PageDown, Delete, Insert,
    ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight, CapsLock,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Minus, Equal, BracketLeft, BracketRight, Semicolon, Quote, Backquote, Backslash, Slash,
    Comma, Period, PrintScreen,
    Unknown,
};

constexpr auto json_schema(type_tag<Key>) {
    return unit_enum<Key>("Key", {
        "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
        "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
        "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
        "Space", "Enter", "Tab", "Backspace", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
        "Home", "End", "PageUp", "PageDown", "Delete", "Insert",
        "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
        "CapsLock",
        "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
        "Minus", "Equal", "BracketLeft", "BracketRight", "Semicolon", "Quote", "Backquote", "Backslash", "Slash",
        "Comma", "Period", "PrintScreen",
        "Unknown"}, "Unknown");
}
// clang-format on

// The modifiers held when a key event happened.
struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;

    friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

constexpr auto json_schema(type_tag<KeyModifiers>) {
    return record<KeyModifiers>("KeyModifiers", field("shift", &KeyModifiers::shift),
                                field("ctrl", &KeyModifiers::ctrl), field("alt", &KeyModifiers::alt),
                                field("meta", &KeyModifiers::meta));
}

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward, Unknown };

constexpr auto json_schema(type_tag<MouseButton>) {
    return unit_enum<MouseButton>("MouseButton", {"left", "right", "middle", "back", "forward", "unknown"},
                                  "unknown");
}

// The alternatives of InputEvent; reach them as InputEvent::MouseMove etc.
// Positions are normalised to the host's main display (0 left/top, 1
// right/bottom); wheel amounts are in lines.
namespace input_event {

struct MouseMove {
    float x = 0;
    float y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
    ::ov::proto::MouseButton button = ::ov::proto::MouseButton::Left;
    bool pressed = false;
    float x = 0;
    float y = 0;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseScroll {
    float dx = 0;
    float dy = 0;
    float x = 0;
    float y = 0;
    friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};
struct Key {
    ::ov::proto::Key key = ::ov::proto::Key::Unknown;
    bool pressed = false;
    KeyModifiers mods;
    bool repeat = false;
    friend bool operator==(const Key&, const Key&) = default;
};
struct ClipboardText {
    std::string text;
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct TypeChar {
    std::string text;
    friend bool operator==(const TypeChar&, const TypeChar&) = default;
};
struct SwapMarker {
    friend bool operator==(const SwapMarker&, const SwapMarker&) = default;
};
struct HostControl {
    HostControlCmd cmd;
    friend bool operator==(const HostControl&, const HostControl&) = default;
};
struct FileOp {
    FileOpRequest req;
    friend bool operator==(const FileOp&, const FileOp&) = default;
};
struct SetClipboardFiles {
    std::vector<std::string> paths;
    friend bool operator==(const SetClipboardFiles&, const SetClipboardFiles&) = default;
};
struct ClipboardImage {
    std::vector<std::uint8_t> png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

constexpr auto json_schema(type_tag<MouseMove>) {
    return record<MouseMove>("MouseMove", field("x", &MouseMove::x), field("y", &MouseMove::y));
}
constexpr auto json_schema(type_tag<MouseButton>) {
    return record<MouseButton>("MouseButton", field("button", &MouseButton::button),
                               field("pressed", &MouseButton::pressed), field("x", &MouseButton::x),
                               field("y", &MouseButton::y));
}
constexpr auto json_schema(type_tag<MouseScroll>) {
    return record<MouseScroll>("MouseScroll", field("dx", &MouseScroll::dx), field("dy", &MouseScroll::dy),
                               field("x", &MouseScroll::x), field("y", &MouseScroll::y));
}
constexpr auto json_schema(type_tag<Key>) {
    return record<Key>("Key", field("key", &Key::key), field("pressed", &Key::pressed),
                       field("mods", &Key::mods), field("repeat", &Key::repeat));
}
constexpr auto json_schema(type_tag<ClipboardText>) {
    return record<ClipboardText>("ClipboardText", field("text", &ClipboardText::text));
}
constexpr auto json_schema(type_tag<TypeChar>) {
    return record<TypeChar>("TypeChar", field("text", &TypeChar::text));
}
constexpr auto json_schema(type_tag<HostControl>) {
    return record<HostControl>("HostControl", field("cmd", &HostControl::cmd));
}
constexpr auto json_schema(type_tag<FileOp>) {
    return record<FileOp>("FileOp", field("req", &FileOp::req));
}
constexpr auto json_schema(type_tag<SetClipboardFiles>) {
    return record<SetClipboardFiles>("SetClipboardFiles", field("paths", &SetClipboardFiles::paths));
}
constexpr auto json_schema(type_tag<ClipboardImage>) {
    return record<ClipboardImage>("ClipboardImage", field("png", &ClipboardImage::png, session_base64));
}

using Variant = std::variant<MouseMove, MouseButton, MouseScroll, Key, ClipboardText, TypeChar, SwapMarker,
                             HostControl, FileOp, SetClipboardFiles, ClipboardImage, Unknown>;

}  // namespace input_event

struct InputEvent : input_event::Variant {
    using MouseMove = input_event::MouseMove;
    using MouseButton = input_event::MouseButton;
    using MouseScroll = input_event::MouseScroll;
    using Key = input_event::Key;
    using ClipboardText = input_event::ClipboardText;
    using TypeChar = input_event::TypeChar;
    using SwapMarker = input_event::SwapMarker;
    using HostControl = input_event::HostControl;
    using FileOp = input_event::FileOp;
    using SetClipboardFiles = input_event::SetClipboardFiles;
    using ClipboardImage = input_event::ClipboardImage;
    using Unknown = input_event::Unknown;

    using input_event::Variant::Variant;
};

constexpr auto json_schema(type_tag<InputEvent>) {
    return tagged<InputEvent>(
        "InputEvent", "kind",
        {"MouseMove", "MouseButton", "MouseScroll", "Key", "ClipboardText", "TypeChar", "SwapMarker",
         "HostControl", "FileOp", "SetClipboardFiles", "ClipboardImage", "Unknown"},
        "Unknown");
}

// Whether the event carries a pointer or wheel value that is NaN or infinite
// (a viewer may send 1e39, which reads as infinity). Such a value is written
// as null, which no reader accepts, so a router drops the event rather than
// forward a message its receiver must reject.
bool has_non_finite(const InputEvent& event);

}  // namespace ov::proto
