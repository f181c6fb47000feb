/*
 * Reads, measures and trims one vault's stars. load_stars parses the file, drops stars with
 * overlong paths, then has keep_stars_within cut the rest to the store's limit, measured by
 * star_bytes. Nothing here takes a lock, so a caller that shares the map must hold its lock
 * throughout.
 */
#include "pellix/host/core/stars_store.h"

#include "pellix/host/core/limits.h"
#include "pellix/json/writer.h"

namespace pellix::host {

std::filesystem::path stars_file(const std::filesystem::path& folder, const std::filesystem::path& vault_path) {
  return vault_store_path(folder, stars_store_stem, vault_path);
}

std::expected<Stars, json::Error> parse_stars(std::string_view bytes) { return json::read<Stars>(bytes); }

Stars load_stars(const std::filesystem::path& path, const ProfileMakers& makers, std::size_t* let_go) {
  auto bytes = platform::read_whole_file(path);
  // Here and after a failed parse, `let_go` keeps whatever the caller put there.
  if (!bytes) return {};
  auto stars = parse_stars(*bytes);
  if (!stars) return {};
  // A star whose path no share path can be is from before such lists were refused.
  for (auto& [_, list] : *stars)
    std::erase_if(list, [](const Star& star) { return star.path.size() > max_share_path_bytes; });
  const auto cut = keep_stars_within(*stars, stars_store_bytes, {}, makers);
  if (let_go) *let_go = cut;
  return std::move(*stars);
}

std::uint64_t star_bytes(const Star& star) {
  return json::escaped_size(star.path) + json::escaped_size(star.name) + json::escaped_size(star.kind) + star_fixed_bytes;
}

std::size_t keep_stars_within(Stars& stars, std::uint64_t most_bytes, std::string_view giving_first,
                              const ProfileMakers& makers) {
  struct Held {
    const std::string* id;
    std::vector<Star>* list;
    std::uint64_t bytes = 0;
    std::uint64_t* party_bytes = nullptr;
  };
  std::vector<Held> lists;
  // Rehashing an unordered_map leaves its values in place, so the pointers taken into it below
  // stay good as parties are added.
  std::unordered_map<std::string, std::uint64_t> parties;
  std::uint64_t held = 0;
  for (auto& [id, list] : stars) {
    Held one{&id, &list};
    for (const auto& star : list) one.bytes += star_bytes(star);
    held += one.bytes;
    one.party_bytes = &parties[party_of_profile(makers, id)];
    *one.party_bytes += one.bytes;
    lists.push_back(one);
  }
  const auto gives_before = [&](const Held& a, const Held& b) {
    if (*a.party_bytes != *b.party_bytes) return *a.party_bytes > *b.party_bytes;
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if ((*a.id == giving_first) != (*b.id == giving_first)) return *a.id == giving_first;
    // Ids are distinct map keys, so this settles the last ties and the cut does not depend on the
    // map's iteration order.
    return *a.id < *b.id;
  };
  std::size_t let_go = 0;
  // The giver is chosen anew for each star. With a limit of 100, stars of 15 bytes, one party's
  // lists at 45 and 30 and another's at 45, the 45 of the first party (75 in all) gives one star,
  // and 120 becomes 105; that party still leads with 60, so its lists, now both at 30, give one
  // more, and 90 fits.
  while (held > most_bytes) {
    Held* giver = nullptr;
    for (auto& one : lists)
      if (!one.list->empty() && (!giver || gives_before(one, *giver))) giver = &one;
    if (!giver) break;
    const auto bytes = star_bytes(giver->list->back());
    giver->list->pop_back();
    giver->bytes -= bytes;
    *giver->party_bytes -= bytes;
    held -= bytes;
    ++let_go;
  }
  return let_go;
}

}  // namespace pellix::host
