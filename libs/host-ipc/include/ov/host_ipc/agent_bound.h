// Commands from the daemon to the agent on the agent socket, one per JSON
// frame after the handshake. The relay session engine produces them (viewer
// input, host-control commands, keyframe nudges, un-pausing); the agent
// decides which it acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/proto/file_ops.h"
#include "ov/proto/host_control.h"
#include "ov/proto/input_event.h"
#include "ov/proto/json_schema.h"

namespace ov::host_ipc {

namespace agent_bound {

// Models the daemon's commands as plain value structs, gathers them in one std::variant and wraps
// that in AgentBound, the message type that write_framed and read_framed carry over the socket. A
// command with fields has a json_schema overload that binds its JSON keys to its members; a
// command without fields has none and is told apart by its kind alone. A sender converts a command
// struct into AgentBound, and the schema at the end names the held alternative in the `kind` key,
// from which the reader picks the struct to fill. That pairing goes by position, so Variant and
// the list of kind texts must keep the same order.
struct HeartbeatPing {
    bool operator==(const HeartbeatPing&) const = default;
};

// Wraps the shared input type instead of repeating its fields, so the event's JSON form is the one
// proto defines, nested under the key `event`.
struct InjectInput {
    proto::InputEvent event;
    bool operator==(const InjectInput&) const = default;
};

struct ForceKeyframe {
    bool operator==(const ForceKeyframe&) const = default;
};

// Sets one of the two limits on the encoder's rate; SetBitrate carries the other, and the lower of
// them applies.
struct SetQuality {
    proto::Quality quality{};
    bool operator==(const SetQuality&) const = default;
};

// Selects the display whose MonitorInfo id is this text.
struct SetMonitor {
    // A text id, not a position in the monitor list, so a list that changes order does not change
    // which display is meant.
    std::string id{};
    bool operator==(const SetMonitor&) const = default;
};

// Works one way: this set has no unlocking command. The lock state travels in the other direction,
// as AgentEvent::HostLocked.
struct LockWorkstation {
    bool operator==(const LockWorkstation&) const = default;
};

// Like the other on/off commands here, this carries the wanted state and not a toggle, so sending
// it twice asks for the same thing as sending it once.
struct SetInputDisabled {
    bool disabled = false;
    bool operator==(const SetInputDisabled&) const = default;
};

// Carries the switch alone; the window classes and title patterns come separately in
// SetBlackoutLists.
struct SetBlackout {
    bool enabled = false;
    bool operator==(const SetBlackout&) const = default;
};

// Mind the sense of the flag: true asks for the wallpaper to be gone, and the default false asks
// for it to be present.
struct SetWallpaperRemoved {
    bool removed = false;
    bool operator==(const SetWallpaperRemoved&) const = default;
};

struct SetShowHostCursor {
    bool shown = false;
    bool operator==(const SetShowHostCursor&) const = default;
};

// True lifts the restriction, so a default-constructed command stands for the restricted state.
struct SetFileTransferUnrestricted {
    bool unrestricted = false;
    bool operator==(const SetFileTransferUnrestricted&) const = default;
};

// Separate from SetVideoHeld: this one is not tied to the flow control offer in the agent's hello.
struct SetPaused {
    bool paused = false;
    bool operator==(const SetPaused&) const = default;
};

// 0 by 0 asks for the mode in use before the first switch.
struct SetDisplayResolution {
    // Both sizes start at 0, so a default-constructed command is not a no-op: it asks for the
    // earlier mode to come back.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetDisplayResolution&) const = default;
};

// Given as a width and a height, not as a factor. It has the same two fields as
// SetDisplayResolution, so the kind text is what keeps the two apart on the link.
struct SetCaptureScale {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SetCaptureScale&) const = default;
};

// The reply comes back as AgentEvent::FileOpResponse. The request type is proto's own and is
// nested under `req` unchanged.
struct FileOp {
    proto::FileOpRequest req;
    bool operator==(const FileOp&) const = default;
};

// File data on its way to the agent. Unlike the event of the same name it has no eof flag, so a
// chunk does not say whether it is the last. Base64 turns 3 bytes into 4 characters and a frame
// body may hold 64 MiB, so `bytes` has to stay somewhat below 48 MiB to leave room for the other
// keys.
struct FileTransferChunk {
    std::uint64_t transfer_id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes{};  // base64 on the link
    bool operator==(const FileTransferChunk&) const = default;
};

// Concerns the opposite direction to the chunk above: downloads reach the daemon as
// AgentEvent::FileTransferChunk, and transfer_id ties the credit to one of them.
struct FileTransferDownloadCredit {
    std::uint64_t transfer_id = 0;
    std::uint64_t bytes = 0;  // a count of bytes, not data
    bool operator==(const FileTransferDownloadCredit&) const = default;
};

// An absent list means none; each list travels as one text.
struct SetBlackoutLists {
    // In memory an absent list and an empty text are different values and compare unequal, so use
    // nullopt, not "", to say there is none.
    std::optional<std::string> window_classes{};
    std::optional<std::string> title_patterns{};
    bool operator==(const SetBlackoutLists&) const = default;
};

struct OpenSystemPanel {
    proto::SystemPanel panel{};
    bool operator==(const OpenSystemPanel&) const = default;
};

// Equality compares the paths in order, so the same files listed differently are unequal commands.
struct SetClipboardFiles {
    std::vector<std::string> paths{};
    bool operator==(const SetClipboardFiles&) const = default;
};

struct SetAudioCapture {
    bool enabled = false;
    bool operator==(const SetAudioCapture&) const = default;
};

struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};

// The viewer's send path is full (held) or has room again. While held the
// agent encodes nothing; once released it encodes the newest picture. Sent
// only to an agent whose hello offered video flow control.
struct SetVideoHeld {
    // A flag and not a count: two messages with true need just one with false to release the
    // agent.
    bool held = false;
    bool operator==(const SetVideoHeld&) const = default;
};

// The bit rate the viewer's path carries, in kilobits per second; the agent
// encodes at the lower of this and its quality's rate (0: the quality's).
// Sent only to an agent whose hello offered video flow control.
struct SetBitrate {
    // Example: with a quality worth 4000, a value of 2500 gives 2500, while 6000 and 0 both give
    // 4000. Zero therefore means no limit from the path; stopping the encoder is the job of
    // SetVideoHeld.
    std::uint32_t kbps = 0;
    bool operator==(const SetBitrate&) const = default;
};

using proto::field;

// The unnamed tag parameter serves only to pick the overload. Argument-dependent lookup finds it
// through the message type, so an overload belongs in the same namespace as its struct. The quoted
// key is what goes on the link: renaming the member leaves the format alone, renaming the key
// breaks peers that use the old one.
constexpr auto json_schema(proto::type_tag<InjectInput>) {
    return proto::record<InjectInput>("AgentBound::InjectInput", field("event", &InjectInput::event));
}
constexpr auto json_schema(proto::type_tag<SetQuality>) {
    return proto::record<SetQuality>("AgentBound::SetQuality", field("quality", &SetQuality::quality));
}
constexpr auto json_schema(proto::type_tag<SetMonitor>) {
    return proto::record<SetMonitor>("AgentBound::SetMonitor", field("id", &SetMonitor::id));
}
constexpr auto json_schema(proto::type_tag<SetInputDisabled>) {
    return proto::record<SetInputDisabled>("AgentBound::SetInputDisabled",
                                           field("disabled", &SetInputDisabled::disabled));
}
// The qualified text names the record; the value sent under `kind` is the separate snake_case text
// in the AgentBound schema.
constexpr auto json_schema(proto::type_tag<SetBlackout>) {
    return proto::record<SetBlackout>("AgentBound::SetBlackout", field("enabled", &SetBlackout::enabled));
}
constexpr auto json_schema(proto::type_tag<SetWallpaperRemoved>) {
    return proto::record<SetWallpaperRemoved>("AgentBound::SetWallpaperRemoved",
                                              field("removed", &SetWallpaperRemoved::removed));
}
constexpr auto json_schema(proto::type_tag<SetShowHostCursor>) {
    return proto::record<SetShowHostCursor>("AgentBound::SetShowHostCursor", field("shown", &SetShowHostCursor::shown));
}
constexpr auto json_schema(proto::type_tag<SetFileTransferUnrestricted>) {
    return proto::record<SetFileTransferUnrestricted>(
        "AgentBound::SetFileTransferUnrestricted", field("unrestricted", &SetFileTransferUnrestricted::unrestricted));
}
constexpr auto json_schema(proto::type_tag<SetPaused>) {
    return proto::record<SetPaused>("AgentBound::SetPaused", field("paused", &SetPaused::paused));
}
constexpr auto json_schema(proto::type_tag<SetDisplayResolution>) {
    return proto::record<SetDisplayResolution>("AgentBound::SetDisplayResolution",
                                               field("width", &SetDisplayResolution::width),
                                               field("height", &SetDisplayResolution::height));
}
constexpr auto json_schema(proto::type_tag<SetCaptureScale>) {
    return proto::record<SetCaptureScale>("AgentBound::SetCaptureScale", field("width", &SetCaptureScale::width),
                                          field("height", &SetCaptureScale::height));
}
constexpr auto json_schema(proto::type_tag<FileOp>) {
    return proto::record<FileOp>("AgentBound::FileOp", field("req", &FileOp::req));
}
// ipc_base64 sets the form of the byte vector. Without it the bytes would travel as a number
// array, as cursor_image's do, and a peer expecting base64 could not read them.
constexpr auto json_schema(proto::type_tag<FileTransferChunk>) {
    return proto::record<FileTransferChunk>("AgentBound::FileTransferChunk",
                                            field("transfer_id", &FileTransferChunk::transfer_id),
                                            field("offset", &FileTransferChunk::offset),
                                            field("bytes", &FileTransferChunk::bytes, proto::ipc_base64));
}
// `bytes` is a plain number here, so it takes no ipc_base64, although the chunk schema uses the
// same key for data.
constexpr auto json_schema(proto::type_tag<FileTransferDownloadCredit>) {
    return proto::record<FileTransferDownloadCredit>("AgentBound::FileTransferDownloadCredit",
                                                     field("transfer_id", &FileTransferDownloadCredit::transfer_id),
                                                     field("bytes", &FileTransferDownloadCredit::bytes));
}
// omit_empty leaves the key out when its list is absent, which is how "none" appears on the link.
constexpr auto json_schema(proto::type_tag<SetBlackoutLists>) {
    return proto::record<SetBlackoutLists>(
        "AgentBound::SetBlackoutLists", field("window_classes", &SetBlackoutLists::window_classes, proto::omit_empty),
        field("title_patterns", &SetBlackoutLists::title_patterns, proto::omit_empty));
}
constexpr auto json_schema(proto::type_tag<OpenSystemPanel>) {
    return proto::record<OpenSystemPanel>("AgentBound::OpenSystemPanel", field("panel", &OpenSystemPanel::panel));
}
constexpr auto json_schema(proto::type_tag<SetClipboardFiles>) {
    return proto::record<SetClipboardFiles>("AgentBound::SetClipboardFiles", field("paths", &SetClipboardFiles::paths));
}
constexpr auto json_schema(proto::type_tag<SetAudioCapture>) {
    return proto::record<SetAudioCapture>("AgentBound::SetAudioCapture", field("enabled", &SetAudioCapture::enabled));
}
constexpr auto json_schema(proto::type_tag<SetVideoHeld>) {
    return proto::record<SetVideoHeld>("AgentBound::SetVideoHeld", field("held", &SetVideoHeld::held));
}
// kbps is sent even when it is 0, since 0 has a meaning of its own to the agent.
constexpr auto json_schema(proto::type_tag<SetBitrate>) {
    return proto::record<SetBitrate>("AgentBound::SetBitrate", field("kbps", &SetBitrate::kbps));
}

using Variant = std::variant<HeartbeatPing, InjectInput, ForceKeyframe, SetQuality, SetMonitor, LockWorkstation,
                             SetInputDisabled, SetBlackout, SetWallpaperRemoved, SetShowHostCursor,
                             SetFileTransferUnrestricted, SetPaused, SetDisplayResolution, SetCaptureScale, FileOp,
                             FileTransferChunk, FileTransferDownloadCredit, SetBlackoutLists, OpenSystemPanel,
                             SetClipboardFiles, SetAudioCapture, Shutdown, SetVideoHeld, SetBitrate>;

}  // namespace agent_bound

// A distinct type around the variant, so that it can have its own json_schema in this namespace.
// The inherited constructors let a command convert directly, as in
// AgentBound{AgentBound::SetPaused{true}}; a default-constructed one holds HeartbeatPing, the
// first alternative.
struct AgentBound : agent_bound::Variant {
    using HeartbeatPing = agent_bound::HeartbeatPing;
    using InjectInput = agent_bound::InjectInput;
    using ForceKeyframe = agent_bound::ForceKeyframe;
    using SetQuality = agent_bound::SetQuality;
    using SetMonitor = agent_bound::SetMonitor;
    using LockWorkstation = agent_bound::LockWorkstation;
    using SetInputDisabled = agent_bound::SetInputDisabled;
    using SetBlackout = agent_bound::SetBlackout;
    using SetWallpaperRemoved = agent_bound::SetWallpaperRemoved;
    using SetShowHostCursor = agent_bound::SetShowHostCursor;
    using SetFileTransferUnrestricted = agent_bound::SetFileTransferUnrestricted;
    using SetPaused = agent_bound::SetPaused;
    using SetDisplayResolution = agent_bound::SetDisplayResolution;
    using SetCaptureScale = agent_bound::SetCaptureScale;
    using FileOp = agent_bound::FileOp;
    using FileTransferChunk = agent_bound::FileTransferChunk;
    using FileTransferDownloadCredit = agent_bound::FileTransferDownloadCredit;
    using SetBlackoutLists = agent_bound::SetBlackoutLists;
    using OpenSystemPanel = agent_bound::OpenSystemPanel;
    using SetClipboardFiles = agent_bound::SetClipboardFiles;
    using SetAudioCapture = agent_bound::SetAudioCapture;
    using Shutdown = agent_bound::Shutdown;
    using SetVideoHeld = agent_bound::SetVideoHeld;
    using SetBitrate = agent_bound::SetBitrate;

    using agent_bound::Variant::Variant;

    const agent_bound::Variant& variant() const { return *this; }
    agent_bound::Variant& variant() { return *this; }
    // Compares through the base variants: first which alternative is held, then its fields.
    // SetBlackout{true} and SetAudioCapture{true} are thus unequal although both hold one true
    // flag.
    friend bool operator==(const AgentBound& a, const AgentBound& b) { return a.variant() == b.variant(); }
};

// The nth text belongs to the nth alternative of Variant: counting from 0, "set_paused" and
// SetPaused are both at 11. Insert a new command at the same place in both lists. Swapping two
// texts whose structs share a shape, such as "set_blackout" and "set_audio_capture", would still
// compile and would turn one command into the other.
constexpr auto json_schema(proto::type_tag<AgentBound>) {
    return proto::tagged<AgentBound>(
        "AgentBound", "kind",
        {"heartbeat_ping", "inject_input", "force_keyframe", "set_quality", "set_monitor", "lock_workstation",
         "set_input_disabled", "set_blackout", "set_wallpaper_removed", "set_show_host_cursor",
         "set_file_transfer_unrestricted", "set_paused", "set_display_resolution", "set_capture_scale", "file_op",
         "file_transfer_chunk", "file_transfer_download_credit", "set_blackout_lists", "open_system_panel",
         "set_clipboard_files", "set_audio_capture", "shutdown", "set_video_held", "set_bitrate"});
}

}  // namespace ov::host_ipc

// Compiled once, in the module's own source.
OV_PROTO_JSON_EXTERN(ov::host_ipc::AgentBound);
