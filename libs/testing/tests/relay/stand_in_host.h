// A minimal host for the fixture's own tests, made of the landed message,
// crypto and transport calls: register, wait for the viewer, derive the
// keys, write session frames, read input.
#pragma once

#include <optional>

#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/proto/file_ops.h"
#include "ov/transport/encrypted_stream.h"
#include "relay_client.h"

namespace ov::testing::test {

inline std::vector<std::uint8_t> session_frame(std::uint64_t pts, std::uint32_t flags,
                                               std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> f;
    f.reserve(16 + payload.size());
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(pts >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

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
                                                            transport::Fingerprint pin, std::string password) {
        StandInHost h;
        auto relay = co_await RelayClient::dial(ex, relay_addr, pin);
        if (!relay) co_return fail(relay.error());
        h.relay = std::move(*relay);
        h.keypair.emplace(std::move(*e2e_crypto::EphemeralKeypair::generate()));
        h.host_public = h.keypair->public_key();
        proto::ClientHello::RegisterHost reg;
        reg.password = password;
        reg.e2e_pubkey = h.host_public;
        reg.display_name = "stand-in";
        const proto::ClientHello hello{reg};
        if (auto s = co_await h.relay.send(hello); !s) co_return fail(s.error());
        auto registered = co_await h.relay.next();
        if (!registered) co_return fail(registered.error());
        h.code = std::get<proto::RelayHello::HostRegistered>(*registered).code;
        co_return h;
    }

    // Reads until the viewer's PeerCandidate and derives the host's keys.
    asio::awaitable<Status> await_viewer() {
        for (;;) {
            auto m = co_await relay.next();
            if (!m) co_return fail(m.error());
            if (auto* c = std::get_if<proto::RelayHello::PeerCandidate>(&*m)) {
                viewer = *c;
                break;
            }
        }
        auto keys = std::move(*keypair).finish(viewer.peer_e2e_pubkey,
                                               e2e_crypto::Transcript::for_session(viewer.peer_e2e_pubkey, host_public));
        if (!keys) co_return fail("finish");
        auto sub = [](const e2e_crypto::AeadKey& k, std::string_view label) {
            return std::move(*k.derive_subkey(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
        };
        primary_h2v.emplace(sub(keys->h2v, "primary"));
        primary_v2h.emplace(sub(keys->v2h, "primary"));
        fileop_h2v.emplace(sub(keys->h2v, "fileop"));
        audio_h2v.emplace(sub(keys->h2v, "audio"));
        co_return Status{};
    }

    // The file-operation stream with its Hello, then the audio stream with
    // its wake frame (or, as the in-app host opens it, without).
    asio::awaitable<Status> open_side_streams(bool wake_frame = true) {
        auto f = co_await relay.conn->open_bi();
        if (!f) co_return fail(f.error());
        fileop.emplace(std::move(*f));
        const proto::FileStreamServer hello{proto::FileStreamServer::Hello{}};
        transport::EncryptedSender fs(fileop->send, *fileop_h2v);
        if (auto s = co_await fs.send_json(hello); !s) co_return s;
        auto a = co_await relay.conn->open_bi();
        if (!a) co_return fail(a.error());
        audio.emplace(std::move(*a));
        if (!wake_frame) co_return Status{};
        const auto wake = session_frame(0, 0x100, {});
        co_return co_await send(audio->send, *audio_h2v, wake);
    }

    static asio::awaitable<Status> send(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                        std::vector<std::uint8_t> frame) {
        transport::EncryptedSender sender(stream, key);
        co_return co_await sender.send(frame);
    }

    asio::awaitable<Status> send_primary(std::uint64_t pts, std::uint32_t flags, std::vector<std::uint8_t> payload) {
        auto frame = session_frame(pts, flags, payload);
        co_return co_await send(relay.control->send, *primary_h2v, std::move(frame));
    }

    asio::awaitable<Result<proto::InputEvent>> read_input(transport::RecvHalf& stream) {
        transport::EncryptedReceiver receiver(stream, *primary_v2h);
        co_return co_await receiver.recv_json<proto::InputEvent>();
    }
};

}  // namespace ov::testing::test
