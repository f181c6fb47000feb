#pragma once
// The host's TLS identity (a self-signed ECDSA P-256 certificate whose public-key fingerprint is
// the host id), the server configuration built from it, and the tuning of accepted sockets.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "errors.h"
#include "protocol.h"

namespace pellix::net {

struct HostIdentity {
  Bytes cert_der;
  Bytes key_der;            // PKCS #8 for identities made here
  std::string fingerprint;  // the host id: 64 lower-case hex digits, always computed from cert_der
};

// The fixed second subject alternative name of every certificate.
inline constexpr std::string_view fixed_alt_name = "pellix";

// A fresh key pair and certificate. The host name becomes the first alternative name (an IP
// address entry when it is one, else a DNS name); a name that is no valid DNS name is left out.
std::expected<HostIdentity, NetError> new_identity(std::string_view host_name);
// Computes the fingerprint; the key is looked at only by server_tls_config.
std::expected<HostIdentity, NetError> identity_from_der(Bytes cert_der, Bytes key_der);
// Lower-case hex SHA-256 of the certificate's SubjectPublicKeyInfo, exactly as encoded in it.
std::expected<std::string, NetError> certificate_fingerprint(ByteView cert_der);

enum class PrivateKeyForm { Pkcs8, Pkcs1, Sec1 };
struct PrivateKeyDer {
  PrivateKeyForm form;
  Bytes der;
};
// Recognises the key's form from its first bytes; the bytes themselves are parsed when the
// server configuration loads them.
std::expected<PrivateKeyDer, NetError> private_key_from_der(ByteView key_der);

using ServerTlsConfig = std::shared_ptr<asio::ssl::context>;
// TLS 1.2 and 1.3, no client certificate, the identity's one certificate and key.
std::expected<ServerTlsConfig, NetError> server_tls_config(const HostIdentity& identity);

// Initialises the TLS library's default provider once per process; later calls return at once.
void ensure_crypto_provider();
// The name the media and updater code know it by.
inline void install_tls_provider() { ensure_crypto_provider(); }

// No-delay, then keep-alive after 15 s idle with 5 s between probes; failures leave the socket as it was.
void tune_stream(asio::ip::tcp::socket& socket);

}  // namespace pellix::net
