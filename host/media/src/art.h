#pragma once
// Posters: one picture per film or series in the "art" folder beside "host.json", fetched from a
// film-search service first and from TMDB second, and the `hasArt` and picture sizes of the items
// set after each run. Only https addresses are followed (redirects included) and a poster body is
// capped at 20 MiB, so an answer can never make the host copy local files into the cache that
// devices read; a search answer is capped at 4 MiB.
//
// Logs under "pellix_host::media::art".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "pellix/host/core/index_store.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/media/art_search.h"

namespace pellix::host::media {

inline constexpr std::string_view art_target = "pellix_host::media::art";
inline constexpr std::string_view tmdb_poster_size = "w500";

// Where posters come from, and what the client trusts. The defaults are the program's own; tests
// point them at a loopback server with a certificate authority of their own.
struct ArtworkAddresses {
  std::string film_search = "https://imdb.iamidiotareyoutoo.com";  // "/justwatch" is added
  std::string tmdb_api = "https://api.themoviedb.org/3";
  std::string tmdb_images = "https://image.tmdb.org/t/p";
  std::filesystem::path ca_file;  // empty: the system's certificate store
};

// The folder joined with "art" and "{id}.jpg"; the id is not looked at here.
inline std::filesystem::path art_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / "art" / (std::string(id) + ".jpg");
}

// The ids that have a poster: names in "art" ending in ".jpg" (exactly), without that ending.
std::unordered_set<std::string> posters_on_disk(const std::filesystem::path& data_folder);

// Letters, digits and "-._~" as they are, a space as %20, every other byte as %XX.
std::string encode_query(std::string_view text);

// The result's type is the item's kind ("MOVIE" or "SHOW", any case), the titles normalise alike,
// and the years, when both have one, differ by at most 1.
bool match_search_result(const FreeMovieDbResult& result, const LibraryItem& item);

// "404 Not Found": the number and its standard reason phrase.
std::string status_text(long status);

// One answer of the artwork client.
struct WebAnswer {
  enum class Outcome : std::uint8_t { Answered, NoAnswer, BodyFailed };
  Outcome outcome = Outcome::NoAnswer;
  long status = 0;     // once a head came
  std::string body;    // Answered
  std::string error;   // NoAnswer, BodyFailed: the client's text
};

// The HTTPS client of one run, shared by its fetches: a plain GET with no header of the host's
// own, 10 s for the whole exchange, https only.
class ArtworkClient {
public:
  static std::expected<ArtworkClient, std::string> build(ArtworkAddresses addresses);

  const ArtworkAddresses& addresses() const { return addresses_; }
  // Blocks; `body_limit` 0 means none.
  WebAnswer get(const std::string& url, std::uint64_t body_limit = 0) const;

private:
  explicit ArtworkClient(ArtworkAddresses addresses) : addresses_(std::move(addresses)) {}
  ArtworkAddresses addresses_;
};

// Looks one item up and downloads its poster into `data_folder`/art; true when a new poster file is
// in place. Blocks (the run hands it to the blocking pool).
bool fetch_poster_now(const std::string& key, const LibraryItem& item, const std::filesystem::path& data_folder,
                      const ArtworkClient& client);

// What one run reads of the settings, and where its fetches work.
struct PosterRun {
  bool posters = false;
  std::string tmdb_key;
  std::filesystem::path data_folder;
  ArtworkAddresses addresses;
  // Where the fetches block; none: the shared runtime's web pool, never the blocking pool, whose
  // threads file jobs need while a slow service keeps a fetch waiting.
  asio::thread_pool* pool = nullptr;
};

// Steps of the run before the picture sizes: fetches the missing posters (when posters are on), at
// most 4 at once, then sets every item's `hasArt` from the folder.
asio::awaitable<void> fetch_posters(PosterRun run, std::vector<LibraryItem>& items);

}  // namespace pellix::host::media
