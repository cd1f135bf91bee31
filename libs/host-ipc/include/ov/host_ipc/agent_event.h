// Events from the agent to the daemon on the agent socket, and the event type
// of the capture and cursor loops inside one process. `frame` normally
// travels as a binary video frame (framing.h); as JSON its data is base64.
//
// The two PNG members differ on purpose: cursor_image carries a number array
// that the session engine copies into the viewer's cursor record unchanged,
// clipboard_image_changed carries base64.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ov/proto/cursor.h"
#include "ov/proto/file_ops.h"
#include "ov/proto/json_schema.h"
#include "ov/proto/monitor_list.h"

namespace ov::host_ipc {

namespace agent_event {

// Models what the agent reports as plain value structs, joined in one std::variant and wrapped as
// AgentEvent. An event normally leaves as a JSON object whose `kind` names the alternative, with
// its fields laid out by that struct's json_schema overload. A Frame can also go out through
// write_video_frame, and read_agent_frame turns both forms into the same AgentEvent, so the
// consumer need not know which was used. The kind texts at the end are matched to Variant by
// position and must keep its order.
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};

// One H.264 access unit.
struct Frame {
    // In the binary form this value and the keyframe byte make up the 9 bytes in front of the
    // access unit. An access unit of 1,000 bytes takes 1,013 bytes on the socket that way, against
    // 1,336 characters for its base64 alone.
    std::uint64_t pts_us = 0;
    bool keyframe = false;
    std::vector<std::uint8_t> data{};
    bool operator==(const Frame&) const = default;
};

// Names a cursor kind without any pixels; CursorImage is the event that carries a picture.
struct CursorChanged {
    proto::CursorKind cursor{};
    bool operator==(const CursorChanged&) const = default;
};

// Normalised position on the captured display.
struct CursorPosition {
    float x = 0;
    float y = 0;
    // Compares floats exactly: positions one rounding step apart are unequal, and a NaN coordinate
    // makes an event unequal even to itself.
    bool operator==(const CursorPosition&) const = default;
};

// Carries a monitor list, not a difference from the previous one. SetMonitor picks a display from
// such a list by its id.
struct MonitorsChanged {
    proto::MonitorList list{};
    bool operator==(const MonitorsChanged&) const = default;
};

// `hardware` is a flag of its own, so a reader need not work it out from the backend's name.
struct EncoderInfo {
    std::string backend{};
    bool hardware = false;
    bool operator==(const EncoderInfo&) const = default;
};

struct HostLocked {
    bool locked = false;
    bool operator==(const HostLocked&) const = default;
};

// The hotspot travels with the picture it belongs to, so the two cannot get out of step.
struct CursorImage {
    // As a number array a byte costs up to four characters with its comma, so 1,000 bytes can
    // reach about 4,000 characters, where base64 needs 1,336.
    std::vector<std::uint8_t> png{};  // a number array on the link
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    bool operator==(const CursorImage&) const = default;
};

struct ClipboardChanged {
    std::string text{};
    bool operator==(const ClipboardChanged&) const = default;
};

// A clipboard picture can be large, and its base64 has to fit a 64 MiB frame body, which keeps the
// PNG somewhat below 48 MiB.
struct ClipboardImageChanged {
    std::vector<std::uint8_t> png{};  // base64 on the link
    bool operator==(const ClipboardImageChanged&) const = default;
};

struct ClipboardFileList {
    std::vector<proto::ClipboardFileEntry> files{};
    bool operator==(const ClipboardFileList&) const = default;
};

// One Opus packet.
struct Audio {
    // Audio has no binary frame like video's, so these packets go as JSON with base64 data.
    std::uint64_t pts_us = 0;
    std::vector<std::uint8_t> encoded{};
    bool operator==(const Audio&) const = default;
};

// Has the same name as the proto type it wraps. The proto:: on the member is needed: without it
// the name would mean this struct, which is still incomplete at that point.
struct FileOpResponse {
    proto::FileOpResponse resp{};
    bool operator==(const FileOpResponse&) const = default;
};

// Refers to a transfer by its id and gives one position in it; it does not name a single chunk.
struct FileTransferAck {
    std::uint64_t transfer_id = 0;
    std::uint64_t written_through = 0;
    bool operator==(const FileTransferAck&) const = default;
};

// File data on its way to the daemon. `eof` is independent of `bytes`, so the type allows a last
// chunk with data as well as an empty one that just closes the transfer, as a file of zero bytes
// would need.
struct FileTransferChunk {
    std::uint64_t transfer_id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes{};
    bool eof = false;
    bool operator==(const FileTransferChunk&) const = default;
};

struct Exiting {
    bool operator==(const Exiting&) const = default;
};

using proto::field;

// Describes the JSON form only; the binary video frame has its fixed layout in framing.h. A field
// added here would not appear in that layout by itself.
constexpr auto json_schema(proto::type_tag<Frame>) {
    return proto::record<Frame>("AgentEvent::Frame", field("pts_us", &Frame::pts_us),
                                field("keyframe", &Frame::keyframe), field("data", &Frame::data, proto::ipc_base64));
}
constexpr auto json_schema(proto::type_tag<CursorChanged>) {
    return proto::record<CursorChanged>("AgentEvent::CursorChanged", field("cursor", &CursorChanged::cursor));
}
constexpr auto json_schema(proto::type_tag<CursorPosition>) {
    return proto::record<CursorPosition>("AgentEvent::CursorPosition", field("x", &CursorPosition::x),
                                         field("y", &CursorPosition::y));
}
constexpr auto json_schema(proto::type_tag<MonitorsChanged>) {
    return proto::record<MonitorsChanged>("AgentEvent::MonitorsChanged", field("list", &MonitorsChanged::list));
}
constexpr auto json_schema(proto::type_tag<EncoderInfo>) {
    return proto::record<EncoderInfo>("AgentEvent::EncoderInfo", field("backend", &EncoderInfo::backend),
                                      field("hardware", &EncoderInfo::hardware));
}
constexpr auto json_schema(proto::type_tag<HostLocked>) {
    return proto::record<HostLocked>("AgentEvent::HostLocked", field("locked", &HostLocked::locked));
}
// `png` is left without ipc_base64 on purpose. Adding it for symmetry with clipboard_image_changed
// would change what the session engine copies into the viewer's cursor record.
constexpr auto json_schema(proto::type_tag<CursorImage>) {
    return proto::record<CursorImage>("AgentEvent::CursorImage", field("png", &CursorImage::png),
                                      field("hotspot_x", &CursorImage::hotspot_x),
                                      field("hotspot_y", &CursorImage::hotspot_y));
}
constexpr auto json_schema(proto::type_tag<ClipboardChanged>) {
    return proto::record<ClipboardChanged>("AgentEvent::ClipboardChanged", field("text", &ClipboardChanged::text));
}
constexpr auto json_schema(proto::type_tag<ClipboardImageChanged>) {
    return proto::record<ClipboardImageChanged>("AgentEvent::ClipboardImageChanged",
                                                field("png", &ClipboardImageChanged::png, proto::ipc_base64));
}
constexpr auto json_schema(proto::type_tag<ClipboardFileList>) {
    return proto::record<ClipboardFileList>("AgentEvent::ClipboardFileList", field("files", &ClipboardFileList::files));
}
// The data key is `encoded`, not `data` as in Frame, so the two schemas are not interchangeable.
constexpr auto json_schema(proto::type_tag<Audio>) {
    return proto::record<Audio>("AgentEvent::Audio", field("pts_us", &Audio::pts_us),
                                field("encoded", &Audio::encoded, proto::ipc_base64));
}
constexpr auto json_schema(proto::type_tag<FileOpResponse>) {
    return proto::record<FileOpResponse>("AgentEvent::FileOpResponse", field("resp", &FileOpResponse::resp));
}
constexpr auto json_schema(proto::type_tag<FileTransferAck>) {
    return proto::record<FileTransferAck>("AgentEvent::FileTransferAck",
                                          field("transfer_id", &FileTransferAck::transfer_id),
                                          field("written_through", &FileTransferAck::written_through));
}
// Shares its kind text with the command of the same name but has the extra key `eof`. The message
// type being read, AgentEvent or AgentBound, decides which of the two schemas applies.
constexpr auto json_schema(proto::type_tag<FileTransferChunk>) {
    return proto::record<FileTransferChunk>("AgentEvent::FileTransferChunk",
                                            field("transfer_id", &FileTransferChunk::transfer_id),
                                            field("offset", &FileTransferChunk::offset),
                                            field("bytes", &FileTransferChunk::bytes, proto::ipc_base64),
                                            field("eof", &FileTransferChunk::eof));
}

using Variant = std::variant<Heartbeat, Frame, CursorChanged, CursorPosition, MonitorsChanged, EncoderInfo, HostLocked,
                             CursorImage, ClipboardChanged, ClipboardImageChanged, ClipboardFileList, Audio,
                             FileOpResponse, FileTransferAck, FileTransferChunk, Exiting>;

}  // namespace agent_event

// Gives the variant a type of its own, to which the schema below can be attached. Any of the event
// structs converts to it through the inherited constructors, and a default-constructed AgentEvent
// holds Heartbeat.
struct AgentEvent : agent_event::Variant {
    using Heartbeat = agent_event::Heartbeat;
    using Frame = agent_event::Frame;
    using CursorChanged = agent_event::CursorChanged;
    using CursorPosition = agent_event::CursorPosition;
    using MonitorsChanged = agent_event::MonitorsChanged;
    using EncoderInfo = agent_event::EncoderInfo;
    using HostLocked = agent_event::HostLocked;
    using CursorImage = agent_event::CursorImage;
    using ClipboardChanged = agent_event::ClipboardChanged;
    using ClipboardImageChanged = agent_event::ClipboardImageChanged;
    using ClipboardFileList = agent_event::ClipboardFileList;
    using Audio = agent_event::Audio;
    using FileOpResponse = agent_event::FileOpResponse;
    using FileTransferAck = agent_event::FileTransferAck;
    using FileTransferChunk = agent_event::FileTransferChunk;
    using Exiting = agent_event::Exiting;

    using agent_event::Variant::Variant;

    // Returns the same object seen as its std::variant base, without a copy, so a change made
    // through the non-const overload changes this event.
    const agent_event::Variant& variant() const { return *this; }
    agent_event::Variant& variant() { return *this; }
    // Both sides are reduced to the base type first, so the comparison is the variant's own and
    // this operator does not call itself.
    friend bool operator==(const AgentEvent& a, const AgentEvent& b) { return a.variant() == b.variant(); }
};

// Texts and alternatives pair up by position: counting from 0, "audio" and Audio are both at 11. A
// new event needs its struct, a place in Variant, an alias in AgentEvent and its text at the
// matching place here, plus a json_schema overload if it has fields.
constexpr auto json_schema(proto::type_tag<AgentEvent>) {
    return proto::tagged<AgentEvent>(
        "AgentEvent", "kind",
        {"heartbeat", "frame", "cursor_changed", "cursor_position", "monitors_changed", "encoder_info", "host_locked",
         "cursor_image", "clipboard_changed", "clipboard_image_changed", "clipboard_file_list", "audio",
         "file_op_response", "file_transfer_ack", "file_transfer_chunk", "exiting"});
}

}  // namespace ov::host_ipc

// Compiled once, in the module's own source.
OV_PROTO_JSON_EXTERN(ov::host_ipc::AgentEvent);
