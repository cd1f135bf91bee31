// The public face of the endpoint, connections and streams.
#include "ov/transport/quic_endpoint.h"

#include <gnutls/gnutls.h>

#include <asio/this_coro.hpp>
#include <mutex>

#include "quic_core.h"

namespace ov::transport {

using detail::ConnCore;
using detail::EndpointCore;
using detail::StreamState;

namespace {

Error cancelled() { return Error("operation cancelled"); }

// The longest result, "0x" plus 16 hex digits and the terminating zero, takes 19 of the 24 bytes.
std::string hex_code(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

std::string ConnectionError::to_string() const {
    using K = Kind;
    std::string reason_part = reason.empty() ? std::string() : " (" + reason + ")";
    switch (kind) {
        case K::application_closed:
            return "connection closed by peer: code " + std::to_string(code) + reason_part;
        case K::transport_closed:
            // QUIC reports a TLS alert as 0x100 plus the alert number, so the offset is taken off
            // again here. Code 0x12a reads as "TLS alert 42 (transport error 0x12a)", while 0x0a
            // gets the plain transport error text below.
            if (code >= 0x100 && code < 0x200)
                return "connection closed by peer: TLS alert " + std::to_string(code - 0x100) + " (transport error " +
                       hex_code(code) + ")" + (reason.empty() ? "" : ": " + reason);
            return "connection closed: transport error " + hex_code(code) + reason_part;
        case K::locally_closed:
            return "connection closed locally: code " + std::to_string(code) + reason_part;
        case K::handshake_failed:
        case K::certificate_refused:
            return reason.empty() ? "TLS handshake failed" : reason;
        case K::timed_out:
            return "connection timed out";
        case K::handshake_timed_out:
            return reason.empty() ? "handshake timed out" : "handshake timed out: " + reason;
        case K::refused:
            return "connection refused by peer";
        case K::endpoint_closed:
            return "endpoint closed";
    }
    return "connection closed";
}

std::string_view ConnectionError::kind_name(Kind kind) {
    using K = Kind;
    switch (kind) {
        case K::application_closed: return "closed-by-peer";
        case K::transport_closed: return "transport-closed";
        case K::locally_closed: return "closed-locally";
        case K::handshake_failed: return "handshake-failed";
        case K::certificate_refused: return "certificate-refused";
        case K::timed_out: return "timed-out";
        case K::handshake_timed_out: return "handshake-timeout";
        case K::refused: return "refused";
        case K::endpoint_closed: return "endpoint-closed";
    }
    return "closed";
}

void ensure_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { gnutls_global_init(); });
}

// ---- endpoint ----

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
QuicEndpoint::~QuicEndpoint() = default;

// The steps depend on each other: TLS setup, then the socket, then the read loop. start() cannot
// move into the EndpointCore constructor, because it uses weak_from_this(), which needs the
// shared_ptr to exist already. A failed init or open returns early, and the local pointer destroys
// the half-built core.
Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(asio::any_io_executor executor,
                                                           const asio::ip::udp::endpoint& bind,
                                                           EndpointConfig config) {
    ensure_crypto_provider();
    if (!config.verifier) return fail("no server-certificate verifier");
    if (!config.server_transport) config.server_transport = tuned_transport();
    if (!config.client_transport) config.client_transport = tuned_transport();
    auto alpn = config.alpn;
    auto core = std::make_shared<EndpointCore>(executor, std::move(config));
    OV_CHECK(core->tls().init(alpn));
    OV_CHECK(core->open(bind));
    core->start();
    return std::make_shared<QuicEndpoint>(std::move(core));
}

Result<asio::ip::udp::endpoint> QuicEndpoint::local_addr() const {
    if (core_->closed()) return fail("endpoint closed");
    return core_->local();
}

asio::any_io_executor QuicEndpoint::get_executor() const { return core_->executor(); }

std::span<const std::uint8_t> QuicEndpoint::certificate_der() const { return core_->tls().certificate_der(); }

namespace {

// Waits until the handshake is confirmed or the connection ended.
asio::awaitable<Status> await_handshake(ConnCore& conn) {
    while (!conn.usable() && !conn.ended()) {
        bool woke = co_await conn.state_waiters.wait();
        if (!woke) {
            // On cancellation no QuicConnection exists yet whose destructor could close the
            // attempt, so it is closed here with code 0.
            conn.close_app(0, "");
            co_return fail(cancelled());
        }
    }
    // Tested even if the connection became usable, so one that was confirmed and then ended before
    // this coroutine resumed is still reported as an error.
    if (conn.ended()) co_return fail(conn.error()->to_error());
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(asio::ip::udp::endpoint remote,
                                                                              std::string server_name) {
    auto core = core_;
    Status st;
    auto conn = core->new_client(remote, server_name, st);
    if (!conn) co_return fail(std::move(st).error().context("connect"));
    auto hs = co_await await_handshake(*conn);
    if (!hs) co_return fail(std::move(hs).error());
    co_return std::make_shared<QuicConnection>(core, conn);
}

// Hands out an undecided attempt, which the caller accepts or refuses. A wake-up does not reserve
// an attempt for this caller, so the loop asks pop_incoming again and sleeps if another coroutine
// was faster. nullopt stands for a closed endpoint and for a cancelled wait alike.
asio::awaitable<std::optional<QuicIncoming>> QuicEndpoint::next_incoming() {
    auto core = core_;
    for (;;) {
        if (core->closed()) co_return std::nullopt;
        if (auto p = core->pop_incoming()) co_return QuicIncoming(core, std::move(p));
        bool woke = co_await core->incoming_waiters.wait();
        if (!woke) co_return std::nullopt;
    }
}

// Sees one attempt through its handshake before returning, so a slow peer holds up this coroutine.
// To let handshakes overlap, take attempts from next_incoming() and accept them in separate
// coroutines. An error may concern just this attempt, not the endpoint.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
    auto incoming = co_await next_incoming();
    if (!incoming) co_return fail("endpoint closed");
    co_return co_await incoming->accept();
}

void QuicEndpoint::close() { core_->close(); }

// ---- incoming ----

QuicIncoming::QuicIncoming(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<detail::PendingIncoming> pending)
    : endpoint_(std::move(endpoint)), pending_(std::move(pending)) {}
QuicIncoming::QuicIncoming(QuicIncoming&&) noexcept = default;
// The attempt held so far is refused before its pointers are overwritten, or it would be dropped
// without an answer.
QuicIncoming& QuicIncoming::operator=(QuicIncoming&& other) noexcept {
    if (this != &other) {
        refuse();
        endpoint_ = std::move(other.endpoint_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}
// Dropping an undecided attempt refuses it. After accept() or refuse() the decided flag makes this
// do nothing, and a moved-from object has null pointers.
QuicIncoming::~QuicIncoming() { refuse(); }

asio::ip::udp::endpoint QuicIncoming::remote_address() const { return pending_ ? pending_->remote : asio::ip::udp::endpoint{}; }

void QuicIncoming::refuse() {
    if (pending_ && endpoint_) endpoint_->refuse_pending(*pending_);
}

// The members stay set afterwards, so a second accept() passes the first check and is turned down
// in accept_pending, which sees the decided flag. The local copies let the handshake go on even if
// this object is destroyed meanwhile.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicIncoming::accept() {
    if (!pending_ || !endpoint_) co_return fail("connection attempt already decided");
    auto endpoint = endpoint_;
    auto pending = pending_;
    Status st;
    auto conn = endpoint->accept_pending(*pending, st);
    if (!conn) co_return fail(std::move(st).error().context("accept"));
    auto hs = co_await await_handshake(*conn);
    if (!hs) co_return fail(std::move(hs).error());
    co_return std::make_shared<QuicConnection>(endpoint, conn);
}

// ---- connection ----

QuicConnection::QuicConnection(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<ConnCore> conn)
    : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

// Stream handles keep conn_ alive but do not keep it open: dropping this object closes the
// connection with code 0, so it must outlive the work on its streams.
QuicConnection::~QuicConnection() {
    if (conn_->endpoint()) conn_->close_app(0, "");
}

// open_stream has three outcomes: an error, a stream, or a null pointer when none can be opened
// right now. Null sends the coroutine to sleep on open_waiters. After a wake-up it starts over,
// since the connection may have ended or another caller may have opened a stream first.
asio::awaitable<Result<QuicStream>> QuicConnection::open_bi(std::uint8_t urgency) {
    auto conn = conn_;
    for (;;) {
        if (conn->ended()) co_return fail(conn->error()->to_error().context("open stream"));
        auto s = conn->open_stream();
        if (!s) co_return std::unexpected(std::move(s).error());
        if (*s) {
            (*s)->urgency = urgency;
            co_return QuicStream{QuicSendStream(conn, *s), QuicRecvStream(conn, *s)};
        }
        bool woke = co_await conn->open_waiters.wait();
        if (!woke) co_return fail(cancelled());
    }
}

asio::awaitable<Result<QuicStream>> QuicConnection::accept_bi() {
    auto conn = conn_;
    for (;;) {
        // Queued streams are taken before the end of the connection is checked, so those that
        // arrived before a close are still delivered. open_bi checks in the opposite order.
        if (auto s = conn->take_incoming_stream())
            co_return QuicStream{QuicSendStream(conn, s), QuicRecvStream(conn, s)};
        if (conn->ended()) co_return fail(conn->error()->to_error().context("accept stream"));
        bool woke = co_await conn->accept_waiters.wait();
        if (!woke) co_return fail(cancelled());
    }
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    if (conn_->endpoint()) conn_->close_app(code, reason);
}

// Returns at once if the connection has already ended. A cancelled wait yields a locally_closed
// error with reason "cancelled", although the connection itself is left as it was.
asio::awaitable<ConnectionError> QuicConnection::closed() {
    auto conn = conn_;
    while (!conn->ended()) {
        bool woke = co_await conn->state_waiters.wait();
        if (!woke) co_return ConnectionError{ConnectionError::Kind::locally_closed, 0, "cancelled"};
    }
    co_return *conn->error();
}

std::optional<ConnectionError> QuicConnection::close_error() const { return conn_->error(); }
asio::ip::udp::endpoint QuicConnection::remote_address() const { return conn_->remote(); }
bool QuicConnection::is_dialled() const { return conn_->dialled(); }

// ---- streams ----

QuicSendStream::QuicSendStream(std::shared_ptr<ConnCore> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// Dropping the sender requests a fin, as finish() would, unless the stream was already finished or
// reset or the connection is no longer usable. A moved-from object has no stream_ and does
// nothing.
QuicSendStream::~QuicSendStream() {
    if (!stream_) return;
    stream_->send_half_dropped = true;
    if (!stream_->fin_requested && !stream_->send_reset && conn_->usable() && conn_->endpoint()) {
        stream_->fin_requested = true;
        conn_->schedule_flush();
    }
}

std::int64_t QuicSendStream::id() const { return stream_->id; }

void QuicSendStream::set_urgency(std::uint8_t urgency) { stream_->urgency = urgency; }

void QuicSendStream::reset(std::uint64_t code) {
    if (conn_->endpoint()) conn_->reset_stream(*stream_, code);
}

namespace {

// The first match wins, so a reset or stop of this stream is reported ahead of the end of the
// connection. The peer's stop carries kStreamStoppedKind, which lets callers recognise it without
// parsing the text. No value means the stream accepts data.
std::optional<Error> send_blocker(const ConnCore& conn, const StreamState& s) {
    if (s.send_reset) return Error("stream reset locally");
    if (s.stopped_by_peer) return Error("stream stopped by peer").set_kind(std::string(kStreamStoppedKind));
    if (conn.ended()) return conn.error()->to_error();
    if (!conn.endpoint()) return Error("endpoint closed");
    if (s.fin_requested) return Error("stream already finished");
    if (s.closed) return Error("stream closed");
    return std::nullopt;
}

}  // namespace

// Success means the bytes were copied into the send queue, not that the peer has them, and after
// an error the chunks queued so far are not taken back. The caller keeps the memory behind bytes
// valid until the coroutine ends. An empty span succeeds without a look at the stream's state.
asio::awaitable<Status> QuicSendStream::write_all(std::span<const std::uint8_t> bytes) {
    auto conn = conn_;
    auto s = stream_;
    constexpr std::size_t kMaxChunk = 256 * 1024;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (auto err = send_blocker(*conn, *s)) co_return fail(std::move(*err));
        std::uint64_t in_flight = s->queued - s->acked;
        if (in_flight >= detail::kStreamHighWater) {
            bool woke = co_await s->send_waiters.wait();
            if (!woke) co_return fail(cancelled());
            continue;
        }
        // The smallest of the bytes left, the room under the high-water mark and 256 KiB. With
        // enough room, a 600 KiB write becomes chunks of 256, 256 and 88 KiB. The check above
        // leaves room for at least one byte, so n is never 0 and the loop advances.
        std::size_t n = std::min<std::size_t>(
            {bytes.size() - done, static_cast<std::size_t>(detail::kStreamHighWater - in_flight), kMaxChunk});
        auto chunk = conn->take_chunk(n);
        chunk.insert(chunk.end(), bytes.begin() + done, bytes.begin() + done + n);
        s->chunks.push_back(std::move(chunk));
        s->queued += n;
        done += n;
        conn->schedule_flush();
    }
    co_return Status{};
}

// Requests the fin and returns without waiting for it to be sent or acknowledged. From then on
// send_blocker turns down a second finish() and any non-empty write.
asio::awaitable<Status> QuicSendStream::finish() {
    if (auto err = send_blocker(*conn_, *stream_)) co_return fail(std::move(*err));
    stream_->fin_requested = true;
    conn_->schedule_flush();
    co_return Status{};
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<ConnCore> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// A reader dropped before a fin or reset arrived asks the peer to stop, with code 0. After either
// one there is nothing left to stop.
QuicRecvStream::~QuicRecvStream() {
    if (!stream_) return;
    if (!stream_->fin_received && !stream_->reset_code && conn_->endpoint()) conn_->stop_stream(*stream_, 0);
}

std::int64_t QuicRecvStream::id() const { return stream_->id; }

void QuicRecvStream::stop(std::uint64_t code) {
    if (conn_->endpoint()) conn_->stop_stream(*stream_, code);
}

// Returns as soon as some bytes are available rather than when out is full. Buffered data goes
// first, so what arrived before a fin, a reset or the loss of the connection is read before that
// is reported. For a non-empty out, a result of 0 means the peer finished the stream.
asio::awaitable<Result<std::size_t>> QuicRecvStream::read_some(std::span<std::uint8_t> out) {
    auto conn = conn_;
    auto s = stream_;
    for (;;) {
        if (s->rbuf_bytes > 0 && !out.empty()) {
            std::size_t n = 0;
            while (n < out.size() && !s->rbuf.empty()) {
                auto& front = s->rbuf.front();
                // rbuf_front_pos counts the bytes of the front block already read. With 1000 bytes
                // of out and a 1200-byte block read up to 900, this takes 300, recycles the block,
                // goes back to position 0 and takes up to 700 from the next.
                std::size_t take = std::min(out.size() - n, front.size() - s->rbuf_front_pos);
                std::memcpy(out.data() + n, front.data() + s->rbuf_front_pos, take);
                n += take;
                s->rbuf_front_pos += take;
                if (s->rbuf_front_pos == front.size()) {
                    conn->recycle_recv_block(std::move(front));
                    s->rbuf.pop_front();
                    s->rbuf_front_pos = 0;
                }
            }
            s->rbuf_bytes -= n;
            if (conn->endpoint()) conn->stream_consumed(*s, n);
            co_return n;
        }
        if (s->recv_stopped) co_return fail("stream stopped locally");
        if (s->fin_received) co_return std::size_t{0};
        if (s->reset_code)
            co_return fail(Error("stream reset by peer: error code " + std::to_string(*s->reset_code))
                               .set_kind(std::string(kStreamResetKind)));
        if (conn->ended()) co_return fail(conn->error()->to_error());
        if (!conn->endpoint()) co_return fail("endpoint closed");
        bool woke = co_await s->recv_waiters.wait();
        if (!woke) co_return fail(cancelled());
    }
}

// ---- constructors of the session's endpoints ----

Result<std::shared_ptr<QuicEndpoint>> peer_endpoint(asio::any_io_executor executor,
                                                    const asio::ip::udp::endpoint& bind,
                                                    std::shared_ptr<const FingerprintVerifier> verifier) {
    EndpointConfig config;
    config.verifier = std::move(verifier);
    config.server_transport = tuned_transport();
    config.client_transport = tuned_transport();
    return QuicEndpoint::create(std::move(executor), bind, std::move(config));
}

Result<std::shared_ptr<QuicEndpoint>> peer_endpoint_pinned(asio::any_io_executor executor,
                                                           const asio::ip::udp::endpoint& bind,
                                                           std::optional<Fingerprint> fingerprint) {
    // A missing fingerprint is an error here, not a reason to go on without a pin.
    if (!fingerprint)
        return fail(
            "peer_endpoint_pinned called with None fingerprint in a release build (feature `dev-tls-insecure` not "
            "enabled). The conductor MUST publish a tls_fingerprint for every relay in production; if you're hitting "
            "this, the relay's heartbeat hasn't populated the field yet, or the conductor-client DTO missed the field "
            "somewhere between the relay and this call site.");
    auto verifier = std::make_shared<const FingerprintVerifier>(std::string(kPeerServerName), *fingerprint);
    return peer_endpoint(std::move(executor), bind, std::move(verifier));
}

}  // namespace ov::transport
