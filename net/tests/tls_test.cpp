/*
 * Checks the host's TLS identity from its making to its use: certificate contents, fingerprint,
 * private key forms, server configuration and real handshakes over loopback. Results are judged by
 * OpenSSL's own functions and by its command-line tool, which do not depend on the code under
 * test. Many tests share one identity made on first use. In the handshake tests a Server runs its
 * coroutine on a thread of its own while the test acts as a blocking client, and a promise carries
 * the outcome back.
 */
#include "pellix/net/tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_future.hpp>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "pellix/net/framing.h"
#include "test_support.h"

namespace {

using namespace pellix::net;
using asio::ip::tcp;

// One deleter with an overload for each OpenSSL type, so objects are also freed when an ASSERT
// leaves a test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, X509Free>;

// d2i_X509 moves the pointer it is given, so it gets a local one. Input that cannot be parsed
// gives a null result, which callers have to check.
X509Ptr parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The decoder finds the key's encoding by itself and, like parse(), returns null on failure.
KeyPtr key_of(const Bytes& pkcs8) {
  const unsigned char* p = pkcs8.data();
  return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
}

Bytes der_of(X509* x) {
  unsigned char* out = nullptr;
  // With a null `out`, OpenSSL allocates the buffer, which must be released with OPENSSL_free once
  // copied.
  int n = i2d_X509(x, &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// Made once, on the first call, and then shared. A test that needs a damaged certificate or key
// changes a copy.
const HostIdentity& shared_identity() {
  static const HostIdentity identity = new_identity("den-pc").value();
  return identity;
}

struct AltName {
  int type;
  std::string value;  // DNS text, or the raw address bytes
  bool operator==(const AltName&) const = default;
};

// Keeps the certificate's order, so comparisons with an expected list depend on order too. A
// certificate without the extension gives an empty list.
std::vector<AltName> alt_names(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, X509Free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<AltName> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // An entry that is not a DNS name is read as an IP address, so this fits only certificates
    // that hold just these two types.
    const ASN1_STRING* s = name->type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
    out.push_back({name->type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           static_cast<std::size_t>(ASN1_STRING_length(s)))});
  }
  return out;
}

TEST(Identity, CertificateShape) {
  const auto& id = shared_identity();
  auto cert = parse(id.cert_der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  // The same name as subject and issuer, together with the signature check against its own key
  // below, makes the certificate self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // This key is borrowed from `cert`, so it must not be freed and must not outlive it.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[32] = {};
  std::size_t group_len = 0;
  ASSERT_TRUE(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len));
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // self-signed

  // Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
  unsigned char* point = nullptr;
  // This call allocates the point, which is freed after hashing. The 65 bytes are one format byte
  // and two 32-byte coordinates.
  std::size_t point_len = EVP_PKEY_get1_encoded_public_key(pub, &point);
  ASSERT_EQ(point_len, 65u);
  unsigned char digest[32];
  SHA256(point, point_len, digest);
  OPENSSL_free(point);
  // DER integers are signed. With the top bit clear the serial is positive and fits in 20 bytes
  // without a leading zero byte.
  digest[0] &= 0x7F;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_EQ(BN_cmp(want, got), 0);
  EXPECT_FALSE(BN_is_negative(got));
  BN_free(want);
  BN_free(got);

  // UTCTime for 1975, GeneralizedTime for 4096.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notBefore(cert.get())))), "750101000000Z");
  // X.509 writes dates up to 2049 as UTCTime with a two-digit year, and later ones as
  // GeneralizedTime with four digits, so the two ends of the period differ in type.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(cert.get())))), "40960101000000Z");

  // Exactly one extension: the subject alternative names, not critical.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_FALSE(X509_EXTENSION_get_critical(ext));
  EXPECT_EQ(alt_names(cert.get()), (std::vector<AltName>{{GEN_DNS, "den-pc"}, {GEN_DNS, "pellix"}}));

  // The key is PKCS #8 and belongs to the certificate.
  auto form = private_key_from_der(id.key_der);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->form, PrivateKeyForm::Pkcs8);
  auto key = key_of(id.key_der);
  ASSERT_TRUE(key);
  // Compares the public parts: the stored private key has to match the key in the certificate.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
}

TEST(Identity, AltNamesFromTheHostName) {
  const std::string v4("\xc0\xa8\x01\x14", 4);
  const std::string v6 = std::string(15, '\0') + "\x01";
  // An address literal becomes an IP entry and not a DNS one, an underscore is accepted, and
  // "pellix" follows whatever the host name gave, even when that is nothing.
  const std::pair<std::string, std::vector<AltName>> cases[] = {
      {"192.168.1.20", {{GEN_IPADD, v4}, {GEN_DNS, "pellix"}}},
      {"::1", {{GEN_IPADD, v6}, {GEN_DNS, "pellix"}}},
      {"den-pc", {{GEN_DNS, "den-pc"}, {GEN_DNS, "pellix"}}},
      {"Media_Box.local", {{GEN_DNS, "Media_Box.local"}, {GEN_DNS, "pellix"}}},
      // Names no DNS entry can hold are left out instead of failing the first start.
      {"Wohnzimmer-Pč", {{GEN_DNS, "pellix"}}},
      {"living room", {{GEN_DNS, "pellix"}}},
      {"", {{GEN_DNS, "pellix"}}},
      {"-pc", {{GEN_DNS, "pellix"}}},
      {"a..b", {{GEN_DNS, "pellix"}}},
  };
  for (const auto& [host, want] : cases) {
    auto id = new_identity(host);
    ASSERT_TRUE(id.has_value()) << host << ": " << id.error().text();
    auto cert = parse(id->cert_der);
    EXPECT_EQ(alt_names(cert.get()), want) << host;
  }
}

TEST(Identity, FreshEachTime) {
  auto a = new_identity("den-pc").value();
  auto b = new_identity("den-pc").value();
  EXPECT_NE(a.cert_der, b.cert_der);
  EXPECT_NE(a.key_der, b.key_der);
  // The fingerprint depends only on the public key, so a different one proves that a new key pair
  // was made and not just a new certificate.
  EXPECT_NE(a.fingerprint, b.fingerprint);
}

TEST(Fingerprint, IsTheHashOfThePublicKeyInfo) {
  const auto& id = shared_identity();
  EXPECT_EQ(id.fingerprint.size(), 64u);
  EXPECT_EQ(id.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(certificate_fingerprint(id.cert_der).value(), id.fingerprint);

  // The openssl tool's view of the same certificate.
  auto path = std::filesystem::temp_directory_path() / fmt::format("pellix-cert-{}.der", ::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // shell command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(id.cert_der.data()),
                                              static_cast<std::streamsize>(id.cert_der.size()));
  // Takes the public key out of the certificate, turns it into DER and hashes that. With -r the
  // digest comes first on the line, so the first 64 characters are the fingerprint.
  auto out = test::shell(fmt::format(
      "openssl x509 -inform DER -in '{}' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r",
      path.string()));
  std::filesystem::remove(path);
  EXPECT_EQ(out.substr(0, 64), id.fingerprint);
}

TEST(Fingerprint, SameKeySameFingerprint) {
  const auto& id = shared_identity();
  auto key = key_of(id.key_der);
  // Another certificate over the same key, with other serial, dates and names.
  X509Ptr other(X509_new());
  X509_set_version(other.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(other.get()), 42);
  X509_gmtime_adj(X509_getm_notBefore(other.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(other.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(other.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  // The issuer is copied from the subject, so the name has to be complete by now.
  X509_set_issuer_name(other.get(), X509_get_subject_name(other.get()));
  X509_set_pubkey(other.get(), key.get());
  // X509_sign returns the signature's size, or 0 on failure. It comes last because it covers all
  // the fields set above.
  ASSERT_GT(X509_sign(other.get(), key.get(), EVP_sha256()), 0);
  auto der = der_of(other.get());
  // The certificates must differ as a whole, or the equal fingerprints below would prove nothing.
  ASSERT_NE(der, id.cert_der);
  EXPECT_EQ(certificate_fingerprint(der).value(), id.fingerprint);
}

TEST(Fingerprint, RefusesWhatIsNoCertificate) {
  auto broken = shared_identity().cert_der;
  broken.resize(broken.size() / 2);
  // Three kinds of bad input: no bytes at all, an empty DER sequence, and the first half of a real
  // certificate.
  for (const auto& der : {Bytes{}, Bytes{0x30, 0x00}, broken}) {
    auto got = certificate_fingerprint(der);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), NetError::Kind::Crypto);
    // Only the start is compared, since the rest of the message may vary with the parser's reason.
    EXPECT_TRUE(got.error().text().starts_with("crypto: parsing certificate: ")) << got.error().text();
  }
}

TEST(PrivateKey, FormsByTheirFirstBytes) {
  struct Case {
    Bytes der;
    std::optional<PrivateKeyForm> form;
  };
  // What follows the version number decides: a sequence (30) means PKCS #8, another integer (02)
  // after version 0 means PKCS #1, and an octet string (04) after version 1 means SEC1. The rows
  // also use short and long DER lengths. Their bodies are cut off, so recognising a form does not
  // prove that the key can be read.
  const Case cases[] = {
      {{0x30, 0x10, 0x02, 0x01, 0x00, 0x30}, PrivateKeyForm::Pkcs8},
      {{0x30, 0x81, 0x90, 0x02, 0x01, 0x01, 0x30}, PrivateKeyForm::Pkcs8},  // version 1 with algorithm: PKCS #8 v2
      {{0x30, 0x82, 0x04, 0xa0, 0x02, 0x01, 0x00, 0x02}, PrivateKeyForm::Pkcs1},
      {{0x30, 0x77, 0x02, 0x01, 0x01, 0x04}, PrivateKeyForm::Sec1},
      {{0x30, 0x10, 0x02, 0x01, 0x02, 0x04}, std::nullopt},
      {{0x30, 0x10, 0x02, 0x02, 0x00, 0x00, 0x30}, std::nullopt},
      {{0x31, 0x10, 0x02, 0x01, 0x00, 0x30}, std::nullopt},
      {{0x30}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = private_key_from_der(c.der);
    if (c.form) {
      ASSERT_TRUE(got.has_value()) << hex_encode(c.der);
      EXPECT_EQ(got->form, *c.form) << hex_encode(c.der);
      // The bytes are passed on unchanged; only the form is added.
      EXPECT_EQ(got->der, c.der);
    } else {
      ASSERT_FALSE(got.has_value()) << hex_encode(c.der);
      EXPECT_EQ(got.error().text(), "crypto: reading private key: unknown or invalid key format");
    }
  }
}

TEST(ServerConfig, BuildsFromTheIdentity) {
  ensure_crypto_provider();
  install_tls_provider();  // a second call changes nothing
  auto config = server_tls_config(shared_identity());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  SSL_CTX* ctx = (*config)->native_handle();
  // The server does not ask the client for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);

  // The SEC1 form of the same key serves as well.
  auto key = key_of(shared_identity().key_der);
  unsigned char* out = nullptr;
  // For an EC key this writes the traditional form instead of PKCS #8, which the assertion below
  // confirms before the bytes are used.
  int n = i2d_PrivateKey(key.get(), &out);
  Bytes sec1(out, out + n);
  OPENSSL_free(out);
  ASSERT_EQ(private_key_from_der(sec1)->form, PrivateKeyForm::Sec1);
  EXPECT_TRUE(server_tls_config(identity_from_der(shared_identity().cert_der, sec1).value()).has_value());
}

TEST(ServerConfig, RefusesBadKeys) {
  const auto& id = shared_identity();
  auto corrupt = identity_from_der(id.cert_der, Bytes{0x04, 0x01, 0x02});
  ASSERT_TRUE(corrupt.has_value());  // the key is not looked at yet
  // The fingerprint comes from the certificate alone, so a useless key does not change it.
  EXPECT_EQ(corrupt->fingerprint, id.fingerprint);
  auto refused = server_tls_config(*corrupt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NetError::Kind::Crypto);
  EXPECT_EQ(refused.error().text(), "crypto: reading private key: unknown or invalid key format");

  // Both parts are valid by themselves but belong to different identities, so the failure appears
  // only when they are put together.
  auto other = new_identity("den-pc").value();
  auto mismatched = server_tls_config(identity_from_der(id.cert_der, other.key_der).value());
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_TRUE(mismatched.error().text().starts_with("crypto: building the server config: ")) << mismatched.error().text();

  auto truncated_key = id.key_der;
  // 20 bytes still hold the opening that shows the key's form. That check passes, and the failure
  // comes later with another message than for the corrupt key above.
  truncated_key.resize(20);
  auto unreadable = server_tls_config(identity_from_der(id.cert_der, truncated_key).value());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("crypto: building the server config: ")) << unreadable.error().text();
}

// A server on 127.0.0.1 that handshakes once and answers one request frame.
struct Server {
  asio::io_context ctx;
  // Port 0 lets the system choose a free port, which port() reports. The acceptor listens from
  // construction on, so a client may connect before the coroutine has reached its accept.
  tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  ServerTlsConfig config = server_tls_config(shared_identity()).value();
  std::promise<std::string> outcome;  // the protocol version, or the failure
  std::thread thread;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // The coroutine is queued before the thread starts, because run() returns at once when the
  // context has no work.
  void start(bool answer_frame) {
    asio::co_spawn(ctx, serve(answer_frame), asio::detached);
    thread = std::thread([this] { ctx.run(); });
  }

  // Each path that ends normally sets the promise exactly once, so the test's get() receives
  // either the TLS version or the text of the step that failed.
  asio::awaitable<void> serve(bool answer_frame) {
    // as_tuple hands the error back as a value, so it can be reported instead of thrown.
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      outcome.set_value("accept: " + ec.message());
      co_return;
    }
    // Has to come before the socket is moved into the TLS stream.
    tune_stream(socket);
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *config);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::experimental::as_tuple(asio::use_awaitable));
    if (hs) {
      outcome.set_value("handshake: " + hs.message());
      co_return;
    }
    std::string version = SSL_get_version(tls.native_handle());
    // The added text makes the test's exact comparison with the version fail if a client
    // certificate ever turns up.
    if (SSL_get0_peer_certificate(tls.native_handle()) != nullptr) version += " with a client certificate";
    if (answer_frame) {
      auto frame = co_await read_request_frame(tls);
      if (!frame) {
        outcome.set_value(frame.error().text());
        co_return;
      }
      // Changing the body shows that the reply was made from the request: "abc" comes back as
      // "abc!".
      frame->body.push_back('!');
      co_await write_reply_frame(tls, ByteView(frame->body));
      co_await write_error_frame(tls, ErrorCode::Denied, "x");
    }
    // Set after the replies are written, so a test that has this value knows the server is done
    // with the stream.
    outcome.set_value(version);
  }

  // run() ends by itself when serve() does. A server that was started therefore needs a client to
  // connect, or the join would keep waiting for the accept.
  ~Server() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Handshake, BothVersionsWithFrames) {
  for (auto version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // Declared before the client and so destroyed after it. When an assertion leaves the loop
    // early, the client's socket closes first, which ends the server's read and lets the join
    // return.
    Server server;
    auto result = server.outcome.get_future();
    server.start(true);

    asio::io_context client_ctx;
    asio::ssl::context client_config(asio::ssl::context::tls_client);
    // The same minimum and maximum pin the handshake to a single version.
    SSL_CTX_set_min_proto_version(client_config.native_handle(), version);
    SSL_CTX_set_max_proto_version(client_config.native_handle(), version);
    // A self-signed certificate has no chain the client could verify; the fingerprint is compared
    // after the handshake instead.
    client_config.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> client(client_ctx, client_config);
    client.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    client.handshake(asio::ssl::stream_base::client);

    // The certificate the device sees carries the host id.
    X509* peer = SSL_get0_peer_certificate(client.native_handle());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(certificate_fingerprint(der_of(peer)).value(), shared_identity().fingerprint);

    // Kind 1, length 3, then the body. The literal is split because a, b and c are hex digits and
    // would otherwise be taken into the last escape.
    std::string request("\x01\x03\x00\x00\x00" "abc", 8);
    asio::write(client, asio::buffer(request));
    // Two replies are read together: 9 header bytes and "abc!", then 9 header bytes and the
    // 31-byte error body, 53 in all.
    std::string reply(9 + 4 + 9 + 31, '\0');
    asio::read(client, asio::buffer(reply));
    EXPECT_EQ(reply.substr(0, 13), std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00" "abc!", 13));
    // Position 22 is 13 bytes of first reply plus the 9-byte header of the second.
    EXPECT_EQ(reply.substr(22), R"({"code":"denied","message":"x"})");

    EXPECT_EQ(result.get(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
  }
}

TEST(Handshake, OpensslClient) {
  for (std::string flag : {"-tls1_2", "-tls1_3"}) {
    Server server;
    auto result = server.outcome.get_future();
    // No frame is expected, as s_client sends no request here.
    server.start(false);
    // Empty input makes s_client quit once it is connected instead of waiting for typing, and its
    // error output is collected with the rest.
    auto out = test::shell(fmt::format("openssl s_client -connect 127.0.0.1:{} {} </dev/null 2>&1", server.port(), flag));
    std::string want = flag == "-tls1_2" ? "TLSv1.2" : "TLSv1.3";
    EXPECT_EQ(result.get(), want);
    EXPECT_NE(out.find("New, " + want + ", Cipher is"), std::string::npos) << out;
    // s_client prints these two headings when a server requests a client certificate, so neither
    // may appear.
    EXPECT_EQ(out.find("Acceptable client certificate CA names"), std::string::npos) << out;
    EXPECT_EQ(out.find("Requested Signature Algorithms"), std::string::npos) << out;
  }
}

int int_option(int fd, int level, int name) {
  // The start value stays if getsockopt fails, and -1 matches none of the values expected below.
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(TuneStream, SetsNoDelayAndKeepAlive) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ctx);
  // The connection completes in the listen queue, so connecting before accept() works on a single
  // thread.
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  tune_stream(accepted);
  int fd = accepted.native_handle();
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The first probe is sent after 15 seconds of silence and further ones 5 seconds apart.
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);

  // Options that cannot be set leave the socket as it was, and nothing is reported.
  tcp::socket unopened(ctx);
  tune_stream(unopened);
  EXPECT_FALSE(unopened.is_open());
}

}  // namespace
