/*
 * Carries out HTTPS requests with libcurl for the updater. updater_client sets up a handle with
 * the options that hold for every request, and run() adds those of one exchange and drives it to
 * its end on the calling thread. Meanwhile libcurl's callbacks feed a Transfer, which hands the
 * caller's handlers first the final answer's head and then the body in pieces. The Transfer also
 * notes why a callback broke off, so run() can tell a handler's refusal from a network failure.
 */
#include "pellix/update/client.h"

#include <charconv>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "pellix/net/tls.h"
#include "pellix/update/text.h"

namespace pellix::update {
namespace {

// libcurl's global set-up (which also readies OpenSSL) happens once per process.
CURLcode init_curl_once() {
  // The result is kept, so a failed set-up is reported to later callers too and not tried again.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Only text is lower-cased: prefix must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// name_length counts the colon too, hence 13 for "content-type:". The result points into libcurl's
// buffer and holds only during the callback.
std::string_view header_value(std::string_view line, std::size_t name_length) {
  line.remove_prefix(name_length);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// The state of one run(), living in its frame and reached by the callbacks through their user
// pointer.
struct Transfer {
  CURL* easy;
  Exchange* exchange;
  bool head_given = false;
  bool stopped = false;
  // The head of the answer being read; a redirect's head is replaced by the next one.
  AnswerHead head{};
  bool location_seen = false;
  std::string failure{};  // a handler that threw

  bool give_head() {
    // Set before the handler is called, so the handler gets at most one head per transfer.
    head_given = true;
    if (exchange->on_head && !exchange->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// libcurl calls this once per header line. A status line starts a fresh head and a blank line
// completes it; returning less than the line's size makes libcurl abort the transfer.
size_t read_header(Transfer& t, char* data, size_t size, size_t count) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head = {};
    t.location_seen = false;
  } else if (starts_with_nocase(line, "location:")) {
    t.location_seen = true;
  } else if (starts_with_nocase(line, "content-type:")) {
    t.head.content_type = header_value(line, 13);
  } else if (starts_with_nocase(line, "content-length:")) {
    const std::string_view value = header_value(line, 15);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be a number that fits: "12x" or one beyond 64 bits leaves the length
    // unset.
    if (error == std::errc{} && end == value.data() + value.size()) t.head.content_length = length;
  } else if (line == "\r\n" || line == "\n") {
    // A 302 with a Location is passed over and the next head awaited, while a 304 without one, or
    // a 404, goes to the handler as the answer.
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers and redirects that libcurl follows are not the answer.
    if (code < 200 || (code >= 300 && code < 400 && t.location_seen)) return line.size();
    t.head.status = static_cast<std::uint16_t>(code);
    // Trailers after a chunked body come through here as well and end in a blank line too;
    // head_given keeps them from being given as a second head.
    if (!t.head_given && !t.give_head()) return 0;
  }
  return line.size();
}

size_t read_body(Transfer& t, char* data, size_t size, size_t count) {
  const std::string_view piece(data, size * count);
  // If no complete head came before the body, the handler still gets the status before the first
  // piece.
  if (!t.head_given) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.head.status = static_cast<std::uint16_t>(code);
    if (!t.give_head()) return 0;
  }
  if (t.exchange->on_piece && !t.exchange->on_piece(piece)) {
    // To libcurl the short count below is just a write error; this flag lets run() report it as
    // Stopped.
    t.stopped = true;
    return 0;
  }
  return piece.size();
}

// libcurl is C: nothing may unwind through it, so a throwing handler ends the transfer instead.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return read_header(t, data, size, count);
  } catch (...) {
    t.failure = "the answer could not be taken in";
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return read_body(t, data, size, count);
  } catch (...) {
    t.failure = "the answer could not be taken in";
    return 0;
  }
}

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// Owns the libcurl handle, so every early return in updater_client frees it.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// The members below are defaulted here, where Handle is complete, because unique_ptr needs the
// full type to delete it.
HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, UpdateError> updater_client(const UpdaterSettings& settings) {
  net::install_tls_provider();
  if (const CURLcode code = init_curl_once(); code != CURLE_OK) {
    return std::unexpected(UpdateError::unreachable(curl_easy_strerror(code)));
  }
  auto handle = std::make_unique<HttpClient::Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) {
    return std::unexpected(UpdateError::unreachable("the HTTPS client could not be set up"));
  }
  CURL* easy = handle->easy;
  // These strings may end with this function, since libcurl copies string options.
  const std::string agent(user_agent);
  const auto ca_file = settings.ca_file.string();
  CURLcode code = CURLE_OK;
  // Keeps the first error and skips the options after it, so one check at the end covers them all.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(connect_timeout).count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // Feed, checksum and installer addresses come from outside: never anything but https.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A given file takes the place of the default authorities; without clearing the folder option,
  // those in libcurl's built-in folder would still count.
  if (!ca_file.empty()) {
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (code != CURLE_OK) return std::unexpected(UpdateError::unreachable(curl_easy_strerror(code)));
  return HttpClient(std::move(handle));
}

// Blocks until the exchange ends. The handle is reused from run to run, so one client must not
// serve two runs at once.
ExchangeResult HttpClient::run(Exchange& exchange) {
  CURL* easy = handle_->easy;
  Transfer transfer{.easy = easy, .exchange = &exchange};
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers(nullptr, &curl_slist_free_all);
  for (const std::string& header : exchange.headers) {
    // Append returns the head of the list, or null with the old list untouched, so ownership is
    // given up only after success. Without the release, reset would free the very list it is about
    // to hold.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) return {ExchangeEnd::Failed, fmt::format("{}: out of memory", exchange.url)};
    (void)headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(easy, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // Covers the whole transfer, redirects and body included; libcurl takes 0 as no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

  // The multi interface hands control back between steps, which lets the loop below ask stalled()
  // while the transfer is under way.
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return {ExchangeEnd::Failed, fmt::format("{}: the request could not be started", exchange.url)};
  }

  bool stalled = false;
  std::string multi_error;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (exchange.stalled && exchange.stalled()) {
      stalled = true;
      break;
    }
    // The poll returns early when the socket has something to do, so the slice only bounds how
    // long a quiet connection goes without stalled() being asked.
    const auto slice = static_cast<int>(exchange.poll_slice.count());
    if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, slice, nullptr); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  int left = 0;
  // The outcome is copied out before the handle is removed, because removing it invalidates the
  // message.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  // The header list and the error buffer live in this frame only.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  // Left in place, the pointer would have the next use of the handle write into a frame that is
  // gone.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

  // The order matters: a handler that threw or refused also leaves a libcurl error in result, so
  // the reasons noted here are looked at before it.
  if (stalled) return {ExchangeEnd::Stalled, {}};
  if (!transfer.failure.empty()) return {ExchangeEnd::Failed, fmt::format("{}: {}", exchange.url, transfer.failure)};
  if (transfer.stopped) return {ExchangeEnd::Stopped, {}};
  if (!multi_error.empty()) return {ExchangeEnd::Failed, fmt::format("{}: {}", exchange.url, multi_error)};
  if (!finished) return {ExchangeEnd::Failed, fmt::format("{}: the transfer ended without an answer", exchange.url)};
  if (result != CURLE_OK) {
    // The buffer usually says more than the code's general text, but libcurl may leave it empty.
    const std::string_view detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return {ExchangeEnd::Failed, fmt::format("{}: {}", exchange.url, detail)};
  }
  // Makes sure on_head has had its say before Done, even when neither callback came to give a
  // head.
  if (!transfer.head_given) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    transfer.head.status = static_cast<std::uint16_t>(code);
    if (!transfer.give_head()) return {ExchangeEnd::Stopped, {}};
  }
  return {ExchangeEnd::Done, {}};
}

}  // namespace pellix::update
