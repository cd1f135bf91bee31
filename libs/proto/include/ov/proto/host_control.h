// Host-control commands that the viewer sends inside an input event, and the
// host's answer to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ov/proto/json_schema.h"

namespace ov::proto {

// Defines the commands a viewer can send to the host, their JSON form, and the record that answers
// one. Each command is a small struct in host_control_cmd, and HostControlCmd is a variant over
// them, so the type held says which command it is and the struct carries its arguments. Overloads
// of json_schema, selected by type_tag, describe each enum, record and variant at compile time.
// HostControlResult carries the reply. Enumerators, variant alternatives and their wire names are
// paired by position, so the lists have to change together.
enum class Quality : std::uint8_t { Low, Medium, High };

// Names pair with enumerators by position: "low" is Low (0), "high" is High (2). No catch-all name
// is passed, because Quality has no enumerator to stand for an unrecognised word.
constexpr auto json_schema(type_tag<Quality>) {
    return unit_enum<Quality>("Quality", {"low", "medium", "high"});
}

// Settings panels and administrative tools, by their Windows names: these are
// wire values and keep those names on every platform.
enum class SystemPanel : std::uint8_t {
    DisplaySettings,
    TaskbarSettings,
    NetworkAdapters,
    NetworkAdvanced,
    WifiSettings,
    SystemProperties,
    DeviceManager,
    AboutSystem,
    ComputerManagement,
    Services,
    EventViewer,
    TaskManager,
    DiskManagement,
    ProgramsAndFeatures,
    WindowsUpdate,
    WorkOrSchool,
    GroupPolicy,
    Unknown,
};

// The names follow the enumerator order, 18 of each, so a new panel goes in the same place in both
// lists, for example "services" and Services, both at index 9. The last argument picks "unknown"
// as the catch-all, which keeps a command readable when it names a panel this build lacks.
constexpr auto json_schema(type_tag<SystemPanel>) {
    return unit_enum<SystemPanel>(
        "SystemPanel",
        {"display_settings", "taskbar_settings", "network_adapters", "network_advanced", "wifi_settings",
         "system_properties", "device_manager", "about_system", "computer_management", "services",
         "event_viewer", "task_manager", "disk_management", "programs_and_features", "windows_update",
         "work_or_school", "group_policy", "unknown"},
        "unknown");
}

// The alternatives of HostControlCmd; reach them as HostControlCmd::SetQuality etc.
namespace host_control_cmd {

// As the first alternative of Variant, this is what a default-constructed HostControlCmd holds,
// not Unknown. Reordering the alternatives changes that default.
struct SendCtrlAltDel {
    friend bool operator==(const SendCtrlAltDel&, const SendCtrlAltDel&) = default;
};
struct ForceKeyframe {
    friend bool operator==(const ForceKeyframe&, const ForceKeyframe&) = default;
};
struct LockWorkstation {
    friend bool operator==(const LockWorkstation&, const LockWorkstation&) = default;
};
struct Reboot {
    friend bool operator==(const Reboot&, const Reboot&) = default;
};
// Carries the wanted state rather than a toggle, as the other boolean commands do, so sending it
// twice asks for the same state. Mind the polarity: true here means input is off, while true in
// SetBlackout means blackout is on.
struct SetInputDisabled {
    bool disabled = false;
    friend bool operator==(const SetInputDisabled&, const SetInputDisabled&) = default;
};
struct SetBlackout {
    bool enabled = false;
    friend bool operator==(const SetBlackout&, const SetBlackout&) = default;
};
struct SetWallpaperRemoved {
    bool removed = false;
    friend bool operator==(const SetWallpaperRemoved&, const SetWallpaperRemoved&) = default;
};
struct SetShowHostCursor {
    bool shown = false;
    friend bool operator==(const SetShowHostCursor&, const SetShowHostCursor&) = default;
};
struct SetQuality {
    Quality quality = Quality::Medium;
    friend bool operator==(const SetQuality&, const SetQuality&) = default;
};
struct SetPaused {
    bool paused = false;
    friend bool operator==(const SetPaused&, const SetPaused&) = default;
};
struct SetDisplayResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SetDisplayResolution&, const SetDisplayResolution&) = default;
};
// Same fields as SetDisplayResolution but a distinct type, so the variant keeps the two requests
// apart and they never compare equal, even with the same width and height.
struct SetCaptureScale {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SetCaptureScale&, const SetCaptureScale&) = default;
};
struct SetMonitor {
    std::string id;
    friend bool operator==(const SetMonitor&, const SetMonitor&) = default;
};
struct LogoffActiveSession {
    friend bool operator==(const LogoffActiveSession&, const LogoffActiveSession&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
// An unrecognised panel name leaves this command in place with panel set to Unknown. That differs
// from the command Unknown, so code that handles commands has to deal with both cases.
struct OpenSystemPanel {
    SystemPanel panel = SystemPanel::Unknown;
    friend bool operator==(const OpenSystemPanel&, const OpenSystemPanel&) = default;
};
// Has no fields, so the kind that was received is lost, and two unrecognised commands compare
// equal.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

// These overloads sit in the same namespace as their structs so that argument-dependent lookup
// through type_tag finds them. The commands without fields have no overload here.
constexpr auto json_schema(type_tag<SetInputDisabled>) {
    return record<SetInputDisabled>("SetInputDisabled", field("disabled", &SetInputDisabled::disabled));
}
constexpr auto json_schema(type_tag<SetBlackout>) {
    return record<SetBlackout>("SetBlackout", field("enabled", &SetBlackout::enabled));
}
constexpr auto json_schema(type_tag<SetWallpaperRemoved>) {
    return record<SetWallpaperRemoved>("SetWallpaperRemoved",
                                       field("removed", &SetWallpaperRemoved::removed));
}
constexpr auto json_schema(type_tag<SetShowHostCursor>) {
    return record<SetShowHostCursor>("SetShowHostCursor", field("shown", &SetShowHostCursor::shown));
}
constexpr auto json_schema(type_tag<SetQuality>) {
    return record<SetQuality>("SetQuality", field("quality", &SetQuality::quality));
}
constexpr auto json_schema(type_tag<SetPaused>) {
    return record<SetPaused>("SetPaused", field("paused", &SetPaused::paused));
}
constexpr auto json_schema(type_tag<SetDisplayResolution>) {
    return record<SetDisplayResolution>("SetDisplayResolution", field("width", &SetDisplayResolution::width),
                                        field("height", &SetDisplayResolution::height));
}
constexpr auto json_schema(type_tag<SetCaptureScale>) {
    return record<SetCaptureScale>("SetCaptureScale", field("width", &SetCaptureScale::width),
                                   field("height", &SetCaptureScale::height));
}
constexpr auto json_schema(type_tag<SetMonitor>) {
    return record<SetMonitor>("SetMonitor", field("id", &SetMonitor::id));
}
constexpr auto json_schema(type_tag<OpenSystemPanel>) {
    return record<OpenSystemPanel>("OpenSystemPanel", field("panel", &OpenSystemPanel::panel));
}

using Variant =
    std::variant<SendCtrlAltDel, ForceKeyframe, LockWorkstation, Reboot, SetInputDisabled, SetBlackout,
                 SetWallpaperRemoved, SetShowHostCursor, SetQuality, SetPaused, SetDisplayResolution,
                 SetCaptureScale, SetMonitor, LogoffActiveSession, Shutdown, OpenSystemPanel, Unknown>;

}  // namespace host_control_cmd

// A struct rather than an alias, which gives the commands their HostControlCmd:: spelling and lets
// json_schema be overloaded for it. The inherited constructors allow building it straight from an
// alternative, such as HostControlCmd{SetPaused{true}}. std::variant_size is not specialised for
// the derived type, so ask it about host_control_cmd::Variant.
struct HostControlCmd : host_control_cmd::Variant {
    using SendCtrlAltDel = host_control_cmd::SendCtrlAltDel;
    using ForceKeyframe = host_control_cmd::ForceKeyframe;
    using LockWorkstation = host_control_cmd::LockWorkstation;
    using Reboot = host_control_cmd::Reboot;
    using SetInputDisabled = host_control_cmd::SetInputDisabled;
    using SetBlackout = host_control_cmd::SetBlackout;
    using SetWallpaperRemoved = host_control_cmd::SetWallpaperRemoved;
    using SetShowHostCursor = host_control_cmd::SetShowHostCursor;
    using SetQuality = host_control_cmd::SetQuality;
    using SetPaused = host_control_cmd::SetPaused;
    using SetDisplayResolution = host_control_cmd::SetDisplayResolution;
    using SetCaptureScale = host_control_cmd::SetCaptureScale;
    using SetMonitor = host_control_cmd::SetMonitor;
    using LogoffActiveSession = host_control_cmd::LogoffActiveSession;
    using Shutdown = host_control_cmd::Shutdown;
    using OpenSystemPanel = host_control_cmd::OpenSystemPanel;
    using Unknown = host_control_cmd::Unknown;

    using host_control_cmd::Variant::Variant;
};

// One name per alternative, in the order of Variant: SetQuality has index 8 and so does
// "set_quality", while Unknown and "unknown" are both at 16. Adding an alternative in the middle
// without its name at the same index would shift every later name onto the wrong command.
inline constexpr std::string_view kHostControlCmdNames[] = {
    "send_ctrl_alt_del",
    "force_keyframe",
    "lock_workstation",
    "reboot",
    "set_input_disabled",
    "set_blackout",
    "set_wallpaper_removed",
    "set_show_host_cursor",
    "set_quality",
    "set_paused",
    "set_display_resolution",
    "set_capture_scale",
    "set_monitor",
    "logoff_active_session",
    "shutdown",
    "open_system_panel",
    "unknown",
};

// The catch-all passed here has to match the entry that lines up with Unknown in the name table.
constexpr auto json_schema(type_tag<HostControlCmd>) {
    return tagged<HostControlCmd>("HostControlCmd", "kind", kHostControlCmdNames, "unknown");
}

// The written kind of a command ("set_quality", "unknown" for the catch-all),
// looked up by its alternative, never taken from what the viewer sent.
std::string_view host_control_cmd_kind(const HostControlCmd& cmd);

// The host's answer to one command: `error` is empty when it was carried out.
struct HostControlResult {
    // An owned string, so the result stays valid after the command it answers is gone.
    std::string cmd;
    // Success is the absence of a value. An optional holding an empty string still counts as an
    // error, so test has_value() and not the text.
    std::optional<std::string> error;

    // A result for `command`, with the failure's text when `error` holds one.
    static HostControlResult for_command(const HostControlCmd& command,
                                         std::optional<std::string> error = {});

    friend bool operator==(const HostControlResult&, const HostControlResult&) = default;
};

constexpr auto json_schema(type_tag<HostControlResult>) {
    return record<HostControlResult>("HostControlResult", field("cmd", &HostControlResult::cmd),
                                     field("error", &HostControlResult::error));
}

}  // namespace ov::proto
