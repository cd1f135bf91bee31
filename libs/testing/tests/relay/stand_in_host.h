// A minimal host for the fixture's own tests, made of the landed message,
// crypto and transport calls: register, wait for the viewer, derive the
// keys, write session frames, read input. The coroutines are compiled once,
// in stand_in_host.cpp.
#pragma once

#include <initializer_list>
#include <optional>

#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/proto/input_event.h"
#include "ov/transport/encrypted_stream.h"
#include "relay_client.h"

namespace ov::testing::test {

std::vector<std::uint8_t> session_frame(std::uint64_t pts, std::uint32_t flags, std::span<const std::uint8_t> payload);

inline std::vector<std::uint8_t> session_frame(std::uint64_t pts, std::uint32_t flags,
                                               std::initializer_list<std::uint8_t> payload) {
    return session_frame(pts, flags, std::span(payload.begin(), payload.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct StandInHost {
    RelayClient relay;
    std::optional<e2e_crypto::EphemeralKeypair> keypair;
    proto::PublicKey host_public{};
    proto::SessionCode code;
    proto::RelayHello::PeerCandidate viewer;
    std::optional<e2e_crypto::AeadKey> primary_h2v, primary_v2h, fileop_h2v, audio_h2v;
    std::optional<transport::QuicStream> fileop, audio;

    static asio::awaitable<Result<StandInHost>> register_at(asio::any_io_executor ex, std::string relay_addr,
                                                            transport::Fingerprint pin, std::string password);

    // Reads until the viewer's PeerCandidate and derives the host's keys.
    asio::awaitable<Status> await_viewer();

    // The file-operation stream with its Hello, then the audio stream with
    // its wake frame (or, as the in-app host opens it, without).
    asio::awaitable<Status> open_side_streams(bool wake_frame = true);

    static asio::awaitable<Status> send(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                        std::vector<std::uint8_t> frame);

    asio::awaitable<Status> send_primary(std::uint64_t pts, std::uint32_t flags, std::vector<std::uint8_t> payload);

    asio::awaitable<Result<proto::InputEvent>> read_input(transport::RecvHalf& stream);
};

}  // namespace ov::testing::test
