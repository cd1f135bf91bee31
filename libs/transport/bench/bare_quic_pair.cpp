/*
 * Times one bulk transfer between a QUIC client and server driven directly through ngtcp2, GnuTLS
 * and UDP sockets. bare_bulk sets up two Peers: the client's connection is made up front, the
 * server's in read_all once a first acceptable packet arrives. Each side then loops in run on its
 * own thread: read_all feeds datagrams to ngtcp2, whose callbacks update the Peer, due timers are
 * handled, and write_pass packs packets that send_run gives to the kernel. The server stops when
 * its byte count is reached and raises a flag that ends the client's loop; the timestamps of both
 * are compared after the join.
 */
#include "bare_quic_pair.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "congestion_algo.h"

#ifndef UDP_SEGMENT
// Fallbacks for system headers that lack these Linux socket options.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ov::transport::bench {

namespace {

// The endpoint's windows (quic_core.h), so both sides are held back alike.
constexpr std::uint64_t kStreamWindow = 6u << 20;
// Starting credit for the whole connection. new_conn lets ngtcp2 tune the windows up to three
// times their start: 48 MiB here, 18 MiB per stream.
constexpr std::uint64_t kConnWindow = 16u << 20;
constexpr std::size_t kPattern = 64 * 1024;
// QUIC runs on TLS 1.3 alone and forbids its middlebox compatibility mode, hence the version list
// and the last flag.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// Never returns, so code after a failed check may assume success. `rv` is a library code or an
// errno, depending on the caller.
[[noreturn]] void die(const char* what, long rv) {
    std::fprintf(stderr, "bare QUIC pair: %s failed (%ld)\n", what, rv);
    std::abort();
}

// ngtcp2 counts time in nanoseconds and needs a clock that does not run backwards;
// settings.initial_ts and the later calls must come from this same clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// User plus system time of the calling thread, so both readings of an interval must be taken on
// the thread being measured.
double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void random_fill(std::uint8_t* out, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, out, n) != 0) die("gnutls_rnd", 0);
}

// A throwaway self-signed P-256 certificate, made in memory for each run. The constructor chains
// its calls through `rv`, so the first failure skips the rest and reaches die with its code.
struct ServerCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;

    ServerCredentials() {
        int rv = gnutls_x509_privkey_init(&key);
        if (rv == 0)
            rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        if (rv == 0) rv = gnutls_x509_crt_init(&crt);
        std::uint8_t serial[8] = {1};
        std::time_t now = std::time(nullptr);
        if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
        if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
        // Valid from an hour ago to an hour ahead, relative to the moment of construction.
        if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
        if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 3600);
        if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
        // Issuer and subject are the same certificate. Signing comes after the fields are set
        // because the signature covers them.
        if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
        if (rv == 0) rv = gnutls_certificate_allocate_credentials(&cred);
        if (rv == 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
        if (rv < 0) die("server certificate", rv);
    }
    ~ServerCredentials() {
        gnutls_certificate_free_credentials(cred);
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    }
};

// One side: its socket, connection and TLS session, driven by its own loop.
struct Peer {
    bool server = false;
    int fd = -1;
    sockaddr_in local{};
    sockaddr_in remote{};
    // Null on the server until read_all accepts a client's first packet; run skips timers and
    // writes until then.
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    // Lets the crypto helpers get from the TLS session back to `conn`. It holds this Peer's
    // address, so a Peer must not move once new_conn has run.
    ngtcp2_crypto_conn_ref ref{};
    bool handshake_done = false;

    // The client's stream: the same pattern again and again, which lives as
    // long as the program, so retransmissions may read it at any offset.
    const std::uint8_t* pattern = nullptr;
    // Negative until run opens the stream after the handshake.
    std::int64_t stream = -1;
    // Bytes ngtcp2 has taken into packets, not bytes acknowledged; lost data is resent by the
    // library without moving this back.
    std::uint64_t offset = 0;
    // On the client the bytes to send, on the server the bytes to wait for.
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point first_byte;

    std::uint64_t received = 0;  // the server's count
    // The clock's zero value means the last byte has not come yet.
    std::chrono::steady_clock::time_point last_byte;

    std::array<std::uint8_t, 64 * 1024> tx{};
    std::array<std::uint8_t, 64 * 1024> rx{};

    ~Peer() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
        if (fd >= 0) ::close(fd);
    }
};

Peer* peer_of(void* user_data) { return static_cast<Peer*>(user_data); }

// Called by the crypto helpers with the `ref` that new_conn stored in the TLS session.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return peer_of(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

// The library dictates the ID's length. Nothing is recorded, since each socket serves one
// connection and incoming packets need no lookup by ID.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    random_fill(cid->data, cidlen);
    random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// run polls this flag on the client to know when it may open its stream.
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    peer_of(ud)->handshake_done = true;
    return 0;
}

// Runs inside ngtcp2_conn_read_pkt. ngtcp2 hands over stream data in order and without repeats, so
// adding up the lengths gives the true count. The time is stamped once, when the count first
// reaches `total`.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t*,
                        std::size_t len, void* ud, void*) {
    auto* p = peer_of(ud);
    p->received += len;
    if (p->received >= p->total && p->last_byte == std::chrono::steady_clock::time_point{})
        p->last_byte = std::chrono::steady_clock::now();
    // The data is consumed on arrival, as the library's examples do.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    // Stream and connection credit are separate: without the call above the client would stall
    // after 6 MiB, without this one after 16 MiB.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
}

// The two roles differ in how the first keys are derived, and only a client can receive a Retry.
// TLS and packet protection go to the ngtcp2 crypto helpers; the local callbacks supply randomness
// and record progress.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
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
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    return cb;
}

// Binds to loopback with port 0, so the kernel picks a free port, and reads the result back into
// `local`, which bare_bulk needs to point the client at the server.
int open_socket(sockaddr_in& local) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket", errno);
    local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind", errno);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    // The FORCE options may exceed the system's limit but need a privilege; without it the plain
    // options ask for the same size and the kernel caps it.
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int one = 1;
    // The result may be ignored: without coalescing read_all gets no segment size and takes each
    // datagram as one packet.
    setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
    return fd;
}

// The path borrows the addresses inside `p`, so both must be filled in before this is called.
ngtcp2_path path_of(Peer& p) {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&p.local), sizeof p.local},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&p.remote), sizeof p.remote},
                       nullptr};
}

// `hd` is the header of the client's first packet and is null for a client. The QUIC connection is
// created first, then the TLS session, and the last line ties them together; no packet may be read
// or written before that.
void new_conn(Peer& p, CongestionControl cc, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd,
              gnutls_certificate_credentials_t cred) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = detail::to_cc_algo(cc);
    settings.max_window = 3 * kConnWindow;
    settings.max_stream_window = 3 * kStreamWindow;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = 4;
    // When the idle limit passes, ngtcp2_conn_handle_expiry returns an error and run aborts the
    // program.
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    auto cb = callbacks(p.server);
    auto path = path_of(p);
    int rv;
    if (p.server) {
        params.original_dcid = hd->dcid;
        rv = ngtcp2_conn_server_new(&p.conn, &dcid, &scid, &path, hd->version, &cb, &settings, &params, nullptr, &p);
    } else {
        rv = ngtcp2_conn_client_new(&p.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, &p);
    }
    if (rv != 0) die("ngtcp2_conn_new", rv);

    // QUIC leaves out TLS's EndOfEarlyData message, so both roles switch it off.
    rv = gnutls_init(&p.tls, p.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA
                                      : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv == 0) rv = gnutls_priority_set_direct(p.tls, kPriority, nullptr);
    if (rv == 0) rv = p.server ? ngtcp2_crypto_gnutls_configure_server_session(p.tls)
                               : ngtcp2_crypto_gnutls_configure_client_session(p.tls);
    p.ref.get_conn = get_conn;
    p.ref.user_data = &p;
    // The GnuTLS helpers expect exactly this pointer type here; the Peer itself would be misread.
    gnutls_session_set_ptr(p.tls, &p.ref);
    if (rv == 0) rv = gnutls_credentials_set(p.tls, GNUTLS_CRD_CERTIFICATE, cred);
    // QUIC requires ALPN. Both sides come through here and offer the same 4-byte name, and the
    // mandatory flag fails the handshake if they do not agree.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("ov/1")), 4};
    if (rv == 0) rv = gnutls_alpn_set_protocols(p.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (rv != 0) die("TLS session", rv);
    ngtcp2_conn_set_tls_native_handle(p.conn, p.tls);
}

// Sends `len` bytes from the start of tx as datagrams of `seg` bytes, cut by the kernel. With len
// 3000 and seg 1200 it sends 1200, 1200 and 600. A run of one packet needs no control message.
void send_run(Peer& p, std::size_t len, std::size_t seg) {
    iovec iov{p.tx.data(), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr msg{};
    msg.msg_name = &p.remote;
    msg.msg_namelen = sizeof p.remote;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (len > seg) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto s = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    // The socket does not block, so a full buffer is waited out and the same run tried again.
    // Dropping it would look like line loss to ngtcp2, which already counts these packets as sent.
    while (::sendmsg(p.fd, &msg, 0) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd pfd{p.fd, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
        }
        if (errno != EINTR) die("sendmsg", errno);
    }
}

// One send quantum of packets in one segmented send, as the library's
// example server writes. True when it stopped at the quantum with more to go.
bool write_pass(Peer& p) {
    auto now = now_ts();
    const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(p.conn);
    std::size_t max_pkts = ngtcp2_conn_get_send_quantum(p.conn) / mtu;
    // At least one packet, so a small quantum still makes progress, and no more than tx can hold:
    // at an mtu of 1200 that is 65536 / 1200 = 54, below the cap of 64.
    max_pkts = std::clamp<std::size_t>(max_pkts, 1, std::min<std::size_t>(64, p.tx.size() / mtu));
    std::size_t used = 0, count = 0;
    bool blocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (;;) {
        std::int64_t sid = -1;
        ngtcp2_vec vec[2];
        std::size_t vcnt = 0;
        if (!blocked && p.stream >= 0 && p.offset < p.total) {
            sid = p.stream;
            // Maps the stream offset into the repeating pattern. At offset 130000 `at` is 64464,
            // so the first vector has the 1072 bytes up to the pattern's end and the second goes
            // on from its start.
            std::size_t at = p.offset % kPattern;
            std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(p.total - p.offset, 2 * kPattern));
            vec[0] = {const_cast<std::uint8_t*>(p.pattern) + at, std::min(left, kPattern - at)};
            vec[1] = {const_cast<std::uint8_t*>(p.pattern), left - vec[0].len};
            vcnt = vec[1].len ? 2 : 1;
        }
        ngtcp2_ssize ndatalen = -1;
        // With the MORE flag the library may hold a packet open to add further frames. `used`
        // moves on only when a packet is complete, so repeated calls go on filling the same place
        // in tx.
        auto n = ngtcp2_conn_writev_stream(p.conn, &ps.path, &pi, p.tx.data() + used, mtu, &ndatalen,
                                           NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vcnt ? vec : nullptr, vcnt, now);
        if (n < 0) {
            // The data was taken but the packet has room left. The loop must call again, with more
            // data or with stream -1, to finish it.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                p.offset += static_cast<std::uint64_t>(ndatalen);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // Flow control stops the stream, not the connection: the next turns pass stream
                // -1, so acknowledgements and an open packet still go out.
                blocked = true;
                continue;
            }
            die("ngtcp2_conn_writev_stream", n);
        }
        if (ndatalen > 0) p.offset += static_cast<std::uint64_t>(ndatalen);
        // Nothing more can go now, for lack of data or of congestion window. What was packed is
        // sent, and false lets run sleep.
        if (n == 0) {
            if (used) send_run(p, used, mtu);
            // Tells the pacer when this burst left, so the next expiry accounts for it.
            ngtcp2_conn_update_pkt_tx_time(p.conn, now);
            return false;
        }
        used += static_cast<std::size_t>(n);
        ++count;
        // A short packet must end the run, because the kernel cuts at multiples of mtu and would
        // split whatever followed it in the wrong places.
        if (static_cast<std::size_t>(n) < mtu || count == max_pkts) {
            send_run(p, used, mtu);
            ngtcp2_conn_update_pkt_tx_time(p.conn, now);
            return true;
        }
    }
}

// Drains the socket until recvmsg has nothing more. `cc` and `cred` matter only to a server that
// has yet to create its connection.
void read_all(Peer& p, CongestionControl cc, gnutls_certificate_credentials_t cred) {
    for (;;) {
        sockaddr_in from{};
        iovec iov{p.rx.data(), p.rx.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        long n = ::recvmsg(p.fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Without a segment size from the kernel the whole read is one packet. With n 3000 and a
        // reported size of 1200, the loop below reads at 0, 1200 and 2400, the last with 600
        // bytes.
        auto seg = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int s = 0;
                std::memcpy(&s, CMSG_DATA(c), sizeof s);
                if (s > 0) seg = static_cast<std::size_t>(s);
            }
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += seg) {
            const std::uint8_t* data = p.rx.data() + at;
            std::size_t len = std::min(seg, static_cast<std::size_t>(n) - at);
            // Only the server gets here without a connection. A packet that cannot open one is
            // skipped; one that can creates the connection and is then read by it like any other.
            if (!p.conn) {
                ngtcp2_pkt_hd hd;
                if (ngtcp2_accept(&hd, data, len) != 0) continue;
                // Must precede new_conn, which builds its path from this address.
                p.remote = from;
                ngtcp2_cid scid;
                scid.datalen = 16;
                random_fill(scid.data, scid.datalen);
                // The client's source ID becomes the ID the server sends to.
                new_conn(p, cc, hd.scid, scid, &hd, cred);
            }
            auto path = path_of(p);
            ngtcp2_pkt_info pi{};
            int rv = ngtcp2_conn_read_pkt(p.conn, &path, &pi, data, len, now_ts());
            if (rv != 0) die("ngtcp2_conn_read_pkt", rv);
        }
    }
}

// Reads, handles the timer and writes until `stop` says so, sleeping in
// ppoll until the socket is readable or the connection's next expiry.
template <class Stop>
void run(Peer& p, CongestionControl cc, gnutls_certificate_credentials_t cred, Stop stop) {
    while (!stop()) {
        read_all(p, cc, cred);
        bool more = false;
        if (p.conn) {
            // Opens the stream once, as `stream` is no longer negative afterwards. The clock
            // starts here, so the handshake is left out of the measured seconds.
            if (!p.server && p.handshake_done && p.stream < 0) {
                if (int rv = ngtcp2_conn_open_bidi_stream(p.conn, &p.stream, nullptr); rv != 0)
                    die("ngtcp2_conn_open_bidi_stream", rv);
                p.first_byte = std::chrono::steady_clock::now();
            }
            auto now = now_ts();
            // ngtcp2 keeps its loss, acknowledgement and pacing timers behind this one expiry;
            // they act only when it is handled.
            if (ngtcp2_conn_get_expiry(p.conn) <= now) {
                if (int rv = ngtcp2_conn_handle_expiry(p.conn, now); rv != 0) die("ngtcp2_conn_handle_expiry", rv);
            }
            more = write_pass(p);
        }
        // More to send skips the sleep but still goes through read_all, so acknowledgements are
        // taken in between bursts.
        if (more) continue;
        // The cap bounds how long the client sleeps before it looks at `done`, which does not wake
        // ppoll.
        std::uint64_t wait = 100 * NGTCP2_MILLISECONDS;
        if (p.conn) {
            auto expiry = ngtcp2_conn_get_expiry(p.conn), now = now_ts();
            // The comparison keeps the unsigned subtraction from wrapping when the expiry has
            // already passed.
            wait = std::min(wait, expiry > now ? expiry - now : 0);
        }
        timespec ts{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
        pollfd pfd{p.fd, POLLIN, 0};
        ::ppoll(&pfd, 1, &ts, nullptr);
    }
}

}  // namespace

BareBulkFigures bare_bulk(std::size_t bytes, CongestionControl cc) {
    static const std::vector<std::uint8_t> pattern(kPattern, 0x5a);
    ServerCredentials server_cred;
    gnutls_certificate_credentials_t client_cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&client_cred); rv != 0) die("client credentials", rv);

    // On the heap because each Peer carries 128 KiB of buffers and its address is kept by its
    // connection and TLS session.
    auto server = std::make_unique<Peer>();
    auto client = std::make_unique<Peer>();
    server->server = true;
    server->total = bytes;
    server->fd = open_socket(server->local);
    client->fd = open_socket(client->local);
    // The server's `remote` stays unset; it learns the client's address from the first packet.
    client->remote = server->local;
    client->pattern = pattern.data();
    client->total = bytes;
    ngtcp2_cid dcid, scid;
    // The client invents the first destination ID, for which QUIC asks at least 8 random bytes;
    // the server's own ID replaces it during the handshake.
    dcid.datalen = 18;
    random_fill(dcid.data, dcid.datalen);
    scid.datalen = 16;
    random_fill(scid.data, scid.datalen);
    new_conn(*client, cc, dcid, scid, nullptr, client_cred);

    std::atomic<bool> done{false};
    BareBulkFigures f;
    std::thread server_thread([&] {
        double start = thread_cpu_seconds();
        // The server ends the run: it alone knows when the last byte came.
        run(*server, cc, server_cred.cred, [&] { return server->received >= server->total; });
        // Each thread writes its own field of `f`, and they are read together only after the join.
        f.receiver_cpu_s = thread_cpu_seconds() - start;
        done.store(true);
    });
    double start = thread_cpu_seconds();
    // Relaxed order is enough: the flag only ends the loop, and the join makes the server's
    // results visible.
    run(*client, cc, client_cred, [&] { return done.load(std::memory_order_relaxed); });
    f.sender_cpu_s = thread_cpu_seconds() - start;
    server_thread.join();
    f.seconds = std::chrono::duration<double>(server->last_byte - client->first_byte).count();
    // The peers go before the credentials, since a GnuTLS session keeps a pointer to them until it
    // is freed.
    client.reset();
    server.reset();
    gnutls_certificate_free_credentials(client_cred);
    return f;
}

}  // namespace ov::transport::bench
