/*
 * Finds, downloads and stores poster pictures for library items, then marks the items that have
 * one. fetch_posters lists what the art folder holds and starts a bounded number of tasks for the
 * rest; each runs fetch_poster_now, which blocks, as a job on a thread pool. That function asks
 * one search service, then TMDB, and stores the picture it downloads. Tasks report through a
 * locked list and a bell. They hold pointers into the run's frame, so the run must not end while
 * one is still running.
 */
#include "pellix/host/media/art.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "pellix/catalog/catalog.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/sync.h"
#include "pellix/platform/files.h"

namespace pellix::host::media {
namespace fs = std::filesystem;

namespace {

// Numbers the part files of this process; the process id in the name keeps other processes apart.
std::atomic<std::uint64_t> part_files{0};

// call_once makes later callers wait for the first and then see its result. A failure is kept too,
// and initialisation is not tried again.
CURLcode init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Folds A to Z alone and compares other bytes as they are, so the result does not depend on the
// locale.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_https(std::string_view url) { return url.size() > 8 && ascii_equal_nocase(url.substr(0, 8), "https://"); }

bool success(long status) { return status >= 200 && status <= 299; }

struct Body {
  std::string bytes;
  // Zero means no limit.
  std::uint64_t limit = 0;
  // Tells a body that was cut off for its size from other failed writes, which libcurl reports
  // with the same code.
  bool too_large = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than were given makes it
// stop the transfer. With a limit of 10 and 8 bytes held, a piece of 2 is kept, while a piece of 3
// sets the flag and ends the download.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body.limit != 0 && body.bytes.size() + n > body.limit) {
    body.too_large = true;
    return 0;
  }
  body.bytes.append(data, n);
  return n;
}

// Writes the whole body to a part file of this download alone, then moves it over the poster, so
// two runs never write into one file and a torn poster is never in place.
bool store_poster(const fs::path& data_folder, const std::string& id, const std::string& bytes) {
  fs::path poster = art_path(data_folder, id);
  // The name ends in ".part", for example "id.4000-0.part", so posters_on_disk does not take an
  // unfinished file for a poster.
  fs::path part = poster.parent_path() / fmt::format("{}.{}-{}.part", id, ::getpid(), part_files.fetch_add(1));
  return platform::replace_whole(part, poster, bytes).has_value();
}

// What one fetch task reports back to its run.
struct FetchEnd {
  // Stays false for an ordinary miss too, such as no match or a refused download; `failure` is for
  // a job that ended abnormally.
  bool fetched = false;
  std::optional<std::string> failure;  // the task ended abnormally
  std::exception_ptr broken;           // it met a broken lock: the run ends with it
};
// The ends the run has not taken yet; the run alone waits on the bell.
struct Ends {
  std::mutex mutex;
  std::vector<FetchEnd> ended;  // guarded by mutex
  std::shared_ptr<detail::Bell> bell;
};

// Shared by the run and its tasks; lives in the run's frame until the last task has ended.
struct FetchJobs {
  // These pointers own nothing; what they point to must outlive the tasks.
  const PosterRun* run;
  const ArtworkClient* client;
  const std::vector<const LibraryItem*>* missing;
  asio::thread_pool* pool;
  Ends* ends;
};

// Runs one fetch and always hands in exactly one end, since the run counts ends to know when its
// tasks are finished.
asio::awaitable<void> poster_task(FetchJobs* jobs, std::size_t index) {
  FetchEnd end;
  // The lookup and download block, so they go to the pool and leave the coroutine's executor free.
  auto fetch = [jobs, index] {
    bool fetched =
        fetch_poster_now(jobs->run->tmdb_key, *(*jobs->missing)[index], jobs->run->data_folder, *jobs->client);
    // The pool's threads live until the process ends: they keep no TLS state between fetches.
    OPENSSL_thread_stop();
    return fetched;
  };
  auto as_failure = [](std::string_view failure) { return HostError::bad_request(std::string(failure)); };
  try {
    auto fetched = co_await run_job(*jobs->pool, fetch, as_failure);
    if (fetched)
      end.fetched = *fetched;
    else
      end.failure = fetched.error().text();
  } catch (const LockBroken&) {
    // The exception is kept and not thrown on, so that this task still reports its end and the run
    // can stop in order.
    end.broken = std::current_exception();
  }
  // The run may end the moment it sees the last end: the bell is held here until it has rung.
  auto bell = jobs->ends->bell;
  {
    // The end is in the list before the bell rings, so a woken run finds it there.
    std::lock_guard lock(jobs->ends->mutex);
    jobs->ends->ended.push_back(std::move(end));
  }
  bell->ring();
}

// Looks in the list before waiting, and again after each ring, so an end that came earlier is not
// missed and a ring for one already taken does no harm. The lock's scope closes before the wait,
// because a mutex must not be held while a coroutine is suspended.
asio::awaitable<FetchEnd> next_end(Ends& ends) {
  for (;;) {
    {
      std::lock_guard lock(ends.mutex);
      if (!ends.ended.empty()) {
        // Taking the last end is the cheapest, and the run does not depend on their order.
        FetchEnd end = std::move(ends.ended.back());
        ends.ended.pop_back();
        co_return end;
      }
    }
    co_await ends.bell->async_receive(asio::use_awaitable);
  }
}

}  // namespace

// Gives the ids that have a ".jpg" in the art folder. A missing or unreadable folder gives an
// empty set, and an error midway ends the walk with the names found so far.
std::unordered_set<std::string> posters_on_disk(const fs::path& data_folder) {
  std::unordered_set<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(data_folder / "art", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.ends_with(".jpg")) ids.insert(name.substr(0, name.size() - 4));
  }
  return ids;
}

// Encodes byte by byte for use in a query: letters, digits and "-._~" stay, and a space becomes
// "%20" rather than "+". "é" is the bytes C3 A9 and becomes "%C3%A9".
std::string encode_query(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // At worst each byte becomes three characters, so the string never has to grow.
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: a negative char would give a negative index into `hex`.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The kind and the normalized title must agree. Years may differ by one, so 1999 matches 2000 but
// not 2001; if either side has no year, the title decides.
bool match_search_result(const FreeMovieDbResult& result, const LibraryItem& item) {
  if (!ascii_equal_nocase(result.type, item.kind == ItemKind::Film ? "movie" : "show")) return false;
  if (catalog::normalize_title(result.title) != catalog::normalize_title(item.title)) return false;
  if (result.year && item.year) return std::abs(static_cast<int>(*result.year) - static_cast<int>(*item.year)) < 2;
  return true;
}

// Makes log text such as "404 Not Found". A status outside the table is given as its number alone.
std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    // clang-format off
    case 100: reason = "Continue"; break;                 case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;                       case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;                 case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;               case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;         case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;                    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;             case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;       case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;             case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;                case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;       case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;          case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;                     case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;             case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;     case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;              case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;          case 505: reason = "HTTP Version Not Supported"; break;
    // clang-format on
    default:
      return fmt::format("{}", status);
  }
  return fmt::format("{} {}", status, reason);
}

// Tries out the library and one handle here, so that a broken setup is reported once and not by
// each download.
std::expected<ArtworkClient, std::string> ArtworkClient::build(ArtworkAddresses addresses) {
  if (CURLcode code = init_curl_once(); code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected("the HTTPS client could not be made");
  curl_easy_cleanup(probe);
  return ArtworkClient(std::move(addresses));
}

// Performs one blocking GET. A fresh handle for each call lets several pool threads use the same
// client at once, as no transfer state is kept in it.
WebAnswer ArtworkClient::get(const std::string& url, std::uint64_t body_limit) const {
  WebAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) {
    answer.error = "the HTTPS client could not be made";
    return answer;
  }
  Body body;
  body.limit = body_limit;
  // libcurl writes here during the transfer, so the buffer has to outlive it. It starts empty,
  // which later shows whether there was any text.
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  // Without this, libcurl may use signals for timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, not just the connection.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(artwork_request_timeout).count()));
  // An answer names addresses of its own: nothing but https is ever followed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // This refuses a body whose announced size is too large; keep_body counts the bytes that really
  // arrive, for answers that announce none.
  if (body_limit != 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
  // With no file given, libcurl keeps its default certificates.
  if (!addresses_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, addresses_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

  CURLcode code = curl_easy_perform(e);
  // The status is read after a failure too, because the outcome below depends on it.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  if (code == CURLE_OK) {
    answer.outcome = WebAnswer::Outcome::Answered;
    answer.body = std::move(body.bytes);
    return answer;
  }
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    // The shift turns bytes into whole MiB: 10485760 gives 10.
    answer.error = fmt::format("the answer is larger than {} MiB", body_limit >> 20);
  } else {
    // The buffer has the more exact text when libcurl filled it; otherwise the general text for
    // the code is used.
    answer.error = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    if (!answer.error.empty() && answer.error.back() == '\n') answer.error.pop_back();
  }
  // A status of 0 means that no response line came. A transfer that broke off after "200" is
  // BodyFailed and keeps its status, so callers can still judge it.
  answer.outcome = answer.status == 0 ? WebAnswer::Outcome::NoAnswer : WebAnswer::Outcome::BodyFailed;
  return answer;
}

// Returns true only once the poster is stored. Misses and network errors return false, and some of
// them leave a debug line; nothing is retried here.
bool fetch_poster_now(const std::string& key, const LibraryItem& item, const fs::path& data_folder,
                      const ArtworkClient& client) {
  auto log = logger(art_target);
  const ArtworkAddresses& at = client.addresses();
  std::optional<std::string> poster;

  WebAnswer found =
      client.get(fmt::format("{}/justwatch?q={}", at.film_search, encode_query(item.title)), search_body_limit);
  // The status is judged before the body, so a 404 whose body broke off is still logged as a 404.
  // Trouble with this first service is not final: the TMDB search below follows.
  if (found.outcome != WebAnswer::Outcome::NoAnswer && !success(found.status)) {
    log->debug("looking up {}: {}", item.title, status_text(found.status));
  } else if (found.outcome == WebAnswer::Outcome::Answered) {
    if (auto response = parse_fallback_search(found.body)) {
      for (const auto& result : response->description) {
        // The first matching result settles this search: if it has no picture, later matches are
        // not tried and TMDB is asked instead.
        if (!match_search_result(result, item)) continue;
        if (!result.photo_url.empty() && !result.photo_url.front().empty()) poster = result.photo_url.front();
        break;
      }
    }
  }

  if (!poster) {
    std::string year;
    // Films and shows take the year under different parameter names. The "&" is part of the text,
    // so an item without a year adds nothing to the address.
    if (item.year) year = fmt::format("&{}={}", item.kind == ItemKind::Film ? "year" : "first_air_date_year", *item.year);
    WebAnswer searched = client.get(fmt::format("{}/{}?api_key={}&query={}{}", at.tmdb_api,
                                                item.kind == ItemKind::Film ? "search/movie" : "search/tv",
                                                encode_query(key), encode_query(item.title), year),
                                    search_body_limit);
    if (searched.outcome == WebAnswer::Outcome::NoAnswer) return false;
    if (!success(searched.status)) {
      log->debug("looking up {}: {}", item.title, status_text(searched.status));
      return false;
    }
    if (searched.outcome != WebAnswer::Outcome::Answered) return false;
    auto response = parse_tmdb_search(searched.body);
    if (!response) return false;
    // Takes the first result that has a poster, in the order of the answer; match_search_result is
    // not applied to these.
    for (const auto& result : response->results) {
      if (result.poster_path) {
        // There is no slash between the size and the path, so `poster_path` has to bring its own
        // leading one.
        poster = fmt::format("{}/{}{}", at.tmdb_images, tmdb_poster_size, *result.poster_path);
        break;
      }
    }
    if (!poster) return false;
  }

  // The address comes out of a search answer, so its scheme is checked before use; stopping here
  // also names the address in the log.
  if (!is_https(*poster)) {
    log->debug("poster for {}: refused the address {}, which is not https", item.title, *poster);
    return false;
  }
  WebAnswer download = client.get(*poster, poster_body_limit);
  if (download.outcome == WebAnswer::Outcome::NoAnswer) {
    log->debug("poster for {}: {}", item.title, download.error);
    return false;
  }
  // Checked after NoAnswer, which has no status to show, and before BodyFailed, so that an error
  // status is what gets logged.
  if (!success(download.status)) {
    log->debug("poster for {}: {}", item.title, status_text(download.status));
    return false;
  }
  if (download.outcome == WebAnswer::Outcome::BodyFailed) {
    log->debug("poster for {} did not download: {}", item.title, download.error);
    return false;
  }
  return store_poster(data_folder, item.id, download.body);
}

// The items are held by reference and the tasks point into them, so the caller must neither resize
// nor destroy the vector before this has finished. `run` is taken by value and lives in the
// coroutine's frame.
asio::awaitable<void> fetch_posters(PosterRun run, std::vector<LibraryItem>& items) {
  auto log = logger(art_target);
  if (run.posters) {
    auto present = posters_on_disk(run.data_folder);
    std::vector<const LibraryItem*> missing;
    for (const auto& item : items)
      if (!present.contains(item.id)) missing.push_back(&item);

    // Stays empty when nothing is missing or the setup failed; the run then skips the downloads
    // and still marks the items.
    std::optional<ArtworkClient> client;
    if (!missing.empty()) {
      std::error_code error;
      fs::create_directories(run.data_folder / "art", error);
      if (error) {
        log->warn("no artwork cache: {}", error.message());
      } else if (auto built = ArtworkClient::build(run.addresses)) {
        client = std::move(*built);
      } else {
        log->warn("could not start the artwork client: {}", built.error());
      }
    }

    if (client) {
      auto executor = co_await asio::this_coro::executor;
      Ends ends;
      ends.bell = detail::make_bell(executor);
      // A pool given by the caller comes before the shared web pool.
      FetchJobs jobs{&run, &*client, &missing, run.pool ? run.pool : &Runtime::shared().web_pool(), &ends};
      std::size_t next = 0, running = 0, fetched = 0;
      std::exception_ptr broken;
      // Goes on until nothing is left to start and nothing is running; the second condition keeps
      // this frame alive for the tasks.
      while (next < missing.size() || running > 0) {
        // Fills the free places up to the limit. After that, each end that is taken makes room for
        // one more task.
        for (; running < poster_fetches_at_once && next < missing.size(); ++running, ++next)
          asio::co_spawn(executor, poster_task(&jobs, next), asio::detached);
        FetchEnd end = co_await next_end(ends);
        --running;
        if (end.broken) {
          // The tasks still running use this frame: the run waits for them before it ends.
          if (!broken) broken = end.broken;
          // Skips the items not yet started, so the loop only waits for the running tasks. The
          // first exception is the one kept.
          next = missing.size();
        } else if (end.failure) {
          log->debug("a poster fetch failed: {}", *end.failure);
        } else if (end.fetched) {
          ++fetched;
        }
      }
      // Thrown only here, when no task can still reach the frame; the marking below is then
      // skipped.
      if (broken) std::rethrow_exception(broken);
      if (fetched > 0) log->info("fetched {} poster(s)", fetched);
    }
  }

  // The folder is read again to take in the new posters. This also happens when fetching is turned
  // off, and it clears the mark of an item whose file has gone.
  auto present = posters_on_disk(run.data_folder);
  for (auto& item : items) item.hasArt = present.contains(item.id);
}

}  // namespace pellix::host::media
