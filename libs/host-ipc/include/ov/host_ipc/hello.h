// The first frame on every local connection and its one answer. The kind of
// the Hello names the dialect that follows: agent (AgentEvent in, AgentBound
// out) or ui (UiBound in, UiEvent out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ov/proto/json_schema.h"

namespace ov::host_ipc {

// Shared by the agent and the UI dialect.
inline constexpr std::uint32_t kProtocolVersion = 5;

namespace hello {

struct Agent {
    Agent() = default;
    Agent(std::uint32_t version, std::uint32_t id, std::optional<bool> flow_control = std::nullopt)
        : protocol_version(version), session_id(id), video_flow_control(flow_control) {}

    std::uint32_t protocol_version = kProtocolVersion;
    std::uint32_t session_id = 0;  // the agent process's real Unix user id
    // The agent follows set_video_held and set_bitrate. Left out by agents
    // that do not know them, which the daemon then never sends them.
    std::optional<bool> video_flow_control;
    bool operator==(const Agent&) const = default;
};

struct Ui {
    std::uint32_t protocol_version = kProtocolVersion;
    bool operator==(const Ui&) const = default;
};

constexpr auto json_schema(proto::type_tag<Agent>) {
    return proto::record<Agent>("Hello::Agent", proto::field("protocol_version", &Agent::protocol_version),
                                proto::field("session_id", &Agent::session_id),
                                proto::field("video_flow_control", &Agent::video_flow_control, proto::omit_empty));
}

constexpr auto json_schema(proto::type_tag<Ui>) {
    return proto::record<Ui>("Hello::Ui", proto::field("protocol_version", &Ui::protocol_version));
}

using Variant = std::variant<Agent, Ui>;

}  // namespace hello

struct Hello : hello::Variant {
    using Agent = hello::Agent;
    using Ui = hello::Ui;

    using hello::Variant::Variant;

    const hello::Variant& variant() const { return *this; }
    hello::Variant& variant() { return *this; }
    friend bool operator==(const Hello& a, const Hello& b) { return a.variant() == b.variant(); }
};

constexpr auto json_schema(proto::type_tag<Hello>) { return proto::tagged<Hello>("Hello", "kind", {"agent", "ui"}); }

namespace hello_ack {

struct Ok {
    bool operator==(const Ok&) const = default;
};

struct VersionMismatch {
    std::uint32_t service_version = kProtocolVersion;  // the accepting side's own version
    bool operator==(const VersionMismatch&) const = default;
};

struct Rejected {
    std::string reason{};
    bool operator==(const Rejected&) const = default;
};

constexpr auto json_schema(proto::type_tag<Ok>) { return proto::record<Ok>("HelloAck::Ok"); }

constexpr auto json_schema(proto::type_tag<VersionMismatch>) {
    return proto::record<VersionMismatch>("HelloAck::VersionMismatch",
                                          proto::field("service_version", &VersionMismatch::service_version));
}

constexpr auto json_schema(proto::type_tag<Rejected>) {
    return proto::record<Rejected>("HelloAck::Rejected", proto::field("reason", &Rejected::reason));
}

using Variant = std::variant<Ok, VersionMismatch, Rejected>;

}  // namespace hello_ack

struct HelloAck : hello_ack::Variant {
    using Ok = hello_ack::Ok;
    using VersionMismatch = hello_ack::VersionMismatch;
    using Rejected = hello_ack::Rejected;

    using hello_ack::Variant::Variant;

    const hello_ack::Variant& variant() const { return *this; }
    hello_ack::Variant& variant() { return *this; }
    friend bool operator==(const HelloAck& a, const HelloAck& b) { return a.variant() == b.variant(); }
};

constexpr auto json_schema(proto::type_tag<HelloAck>) {
    return proto::tagged<HelloAck>("HelloAck", "kind", {"ok", "version_mismatch", "rejected"});
}

// The agent's Hello: protocol 5 and the real user id of this process.
Hello agent_hello();
// The desktop application's Hello: protocol 5.
Hello ui_hello();

// Log forms: Agent { protocol_version: 5, session_id: 501 }, Ok,
// VersionMismatch { service_version: 5 }, Rejected { reason: "..." }.
std::string to_string(const Hello& hello);
std::string to_string(const HelloAck& ack);

}  // namespace ov::host_ipc

// Compiled once, in the module's own source.
OV_PROTO_JSON_EXTERN(ov::host_ipc::Hello);
OV_PROTO_JSON_EXTERN(ov::host_ipc::HelloAck);
