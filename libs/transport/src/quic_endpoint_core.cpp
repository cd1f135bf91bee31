// The endpoint's socket loop: batched reads, routing by connection ID,
// incoming attempts, and writes that wait when the socket is full.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ov/base/log.h"
#include "quic_core.h"

namespace ov::transport::detail {

namespace {
const ov::log::Target kLog{"orvendal_transport"};
// Limits the attempts waiting to be popped: with 16 queued, the next is refused at once. Attempts
// already handed out no longer count.
constexpr std::size_t kMaxPendingIncoming = 16;
// Counts the datagram that opened the attempt, so up to seven more are held with it.
constexpr std::size_t kMaxPendingDatagrams = 8;
constexpr int kReadBudget = 64;
}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) std::abort();  // no safe fallback for key material
}

// Built with an explicit length, because a connection ID is raw bytes and may contain zeros.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

asio::ip::udp::endpoint normalise(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6()) {
        auto v6 = ep.address().to_v6();
        if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ep.port()};
    }
    return ep;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa) {
    asio::ip::udp::endpoint ep;
    std::size_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(ep.data(), sa, len);
    ep.resize(len);
    return ep;
}

Waiters::Waiters(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

// The timer is set to the latest possible time, so a wait ends by being cancelled, through a
// notify or through the coroutine. The error code does not tell these apart and is ignored; the
// coroutine's cancellation state does. true means woken, after which callers test their condition
// again.
asio::awaitable<bool> Waiters::wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
}

EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig config)
    : incoming_waiters(ex), ex_(ex), config_(std::move(config)), sock_(ex), rx_buf_(65536) {
    random_bytes(reset_secret_.data(), reset_secret_.size());
}

// Stream handles hold a ConnCore but not this object, so a connection can outlive its endpoint and
// has to be told that it is gone.
EndpointCore::~EndpointCore() {
    closed_ = true;
    for (auto& c : all_) c->on_endpoint_gone();
    sock_.close();
}

Status EndpointCore::open(const asio::ip::udp::endpoint& bind) {
    OV_CHECK(sock_.open(bind));
    auto local = sock_.local_endpoint();
    if (!local) return fail(std::move(local).error().context("bind UDP socket"));
    // Read back from the socket, because binding to port 0 leaves the choice of port to the
    // system.
    local_ = *local;
    return {};
}

void EndpointCore::start() { arm_read(); }

// Connections are closed and queued attempts refused before closed_ is set, since send() and
// refuse_pending send nothing afterwards. The first loop runs over a copy, so it stays valid if a
// close removes a connection from all_. Waiters are notified after closed_ is set, so
// next_incoming() sees it and returns nullopt.
void EndpointCore::close() {
    if (closed_) return;
    for (auto& c : std::vector(all_)) c->close_app(0, "");
    for (auto& p : incoming_) refuse_pending(*p);
    incoming_.clear();
    pending_by_dcid_.clear();
    closed_ = true;
    incoming_waiters.notify_all();
    // Let the close packets leave before the socket goes.
    for (auto& c : all_) c->on_endpoint_gone();
    all_.clear();
    by_cid_.clear();
    sock_.close();
}

void EndpointCore::register_cid(const std::string& key, const std::shared_ptr<ConnCore>& conn) {
    by_cid_[key] = conn;
}

void EndpointCore::unregister_cid(const std::string& key) { by_cid_.erase(key); }

void EndpointCore::remove_conn(ConnCore& conn) {
    for (auto& k : conn.cid_keys) {
        auto it = by_cid_.find(k);
        // The key may have been registered again for another connection, whose route must stay.
        if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
    }
    std::erase_if(all_, [&](const auto& c) { return c.get() == &conn; });
}

void EndpointCore::mark_touched(ConnCore& conn) { touched_.push_back(conn.weak_from_this()); }

// On blocked the batch is not cleared here, so the caller can offer it again once the socket is
// writable. Other send errors discard it.
EndpointCore::TxResult EndpointCore::send(TxBatch& batch) {
    if (closed_ || !sock_.is_open()) return TxResult::failed;
    int rv = sock_.send(batch);
    if (rv == 0) return TxResult::sent;
    if (rv == EAGAIN) return TxResult::blocked;
    kLog.debug("UDP send failed", "error", std::string(std::strerror(rv)));
    batch.clear();
    return TxResult::failed;
}

// One socket wait serves all blocked connections. The flag is reset and the list moved out before
// the flushes, because a flush can block again and come back here, adding to the list and arming a
// new wait. The weak pointer keeps a pending wait from holding the core alive.
void EndpointCore::wait_writable(const std::shared_ptr<ConnCore>& conn) {
    tx_blocked_.push_back(conn);
    if (waiting_writable_) return;
    waiting_writable_ = true;
    sock_.asio_socket().async_wait(asio::ip::udp::socket::wait_write,
                                   [w = weak_from_this()](const asio::error_code& ec) {
                                       auto self = w.lock();
                                       if (!self) return;
                                       self->waiting_writable_ = false;
                                       if (ec || self->closed_) return;
                                       auto blocked = std::move(self->tx_blocked_);
                                       self->tx_blocked_.clear();
                                       for (auto& wc : blocked)
                                           if (auto c = wc.lock()) c->flush();
                                   });
}

void EndpointCore::arm_read() {
    if (closed_) return;
    sock_.asio_socket().async_wait(asio::ip::udp::socket::wait_read,
                                   [w = weak_from_this()](const asio::error_code& ec) {
                                       auto self = w.lock();
                                       if (!self || ec || self->closed_) return;
                                       self->on_readable();
                                   });
}

// Reads at most 64 times, then flushes the touched connections. If the last read still returned
// data, it posts itself so that other work on the executor gets a turn; otherwise it waits for the
// socket again. Doing just one of the two keeps a single read loop running.
void EndpointCore::on_readable() {
    auto keep = shared_from_this();
    bool more = false;
    for (int i = 0; i < kReadBudget; ++i) {
        sockaddr_storage from{};
        std::size_t seg = 0;
        long n = sock_.receive(rx_buf_.data(), rx_buf_.size(), from, seg);
        if (n < 0) {
            if (n == -EAGAIN || n == -EWOULDBLOCK) break;
            if (n == -EINTR) continue;
            continue;  // an ICMP-reported error for an earlier send; keep reading
        }
        if (i == kReadBudget - 1) more = true;
        auto source = to_endpoint(reinterpret_cast<const sockaddr*>(&from));
        // One receive can return several datagrams back to back, seg bytes apart, with a shorter
        // one at the end: n = 3000 and seg = 1200 give 1200, 1200 and 600. seg must be above 0
        // whenever n is.
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
            dispatch(source, rx_buf_.data() + off, std::min(seg, static_cast<std::size_t>(n) - off));
            if (closed_) return;
        }
    }
    // Acknowledge a whole batch of reads at once rather than per datagram.
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& w : touched)
        if (auto c = w.lock(); c && !closed_) c->flush();
    if (more) {
        asio::post(ex_, [w = weak_from_this()] {
            if (auto self = w.lock(); self && !self->closed_) self->on_readable();
        });
    } else {
        arm_read();
    }
}

// The ID is looked up among live connections, then among undecided attempts, and a new attempt is
// considered last. kCidLen is passed in because a short header does not state the length of its
// ID.
void EndpointCore::dispatch(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv != 0) return;  // not QUIC v1 (or a version we do not speak): drop
    auto key = cid_key(vc.dcid, vc.dcidlen);
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
        // A copy of the pointer, so the connection survives the call even if its map entry is
        // erased.
        auto conn = it->second;
        conn->on_datagram(from, data, len);
        return;
    }
    if (auto it = pending_by_dcid_.find(key); it != pending_by_dcid_.end()) {
        auto& p = *it->second;
        if (!p.decided && p.datagrams.size() < kMaxPendingDatagrams) p.datagrams.emplace_back(data, data + len);
        return;
    }
    if (!(data[0] & 0x80)) return;  // short header for a connection we do not know
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto p = std::make_shared<PendingIncoming>();
    p->remote = normalise(from);
    p->wire = from;
    p->hd = hd;
    // The decoded token points into rx_buf_, which later reads overwrite while p lives on.
    p->hd.token = {nullptr, 0};
    p->dcid_key = key;
    p->datagrams.emplace_back(data, data + len);
    p->at = std::chrono::steady_clock::now();
    if (closed_ || incoming_.size() >= kMaxPendingIncoming) {
        refuse_pending(*p);
        return;
    }
    pending_by_dcid_[key] = p;
    incoming_.push_back(p);
    incoming_waiters.notify_all();
}

// A popped attempt stays in pending_by_dcid_, so datagrams that come before the caller decides are
// still collected for it.
std::shared_ptr<PendingIncoming> EndpointCore::pop_incoming() {
    while (!incoming_.empty()) {
        auto p = incoming_.front();
        incoming_.pop_front();
        // A dialler gives up long before this; answering it would be pointless.
        if (std::chrono::steady_clock::now() - p->at > std::chrono::seconds(30)) {
            // Otherwise later datagrams with this ID would go on being stored for the discarded
            // attempt.
            pending_by_dcid_.erase(p->dcid_key);
            continue;
        }
        return p;
    }
    return nullptr;
}

// accept_pending sets the same decided flag, so whichever comes first settles the attempt. The
// refusal is sent once and not repeated if the socket is full.
void EndpointCore::refuse_pending(PendingIncoming& p) {
    if (p.decided) return;
    p.decided = true;
    pending_by_dcid_.erase(p.dcid_key);
    if (closed_) return;
    TxBatch b;
    b.buf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    // Initial keys derive from the client's chosen DCID, which therefore
    // goes in as our SCID.
    auto n = ngtcp2_crypto_write_connection_close(b.buf.data(), b.buf.size(), p.hd.version, &p.hd.scid, &p.hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n <= 0) return;
    b.used = static_cast<std::size_t>(n);
    b.count = 1;
    // Uses the address as received, not the normalised one, since an IPv6 socket needs the mapped
    // form.
    std::memcpy(&b.dest, p.wire.data(), p.wire.size());
    b.destlen = static_cast<socklen_t>(p.wire.size());
    send(b);
}

std::shared_ptr<ConnCore> EndpointCore::new_client(const asio::ip::udp::endpoint& remote,
                                                   const std::string& server_name, Status& status) {
    if (closed_) {
        status = fail("endpoint closed");
        return nullptr;
    }
    auto target = remote;
    // The target's address family has to match the socket's. An IPv4 socket can take a mapped IPv6
    // address once it is unwrapped, but no other IPv6 address.
    if (local_.address().is_v4() && target.address().is_v6()) {
        if (!target.address().to_v6().is_v4_mapped()) {
            status = fail("an IPv4 endpoint cannot reach an IPv6 address");
            return nullptr;
        }
        target = {asio::ip::make_address_v4(asio::ip::v4_mapped, target.address().to_v6()), target.port()};
    }
    // A socket bound to IPv6 reaches IPv4 peers through mapped addresses.
    if (local_.address().is_v6() && target.address().is_v4())
        target = {asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port()};
    auto conn = std::make_shared<ConnCore>(*this, true);
    status = conn->init_client(target, server_name);
    if (!status) return nullptr;
    all_.push_back(conn);
    for (auto& k : conn->cid_keys) by_cid_[k] = conn;
    conn->flush();
    return conn;
}

std::shared_ptr<ConnCore> EndpointCore::accept_pending(PendingIncoming& p, Status& status) {
    if (p.decided || closed_) {
        status = fail(closed_ ? "endpoint closed" : "connection attempt already decided");
        return nullptr;
    }
    // Set before init_server, so an attempt whose setup fails still counts as decided and cannot
    // be accepted again.
    p.decided = true;
    pending_by_dcid_.erase(p.dcid_key);
    auto conn = std::make_shared<ConnCore>(*this, false);
    auto from = p.wire;
    status = conn->init_server(from, p.hd);
    if (!status) return nullptr;
    all_.push_back(conn);
    for (auto& k : conn->cid_keys) by_cid_[k] = conn;
    auto datagrams = std::move(p.datagrams);
    // Replays the stored datagrams in order of arrival, starting with the one that opened the
    // attempt. The connection's IDs are registered before this, and the flush follows the whole
    // replay.
    for (auto& d : datagrams) conn->on_datagram(from, d.data(), d.size());
    touched_.clear();
    conn->flush();
    return conn;
}

}  // namespace ov::transport::detail
