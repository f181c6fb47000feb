/*
 * Runs an HTTPS server inside the test process: the constructor makes the keys and certificates,
 * binds a loopback port and starts one accepting thread, which gives each connection a thread of
 * its own. A connection carries one request: serve() reads its head, records it, runs the handler
 * for its path and closes. Routes, recorded requests, open sockets and the stop flag are shared
 * between these threads and the test under one mutex. The destructor sets the flag, wakes whatever
 * blocks, and joins the acceptor before the workers.
 */
#include "pellix/testing/https_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace pellix::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test server: {} failed", what));
}

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the two
// certificates, so the subject's public key and the issuer's own key identifier must be in place
// before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is its own signer and becomes the authority; otherwise it
// becomes a server certificate signed with issuer_key. The caller frees the result.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the first with extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // The tests connect by address, and clients match an address against an IP entry here rather
    // than against the common name.
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last because the signature covers everything set above.
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// SSL_write takes an int length, so large answers go out in pieces of at most 1 MiB: 2.5 MiB takes
// writes of 1, 1 and 0.5 MiB.
bool Connection::send(std::string_view bytes) {
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    const int written = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Each line in extra_headers must bring its own "\r\n"; the format string adds only the blank line
// that ends the head.
void Connection::respond(int status, std::string_view body, std::string_view extra_headers) {
  send(fmt::format("HTTP/1.1 {} Answer\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status, body.size(),
                   extra_headers));
  send(body);
}

// The wait gives up the mutex while it sleeps, so other connections go on; the destructor's
// notify_all ends it.
void Connection::hold() {
  std::unique_lock lock(server_.mutex_);
  server_.stopped_.wait(lock, [&] { return server_.stopping_; });
}

HttpsServer::HttpsServer(const std::filesystem::path& folder) : ca_file_(folder / "test-ca.pem") {
  // Writing to a socket the client has closed would otherwise end the test process by signal
  // instead of making SSL_write fail. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(ca_key != nullptr && key != nullptr, "key generation");
  X509* ca = make_certificate(ca_key, "Pellix Test Authority", nullptr, nullptr, 1);
  X509* cert = make_certificate(key, "127.0.0.1", ca, ca_key, 2);

  FILE* out = std::fopen(ca_file_.c_str(), "w");
  check(out != nullptr && PEM_write_X509(out, ca) == 1, "writing the authority");
  std::fclose(out);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr && SSL_CTX_use_certificate(context, cert) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1,
        "server context");
  context_ = context;
  // The context took its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel choose a free port; getsockname reads it back below, so test runs side
  // by side do not collide.
  address.sin_port = 0;
  check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 16) == 0,
        "listening");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    // Shutting the sockets down frees workers blocked in a read or write. It needs the lock
    // because serve() forgets and closes a descriptor under the same lock, so no number in the
    // list is stale.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // With the acceptor gone no worker can be added. The threads are moved out and joined without
  // the lock, since each worker takes it once more before it ends.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsServer::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

std::string HttpsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // A request for "/a?x=1" counts for "/a"; without a "?" the whole target is compared.
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const Request& r) { return std::string_view(r.target).substr(0, r.target.find('?')) == path; }));
}

void HttpsServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The flag is checked under the lock that also guards the list of sockets: a new connection is
    // either listed in time for the destructor to shut it down, or closed here.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buffer[4096];
    // Stops at the blank line that ends the head, or once 64 KiB have come without one. A request
    // body is not passed to handlers.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      Request request;
      // Keeps the last header's "\r\n" but not the blank line, so each line() finds an end. "GET
      // /a HTTP/1.1\r\nHost: x\r\n\r\n" has end 24, and the 26 characters kept make exactly two
      // lines.
      std::string_view rest(head.data(), end + 2);
      const auto line = [&] {
        const std::size_t cut = rest.find("\r\n");
        const std::string_view text = rest.substr(0, cut);
        rest.remove_prefix(cut + 2);
        return text;
      };
      const std::string_view first = line();
      request.method = first.substr(0, first.find(' '));
      const std::string_view after = first.substr(first.find(' ') + 1);
      request.target = after.substr(0, after.find(' '));
      while (!rest.empty()) {
        const std::string_view header = line();
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(header.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string_view value = header.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        // A header sent twice keeps its last value.
        request.headers[name] = value;
      }
      Handler handler;
      {
        // The request is recorded before its handler runs, so a handler already finds it in
        // requests(). The handler is copied and called without the lock, because hold(), count()
        // and route() take that lock themselves.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (auto found = routes_.find(request.target.substr(0, request.target.find('?'))); found != routes_.end())
          handler = found->second;
      }
      Connection connection(ssl, *this);
      if (handler) {
        handler(request, connection);
      } else {
        connection.respond(404, "<html><body>Not Found</body></html>", "Content-Type: text/html\r\n");
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  // Forgetting and closing happen in one locked step: once closed, the number may be given to a
  // new connection.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace pellix::testing
