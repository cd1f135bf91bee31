// Internals of the QUIC endpoint: the only place that sees ngtcp2 and GnuTLS.
//
// Threading: everything here runs on the endpoint's executor. The ngtcp2
// callbacks only record what happened (append data, set flags, wake
// waiters); reading, writing and timers are driven from the event loop.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/transport/quic_endpoint.h"
#include "ov/transport/send_path.h"
#include "pacing.h"
#include "quic_tls.h"
#include "udp_io.h"

namespace ov::transport::detail {

inline constexpr std::size_t kCidLen = 16;
// Unacknowledged bytes a stream may hold before its writer waits.
inline constexpr std::uint64_t kStreamHighWater = 4u << 20;
inline constexpr std::uint64_t kStreamWindow = 6u << 20;
inline constexpr std::uint64_t kConnWindow = 16u << 20;
// Received stream data is appended into blocks of this size: one block per
// ~45 packets instead of an allocation each.
inline constexpr std::size_t kRecvBlock = 64 * 1024;

ngtcp2_tstamp now_ts();

// Wakes every coroutine waiting on it. Waiters re-check their condition
// after waking, so a spurious wake-up is harmless.
class Waiters {
public:
    explicit Waiters(const asio::any_io_executor& ex);
    // false when the awaiting coroutine was cancelled.
    asio::awaitable<bool> wait();
    void notify_all() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct StreamState {
    StreamState(const asio::any_io_executor& ex, std::int64_t id_) : id(id_), send_waiters(ex), recv_waiters(ex) {}

    std::int64_t id;
    std::uint8_t urgency = kDefaultUrgency;
    std::uint64_t served = 0;  // round-robin among equal urgencies

    // Send side. Bytes handed to ngtcp2 must stay put until acknowledged,
    // because retransmissions read them from here.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t acked = 0;
    std::uint64_t written = 0;      // handed to ngtcp2
    std::uint64_t queued = 0;       // end of the buffered data
    std::size_t next_chunk = 0;     // chunk holding offset `written`
    bool fin_requested = false;
    bool fin_written = false;
    // A writer waits for the unsent bytes to fall to this many; the write
    // loop wakes the send waiters when they do.
    std::optional<std::uint64_t> drain_watch;
    // When the peer last acknowledged more of the stream, or when bytes went
    // out while all before them were acknowledged: how long what is in
    // flight has gone unanswered.
    std::chrono::steady_clock::time_point answered_at{};
    bool send_reset = false;
    bool send_half_dropped = false;
    // The peer sent STOP_SENDING. ngtcp2 0.12 reports it only as a write
    // side shut down under us, without the peer's code.
    bool stopped_by_peer = false;

    // Receive side: in-order data that the application has not read yet.
    std::deque<std::vector<std::uint8_t>> rbuf;
    std::size_t rbuf_front_pos = 0;
    std::size_t rbuf_bytes = 0;
    bool fin_received = false;
    bool recv_stopped = false;
    std::optional<std::uint64_t> reset_code;

    bool closed = false;  // ngtcp2 has forgotten the stream
    // Peer-opened and not yet taken by accept_bi. Such a stream that closes
    // returns its stream credit only once taken, so a peer cannot make
    // untaken streams pile up.
    bool awaiting_accept = false;
    Waiters send_waiters;
    Waiters recv_waiters;

    std::uint64_t unsent() const { return queued - written; }

    bool wants_send() const {
        return !send_reset && !stopped_by_peer && !closed &&
               (written < queued || (fin_requested && !fin_written));
    }
};

class EndpointCore;
class ConnCore;

// No byte written to the stream can leave any more: the stream was reset or
// stopped or is gone, or its connection has ended (closed, draining, timed
// out) or lost its endpoint. Its next write fails.
bool send_ended(const ConnCore& conn, const StreamState& s);

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    enum class Phase { handshaking, confirmed, closing, draining, gone };

    ConnCore(EndpointCore& ep, bool dialled);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Set-up; the connection is registered with the endpoint by the caller.
    Status init_client(const asio::ip::udp::endpoint& remote, const std::string& server_name);
    Status init_server(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& hd);

    void on_datagram(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
    // Writes what ngtcp2 has to send, then re-arms the timer.
    void flush();
    void schedule_flush();

    void close_app(std::uint64_t code, std::string_view reason);
    void on_endpoint_gone();

    Result<std::shared_ptr<StreamState>> open_stream();
    std::shared_ptr<StreamState> take_incoming_stream();
    void stream_consumed(StreamState& s, std::size_t n);
    void reset_stream(StreamState& s, std::uint64_t code);
    void stop_stream(StreamState& s, std::uint64_t code);

    // The stream's backlog with the connection's measures of the line; only
    // the backlog once the stream can send nothing more (send_ended).
    SendPathFigures path_figures(const StreamState& s) const;
    // While the peer answers no probe, pings it at a short interval instead
    // of the library's doubling probe timeout; called whenever that may
    // have changed (a timer handled, a packet read).
    void tune_quiet_probing();

    bool usable() const { return phase_ == Phase::confirmed; }
    Phase phase() const { return phase_; }
    bool ended() const { return error_.has_value(); }
    const std::optional<ConnectionError>& error() const { return error_; }
    bool dialled() const { return dialled_; }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    const std::string& server_name() const { return server_name_; }

    Waiters state_waiters;   // handshake progress and the end
    Waiters accept_waiters;  // peer-opened streams
    Waiters open_waiters;    // stream credit

    // Filled by the certificate check inside the TLS library.
    std::optional<std::string> tls_failure;
    EndpointCore* endpoint() const { return ep_; }

    // ngtcp2 callbacks (static trampolines live in the .cpp).
    ngtcp2_conn* raw() const { return conn_; }
    void cb_handshake_completed();
    void cb_handshake_confirmed();
    void cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    void cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    void cb_stream_open(std::int64_t id);
    void cb_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
    void cb_stream_reset(std::int64_t id, std::uint64_t code);
    int cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
    void cb_remove_cid(const ngtcp2_cid* cid);

    std::vector<std::string> cid_keys;  // every CID registered with the endpoint

    // Acknowledged send chunks kept for reuse: a bulk stream would otherwise
    // allocate and free a large buffer per frame.
    std::vector<std::uint8_t> take_chunk(std::size_t n);
    void recycle_chunk(std::vector<std::uint8_t>&& chunk);
    // Receive blocks the reader has emptied, kept for the next packets so a
    // bulk stream does not lean on the allocator's caching of large blocks.
    std::vector<std::uint8_t> take_recv_block(std::size_t n);
    void recycle_recv_block(std::vector<std::uint8_t>&& block);

private:
    Status init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                       std::uint32_t version, const ngtcp2_pkt_hd* hd);
    void handle_read_error(int rv);
    void close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError why);
    void finish_close(Phase phase, ConnectionError why);
    void set_error(ConnectionError why);
    void rearm_timer();
    void on_timer();
    std::shared_ptr<StreamState> stream(std::int64_t id);
    StreamState* pick_stream(const std::vector<std::int64_t>& blocked);
    void account_written(StreamState& s, ngtcp2_ssize n, bool fin);
    bool send_pending();

    EndpointCore* ep_;
    bool dialled_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    Phase phase_ = Phase::handshaking;
    std::optional<ConnectionError> error_;
    asio::ip::udp::endpoint remote_;       // as shown to callers (IPv4-mapped unwrapped)
    asio::ip::udp::endpoint remote_wire_;  // as the socket addresses it
    std::string server_name_;

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> incoming_streams_;
    std::uint64_t rr_counter_ = 0;

    asio::steady_timer timer_;
    ngtcp2_tstamp timer_expiry_ = UINT64_MAX;
    std::chrono::milliseconds handshake_limit_{0};  // for the text of a handshake time-out
    bool flush_posted_ = false;
    bool in_flush_ = false;
    ngtcp2_duration keep_alive_ = UINT64_MAX;  // as configured; UINT64_MAX: none
    bool quiet_probing_ = false;
    std::vector<std::uint8_t> close_packet_;
    ngtcp2_tstamp last_close_resend_ = 0;
    TxBatch pending_tx_;  // a batch the socket refused for now
    PacingClock pacing_;
    std::vector<std::vector<std::uint8_t>> spare_chunks_;
    std::vector<std::vector<std::uint8_t>> spare_recv_blocks_;
};

struct PendingIncoming {
    asio::ip::udp::endpoint remote;  // normalised
    asio::ip::udp::endpoint wire;
    ngtcp2_pkt_hd hd{};
    std::string dcid_key;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::chrono::steady_clock::time_point at;
    bool decided = false;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(asio::any_io_executor ex, EndpointConfig config);
    ~EndpointCore();

    Status open(const asio::ip::udp::endpoint& bind);
    void start();
    void close();

    asio::any_io_executor executor() const { return ex_; }
    bool closed() const { return closed_; }
    const EndpointConfig& config() const { return config_; }
    TlsContext& tls() { return tls_; }
    const asio::ip::udp::endpoint& local() const { return local_; }
    const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

    void register_cid(const std::string& key, const std::shared_ptr<ConnCore>& conn);
    void unregister_cid(const std::string& key);
    void remove_conn(ConnCore& conn);
    void mark_touched(ConnCore& conn);

    // Sends a batch. When the socket is full the caller keeps the batch and
    // waits with wait_writable; a failed batch is dropped (QUIC recovers it).
    enum class TxResult { sent, blocked, failed };
    TxResult send(TxBatch& batch);
    void wait_writable(const std::shared_ptr<ConnCore>& conn);

    std::shared_ptr<ConnCore> new_client(const asio::ip::udp::endpoint& remote, const std::string& server_name,
                                         Status& status);
    std::shared_ptr<ConnCore> accept_pending(PendingIncoming& pending, Status& status);
    void refuse_pending(PendingIncoming& pending);
    std::shared_ptr<PendingIncoming> pop_incoming();
    Waiters incoming_waiters;

private:
    void arm_read();
    void on_readable();
    void dispatch(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t len);

    asio::any_io_executor ex_;
    EndpointConfig config_;
    TlsContext tls_;
    UdpSocket sock_;
    asio::ip::udp::endpoint local_;
    bool closed_ = false;
    bool waiting_writable_ = false;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid_;
    std::vector<std::shared_ptr<ConnCore>> all_;  // keeps connections alive until removed
    std::deque<std::shared_ptr<PendingIncoming>> incoming_;
    std::unordered_map<std::string, std::shared_ptr<PendingIncoming>> pending_by_dcid_;
    std::vector<std::weak_ptr<ConnCore>> touched_;
    std::vector<std::weak_ptr<ConnCore>> tx_blocked_;
    std::vector<std::uint8_t> rx_buf_;
};

// Native socket address <-> asio endpoint; IPv4-mapped IPv6 comes out as IPv4.
asio::ip::udp::endpoint to_endpoint(const sockaddr* sa);
asio::ip::udp::endpoint normalise(const asio::ip::udp::endpoint& ep);
std::string cid_key(const std::uint8_t* data, std::size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }
void random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace ov::transport::detail

