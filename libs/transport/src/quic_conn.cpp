// One QUIC connection: set-up, the ngtcp2 callbacks, reading, closing and the timer.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

#include "congestion_algo.h"
#include "pacing.h"
#include "quic_core.h"

namespace ov::transport::detail {

namespace {

// The pointer is the ConnCore given as the last argument when init_common creates the ngtcp2
// connection, and again in conn_ref_, so both routes lead back to the same object.
ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

// Looks up conn_ at the time of the call, so the reference can be filled in the constructor,
// before init_common has created the connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->raw(); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// The one trampoline that passes a result on: a connection ID without its reset token must fail
// the ngtcp2 call that asked for it. The others only record, and return 0.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    return self(ud)->cb_new_cid(cid, token, cidlen);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->cb_remove_cid(cid);
    return 0;
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    self(ud)->cb_handshake_completed();
    return 0;
}
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
    self(ud)->cb_handshake_confirmed();
    return 0;
}
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
    self(ud)->cb_recv_stream_data(flags, id, data, len);
    return 0;
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    self(ud)->cb_acked(id, offset, len);
    return 0;
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
    self(ud)->cb_stream_open(id);
    return 0;
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
    self(ud)->cb_stream_close(id, flags, code);
    return 0;
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    self(ud)->cb_stream_reset(id, code);
    return 0;
}
// The new limit is not passed on: a woken waiter has to check for itself whether it can open a
// stream now.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->open_waiters.notify_all();
    return 0;
}

// Only the first-packet handlers depend on the side: a client starts the handshake and may be sent
// a Retry, a server derives its Initial keys from the client's first packet. Whatever is not set
// here stays null through the `{}`.
ngtcp2_callbacks make_callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.handshake_confirmed = handshake_confirmed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    return cb;
}

// Seconds to ngtcp2 nanoseconds, kept far from overflowing timestamp sums.
// Clamped before converting: std::chrono's own conversion would overflow.
ngtcp2_duration to_duration(std::chrono::seconds d) {
    // 2^62 ns is 4,611,686,018 whole seconds, about 146 years. A timestamp plus such a duration
    // still fits 64 bits, whose range is four times as large.
    constexpr std::uint64_t kMaxSecs = (std::uint64_t{1} << 62) / NGTCP2_SECONDS;
    // Zero and negative both come out as 0, which init_common reads as "no keep-alive". The check
    // also has to precede the cast, which would turn -1 into a huge unsigned number.
    if (d.count() <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(d.count()), kMaxSecs) * NGTCP2_SECONDS;
}

ngtcp2_duration ms_duration(std::chrono::milliseconds ms) {
    constexpr std::uint64_t kMaxMs = (std::uint64_t{1} << 62) / NGTCP2_MILLISECONDS;
    // Negative values are raised to 0 before the cast to unsigned, for the same reason as in
    // to_duration. An idle timeout of 0 means none in QUIC.
    auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
    return std::min(v, kMaxMs) * NGTCP2_MILLISECONDS;
}

// "10 s", or "250 ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
    // Nothing is rounded: 10000 gives "10 s" but 1500 gives "1500 ms", so the text names the exact
    // limit.
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// The result borrows the endpoint's storage, so the endpoint must outlive it; callers pass members
// or reference parameters, not temporaries. The const_cast is there because ngtcp2_addr has a
// non-const pointer.
ngtcp2_addr make_addr(const asio::ip::udp::endpoint& ep) {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                       static_cast<ngtcp2_socklen>(ep.size())};
}

// Turns the close that ngtcp2 recorded into the error callers see. The reason is copied by length,
// as it is not a terminated string.
ConnectionError peer_close_error(const ngtcp2_connection_close_error& cc) {
    ConnectionError e;
    e.code = cc.error_code;
    e.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    // The type is looked at before the code, because application codes are a number space of their
    // own: an application close whose code happens to equal CONNECTION_REFUSED is still an
    // application close.
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            e.kind = ConnectionError::Kind::application_closed;
            break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            e.kind = ConnectionError::Kind::timed_out;
            break;
        default:
            e.kind = cc.error_code == NGTCP2_CONNECTION_REFUSED ? ConnectionError::Kind::refused
                                                                : ConnectionError::Kind::transport_closed;
    }
    return e;
}

}  // namespace

ConnCore::ConnCore(EndpointCore& ep, bool dialled)
    : state_waiters(ep.executor()),
      accept_waiters(ep.executor()),
      open_waiters(ep.executor()),
      ep_(&ep),
      dialled_(dialled),
      timer_(ep.executor()) {
    // conn_ref_ holds the address of this object and is handed to the TLS session, so the object
    // must stay where it is; its copy operations are deleted.
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
}

// Either handle may still be null when init_common failed part way. The connection goes first,
// while the TLS session it was given still exists.
ConnCore::~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Builds the ngtcp2 connection first and the TLS session second, then ties them together. `hd` is
// read only on the accepting side, so a dialling caller passes null. After a failure the members
// may be half set up; the destructor frees what exists.
Status ConnCore::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                             std::uint32_t version, const ngtcp2_pkt_hd* hd) {
    const auto& cfg = ep_->config();
    const TransportSettings& ts = dialled_ ? *cfg.client_transport : *cfg.server_transport;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = to_cc_algo(ts.congestion_control);
    // The advertised windows start at 16 MiB for the connection and 6 MiB for a stream; these are
    // the ceilings, 48 and 18 MiB, up to which ngtcp2 may grow them by itself.
    settings.max_window = 3 * kConnWindow;
    settings.max_stream_window = 3 * kStreamWindow;
    handshake_limit_ = ts.handshake_timeout;
    settings.handshake_timeout = ms_duration(ts.handshake_timeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    // With no credit for unidirectional streams, in bytes here or in number below, the peer cannot
    // open one; the code handles bidirectional streams alone.
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = ts.max_streams_bidi;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = ms_duration(ts.max_idle_timeout);
    params.active_connection_id_limit = 4;

    auto callbacks = make_callbacks(dialled_);
    int rv;
    if (dialled_) {
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr,
                                    this);
    } else {
        // A client checks that the server echoes the destination ID of its very first packet, and
        // gives up the handshake if it does not match.
        params.original_dcid = hd->dcid;
        params.stateless_reset_token_present = 1;
        // The token is derived from the endpoint's secret and the connection ID, as in cb_new_cid,
        // so it can be computed again from those two without any connection state.
        const auto& secret = ep_->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                         &scid) != 0)
            return fail("stateless reset token");
        rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings, &params, nullptr,
                                    this);
    }
    if (rv != 0) return fail(std::string("QUIC connection: ") + ngtcp2_strerror(rv));

    // server_name_ must be set by now, which is why init_client stores it before calling
    // init_common.
    auto session = dialled_ ? ep_->tls().client_session(&conn_ref_, server_name_) : ep_->tls().server_session(&conn_ref_);
    if (!session) return std::unexpected(std::move(session).error());
    tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    auto keep_alive = to_duration(ts.keep_alive);
    // 0 from to_duration becomes UINT64_MAX, the value for no keep-alive; passing 0 through would
    // not say that.
    keep_alive_ = keep_alive == 0 ? UINT64_MAX : keep_alive;
    ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_);
    return {};
}

// Keeps the address in two forms: the normalised one to show to callers, the untouched one to copy
// into outgoing batches, since that is the form the socket uses.
Status ConnCore::init_client(const asio::ip::udp::endpoint& remote, const std::string& server_name) {
    remote_ = normalise(remote);
    remote_wire_ = remote;
    server_name_ = server_name;
    ngtcp2_cid dcid, scid;
    // This ID merely fills the destination field until the server names its own. Packets to us
    // carry `scid`, so that one alone goes into cid_keys.
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{make_addr(ep_->local()), make_addr(remote), nullptr};
    OV_CHECK(init_common(dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr));
    // Only recorded here; the caller registers the keys with the endpoint once set-up has
    // succeeded.
    cid_keys.push_back(cid_key(scid));
    return {};
}

// The roles swap on this side: the client's source ID, hd.scid, becomes the destination of what we
// send, and a fresh random ID becomes ours.
Status ConnCore::init_server(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& hd) {
    remote_ = normalise(remote);
    remote_wire_ = remote;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{make_addr(ep_->local()), make_addr(remote), nullptr};
    OV_CHECK(init_common(hd.scid, scid, path, hd.version, &hd));
    // The client keeps addressing its first packets to the DCID it chose.
    cid_keys.push_back(cid_key(scid));
    cid_keys.push_back(cid_key(hd.dcid));
    return {};
}

// ---- callbacks: record only ----

void ConnCore::cb_handshake_completed() {
    // The server's handshake completes only after it has the client's
    // Finished, which is as far as its confirmation goes.
    if (!dialled_) cb_handshake_confirmed();
}

// Only a handshaking connection moves on, so a repeated or late call cannot bring a closing one
// back to life.
void ConnCore::cb_handshake_confirmed() {
    if (phase_ == Phase::handshaking) phase_ = Phase::confirmed;
    state_waiters.notify_all();
}

// Null for a stream that was not tracked or that cb_stream_close has already dropped; the
// callbacks then ignore the event.
std::shared_ptr<StreamState> ConnCore::stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Copies the data out, as ngtcp2's buffer is valid only during the callback. Buffered bytes earn
// no flow-control credit here, which is what bounds how much an idle reader can pile up.
void ConnCore::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    auto s = stream(id);
    if (!s) return;
    if (s->recv_stopped) {
        // Nobody will read it: give the connection credit straight back.
        ngtcp2_conn_extend_max_offset(conn_, len);
    } else if (len > 0) {
        // A packet's data goes into one block whole, and the last block is used only if it has
        // room, so appending never reallocates. With 65,000 of 65,536 bytes used, a 1,200-byte
        // piece starts a new block.
        if (s->rbuf.empty() || s->rbuf.back().capacity() - s->rbuf.back().size() < len)
            s->rbuf.push_back(take_recv_block(len));
        s->rbuf.back().insert(s->rbuf.back().end(), data, data + len);
        s->rbuf_bytes += len;
    }
    // Outside the data branch because a FIN may arrive with no bytes, or on a stream whose data is
    // being discarded.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->recv_waiters.notify_all();
}

void ConnCore::cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto s = stream(id);
    if (!s) return;
    // Only an acknowledgement that moves the mark forward counts as an answer; a repeated range
    // leaves the time alone.
    if (offset + len > s->acked) s->answered_at = std::chrono::steady_clock::now();
    s->acked = std::max(s->acked, offset + len);
    // Frees whole chunks only, as a retransmission may still read the rest. With chunks of 1000
    // and 500 bytes and 1200 acknowledged, the first goes, chunks_base becomes 1000 and the second
    // stays until 1500. next_chunk is an index into the deque, so it drops with each removal, and
    // the loop stops before it would pass zero.
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
           s->next_chunk > 0) {
        s->chunks_base += s->chunks.front().size();
        recycle_chunk(std::move(s->chunks.front()));
        s->chunks.pop_front();
        --s->next_chunk;
    }
    // Counts everything held, sent or not: with 10 MiB queued, writers wake once more than 6 MiB
    // is acknowledged.
    if (s->queued - s->acked < kStreamHighWater) s->send_waiters.notify_all();
}

void ConnCore::cb_stream_open(std::int64_t id) {
    // Bit 0x2 of a stream ID marks a unidirectional stream. Streams we open are left out, since
    // this path queues for accepting.
    if (ngtcp2_conn_is_local_stream(conn_, id) || (id & 0x2) != 0) return;
    auto s = std::make_shared<StreamState>(ep_->executor(), id);
    s->awaiting_accept = true;
    streams_.emplace(id, s);
    // The queue shares ownership with streams_, so a stream that closes before anyone accepts it
    // can still be taken.
    incoming_streams_.push_back(s);
    accept_waiters.notify_all();
}

void ConnCore::cb_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // A copy of the shared pointer, not a reference: the erase below may drop the map's reference,
    // and the waiters are woken after it.
    auto s = it->second;
    s->closed = true;
    // Closed under a writer that neither finished nor reset: the peer
    // stopped it. (The close code may be either side's, so it is not shown.)
    (void)flags;
    (void)code;
    if (!s->send_reset && !s->fin_written) s->stopped_by_peer = true;
    streams_.erase(it);
    // The peer gets one new stream for each of its streams that ends, but only if the application
    // had taken this one; otherwise the credit stays owed.
    if (!ngtcp2_conn_is_local_stream(conn_, id) && !s->awaiting_accept)
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    s->send_waiters.notify_all();
    s->recv_waiters.notify_all();
}

void ConnCore::cb_stream_reset(std::int64_t id, std::uint64_t code) {
    auto s = stream(id);
    if (!s) return;
    // The stream stays in streams_ until cb_stream_close.
    s->reset_code = code;
    s->recv_waiters.notify_all();
}


// Registers the ID before ngtcp2 can announce it, so the first packet addressed to it finds this
// connection. If the token fails, nothing has been registered. shared_from_this needs the object
// to be owned by a shared_ptr already.
int ConnCore::cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    const auto& secret = ep_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(*cid);
    cid_keys.push_back(key);
    ep_->register_cid(key, shared_from_this());
    return 0;
}

// Undoes both steps of cb_new_cid, keeping cid_keys and the endpoint's table in step.
void ConnCore::cb_remove_cid(const ngtcp2_cid* cid) {
    auto key = cid_key(*cid);
    std::erase(cid_keys, key);
    ep_->unregister_cid(key);
}

// ---- reading ----

void ConnCore::on_datagram(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    if (phase_ == Phase::closing) {
        // Answer a peer that has not heard our close yet, at most once per PTO.
        auto now = now_ts();
        // close_with starts this clock with its first send. At a PTO of 100 ms, a burst of
        // datagrams within 100 ms of that send gets no reply.
        if (!close_packet_.empty() && now - last_close_resend_ > ngtcp2_conn_get_pto(conn_)) {
            last_close_resend_ = now;
            TxBatch b;
            // Copied, not moved, so the packet is there for the next resend.
            b.buf = close_packet_;
            b.used = close_packet_.size();
            b.count = 1;
            std::memcpy(&b.dest, remote_wire_.data(), remote_wire_.size());
            b.destlen = static_cast<socklen_t>(remote_wire_.size());
            ep_->send(b);
        }
        return;
    }
    // Draining and gone connections swallow what arrives; a draining endpoint must not send.
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    ngtcp2_path path{make_addr(ep_->local()), make_addr(from), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    // Every error from reading ends the connection, so there is nothing left to tune or flush.
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    tune_quiet_probing();
    ep_->mark_touched(*this);
}

void ConnCore::handle_read_error(int rv) {
    // The peer closed first, so its reason becomes ours and no closing packet is sent back.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        finish_close(Phase::draining, peer_close_error(cc));
        return;
    }
    // ngtcp2 asks for the connection to be dropped silently, so there is neither a packet nor a
    // lingering phase.
    if (rv == NGTCP2_ERR_DROP_CONN) {
        finish_close(Phase::gone, ConnectionError{ConnectionError::Kind::transport_closed, 0, "connection dropped"});
        return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ConnectionError why{ConnectionError::Kind::handshake_failed, 0, {}};
    if (rv == NGTCP2_ERR_CRYPTO) {
        auto alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
        // QUIC carries TLS alerts as 0x100 plus the alert: bad_certificate, 42, becomes 0x12a.
        why.code = 0x100u + alert;
        // Only the certificate check records a failure of its own.
        if (tls_failure) why.kind = ConnectionError::Kind::certificate_refused;
        why.reason = tls_failure ? *tls_failure : "TLS handshake failed (alert " + std::to_string(alert) + ")";
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        why.kind = ConnectionError::Kind::transport_closed;
        // Read back after the call above, which has translated the library's error into the
        // transport code the peer will see.
        why.code = cc.error_code;
        why.reason = std::string("protocol error: ") + ngtcp2_strerror(rv);
    }
    close_with(cc, std::move(why));
}

// ---- closing ----

void ConnCore::set_error(ConnectionError why) {
    // The first reason stands: an endpoint that goes away after a local close does not overwrite
    // it. Waiters are woken either way and find the connection ended.
    if (!error_) error_ = std::move(why);
    state_waiters.notify_all();
    accept_waiters.notify_all();
    open_waiters.notify_all();
    for (auto& [id, s] : streams_) {
        s->send_waiters.notify_all();
        s->recv_waiters.notify_all();
    }
    // Streams that closed before being accepted are no longer in streams_, so they are reached
    // from here. One that is in both is woken twice, which does no harm.
    for (auto& s : incoming_streams_) s->recv_waiters.notify_all();
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
    // A second close, or one after the peer's, changes nothing and sends nothing.
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(cc, ConnectionError{ConnectionError::Kind::locally_closed, code, std::string(reason)});
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError why) {
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        // Kept for on_datagram, which repeats it to a peer that goes on sending.
        close_packet_ = std::move(buf);
        last_close_resend_ = now_ts();
        TxBatch b;
        b.buf = close_packet_;
        b.used = close_packet_.size();
        b.count = 1;
        std::memcpy(&b.dest, remote_wire_.data(), remote_wire_.size());
        b.destlen = static_cast<socklen_t>(remote_wire_.size());
        ep_->send(b);
    }
    // Without a packet there is nothing to repeat to the peer, so the closing phase is skipped and
    // the connection goes at once.
    finish_close(n > 0 ? Phase::closing : Phase::gone, std::move(why));
}

void ConnCore::finish_close(Phase phase, ConnectionError why) {
    phase_ = phase;
    // A batch still waiting for the socket must not go out after the close.
    pending_tx_.clear();
    set_error(std::move(why));
    if (phase == Phase::gone) {
        timer_.cancel();
        // Posted, not called directly: the endpoint's list may hold the last owning reference, and
        // callers up the stack are still inside this object.
        asio::post(ep_->executor(), [w = weak_from_this()] {
            if (auto s = w.lock(); s && s->ep_) s->ep_->remove_conn(*s);
        });
        return;
    }
    // Linger three PTOs so a late packet from the peer meets our close
    // (closing) or is quietly absorbed (draining).
    auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    // From here the timer measures the linger, not ngtcp2's expiry; rearm_timer leaves it alone in
    // these phases.
    timer_expiry_ = UINT64_MAX;
    // Setting a new time cancels the wait already pending, whose handler sees the error code and
    // returns. A PTO of 100 ms gives 300 ms.
    timer_.expires_after(linger);
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;
        if (auto s = w.lock(); s && s->ep_) s->ep_->remove_conn(*s);
    });
}

// Called while ep_ is still set, and clears it last. Handlers that run later test ep_ and do
// nothing, so none reaches the departed endpoint.
void ConnCore::on_endpoint_gone() {
    if (!error_) set_error(ConnectionError{ConnectionError::Kind::endpoint_closed, 0, {}});
    phase_ = Phase::gone;
    timer_.cancel();
    ep_ = nullptr;
}

// ---- timer ----

void ConnCore::rearm_timer() {
    // In the closing and draining phases the same timer runs the linger, which must not be
    // replaced.
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    // The timer only ever moves earlier. ngtcp2's expiry moves later with
    // nearly every packet sent or acknowledged (pacing, loss detection, idle),
    // and each re-arm costs the reactor a system call; a timer that fires
    // before the expiry flushes, which arms it again for the current one.
    auto now = now_ts();
    auto expiry = timer_wake(ngtcp2_conn_get_expiry(conn_), now);
    // timer_expiry_ is the wake time, not the expiry itself. With a wake set for 14 ms, a new one
    // for 20 ms is ignored and one for 12 ms replaces it.
    if (expiry >= timer_expiry_) return;
    timer_expiry_ = expiry;
    // Both values are unsigned, so a time already past is turned into 0 here; subtracting would
    // wrap to a huge wait.
    timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;
        if (auto s = w.lock(); s && s->ep_) s->on_timer();
    });
}

void ConnCore::on_timer() {
    // Cleared first, or the wake time just spent would count as earlier than any new one and
    // rearm_timer would never arm again.
    timer_expiry_ = UINT64_MAX;
    if (phase_ != Phase::handshaking && phase_ != Phase::confirmed) return;
    auto now = now_ts();
    if (ngtcp2_conn_get_expiry(conn_) > now) {
        // Woken kPacingEarly before the expiry (pacing.h): sending may resume
        // now if the expiry is the pacing deadline; the flush re-arms.
        flush();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // An idle time-out ends silently in QUIC, so no closing packet is written.
        finish_close(Phase::gone, ConnectionError{ConnectionError::Kind::timed_out, 0, {}});
        return;
    }
    // A peer that never answered is owed no closing packet either.
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish_close(Phase::gone, ConnectionError{ConnectionError::Kind::handshake_timed_out, 0,
                                                  "no answer within " + duration_text(handshake_limit_)});
        return;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        close_with(cc, ConnectionError{ConnectionError::Kind::transport_closed, cc.error_code,
                                       std::string("protocol error: ") + ngtcp2_strerror(rv)});
        return;
    }
    tune_quiet_probing();
    // Handling the expiry only marks what is due, such as a probe or a retransmission; the flush
    // writes it and arms the timer again.
    flush();
}

}  // namespace ov::transport::detail
