// GnuTLS side of the endpoint: the self-signed certificate, the credentials
// of both roles and the per-connection TLS sessions.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ov/base/error.h"

namespace ov::transport::detail {

class TlsContext {
public:
    TlsContext() = default;
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Generates the key pair and certificate and builds both roles' credentials.
    Status init(std::string alpn);

    // A session bound to `ref` (whose user_data is the ConnCore).
    Result<gnutls_session_t> client_session(ngtcp2_crypto_conn_ref* ref, const std::string& server_name);
    Result<gnutls_session_t> server_session(ngtcp2_crypto_conn_ref* ref);

    const std::vector<std::uint8_t>& certificate_der() const { return cert_der_; }

private:
    Status configure(gnutls_session_t s, ngtcp2_crypto_conn_ref* ref, gnutls_certificate_credentials_t cred,
                     unsigned alpn_flags);

    std::string alpn_;
    gnutls_certificate_credentials_t server_cred_ = nullptr;
    gnutls_certificate_credentials_t client_cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::uint8_t> cert_der_;
};

}  // namespace ov::transport::detail
