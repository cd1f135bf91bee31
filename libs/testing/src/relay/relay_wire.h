// The relay's side of the handshake messages: it reads ClientHello and
// writes RelayHello. These tables are the relay's own, written from the
// message definitions rather than borrowed from the host's, so that a host
// whose writer or reader drifts from them fails against this relay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/proto/json.h"

namespace ov::testing::wire {

using Key = std::array<std::uint8_t, 32>;

// What a host sends to register without a ticket. The optional members tell "not given" from an
// empty string, while local_addrs says "no addresses" with an empty list.
struct RegisterHost {
    std::uint32_t protocol_version = 0;
    std::optional<proto::SessionCode> desired_code;
    std::optional<std::string> password;
    std::optional<std::string> owner_device_id;
    Key e2e_pubkey{};
    std::optional<std::string> code_mode_access;
    std::optional<std::string> display_name;
    std::vector<std::string> local_addrs;
    std::optional<std::string> host_fingerprint;
};
// The viewer's counterpart. Here the code is not optional: a viewer has to name the session it
// joins, whereas a host may leave desired_code null.
struct JoinViewer {
    std::uint32_t protocol_version = 0;
    proto::SessionCode code;
    std::optional<std::string> password;
    std::optional<std::string> viewer_user_id;
    std::optional<std::string> viewer_org_id;
    Key e2e_pubkey{};
    std::vector<std::string> local_addrs;
};
// The ticket takes the place of code, password and the other optional members; only the version,
// key and addresses are shared with the plain form.
struct RegisterHostWithTicket {
    std::uint32_t protocol_version = 0;
    std::string ticket;
    Key e2e_pubkey{};
    std::vector<std::string> local_addrs;
};
struct JoinViewerWithTicket {
    std::uint32_t protocol_version = 0;
    std::string ticket;
    Key e2e_pubkey{};
    std::vector<std::string> local_addrs;
};
// Has no members, so nothing of an unrecognised hello's content is kept, only the fact that one
// came.
struct UnknownHello {};

// Every member is required on the wire: an optional one comes as null, never
// left out, so the relay refuses a hello that leaves one out.
constexpr auto json_schema(proto::type_tag<RegisterHost>) {
    using proto::field;
    using proto::key_required;
    // The strings are the names on the wire and the member pointers say where the values go.
    // Renaming a member leaves the messages as they are; changing a string breaks with every peer
    // that uses the old one. key_required marks the std::optional members, whose type alone would
    // not say that the key must be there.
    return proto::record<RegisterHost>(
               "RegisterHost", field("protocol_version", &RegisterHost::protocol_version),
               field("desired_code", &RegisterHost::desired_code, key_required),
               field("password", &RegisterHost::password, key_required),
               field("owner_device_id", &RegisterHost::owner_device_id, key_required),
               field("e2e_pubkey", &RegisterHost::e2e_pubkey),
               field("code_mode_access", &RegisterHost::code_mode_access, key_required),
               field("display_name", &RegisterHost::display_name, key_required),
               field("local_addrs", &RegisterHost::local_addrs),
               field("host_fingerprint", &RegisterHost::host_fingerprint, key_required))
        .without_array_form();
}
// Overloads are told apart by their type_tag argument alone. The tag also brings this namespace
// into argument-dependent lookup, so each overload has to stay in the same namespace as its type.
constexpr auto json_schema(proto::type_tag<JoinViewer>) {
    using proto::field;
    using proto::key_required;
    return proto::record<JoinViewer>("JoinViewer", field("protocol_version", &JoinViewer::protocol_version),
                                     field("code", &JoinViewer::code),
                                     field("password", &JoinViewer::password, key_required),
                                     field("viewer_user_id", &JoinViewer::viewer_user_id, key_required),
                                     field("viewer_org_id", &JoinViewer::viewer_org_id, key_required),
                                     field("e2e_pubkey", &JoinViewer::e2e_pubkey),
                                     field("local_addrs", &JoinViewer::local_addrs))
        .without_array_form();
}
// No key_required here, since no member is optional. All four hello records call
// without_array_form, and the records the relay writes do not.
constexpr auto json_schema(proto::type_tag<RegisterHostWithTicket>) {
    using proto::field;
    return proto::record<RegisterHostWithTicket>(
               "RegisterHostWithTicket", field("protocol_version", &RegisterHostWithTicket::protocol_version),
               field("ticket", &RegisterHostWithTicket::ticket),
               field("e2e_pubkey", &RegisterHostWithTicket::e2e_pubkey),
               field("local_addrs", &RegisterHostWithTicket::local_addrs))
        .without_array_form();
}
constexpr auto json_schema(proto::type_tag<JoinViewerWithTicket>) {
    using proto::field;
    return proto::record<JoinViewerWithTicket>(
               "JoinViewerWithTicket", field("protocol_version", &JoinViewerWithTicket::protocol_version),
               field("ticket", &JoinViewerWithTicket::ticket),
               field("e2e_pubkey", &JoinViewerWithTicket::e2e_pubkey),
               field("local_addrs", &JoinViewerWithTicket::local_addrs))
        .without_array_form();
}

// A struct of its own rather than an alias, so that json_schema can be overloaded on a type from
// this namespace. The inherited constructors let any one alternative be turned into a ClientHello
// directly.
struct ClientHello : std::variant<RegisterHost, JoinViewer, RegisterHostWithTicket, JoinViewerWithTicket, UnknownHello> {
    using variant::variant;
};
constexpr auto json_schema(proto::type_tag<ClientHello>) {
    // The names stand in the order of the variant's alternatives and pair with them by position:
    // "Unknown" goes with UnknownHello, whose type name differs. An alternative added or moved in
    // the variant needs the same change here. The last argument picks out "Unknown" as the entry
    // for types not in the list.
    return proto::tagged<ClientHello>(
        "ClientHello", "type",
        {"RegisterHost", "JoinViewer", "RegisterHostWithTicket", "JoinViewerWithTicket", "Unknown"}, "Unknown");
}

struct HostRegistered {
    proto::SessionCode code;
    // Empty unless a requested code has to be reported back next to the one in `code`.
    std::optional<proto::SessionCode> requested_was;
};
// This and the next two messages carry no data, so they have no json_schema overload; the type
// name in RelayHello's list is all that tells them apart.
struct WaitingForViewer {};
struct ViewerJoined {};
struct PeerConnected {};
struct ViewerInfo {
    std::optional<std::string> display_name;
    std::optional<std::string> phone;
    std::optional<std::string> avatar;
};
// Tells one side about the other: an address, the peer's key and its local addresses, the last two
// of the same types as in the hellos, so they can be passed on without conversion.
struct PeerCandidate {
    std::string addr;
    Key peer_e2e_pubkey{};
    std::vector<std::string> local_addrs;
};
struct Error {
    std::string message;
};

constexpr auto json_schema(proto::type_tag<HostRegistered>) {
    using proto::field;
    // Unlike the optional members of the hellos, requested_was is not marked key_required. The
    // same holds for the three in ViewerInfo.
    return proto::record<HostRegistered>("HostRegistered", field("code", &HostRegistered::code),
                                         field("requested_was", &HostRegistered::requested_was));
}
constexpr auto json_schema(proto::type_tag<ViewerInfo>) {
    using proto::field;
    return proto::record<ViewerInfo>("ViewerInfo", field("display_name", &ViewerInfo::display_name),
                                     field("phone", &ViewerInfo::phone), field("avatar", &ViewerInfo::avatar));
}
constexpr auto json_schema(proto::type_tag<PeerCandidate>) {
    using proto::field;
    return proto::record<PeerCandidate>("PeerCandidate", field("addr", &PeerCandidate::addr),
                                        field("peer_e2e_pubkey", &PeerCandidate::peer_e2e_pubkey),
                                        field("local_addrs", &PeerCandidate::local_addrs));
}
constexpr auto json_schema(proto::type_tag<Error>) {
    using proto::field;
    return proto::record<Error>("Error", field("message", &Error::message));
}

// The messages in the other direction. Default construction gives the first alternative, an empty
// HostRegistered, so a message should be built from the alternative meant.
struct RelayHello : std::variant<HostRegistered, WaitingForViewer, ViewerJoined, PeerConnected, ViewerInfo,
                                 PeerCandidate, Error> {
    using variant::variant;
};
constexpr auto json_schema(proto::type_tag<RelayHello>) {
    // Again paired by position with the variant's alternatives. Swapping two names would still
    // compile but send one message under the other's type. There is no fallback entry as in
    // ClientHello, because the relay writes these and knows each type it sends.
    return proto::tagged<RelayHello>("RelayHello", "type",
                                     {"HostRegistered", "WaitingForViewer", "ViewerJoined", "PeerConnected",
                                      "ViewerInfo", "PeerCandidate", "Error"});
}

}  // namespace ov::testing::wire
