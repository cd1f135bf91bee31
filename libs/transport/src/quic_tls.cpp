/*
 * Creates a self-signed certificate with credentials for both roles, then hands out one configured
 * GnuTLS session per QUIC connection. init() has to succeed first, because both session makers go
 * through configure(), which reads the priorities and ALPN name stored there. Each session's user
 * pointer leads through the connection reference to its ConnCore; verify_server() follows it
 * during the handshake to find the verifier and to leave the reason for a refusal. A returned
 * session belongs to the caller, while one that fails part-way is freed here.
 */
#include "quic_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "quic_core.h"

namespace ov::transport::detail {

namespace {

// TLS 1.3 only, without the compatibility ChangeCipherSpec that QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

Error gnutls_error(std::string_view step, int rv) {
    return Error(std::string(step) + ": " + gnutls_strerror(rv));
}

// Lets the early returns of init() free the key; CrtDeleter does the same for the certificate.
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};

// The certificate check of a dialled connection. It runs inside the TLS
// library during the handshake and only records its verdict.
int verify_server(gnutls_session_t session) {
    // The pointer is the one configure() stored in the session.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* conn = static_cast<ConnCore*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    // The reason is kept on the connection because the return value carries only a general
    // certificate error.
    if (certs == nullptr || count == 0) {
        conn->tls_failure = "invalid peer certificate: none presented";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    const auto& verifier = conn->endpoint()->config().verifier;
    // Only the first certificate, the server's own, is judged, in its DER form; the rest of the
    // chain is not looked at. An empty result means a match, a filled one holds the error.
    auto mismatch = verifier->verify(conn->server_name(), std::span(certs[0].data, certs[0].size));
    if (mismatch) {
        conn->tls_failure = "invalid peer certificate: " + mismatch->message();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

}  // namespace

// Handles are null if init() never ran or stopped early. Sessions refer to these credentials
// without copying them, so the context must outlive its sessions.
TlsContext::~TlsContext() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (server_cred_) gnutls_certificate_free_credentials(server_cred_);
    if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

Status TlsContext::init(std::string alpn) {
    alpn_ = std::move(alpn);
    gnutls_x509_privkey_t key_raw = nullptr;
    gnutls_x509_crt_t crt_raw = nullptr;
    int rv = gnutls_x509_privkey_init(&key_raw);
    // Takes ownership before `rv` is checked, so a key that was set up but could not be generated
    // is freed too. A null handle is not passed to the deleter.
    std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(key_raw);
    if (rv == 0) rv = gnutls_x509_privkey_generate(key_raw, GNUTLS_PK_ECDSA,
                                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rv != 0) return fail(gnutls_error("generate key pair", rv).context("generate self-signed cert"));
    rv = gnutls_x509_crt_init(&crt_raw);
    std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(crt_raw);
    if (rv != 0) return fail(gnutls_error("certificate", rv).context("generate self-signed cert"));

    std::uint8_t serial[16];
    random_bytes(serial, sizeof serial);
    // The top bit of the first byte is the sign in DER, so 0x9c becomes 0x1c.
    serial[0] &= 0x7f;  // a positive serial number
    std::time_t now = std::time(nullptr);
    const char kName[] = "peer";
    // The chain stops at the first failure, with its code in `rv`. Signing stands last because the
    // signature covers the fields set before it; the certificate is passed as its own issuer,
    // which makes it self-signed. Validity starts a day back, so a peer whose clock runs some
    // hours behind still finds it valid. The length 4 leaves out the terminating zero of the name.
    if ((rv = gnutls_x509_crt_set_version(crt_raw, 3)) != 0 ||
        (rv = gnutls_x509_crt_set_serial(crt_raw, serial, sizeof serial)) != 0 ||
        (rv = gnutls_x509_crt_set_activation_time(crt_raw, now - 24 * 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(crt_raw, now + 365 * 24 * 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(crt_raw, GNUTLS_OID_X520_COMMON_NAME, 0, kName, 4)) != 0 ||
        (rv = gnutls_x509_crt_set_subject_alt_name(crt_raw, GNUTLS_SAN_DNSNAME, kName, 4, GNUTLS_FSAN_SET)) != 0 ||
        (rv = gnutls_x509_crt_set_key(crt_raw, key_raw)) != 0 ||
        (rv = gnutls_x509_crt_set_key_usage(crt_raw, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
        (rv = gnutls_x509_crt_sign2(crt_raw, crt_raw, key_raw, GNUTLS_DIG_SHA256, 0)) != 0)
        return fail(gnutls_error("sign certificate", rv).context("generate self-signed cert"));
    gnutls_datum_t der{};
    if ((rv = gnutls_x509_crt_export2(crt_raw, GNUTLS_X509_FMT_DER, &der)) != 0)
        return fail(gnutls_error("export certificate", rv).context("generate self-signed cert"));
    // The export buffer belongs to GnuTLS and needs gnutls_free(), so the bytes are copied out
    // first.
    cert_der_.assign(der.data, der.data + der.size);
    gnutls_free(der.data);

    // Setting the key can return a positive value on success, hence the test for less than zero.
    // The credentials take their own copies, so the local key and certificate can go at the end of
    // this method.
    if ((rv = gnutls_certificate_allocate_credentials(&server_cred_)) != 0 ||
        (rv = gnutls_certificate_set_x509_key(server_cred_, &crt_raw, 1, key_raw)) < 0)
        return fail(gnutls_error("server TLS credentials", rv));
    // No trust store: the dialled server is judged by the verifier alone.
    if ((rv = gnutls_certificate_allocate_credentials(&client_cred_)) != 0)
        return fail(gnutls_error("client TLS credentials", rv));
    if ((rv = gnutls_priority_init(&priority_, kPriority, nullptr)) != 0)
        return fail(gnutls_error("TLS priorities", rv));
    return {};
}

Status TlsContext::configure(gnutls_session_t s, ngtcp2_crypto_conn_ref* ref,
                             gnutls_certificate_credentials_t cred, unsigned alpn_flags) {
    int rv = gnutls_priority_set(s, priority_);
    if (rv != 0) return fail(gnutls_error("TLS priorities", rv));
    // The ngtcp2 crypto helpers and verify_server() both read this pointer, so `ref` must stay
    // valid as long as the session does.
    gnutls_session_set_ptr(s, ref);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return fail(gnutls_error("TLS credentials", rv));
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    // Just one protocol name is set. With the mandatory flag that both callers pass, a handshake
    // without a match fails instead of going on without a protocol.
    if ((rv = gnutls_alpn_set_protocols(s, &proto, 1, alpn_flags)) != 0)
        return fail(gnutls_error("ALPN", rv));
    return {};
}

Result<gnutls_session_t> TlsContext::client_session(ngtcp2_crypto_conn_ref* ref, const std::string& server_name) {
    gnutls_session_t s = nullptr;
    int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return fail(gnutls_error("TLS client session", rv));
    // Each later step runs only while `st` is good, so the first error is the one kept and a
    // single exit below frees the session. An empty server name is simply not sent.
    Status st = configure(s, ref, client_cred_, GNUTLS_ALPN_MANDATORY);
    if (st && ngtcp2_crypto_gnutls_configure_client_session(s) != 0) st = fail("QUIC client crypto configuration");
    if (st && !server_name.empty() &&
        (rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) != 0)
        st = fail(gnutls_error("server name", rv));
    if (!st) {
        gnutls_deinit(s);
        return std::unexpected(std::move(st).error());
    }
    // Without this the server's certificate would go unjudged, as the client credentials hold no
    // trust store. server_session() installs no such check.
    gnutls_session_set_verify_function(s, verify_server);
    return s;
}

Result<gnutls_session_t> TlsContext::server_session(ngtcp2_crypto_conn_ref* ref) {
    gnutls_session_t s = nullptr;
    // QUIC does not use the EndOfEarlyData message, and the ticket flag keeps GnuTLS from sending
    // session tickets by itself after the handshake.
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return fail(gnutls_error("TLS server session", rv));
    Status st = configure(s, ref, server_cred_, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (st && ngtcp2_crypto_gnutls_configure_server_session(s) != 0) st = fail("QUIC server crypto configuration");
    if (!st) {
        gnutls_deinit(s);
        return std::unexpected(std::move(st).error());
    }
    return s;
}

}  // namespace ov::transport::detail
