#pragma once
// The answers of the two poster-search services, read and never written. Only these keys are read;
// no key is required, but a key that is present must hold its kind or the whole answer fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/json/json.h"

namespace pellix::host::media {

// One hit of the film-search service.
struct FreeMovieDbResult {
  std::string title;
  std::optional<std::uint16_t> year;
  std::string type;  // "movie" or "show", in any case
  std::vector<std::string> photo_url;

  static constexpr auto json_record() {
    using namespace pellix::json;
    using R = FreeMovieDbResult;
    return record("FreeMovieDbResult", field("title", &R::title, Defaulted), field("year", &R::year, Defaulted),
                  field("type", &R::type, Defaulted), field("photo_url", &R::photo_url, Defaulted));
  }
};

struct FreeMovieDbResponse {
  std::vector<FreeMovieDbResult> description;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("FreeMovieDbResponse", field("description", &FreeMovieDbResponse::description, Defaulted));
  }
};

// One TMDB hit.
struct SearchResult {
  std::optional<std::string> poster_path;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SearchResult", field("poster_path", &SearchResult::poster_path, Defaulted));
  }
};

struct SearchResponse {
  std::vector<SearchResult> results;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SearchResponse", field("results", &SearchResponse::results, Defaulted));
  }
};

// The whole body of a film-search answer.
std::expected<FreeMovieDbResponse, json::Error> parse_fallback_search(std::string_view body);
// The whole body of a TMDB search answer.
std::expected<SearchResponse, json::Error> parse_tmdb_search(std::string_view body);

}  // namespace pellix::host::media
