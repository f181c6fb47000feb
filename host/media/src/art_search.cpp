/*
 * Turns the body of a poster-search answer into its typed response, handing back the JSON reader's
 * error on failure.
 */
#include "pellix/host/media/art_search.h"

namespace pellix::host::media {

std::expected<FreeMovieDbResponse, json::Error> parse_fallback_search(std::string_view body) {
  return json::read<FreeMovieDbResponse>(body);
}

std::expected<SearchResponse, json::Error> parse_tmdb_search(std::string_view body) {
  return json::read<SearchResponse>(body);
}

}  // namespace pellix::host::media
