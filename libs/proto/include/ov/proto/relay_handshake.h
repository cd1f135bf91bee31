// The relay handshake: the client's one ClientHello on the control stream and
// the RelayHello messages it reads until it is paired with its peer. Unlike
// the session messages these are tagged with "type", as the relay expects.
//
// ClientHello carries secrets (the session password, tickets). It has no log
// or debug form on purpose: log the variant name and the code, never the
// message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/proto/json_schema.h"
#include "ov/proto/session_code.h"

namespace ov::proto {

// An X25519 public key; in JSON an array of 32 numbers, not base64.
using PublicKey = std::array<std::uint8_t, 32>;

// The relay protocol version that a host registration announces.
inline constexpr std::uint32_t kRelayProtocolVersion = 4;

// Device and user identifiers are UUIDs in their 36-character lower-case
// hyphenated text; addresses are socket addresses as text ("192.0.2.1:4433",
// "[2001:db8::1]:4433"), checked by whoever uses them.
namespace client_hello {

// An empty optional here is written as an explicit null, since the fields below keep automatic
// presence, and both an absent key and a null read back as nothing. The plain members must be
// present and refuse null.
struct RegisterHost {
    // The initialiser only serves messages built in code. When reading, the key is required, so a
    // message without it fails instead of being taken as version 4.
    std::uint32_t protocol_version = kRelayProtocolVersion;
    std::optional<SessionCode> desired_code;  // none lets the relay choose
    std::optional<std::string> password;
    std::optional<std::string> owner_device_id;
    // The braces matter: a std::array member declared without them would start with indeterminate
    // bytes in a default-initialised object.
    PublicKey e2e_pubkey{};
    std::optional<std::string> code_mode_access;
    std::optional<std::string> display_name;
    // An empty list is still written, as [], and the key may not be left out when reading;
    // PeerCandidate's list of the same name is more lenient.
    std::vector<std::string> local_addrs;
    std::optional<std::string> host_fingerprint;
    friend bool operator==(const RegisterHost&, const RegisterHost&) = default;
};
// Unlike a host's desired_code, the code is a plain member here: a viewer must name the session it
// joins, so an absent or null code fails to read.
struct JoinViewer {
    std::uint32_t protocol_version = kRelayProtocolVersion;
    SessionCode code;
    std::optional<std::string> password;
    std::optional<std::string> viewer_user_id;
    std::optional<std::string> viewer_org_id;
    PublicKey e2e_pubkey{};
    std::vector<std::string> local_addrs;
    friend bool operator==(const JoinViewer&, const JoinViewer&) = default;
};
// Carries a ticket where RegisterHost has a code and a password, and has no optional members, so
// all four keys are required.
struct RegisterHostWithTicket {
    std::uint32_t protocol_version = kRelayProtocolVersion;
    std::string ticket;
    PublicKey e2e_pubkey{};
    std::vector<std::string> local_addrs;
    friend bool operator==(const RegisterHostWithTicket&, const RegisterHostWithTicket&) = default;
};
// Has the same members as RegisterHostWithTicket, so only the "type" tag tells the two apart on
// the wire. Keeping them separate types lets the variant be queried by type.
struct JoinViewerWithTicket {
    std::uint32_t protocol_version = kRelayProtocolVersion;
    std::string ticket;
    PublicKey e2e_pubkey{};
    std::vector<std::string> local_addrs;
    friend bool operator==(const JoinViewerWithTicket&, const JoinViewerWithTicket&) = default;
};
// Having no members, any two values compare equal. The defaulted comparison is still needed,
// because comparing two variants requires == on each alternative.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

// The order of the fields is part of the format: keys are written in this order, and the array
// form of a record is matched by position. The key texts are what peers see, while the record name
// only serves error texts.
constexpr auto json_schema(type_tag<RegisterHost>) {
    return record<RegisterHost>(
        "RegisterHost", field("protocol_version", &RegisterHost::protocol_version),
        field("desired_code", &RegisterHost::desired_code), field("password", &RegisterHost::password),
        field("owner_device_id", &RegisterHost::owner_device_id),
        field("e2e_pubkey", &RegisterHost::e2e_pubkey),
        field("code_mode_access", &RegisterHost::code_mode_access),
        field("display_name", &RegisterHost::display_name), field("local_addrs", &RegisterHost::local_addrs),
        field("host_fingerprint", &RegisterHost::host_fingerprint));
}
constexpr auto json_schema(type_tag<JoinViewer>) {
    return record<JoinViewer>("JoinViewer", field("protocol_version", &JoinViewer::protocol_version),
                              field("code", &JoinViewer::code), field("password", &JoinViewer::password),
                              field("viewer_user_id", &JoinViewer::viewer_user_id),
                              field("viewer_org_id", &JoinViewer::viewer_org_id),
                              field("e2e_pubkey", &JoinViewer::e2e_pubkey),
                              field("local_addrs", &JoinViewer::local_addrs));
}
// No field options are given, so nothing may be omitted: an object without "local_addrs" fails
// even when there are no addresses to send.
constexpr auto json_schema(type_tag<RegisterHostWithTicket>) {
    return record<RegisterHostWithTicket>(
        "RegisterHostWithTicket", field("protocol_version", &RegisterHostWithTicket::protocol_version),
        field("ticket", &RegisterHostWithTicket::ticket),
        field("e2e_pubkey", &RegisterHostWithTicket::e2e_pubkey),
        field("local_addrs", &RegisterHostWithTicket::local_addrs));
}
constexpr auto json_schema(type_tag<JoinViewerWithTicket>) {
    return record<JoinViewerWithTicket>("JoinViewerWithTicket",
                                        field("protocol_version", &JoinViewerWithTicket::protocol_version),
                                        field("ticket", &JoinViewerWithTicket::ticket),
                                        field("e2e_pubkey", &JoinViewerWithTicket::e2e_pubkey),
                                        field("local_addrs", &JoinViewerWithTicket::local_addrs));
}

using Variant = std::variant<RegisterHost, JoinViewer, RegisterHostWithTicket, JoinViewerWithTicket, Unknown>;

}  // namespace client_hello

// A default-constructed ClientHello holds a RegisterHost, the first alternative, not Unknown. The
// inherited constructors let an alternative convert directly into a ClientHello, and the aliases
// make each one reachable as ClientHello::JoinViewer and so on.
struct ClientHello : client_hello::Variant {
    using RegisterHost = client_hello::RegisterHost;
    using JoinViewer = client_hello::JoinViewer;
    using RegisterHostWithTicket = client_hello::RegisterHostWithTicket;
    using JoinViewerWithTicket = client_hello::JoinViewerWithTicket;
    using Unknown = client_hello::Unknown;

    using client_hello::Variant::Variant;
};

// Names pair with alternatives by index, so this list and the variant must change together:
// names[2], "RegisterHostWithTicket", labels the third alternative. No catch-all is passed, so
// Unknown stands only for the literal name "Unknown", not for other unrecognised names.
constexpr auto json_schema(type_tag<ClientHello>) {
    return tagged<ClientHello>(
        "ClientHello", "type",
        {"RegisterHost", "JoinViewer", "RegisterHostWithTicket", "JoinViewerWithTicket", "Unknown"});
}

namespace relay_hello {

// The code the relay assigned; `requested_was` holds the code the host asked
// for when the relay had to assign another.
struct HostRegistered {
    SessionCode code;
    std::optional<SessionCode> requested_was;
    friend bool operator==(const HostRegistered&, const HostRegistered&) = default;
};
// The message is its tag alone, {"type":"WaitingForViewer"}. Like the other memberless
// alternatives it has no record schema here, as there are no fields to map.
struct WaitingForViewer {
    friend bool operator==(const WaitingForViewer&, const WaitingForViewer&) = default;
};
struct ViewerJoined {
    friend bool operator==(const ViewerJoined&, const ViewerJoined&) = default;
};
struct PeerConnected {
    friend bool operator==(const PeerConnected&, const PeerConnected&) = default;
};
// Every member is optional, so a bare {"type":"ViewerInfo"} reads with all three empty; writing
// that value gives three explicit nulls.
struct ViewerInfo {
    std::optional<std::string> display_name;
    std::optional<std::string> phone;
    std::optional<std::string> avatar;
    friend bool operator==(const ViewerInfo&, const ViewerInfo&) = default;
};
struct PeerCandidate {
    std::string addr;
    PublicKey peer_e2e_pubkey{};
    std::vector<std::string> local_addrs;
    friend bool operator==(const PeerCandidate&, const PeerCandidate&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
// Keeps neither the unrecognised name nor its other keys, so two different unrecognised messages
// compare equal once read.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

// The code is required; "requested_was" may be absent or null, and both read as no replacement
// having been reported.
constexpr auto json_schema(type_tag<HostRegistered>) {
    return record<HostRegistered>("HostRegistered", field("code", &HostRegistered::code),
                                  field("requested_was", &HostRegistered::requested_was));
}
constexpr auto json_schema(type_tag<ViewerInfo>) {
    return record<ViewerInfo>("ViewerInfo", field("display_name", &ViewerInfo::display_name),
                              field("phone", &ViewerInfo::phone), field("avatar", &ViewerInfo::avatar));
}
// `defaulted` lets a message without "local_addrs" read as an empty list. A null is still refused,
// and the key is always written. The address and the public key remain required.
constexpr auto json_schema(type_tag<PeerCandidate>) {
    return record<PeerCandidate>("PeerCandidate", field("addr", &PeerCandidate::addr),
                                 field("peer_e2e_pubkey", &PeerCandidate::peer_e2e_pubkey),
                                 field("local_addrs", &PeerCandidate::local_addrs, defaulted));
}
// The message text is required, so {"type":"Error"} on its own fails to read instead of giving an
// empty text.
constexpr auto json_schema(type_tag<Error>) {
    return record<Error>("Error", field("message", &Error::message));
}

using Variant = std::variant<HostRegistered, WaitingForViewer, ViewerJoined, PeerConnected, ViewerInfo,
                             PeerCandidate, Error, Unknown>;

}  // namespace relay_hello

// The aliases also keep the two directions apart: RelayHello::Unknown and ClientHello::Unknown are
// different types from different namespaces.
struct RelayHello : relay_hello::Variant {
    using HostRegistered = relay_hello::HostRegistered;
    using WaitingForViewer = relay_hello::WaitingForViewer;
    using ViewerJoined = relay_hello::ViewerJoined;
    using PeerConnected = relay_hello::PeerConnected;
    using ViewerInfo = relay_hello::ViewerInfo;
    using PeerCandidate = relay_hello::PeerCandidate;
    using Error = relay_hello::Error;
    using Unknown = relay_hello::Unknown;

    using relay_hello::Variant::Variant;
};

// The last argument makes Unknown the catch-all, so a message type this build does not know still
// reads. For example, {"type":"Foo","x":1} matches no name, so it becomes the alternative at index
// 7, where index_of_name finds "Unknown", and "x" is ignored. Written again it gives
// {"type":"Unknown"}, so the original cannot be forwarded from the parsed value. A catch-all must
// have no fields and must appear in the list, which follows the variant's order.
constexpr auto json_schema(type_tag<RelayHello>) {
    return tagged<RelayHello>("RelayHello", "type",
                              {"HostRegistered", "WaitingForViewer", "ViewerJoined", "PeerConnected",
                               "ViewerInfo", "PeerCandidate", "Error", "Unknown"},
                              "Unknown");
}

}  // namespace ov::proto
