/*
 * Makes and loads the host's TLS identity: a P-256 key with a self-signed certificate, a
 * fingerprint of its public key, and a server context built from both. new_identity creates the
 * DER bytes and identity_from_der takes existing ones; both get the fingerprint from
 * certificate_fingerprint, and server_tls_config later parses the same bytes again. OpenSSL
 * reports failures through a per-thread queue, so the public functions that read it empty it on
 * entry, and openssl_error empties it after taking the text.
 */
#include "tls.h"

#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellix::net {

namespace {

// One text for every identity: it must name neither the host nor the product.
constexpr const char* common_name = "self-signed device link certificate";
// ASN1_TIME_set_string_X509 takes this four-digit-year form and stores dates before 2050 in the
// two-digit-year form, as X.509 demands.
constexpr const char* not_before = "19750101000000Z";
constexpr const char* not_after = "40960101000000Z";
// X.509 allows a serial number at most 20 octets.
constexpr std::size_t serial_bytes = 20;

// One deleter for the OpenSSL types used here; overload choice picks the matching free function.
// The unsigned char overload is for buffers OpenSSL allocated, not for memory from new.
struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The first queued OpenSSL error as text; the queue is emptied so later calls start clean.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, which is usually nearest to the cause; zero means the
  // queue was empty and the fallback is used.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

std::unexpected<NetError> crypto_failure(std::string_view what, std::string_view detail) {
  return std::unexpected<NetError>(NetError::Crypto{fmt::format("{}: {}", what, detail)});
}

// Letters, digits, hyphens and underscores in dot-separated labels of 1 to 63 bytes, 253 in all;
// anything else (spaces, non-ASCII letters) cannot be a DNS name entry.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Starting as if after a dot makes the first label follow the same rules as later ones.
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      // Refuses empty labels and labels ending in a hyphen, as in "a..b" and "a-.b".
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      // The count rises only for an accepted character, and the 64th in a label is refused.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    previous = c;
  }
  // The last label has no dot behind it, so it is checked here; this also refuses a trailing dot,
  // as in "host.".
  return label != 0 && previous != '-';
}

std::optional<Bytes> ip_address_bytes(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Bytes(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return Bytes(buf, buf + 16);
  return std::nullopt;
}

// Ownership moves inward step by step: value belongs to name once it is set, and name belongs to
// names once it is pushed. Each failure path therefore frees only what has not yet been handed on.
// The free functions accept null, which covers a failed allocation of value.
bool add_alt_name(GENERAL_NAMES* names, std::string_view text) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) return false;
  // Addresses need an entry of their own type, because TLS clients do not match an IP address
  // against DNS entries.
  if (auto ip = ip_address_bytes(text)) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value || !ASN1_OCTET_STRING_set(value, ip->data(), static_cast<int>(ip->size()))) {
      ASN1_OCTET_STRING_free(value);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
  } else {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (!value || !ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()))) {
      ASN1_IA5STRING_free(value);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
  }
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

template <class T, class Encode>
std::optional<Bytes> der_of(T* object, Encode encode) {
  // A null pointer tells the i2d functions to allocate the output themselves; Owned then frees it
  // after the copy.
  unsigned char* out = nullptr;
  int len = encode(object, &out);
  if (len <= 0) return std::nullopt;
  Owned<unsigned char> owned(out);
  return Bytes(out, out + len);
}

// One DER element: tag, length octets (definite form only), contents.
struct DerElement {
  std::uint8_t tag;
  ByteView whole;
  ByteView contents;
};

std::optional<DerElement> read_der(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t pos = 1;
  std::size_t len = in[pos++];
  // With the high bit set, the low seven bits count the length octets that follow. 30 82 01 0A
  // means two octets, a length of 266, and contents starting at byte 4.
  if (len & 0x80) {
    std::size_t octets = len & 0x7F;
    // Zero octets would be the indefinite form. At most four keeps the length within 32 bits.
    if (octets == 0 || octets > 4 || in.size() < pos + octets) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = len << 8 | in[pos++];
  }
  // Subtracting avoids a sum that could wrap, and pos never exceeds the size here. Bytes after the
  // element are allowed, which lets spki_of step through siblings.
  if (in.size() - pos < len) return std::nullopt;
  return DerElement{in[0], in.subspan(0, pos + len), in.subspan(pos, len)};
}

// The SubjectPublicKeyInfo element of a certificate, exactly as it is encoded there.
std::optional<ByteView> spki_of(ByteView cert) {
  auto certificate = read_der(cert);
  if (!certificate || certificate->tag != 0x30) return std::nullopt;
  auto tbs = read_der(certificate->contents);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  ByteView rest = tbs->contents;
  // Reads the element at the front of rest and moves past it; on failure rest stays where it was.
  auto next = [&]() -> std::optional<DerElement> {
    auto e = read_der(rest);
    if (e) rest = rest.subspan(e->whole.size());
    return e;
  };
  auto first = next();
  if (!first) return std::nullopt;
  // version [0] is optional; then serial, signature, issuer, validity, subject, public key.
  int to_skip = first->tag == 0xA0 ? 5 : 4;
  // With a version, first was the version and five fields remain before the key. Without one,
  // first was already the serial number, so four remain.
  for (int i = 0; i < to_skip; ++i) {
    if (!next()) return std::nullopt;
  }
  auto spki = next();
  if (!spki || spki->tag != 0x30) return std::nullopt;
  return spki->whole;
}

std::expected<Owned<EVP_PKEY>, std::string> load_private_key(const PrivateKeyDer& key) {
  // The d2i functions advance the pointer they are given, so a local one is passed.
  const unsigned char* p = key.der.data();
  long len = static_cast<long>(key.der.size());
  EVP_PKEY* pkey = nullptr;
  switch (key.form) {
    case PrivateKeyForm::Pkcs8: {
      // PKCS #8 takes two steps: the wrapper is parsed, then a separate key is made from it. The
      // wrapper is freed at the end of this block.
      Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) pkey = EVP_PKCS82PKEY(info.get());
      break;
    }
    case PrivateKeyForm::Pkcs1:
      pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      break;
    case PrivateKeyForm::Sec1:
      pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      break;
  }
  if (!pkey) return std::unexpected(openssl_error("the private key could not be loaded"));
  return Owned<EVP_PKEY>(pkey);
}

}  // namespace

std::expected<HostIdentity, NetError> new_identity(std::string_view host_name) {
  constexpr std::string_view what = "generating certificate";
  ERR_clear_error();

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return crypto_failure(what, openssl_error("key generation failed"));

  // Serial: the first 20 bytes of SHA-256 over the uncompressed public point, kept positive.
  unsigned char* point = nullptr;
  // OpenSSL allocates the point, and owned_point takes it over once the length shows success.
  std::size_t point_len = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
  if (point_len == 0) return crypto_failure(what, openssl_error("reading the public key failed"));
  Owned<unsigned char> owned_point(point);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // A first byte of C3 becomes 43. With the top bit set, DER would put a zero octet in front and
  // the serial would take 21 octets.
  digest[0] &= 0x7F;

  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_bin2bn(digest, serial_bytes, nullptr));
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!cert || !serial || !names) return crypto_failure(what, openssl_error("out of memory"));

  bool ok = X509_set_version(cert.get(), X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), not_before) &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), not_after);
  if (ok) {
    // This pointer belongs to the certificate and must not be freed. The same name is then set as
    // issuer, which a self-signed certificate needs.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) &&
         X509_set_issuer_name(cert.get(), subject) && X509_set_pubkey(cert.get(), key.get());
  }
  // A host name that is neither an address nor a DNS name would make an entry no peer can use;
  // leaving it out keeps the first start working, and the fixed entry is always there.
  if (ok && (ip_address_bytes(host_name) || is_dns_name(host_name))) ok = add_alt_name(names.get(), host_name);
  if (ok) ok = add_alt_name(names.get(), fixed_alt_name);
  // The extension is encoded from names, which stays owned here; the 0 marks it as not critical.
  if (ok) ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, hence the test against zero.
  if (ok) ok = X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return crypto_failure(what, openssl_error("building the certificate failed"));

  auto cert_der = der_of(cert.get(), [](X509* x, unsigned char** out) { return i2d_X509(x, out); });
  if (!cert_der) return crypto_failure(what, openssl_error("encoding the certificate failed"));
  // The key is written as PKCS #8, the form private_key_from_der recognises by the SEQUENCE after
  // the version.
  Owned<PKCS8_PRIV_KEY_INFO> pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return crypto_failure(what, openssl_error("encoding the key failed"));
  auto key_der =
      der_of(pkcs8.get(), [](PKCS8_PRIV_KEY_INFO* k, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(k, out); });
  if (!key_der) return crypto_failure(what, openssl_error("encoding the key failed"));

  auto fingerprint = certificate_fingerprint(*cert_der);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return HostIdentity{std::move(*cert_der), std::move(*key_der), std::move(*fingerprint)};
}

std::expected<HostIdentity, NetError> identity_from_der(Bytes cert_der, Bytes key_der) {
  // Only the certificate is examined here. A malformed or mismatched key first shows up in
  // server_tls_config.
  auto fingerprint = certificate_fingerprint(cert_der);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return HostIdentity{std::move(cert_der), std::move(key_der), std::move(*fingerprint)};
}

// Hashes only the public key element, so another certificate for the same key has the same
// fingerprint. The result is 64 lower-case hex digits.
std::expected<std::string, NetError> certificate_fingerprint(ByteView cert_der) {
  constexpr std::string_view what = "parsing certificate";
  ERR_clear_error();
  const unsigned char* p = cert_der.data();
  // OpenSSL's parse rejects what is no certificate; spki_of then finds the key in the original
  // bytes, so the hash covers them as encoded and not a re-encoding.
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) return crypto_failure(what, openssl_error("not an X.509 certificate"));
  auto spki = spki_of(cert_der);
  if (!spki) return crypto_failure(what, "not a DER certificate");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki->data(), spki->size(), digest);
  return hex_encode(ByteView(digest, sizeof digest));
}

// Tells the three key forms apart by their first few bytes and copies the input. The full parse
// happens in load_private_key, so success here does not mean that the key is usable.
std::expected<PrivateKeyDer, NetError> private_key_from_der(ByteView key_der) {
  auto unknown = [] { return crypto_failure("reading private key", "unknown or invalid key format"); };
  if (key_der.size() < 2 || key_der[0] != 0x30) return unknown();
  std::size_t pos = 1;
  std::uint8_t len = key_der[pos++];
  // Steps over a long length: for 30 82 04 A4 pos goes from 2 to 4, where the version starts. pos
  // may now lie past the end, which the size check below catches.
  if (len & 0x80) pos += len & 0x7F;
  // INTEGER version of one byte, then either a SEQUENCE (PKCS #8) or the key of version 0 or 1.
  if (key_der.size() < pos + 4 || key_der[pos] != 0x02 || key_der[pos + 1] != 0x01) return unknown();
  std::uint8_t version = key_der[pos + 2];
  std::uint8_t after = key_der[pos + 3];
  PrivateKeyForm form;
  // Must be tested before the version, since PKCS #8 keys carry version 0 or 1 too and would be
  // taken for one of the other forms.
  if (after == 0x30) {
    form = PrivateKeyForm::Pkcs8;
  } else if (version == 0) {
    form = PrivateKeyForm::Pkcs1;
  } else if (version == 1) {
    form = PrivateKeyForm::Sec1;
  } else {
    return unknown();
  }
  return PrivateKeyDer{form, Bytes(key_der.begin(), key_der.end())};
}

std::expected<ServerTlsConfig, NetError> server_tls_config(const HostIdentity& identity) {
  constexpr std::string_view what = "building the server config";
  ensure_crypto_provider();
  ERR_clear_error();

  ServerTlsConfig config;
  // The context constructor throws on failure; it is turned into an error value like the other
  // failures here.
  try {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return crypto_failure(what, e.what());
  }
  // Borrowed from config, which frees it, so the early returns below need no cleanup of their own.
  SSL_CTX* ctx = config->native_handle();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return crypto_failure(what, openssl_error("setting the protocol versions failed"));
  }
  // On a server this means that clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  const unsigned char* p = identity.cert_der.data();
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(identity.cert_der.size())));
  if (!cert) return crypto_failure(what, openssl_error("the certificate could not be read"));

  auto key_der = private_key_from_der(identity.key_der);
  if (!key_der) return std::unexpected(std::move(key_der.error()));
  auto key = load_private_key(*key_der);
  if (!key) return crypto_failure(what, key.error());

  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs on return. The certificate goes in first so that the key can be checked against it.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return crypto_failure(what, openssl_error("the certificate was refused"));
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return crypto_failure(what, openssl_error("the private key does not match the certificate"));
  }
  return config;
}

void ensure_crypto_provider() {
  static std::once_flag once;
  // Runs once per process, even when several threads arrive together; later callers wait until it
  // is done.
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void tune_stream(asio::ip::tcp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // Both calls above write ec, so it now tells of keep-alive, which the timings below depend on.
  if (ec || !socket.is_open()) return;
  // In seconds: the first probe goes out after 15 idle seconds, and unanswered ones repeat every
  // 5. The results of both calls are ignored, so a refused option leaves the system's default
  // timing.
  int idle = 15;
  int interval = 5;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

}  // namespace pellix::net
