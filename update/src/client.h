#pragma once
// The updater's HTTPS client: libcurl with the updater's fixed settings. Redirects are
// followed, to https addresses only; one client serves one check or one download.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/update/error.h"
#include "pellix/update/installers.h"

namespace pellix::update {

inline constexpr std::string_view user_agent = "Pellix/1.4.4";
inline constexpr std::chrono::seconds connect_timeout{20};

// Where the updater goes and what it trusts. The defaults are the program's; tests point them
// at a loopback server with a certificate authority of their own.
struct UpdaterSettings {
  std::string api_base = "https://api.github.com";
  std::filesystem::path ca_file;      // empty: the system's certificate store
  std::filesystem::path temp_folder;  // holds the updates folder; empty: the user's own (updates_folder)
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::chrono::milliseconds poll_slice{200};  // how often a quiet download looks at the clock
  Installers installers = installers_here;    // tests of the installer's path choose Windows
};

// The head of the final answer, once every redirect has been followed.
struct AnswerHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::string content_type;
};

struct Exchange {
  std::string url;
  std::vector<std::string> headers;          // "Name: value"
  std::chrono::milliseconds timeout{0};      // for the whole exchange; zero: none
  std::function<bool(const AnswerHead&)> on_head;     // false stops before the body
  std::function<bool(std::string_view)> on_piece;     // false stops the transfer
  std::function<bool()> stalled;             // asked between waits; true ends the transfer
  std::chrono::milliseconds poll_slice{200};
};

enum class ExchangeEnd { Done, Stopped, Stalled, Failed };

struct ExchangeResult {
  ExchangeEnd end;
  std::string error;  // Failed: the client's description, naming the address
};

class HttpClient {
public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Runs one request to its end on the calling thread, handing the answer over as it comes.
  ExchangeResult run(Exchange& exchange);

private:
  friend std::expected<HttpClient, UpdateError> updater_client(const UpdaterSettings& settings);
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Builds a client with the connect time-out and User-Agent; Unreachable when libcurl cannot.
std::expected<HttpClient, UpdateError> updater_client(const UpdaterSettings& settings = {});

}  // namespace pellix::update
