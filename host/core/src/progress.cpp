#include "pellix/host/core/progress.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "pellix/host/core/order.h"
#include "pellix/host/core/text.h"
#include "pellix/json/writer.h"

namespace pellix::host {
namespace {

// A record's punctuation and keys as written: {"path":,"fraction":,"position":,"duration":,"updatedAt":}
constexpr std::uint64_t watched_record_bytes = 58;

std::int64_t newest_report(const Positions& positions) {
  std::int64_t newest = 0;
  bool any = false;
  for (const auto& [_, watched] : positions) {
    if (!any || watched.updatedAt > newest) newest = watched.updatedAt;
    any = true;
  }
  return newest;
}

std::uint64_t number_bytes(double value) {
  json::Writer writer;
  writer.number(value);
  return writer.text().size();
}

std::uint64_t quoted_bytes(std::string_view text) { return json::escaped_size(text) + 2; }

// What one position adds to the file as written: its key, a colon, its record and a comma.
std::uint64_t position_bytes(const std::string& key, const Watched& watched) {
  return quoted_bytes(key) + 1 + watched_record_bytes + quoted_bytes(watched.path) + number_bytes(watched.fraction.value()) +
         number_bytes(watched.position.value()) + number_bytes(watched.duration.value()) +
         fmt::formatted_size("{}", watched.updatedAt) + 1;
}

// A viewer's key, its colon and its braces.
std::uint64_t viewer_bytes(const std::string& viewer) { return quoted_bytes(viewer) + 3; }

std::uint64_t positions_bytes(const Positions& positions) {
  std::uint64_t bytes = 0;
  for (const auto& [key, watched] : positions) bytes += position_bytes(key, watched);
  return bytes;
}

// Counts the whole store, once: a store just read, or one filled by hand.
void count_afresh(Progress& store) {
  auto& kept = store.bytes;
  kept = {};
  kept.entries = positions_bytes(store.entries);
  kept.held = kept.entries;
  kept.viewers.reserve(store.devices.size());
  for (const auto& [viewer, positions] : store.devices) {
    const auto bytes = viewer_bytes(viewer) + positions_bytes(positions);
    kept.viewers.emplace(viewer, bytes);
    kept.held += bytes;
  }
  kept.counted = true;
}

void count_once(Progress& store) {
  if (!store.bytes.counted) count_afresh(store);
}

// The kept bytes of a viewer the store holds.
std::uint64_t& bytes_of(Progress& store, const std::string& viewer) { return store.bytes.viewers.at(viewer); }

void add_viewer(Progress& store, const std::string& viewer) {
  const auto bytes = viewer_bytes(viewer);
  store.bytes.viewers[viewer] = bytes;
  store.bytes.held += bytes;
}

void erase_viewer(Progress& store, std::unordered_map<std::string, Positions>::iterator it) {
  if (auto kept = store.bytes.viewers.find(it->first); kept != store.bytes.viewers.end()) {
    store.bytes.held -= kept->second;
    store.bytes.viewers.erase(kept);
  }
  store.devices.erase(it);
}

void erase_position(Progress& store, std::uint64_t& holder_bytes, Positions& positions, Positions::iterator it) {
  const auto bytes = position_bytes(it->first, it->second);
  holder_bytes -= bytes;
  store.bytes.held -= bytes;
  positions.erase(it);
}

// Brings the store below `max_viewers` by histories that belong to nobody real; a file that holds
// more is loaded whole, so this may take several out.
void make_room_for_viewer(Progress& store, const ViewerKeys& kept) {
  while (store.devices.size() >= max_viewers) {
    auto oldest = store.devices.end();
    std::int64_t oldest_time = 0;
    for (auto it = store.devices.begin(); it != store.devices.end(); ++it) {
      if (kept.contains(it->first)) continue;
      std::int64_t time = newest_report(it->second);
      if (oldest == store.devices.end() || time < oldest_time || (time == oldest_time && it->first < oldest->first)) {
        oldest = it;
        oldest_time = time;
      }
    }
    if (oldest == store.devices.end()) return;
    erase_viewer(store, oldest);
  }
}

// One viewer's positions, or `entries`: what they hold and, once the store is past its bound and they
// are to give, the order they go in.
struct Holder {
  const std::string* viewer = nullptr;  // none: `entries`
  Positions* positions = nullptr;
  std::uint64_t* bytes = nullptr;  // the store's kept count of them
  std::uint64_t* party_bytes = nullptr;
  const std::string* kept_path = nullptr;  // the report just stored, which never goes
  std::vector<Positions::iterator> oldest_first = {};
  bool ordered = false;
  std::size_t next = 0;

  bool has_more() const {
    if (ordered) return next < oldest_first.size();
    return positions->size() > (kept_path && positions->contains(*kept_path) ? 1u : 0u);
  }
  // Sorted only once they are to give or a tie needs their oldest: a report sorts what one holder
  // holds, not the store.
  void order() {
    if (ordered) return;
    ordered = true;
    oldest_first.reserve(positions->size());
    for (auto it = positions->begin(); it != positions->end(); ++it)
      if (!kept_path || it->first != *kept_path) oldest_first.push_back(it);
    std::sort(oldest_first.begin(), oldest_first.end(), [](const auto& a, const auto& b) {
      if (a->second.updatedAt != b->second.updatedAt) return a->second.updatedAt < b->second.updatedAt;
      return a->first < b->first;
    });
  }
  const Watched& next_one() {
    order();
    return oldest_first[next]->second;
  }
};

// Whether `a` gives up its next position before `b`: its party holds more, else it holds more, else its
// next is older, else it sorts first (`entries` before every viewer).
bool gives_first(Holder& a, Holder& b) {
  if (*a.party_bytes != *b.party_bytes) return *a.party_bytes > *b.party_bytes;
  if (*a.bytes != *b.bytes) return *a.bytes > *b.bytes;
  if (a.next_one().updatedAt != b.next_one().updatedAt) return a.next_one().updatedAt < b.next_one().updatedAt;
  if (!a.viewer || !b.viewer) return !a.viewer;
  return *a.viewer < *b.viewer;
}

// The store's bytes are kept counted: within its bound this costs nothing more.
std::size_t keep_within_bytes(Progress& store, std::uint64_t most_bytes, const ProfileMakers& makers,
                              const std::string* kept_viewer, const std::string* kept_path) {
  if (store.bytes.held <= most_bytes) return 0;
  std::vector<Holder> holders;
  holders.reserve(store.devices.size() + 1);
  std::unordered_map<std::string, std::uint64_t> parties;
  holders.push_back({nullptr, &store.entries, &store.bytes.entries, &parties[""]});
  *holders.back().party_bytes += store.bytes.entries;
  for (auto& [viewer, positions] : store.devices) {
    auto& bytes = bytes_of(store, viewer);
    auto& party = parties[party_of_viewer(makers, viewer)];
    party += bytes;
    const bool keeps = kept_viewer && viewer == *kept_viewer;
    holders.push_back({&viewer, &positions, &bytes, &party, keeps ? kept_path : nullptr});
  }
  std::size_t let_go = 0;
  while (store.bytes.held > most_bytes) {
    Holder* giver = nullptr;
    for (auto& holder : holders)
      if (holder.has_more() && (!giver || gives_first(holder, *giver))) giver = &holder;
    if (!giver) break;
    giver->order();
    auto position = giver->oldest_first[giver->next++];
    const auto before = *giver->bytes;
    erase_position(store, *giver->bytes, *giver->positions, position);
    *giver->party_bytes -= before - *giver->bytes;
    ++let_go;
  }
  return let_go;
}

// A viewer keeps its newest positions (time, then path); a report adds one at most, a file may hold
// more.
void keep_newest(Progress& store, const std::string& viewer, Positions& positions) {
  if (positions.size() <= max_positions_per_viewer) return;
  std::vector<Positions::iterator> all;
  all.reserve(positions.size());
  for (auto it = positions.begin(); it != positions.end(); ++it) all.push_back(it);
  const auto kept = all.begin() + static_cast<std::ptrdiff_t>(max_positions_per_viewer);
  std::nth_element(all.begin(), kept, all.end(), [](const auto& a, const auto& b) {
    if (a->second.updatedAt != b->second.updatedAt) return a->second.updatedAt > b->second.updatedAt;
    return a->first < b->first;
  });
  auto& bytes = bytes_of(store, viewer);
  for (auto it = kept; it != all.end(); ++it) erase_position(store, bytes, positions, *it);
}

}  // namespace

void store_watched(Progress& store, std::string_view viewer, Watched report, std::int64_t now,
                   const ViewerKeys& kept, std::uint64_t most_bytes, const ProfileMakers& makers) {
  auto path = std::string(text::trim(report.path));
  if (path.empty()) return;
  report.fraction = std::clamp(report.fraction.value(), 0.0, 1.0);
  report.position = std::max(report.position.value(), 0.0);
  report.duration = std::max(report.duration.value(), 0.0);
  report.updatedAt = now;

  count_once(store);
  auto found = store.devices.find(std::string(viewer));
  if (found == store.devices.end()) {
    make_room_for_viewer(store, kept);
    found = store.devices.emplace(std::string(viewer), Positions{}).first;
    add_viewer(store, found->first);
  }
  auto& positions = found->second;
  auto& bytes = bytes_of(store, found->first);
  if (auto it = positions.find(report.path); it != positions.end()) {
    const auto& held = it->second;
    if (report.duration.value() == 0.0 && held.duration.value() > 0.0 && held.fraction.value() > report.fraction.value()) return;
    erase_position(store, bytes, positions, it);
  }
  const auto added = position_bytes(report.path, report);
  positions.emplace(report.path, report);
  bytes += added;
  store.bytes.held += added;
  keep_newest(store, found->first, positions);
  keep_within_bytes(store, most_bytes, makers, &found->first, &report.path);
}

std::size_t keep_progress_within(Progress& store, std::uint64_t most_bytes, const ProfileMakers& makers) {
  count_afresh(store);
  return keep_within_bytes(store, most_bytes, makers, nullptr, nullptr);
}

bool forget_progress(Progress& store, std::string_view viewer, std::string_view path) {
  auto it = store.devices.find(std::string(viewer));
  if (it == store.devices.end()) return false;
  auto held = it->second.find(std::string(path));
  if (held == it->second.end()) return false;
  if (!store.bytes.counted) {
    it->second.erase(held);
    return true;
  }
  erase_position(store, bytes_of(store, it->first), it->second, held);
  return true;
}

bool forget_viewer(Progress& store, std::string_view viewer) {
  auto it = store.devices.find(std::string(viewer));
  if (it == store.devices.end()) return false;
  erase_viewer(store, it);
  return true;
}

std::vector<Watched> list_progress(const Progress& store, std::string_view viewer) {
  std::vector<Watched> out;
  auto it = store.devices.find(std::string(viewer));
  if (it == store.devices.end()) return out;
  for (const auto& [_, w] : it->second) out.push_back(w);
  sort_newest_first(out);
  return out;
}

std::size_t clear_legacy_progress(const std::filesystem::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.starts_with("progress-") || !(name.ends_with(".json") || name.ends_with(".bak"))) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace pellix::host
