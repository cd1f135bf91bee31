// The stand-in host's coroutines, compiled once for the fixture's tests.
#include "stand_in_host.h"

#include "ov/proto/file_ops.h"

namespace ov::testing::test {

// Lays out a 16-byte header and then the payload, integers with the low byte first: pts in bytes 0
// to 7, flags in 8 to 11, payload length in 12 to 15. Flags 0x100 become 00 01 00 00, and a 3-byte
// payload gives the length 03 00 00 00 and 19 bytes in all.
std::vector<std::uint8_t> session_frame(std::uint64_t pts, std::uint32_t flags, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> f;
    f.reserve(16 + payload.size());
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(pts >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Dials the relay, makes a fresh key pair, registers with its public half and keeps the code the
// relay assigned. No code is asked for, so callers must read it from the result.
asio::awaitable<Result<StandInHost>> StandInHost::register_at(asio::any_io_executor ex, std::string relay_addr,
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
    // The first answer has to be HostRegistered; std::get throws on another kind, which run_for
    // passes on to the test. Later messages stay unread for await_viewer().
    auto registered = co_await h.relay.next();
    if (!registered) co_return fail(registered.error());
    h.code = std::get<proto::RelayHello::HostRegistered>(*registered).code;
    co_return h;
}

// Skips relay messages until a PeerCandidate brings the viewer's public key; a failed read ends
// the wait.
asio::awaitable<Status> StandInHost::await_viewer() {
    for (;;) {
        auto m = co_await relay.next();
        if (!m) co_return fail(m.error());
        if (auto* c = std::get_if<proto::RelayHello::PeerCandidate>(&*m)) {
            viewer = *c;
            break;
        }
    }
    // finish() consumes the key pair, so this can run once per host. The viewer's key goes into
    // the transcript first, the host's second.
    auto keys = std::move(*keypair).finish(viewer.peer_e2e_pubkey,
                                           e2e_crypto::Transcript::for_session(viewer.peer_e2e_pubkey, host_public));
    if (!keys) co_return fail("finish");
    // One key per direction is split by label, so the primary, file-operation and audio streams
    // each seal under a key of their own.
    auto sub = [](const e2e_crypto::AeadKey& k, std::string_view label) {
        return std::move(*k.derive_subkey(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
    };
    primary_h2v.emplace(sub(keys->h2v, "primary"));
    primary_v2h.emplace(sub(keys->v2h, "primary"));
    fileop_h2v.emplace(sub(keys->h2v, "fileop"));
    audio_h2v.emplace(sub(keys->h2v, "audio"));
    co_return Status{};
}

asio::awaitable<Status> StandInHost::open_side_streams(bool wake_frame) {
    // The file-operation stream is opened and its Hello sent before the audio stream is opened.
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
    // The wake frame has no payload, so it is the 16-byte header alone.
    const auto wake = session_frame(0, 0x100, {});
    co_return co_await send(audio->send, *audio_h2v, wake);
}

// A new sender is made for each call, so what must carry on from record to record lives in the
// key, taken by reference. That lets one key move between the relay and a direct stream with its
// count unbroken. The frame is taken by value so that it outlives the suspended write.
asio::awaitable<Status> StandInHost::send(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                          std::vector<std::uint8_t> frame) {
    transport::EncryptedSender sender(stream, key);
    co_return co_await sender.send(frame);
}

// Session frames follow the handshake on the relay's first stream; a test that wants the direct
// path calls send() with that stream instead.
asio::awaitable<Status> StandInHost::send_primary(std::uint64_t pts, std::uint32_t flags,
                                                  std::vector<std::uint8_t> payload) {
    auto frame = session_frame(pts, flags, payload);
    co_return co_await send(relay.control->send, *primary_h2v, std::move(frame));
}

// The caller picks the stream, relay or direct; the same viewer-to-host key opens the records on
// both.
asio::awaitable<Result<proto::InputEvent>> StandInHost::read_input(transport::RecvHalf& stream) {
    transport::EncryptedReceiver receiver(stream, *primary_v2h);
    co_return co_await receiver.recv_json<proto::InputEvent>();
}

}  // namespace ov::testing::test
