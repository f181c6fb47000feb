#pragma once
// A small HTTPS server on 127.0.0.1 for the tests of what fetches from the web (posters, updates): a
// certificate authority made at start, a certificate for 127.0.0.1 signed by it, and one scripted
// handler per path.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellix::testing {

struct Request {
  std::string method;
  std::string target;  // as sent, query included; handlers are chosen by the path before "?"
  std::map<std::string, std::string> headers;  // names lower-cased
};

class Connection {
public:
  // Writes raw bytes of the answer; false once the client has gone.
  bool send(std::string_view bytes);
  // A whole answer with Content-Length and "Connection: close".
  void respond(int status, std::string_view body, std::string_view extra_headers = {});
  // Keeps the connection open and silent until the server stops.
  void hold();

private:
  friend class HttpsServer;
  Connection(void* ssl, class HttpsServer& server) : ssl_(ssl), server_(server) {}
  void* ssl_;
  HttpsServer& server_;
};

class HttpsServer {
public:
  using Handler = std::function<void(const Request&, Connection&)>;

  explicit HttpsServer(const std::filesystem::path& folder);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(std::string path, Handler handler);
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // The PEM file of the authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<Request> requests() const;
  // Requests whose path (before "?") is `path`.
  std::size_t count(std::string_view path) const;

private:
  friend class Connection;
  void accept_loop();
  void serve(int fd);

  std::filesystem::path ca_file_;
  void* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace pellix::testing
