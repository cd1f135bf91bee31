// Joining through the relay, the keys, and the streams: the primary stream
// with its moves to and from the direct path, the host's other streams, the
// direct connections, and the viewer's own sends.
//
// GCC 12 destroys a temporary twice when it builds another temporary inside
// a co_await expression (an A{} converted to a variant argument, say), so the
// arguments of awaited calls here are named values.
#include <asio/co_spawn.hpp>
#include <charconv>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/base/log.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/e2e_crypto/labels.h"
#include "ov/proto/json.h"
#include "ov/proto/relay_handshake.h"
#include "ov/transport/candidates.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/relay_address.h"
#include "ov/transport/stream_framing.h"
#include "viewer_impl.h"

// OV_TRY for coroutines.
#define OV_CO_TRY(decl, expr) OV_CO_TRY_IMPL(OV_CONCAT(ov_co_try_, __LINE__), decl, expr)
// It expands to several statements, so it must not be the unbraced body of an if. The name of tmp
// carries the line number, which lets one scope hold several uses. decl may declare a new variable
// (auto pin) or name an existing one (video), which is then assigned.
#define OV_CO_TRY_IMPL(tmp, decl, expr)                                    \
    auto tmp = (expr);                                                     \
    if (!tmp) co_return std::unexpected(std::move(tmp).error());           \
    decl = std::move(tmp).value()

namespace ov::testing {

namespace {

using transport::QuicStream;

// Upper limit, 1 MiB, for one framed record on the host's relay streams and on the direct audio
// stream. A longer one makes recv_framed fail.
constexpr std::size_t kMaxSideRecord = 1u << 20;

// The span borrows the string's bytes, so the string must outlive every use of the span, across a
// co_await too.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }


// Different labels give unrelated keys from the same parent, so a record sealed for one stream
// does not open with another stream's key. The temporary string behind the label lives until
// derive_subkey returns, which is long enough for the borrowed span.
Result<e2e_crypto::AeadKey> subkey(const e2e_crypto::AeadKey& parent, std::string_view label) {
    auto k = parent.derive_subkey(bytes_of(std::string(label)));
    if (!k) return fail(e2e_crypto::to_error(k.error()).context("derive " + std::string(label) + " subkey"));
    return std::move(*k);
}

}  // namespace

namespace detail {

// Recognises the error by its wording, so this text must stay in step with the message the framing
// code produces. Callers use it to report a record that is too long while treating other read
// failures as the stream's end.
bool oversized(const Error& e) { return e.to_string().find("frame exceeds max_len") != std::string::npos; }

// Suspends the coroutine, not the thread, until the lock is free. The timer is set to a time that
// never comes, so in practice only the cancel in unlock() ends the wait. The condition is checked
// again after waking, because another coroutine may have taken the lock between the cancel and
// this one's resumption; the loser queues again at the back.
asio::awaitable<void> AsyncLock::lock() {
    while (held_) {
        auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
        waiters_.push_back(t);
        asio::error_code ec;
        // The cancellation is the wake-up signal, so it goes into ec and is ignored; without
        // redirect_error it would be thrown out of lock().
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    held_ = true;
}

// Wakes at most one waiter, the oldest. The lock is not handed over: held_ is already false when
// the waiter is cancelled, and the waiter sets it again itself once it runs.
void AsyncLock::unlock() {
    held_ = false;
    if (!waiters_.empty()) {
        waiters_.front()->cancel();
        waiters_.pop_front();
    }
}

}  // namespace detail

// Takes mu itself, so callers must not be holding it. The text is logged before it is moved into
// the list, and stats.faults is set from the list's size so that the two agree.
void TestViewer::Impl::fault(std::string text) {
    kViewerLog.warn("host sent a malformed frame", "fault", text);
    std::lock_guard lock(mu);
    faults.push_back(std::move(text));
    stats.faults = faults.size();
    cv.notify_all();
}

// Runs the whole handshake: relay connection, JoinViewer, the wait for the host's candidate, key
// agreement, then the background readers. Success means that the keys exist and the readers are
// started, not that a picture or sound has arrived.
asio::awaitable<Status> TestViewer::Impl::join(JoinOptions opts, std::chrono::milliseconds) {
    if (joined) co_return fail("this viewer has joined already");
    // Set before anything can fail, so a viewer whose join failed cannot try again; a new one is
    // needed.
    joined = true;
    options = opts;
    OV_CO_TRY(auto pin, transport::parse_fingerprint_hex(opts.fingerprint_hex));
    auto code = proto::SessionCode::parse(opts.code);
    if (!code) co_return fail("session code must hold nine digits: " + opts.code);
    auto keypair = e2e_crypto::EphemeralKeypair::generate();
    if (!keypair) co_return fail(e2e_crypto::to_error(keypair.error()));
    {
        std::lock_guard lock(mu);
        own_public = keypair->public_key();
    }
    OV_CO_TRY(video, detail::H264Decoder::open());
    OV_CO_TRY(audio, detail::OpusPacketDecoder::open());

    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The real one is known only from the endpoint's
    // local_addr(), which the hello reads below.
    const asio::ip::udp::endpoint bind(asio::ip::address_v4::loopback(), 0);
    if (opts.direct_grants_streams) {
        OV_CO_TRY(endpoint, transport::peer_endpoint_pinned(ex, bind, pin));
    } else {
        // The relay connection is dialled; only the connections this viewer
        // accepts, the host's direct dials, grant no stream.
        auto stingy = std::make_shared<transport::TransportSettings>(*transport::tuned_transport());
        stingy->max_streams_bidi = 0;
        transport::EndpointConfig config;
        config.verifier =
            std::make_shared<const transport::FingerprintVerifier>(std::string(transport::kPeerServerName), pin);
        config.server_transport = std::move(stingy);
        config.client_transport = transport::tuned_transport();
        OV_CO_TRY(endpoint, transport::QuicEndpoint::create(ex, bind, std::move(config)));
    }
    const std::string relay_text = opts.relay_addr;
    auto relay_addr = co_await transport::resolve_relay(relay_text);
    if (!relay_addr) co_return fail(std::move(relay_addr).error().context("resolve relay"));
    const std::string server_name = "localhost";
    auto conn = co_await endpoint->connect(*relay_addr, server_name);
    if (!conn) co_return fail(std::move(conn).error().context("connect to relay"));
    relay = *conn;
    auto control = co_await relay->open_bi();
    if (!control) co_return fail(std::move(control).error().context("open control stream"));
    relay_send = std::make_shared<transport::QuicSendStream>(std::move(control->send));
    relay_recv = std::make_shared<transport::QuicRecvStream>(std::move(control->recv));

    proto::ClientHello::JoinViewer hello;
    hello.code = *code;
    hello.password = opts.password;
    hello.e2e_pubkey = keypair->public_key();
    if (opts.offer_local_candidates) hello.local_addrs.push_back(transport::endpoint_text(*endpoint->local_addr()));
    hello.local_addrs.insert(hello.local_addrs.end(), opts.local_addrs.begin(), opts.local_addrs.end());
    const std::string hello_text = proto::to_json(proto::ClientHello{hello});
    const auto hello_bytes = bytes_of(hello_text);
    auto sent = co_await transport::send_framed(*relay_send, hello_bytes);
    if (!sent) co_return fail(std::move(sent).error().context("send JoinViewer"));

    std::optional<proto::RelayHello::PeerCandidate> candidate;
    // The relay may send other messages before the host's candidate. Each is noted by name, an
    // error ends the join, and the rest are passed over.
    while (!candidate) {
        auto message = co_await transport::recv_json<proto::RelayHello>(*relay_recv);
        if (!message) co_return fail(std::move(message).error().context("await relay messages"));
        {
            std::lock_guard lock(mu);
            // Noted before the message is examined, so that relay_messages also shows the error
            // that ended a join.
            relay_messages.emplace_back(proto::written_name(*message));
        }
        if (auto* e = std::get_if<proto::RelayHello::Error>(&*message)) co_return fail("relay error: " + e->message);
        if (auto* c = std::get_if<proto::RelayHello::PeerCandidate>(&*message)) candidate = *c;
    }

    // The transcript, spelt out here rather than taken from the host's
    // helper: the viewer's key first, then the host's.
    e2e_crypto::Transcript transcript;
    // Both ends must feed the same bytes in the same order, or they derive different keys and no
    // record opens. The order is the label, the five bytes with the version last, the viewer's
    // key, then the host's key.
    transcript.update(e2e_crypto::kTranscriptLabel);
    const std::uint8_t zero_and_version[5] = {0, 0, 0, 0, e2e_crypto::kTranscriptVersion};
    transcript.update(zero_and_version);
    transcript.update(keypair->public_key());
    transcript.update(candidate->peer_e2e_pubkey);
    // finish() consumes the key pair, so whatever needs the public key, the hello and the
    // transcript included, has to come before it.
    auto keys = std::move(*keypair).finish(candidate->peer_e2e_pubkey, std::move(transcript));
    if (!keys) co_return fail(e2e_crypto::to_error(keys.error()).context("finish key exchange"));
    // The h2v keys open what the host sends and the v2h keys seal what the viewer sends. Audio has
    // h2v keys only, since the viewer sends none. Relay audio and direct audio use separate
    // labels, so a record from one does not open as the other.
    OV_CO_TRY(primary_h2v, subkey(keys->h2v, "primary"));
    OV_CO_TRY(primary_v2h, subkey(keys->v2h, "primary"));
    OV_CO_TRY(fileop_h2v, subkey(keys->h2v, "fileop"));
    OV_CO_TRY(fileop_v2h, subkey(keys->v2h, "fileop"));
    OV_CO_TRY(audio_h2v, subkey(keys->h2v, "audio"));
    OV_CO_TRY(audio_direct_h2v, subkey(keys->h2v, "audio-direct"));
    {
        std::lock_guard lock(mu);
        host_public = candidate->peer_e2e_pubkey;
    }
    kViewerLog.info("viewer paired", "code", code->display());

    // Started only now because the readers open records with the subkeys derived above. They are
    // detached and run as members of this object, so it has to outlive them.
    asio::co_spawn(ex, read_primary(), asio::detached);
    asio::co_spawn(ex, accept_relay_streams(), asio::detached);
    if (opts.direct) {
        asio::co_spawn(ex, accept_direct(), asio::detached);
        // Loopback candidates only: the fixture never reaches past this machine.
        std::vector<std::string> texts = candidate->local_addrs;
        texts.insert(texts.begin(), candidate->addr);
        std::vector<asio::ip::udp::endpoint> targets;
        for (const auto& t : texts) {
            // Splitting at the last colon keeps an IPv6 host whole: "[::1]:5000" gives "[::1]" and
            // "5000", and the next step strips the brackets to leave "::1".
            auto colon = t.rfind(':');
            if (colon == std::string::npos) continue;
            asio::error_code ec;
            auto host = t.substr(0, colon);
            if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            auto address = asio::ip::make_address(host, ec);
            unsigned port = 0;
            const auto digits = std::string_view(t).substr(colon + 1);
            auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // A candidate that does not parse is skipped and does not fail the join. The digits
            // must be used up, so "80x" is refused, and so is an empty port. The range check comes
            // before the cast, which would otherwise turn 70000 into 4464.
            if (ec || !address.is_loopback() || err != std::errc{} || end != digits.data() + digits.size() ||
                port > 65535)
                continue;
            targets.emplace_back(address, static_cast<std::uint16_t>(port));
        }
        transport::sort_candidates(targets);
        // The dials run side by side, so the sorted order decides only which starts first, and
        // more than one may succeed.
        if (opts.dial_host)
            for (const auto& to : targets) asio::co_spawn(ex, dial_direct(to), asio::detached);
    } else {
        asio::co_spawn(ex, refuse_direct(), asio::detached);
    }
    co_return Status{};
}

// Runs until the relay connection ends, then stores the reason in relay_end. Each stream gets its
// own coroutine, so a quiet one does not keep the next from being accepted.
asio::awaitable<void> TestViewer::Impl::accept_relay_streams() {
    auto conn = relay;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await conn->accept_bi();
        if (!stream) {
            const auto why = co_await conn->closed();
            std::lock_guard lock(mu);
            relay_end = why.to_string();
            cv.notify_all();
            co_return;
        }
        asio::co_spawn(ex, read_host_stream(std::move(*stream)), asio::detached);
    }
}

// A stream the host opened on the relay: the audio stream or the
// file-operation stream, told apart by the key its first record opens with.
asio::awaitable<void> TestViewer::Impl::read_host_stream(QuicStream stream) {
    auto recv = std::make_shared<transport::QuicRecvStream>(std::move(stream.recv));
    auto send = std::make_shared<transport::QuicSendStream>(std::move(stream.send));
    auto first = co_await transport::recv_framed(*recv, kMaxSideRecord);
    if (!first) {
        // A record above the limit is a fault of the host. Any other failure here is taken as the
        // stream ending before it said anything.
        if (detail::oversized(first.error())) fault("a stream from the host: " + first.error().to_string());
        co_return;
    }
    e2e_crypto::AeadKey* key = nullptr;
    bool is_audio = false;
    std::vector<std::uint8_t> plaintext;
    // Audio is tried first, then file operations. A kind is marked as found only when its key has
    // opened a record, and from then on that key is not tried again: a second audio stream fails
    // both trials and is reported as a fault.
    if (!audio_found) {
        if (auto p = audio_h2v->open(*first)) {
            audio_found = is_audio = true;
            key = &*audio_h2v;
            plaintext = std::move(*p);
        }
    }
    if (!key && !fileop_found) {
        if (auto p = fileop_h2v->open(*first)) {
            fileop_found = true;
            key = &*fileop_h2v;
            plaintext = std::move(*p);
            // This is the only way the viewer gets a file-operation channel: it answers on the
            // send half of the stream the host opened. Until then send_file() fails.
            fileop_send = send;
        }
    }
    if (!key) {
        fault("a stream from the host whose first record opens with neither the audio nor the file-operation key");
        co_return;
    }
    // The record that identified the stream is already open, so the loop handles the plaintext
    // first and reads the next record afterwards. first_frame is true for that one record only.
    bool first_frame = true;
    for (;;) {
        if (is_audio) {
            auto frame = detail::parse_session_frame(plaintext);
            // A frame that does not parse is reported and reading goes on, whereas a record that
            // does not open ends the stream below.
            if (!frame)
                fault("audio stream: " + frame.error().to_string());
            else
                on_audio_frame(*frame, first_frame);
        } else {
            on_file_message(plaintext);
        }
        first_frame = false;
        auto record = co_await transport::recv_framed(*recv, kMaxSideRecord);
        if (!record) {
            if (detail::oversized(record.error()))
                fault(std::string(is_audio ? "audio" : "file-operation") + " stream: " + record.error().to_string());
            co_return;
        }
        auto opened = key->open(*record);
        if (!opened) {
            fault(std::string(is_audio ? "audio" : "file-operation") + " record does not open");
            co_return;
        }
        plaintext = std::move(*opened);
    }
}

// Ends when the endpoint has no more connections to give. A failed handshake only moves on to the
// next one.
asio::awaitable<void> TestViewer::Impl::accept_direct() {
    auto ep = endpoint;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto incoming = co_await ep->next_incoming();
        if (!incoming) co_return;
        auto conn = co_await incoming->accept();
        if (!conn) continue;
        kViewerLog.info("accepted a direct connection", "peer", transport::endpoint_text((*conn)->remote_address()));
        asio::co_spawn(ex, direct_streams(*conn), asio::detached);
    }
}

// Keeps taking incoming connections in order to refuse them, so the host's dial gets an answer
// instead of waiting for a timeout.
asio::awaitable<void> TestViewer::Impl::refuse_direct() {
    auto ep = endpoint;
    for (;;) {
        auto incoming = co_await ep->next_incoming();
        if (!incoming) co_return;
        incoming->refuse();
    }
}

asio::awaitable<void> TestViewer::Impl::dial_direct(asio::ip::udp::endpoint to) {
    auto ep = endpoint;
    const std::string name(transport::kPeerServerName);
    auto conn = co_await ep->connect(to, name);
    // A candidate that cannot be reached is an ordinary outcome, so it leaves neither a log line
    // nor a fault.
    if (!conn) co_return;
    kViewerLog.info("dialled a direct connection", "peer", transport::endpoint_text(to));
    co_await direct_streams(*conn);
}

// The first stream the host opens on a direct connection carries the primary
// stream; a later one is its direct audio stream.
asio::awaitable<void> TestViewer::Impl::direct_streams(std::shared_ptr<transport::QuicConnection> conn) {
    direct_conns.push_back(conn);
    update([](ViewerStats& s) { s.direct_connected = true; });
    auto ex = co_await asio::this_coro::executor;
    bool first = true;
    for (;;) {
        auto stream = co_await conn->accept_bi();
        if (!stream) {
            const auto why = co_await conn->closed();
            std::lock_guard lock(mu);
            direct_ends.push_back(why.to_string());
            cv.notify_all();
            co_return;
        }
        if (!first) {
            asio::co_spawn(ex, read_direct_audio(std::move(*stream)), asio::detached);
            continue;
        }
        first = false;
        // Both halves are queued before the wake-up, so the offer is already there when the
        // primary reader looks for it.
        direct_offered.push_back({std::make_shared<transport::QuicSendStream>(std::move(stream->send)),
                                  std::make_shared<transport::QuicRecvStream>(std::move(stream->recv))});
        wake_primary();
    }
}

asio::awaitable<void> TestViewer::Impl::read_direct_audio(QuicStream stream) {
    for (;;) {
        auto record = co_await transport::recv_framed(stream.recv, kMaxSideRecord);
        if (!record) co_return;
        auto opened = audio_direct_h2v->open(*record);
        if (!opened) {
            fault("direct audio record does not open with the direct-audio key");
            co_return;
        }
        // Counted as soon as the record opens, so a record holding something other than an audio
        // frame raises both the count and a fault. The audio is not decoded here.
        update([](ViewerStats& s) { ++s.direct_audio_records; });
        auto frame = detail::parse_session_frame(*opened);
        if (!frame || frame->flags != detail::kFlagAudio) fault("direct audio stream carries no audio frame");
    }
}

// Sends the messages as one batch: the lock is held throughout, so neither another sender nor a
// move to the direct stream comes in between. It stops at the first failure, by which time the
// earlier messages have gone out.
asio::awaitable<Status> TestViewer::Impl::send_primary(std::vector<std::vector<std::uint8_t>> plaintexts) {
    if (!relay_send) co_return fail("not joined");
    co_await input_lock.lock();
    detail::LockGuard guard{&input_lock};
    // Chosen after the lock is held, since swap_input() may change the path while this call waits.
    // Both paths use the same primary_v2h key.
    auto& stream = input_direct_active ? *input_direct : *relay_send;
    transport::EncryptedSender sender(stream, *primary_v2h);
    for (const auto& plaintext : plaintexts)
        if (auto sent = co_await sender.send(plaintext); !sent) co_return sent;
    co_return Status{};
}

// Moves input from the relay to the direct stream. The marker goes out on the relay under the lock
// that send_primary() takes, so it is the last input record there and later input follows on the
// direct stream.
asio::awaitable<Status> TestViewer::Impl::swap_input() {
    co_await input_lock.lock();
    detail::LockGuard guard{&input_lock};
    if (!input_direct) co_return fail("no direct stream to move input to");
    // Calling again after the move succeeds without sending a second marker.
    if (input_direct_active) co_return Status{};
    const auto marker = to_bytes(proto::to_json(proto::InputEvent{proto::InputEvent::SwapMarker{}}));
    transport::EncryptedSender sender(*relay_send, *primary_v2h);
    auto sent = co_await sender.send(marker);
    if (!sent) co_return sent;
    // Set only once the marker has been sent; if that fails, input stays on the relay.
    input_direct_active = true;
    update([](ViewerStats& s) { s.input_on_direct = true; });
    co_return Status{};
}

asio::awaitable<Status> TestViewer::Impl::send_file(std::vector<std::uint8_t> plaintext) {
    if (!fileop_send) co_return fail("the host has opened no file-operation stream");
    // Keeps two senders from interleaving their records on the one file-operation stream.
    co_await fileop_lock.lock();
    detail::LockGuard guard{&fileop_lock};
    transport::EncryptedSender sender(*fileop_send, *fileop_v2h);
    co_return co_await sender.send(plaintext);
}

// Closing a connection makes accept_bi() fail in its direct_streams() loop, which then records the
// reason and ends.
void TestViewer::Impl::close_direct() {
    for (auto& c : direct_conns) c->close(0, "closed by test viewer");
    direct_conns.clear();
    update([](ViewerStats& s) { s.direct_connected = false; });
}

}  // namespace ov::testing
