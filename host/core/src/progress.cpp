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
    store.devices.erase(oldest);
  }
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

// One viewer's positions, or `entries`: what they hold and, once the store is past its bound, the order
// they would go in.
struct Holder {
  const std::string* viewer = nullptr;  // none: `entries`
  Positions* positions = nullptr;
  std::string party;  // whose they are: the viewer's device, or the viewer itself (`entries`: "")
  std::uint64_t bytes = 0;
  std::uint64_t* party_bytes = nullptr;
  std::vector<Positions::iterator> oldest_first = {};
  std::size_t next = 0;

  bool has_more() const { return next < oldest_first.size(); }
  const Watched& next_one() const { return oldest_first[next]->second; }
};

// Whether `a` gives up its next position before `b`: its party holds more, else it holds more, else its
// next is older, else it sorts first (`entries` before every viewer).
bool gives_first(const Holder& a, const Holder& b) {
  if (*a.party_bytes != *b.party_bytes) return *a.party_bytes > *b.party_bytes;
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  if (a.next_one().updatedAt != b.next_one().updatedAt) return a.next_one().updatedAt < b.next_one().updatedAt;
  if (!a.viewer || !b.viewer) return !a.viewer;
  return *a.viewer < *b.viewer;
}

std::size_t keep_within_bytes(Progress& store, std::uint64_t most_bytes, const ProfileMakers& makers,
                              const std::string* kept_viewer, std::string_view kept_path) {
  std::vector<Holder> holders;
  holders.reserve(store.devices.size() + 1);
  holders.push_back({nullptr, &store.entries, ""});
  for (auto& [viewer, positions] : store.devices) holders.push_back({&viewer, &positions, party_of_viewer(makers, viewer)});
  std::unordered_map<std::string, std::uint64_t> parties;
  std::uint64_t held = 0;
  for (auto& holder : holders) {
    // A viewer's key, its colon and its braces.
    if (holder.viewer) holder.bytes += quoted_bytes(*holder.viewer) + 3;
    for (const auto& [key, watched] : *holder.positions) holder.bytes += position_bytes(key, watched);
    held += holder.bytes;
    holder.party_bytes = &parties[holder.party];
    *holder.party_bytes += holder.bytes;
  }
  if (held <= most_bytes) return 0;
  for (auto& holder : holders) {
    const bool keeps_report = kept_viewer && holder.viewer && *holder.viewer == *kept_viewer;
    for (auto it = holder.positions->begin(); it != holder.positions->end(); ++it)
      if (!keeps_report || it->first != kept_path) holder.oldest_first.push_back(it);
    std::sort(holder.oldest_first.begin(), holder.oldest_first.end(), [](const auto& a, const auto& b) {
      if (a->second.updatedAt != b->second.updatedAt) return a->second.updatedAt < b->second.updatedAt;
      return a->first < b->first;
    });
  }
  std::size_t let_go = 0;
  while (held > most_bytes) {
    Holder* giver = nullptr;
    for (auto& holder : holders)
      if (holder.has_more() && (!giver || gives_first(holder, *giver))) giver = &holder;
    if (!giver) break;
    auto position = giver->oldest_first[giver->next++];
    const auto bytes = position_bytes(position->first, position->second);
    giver->bytes -= bytes;
    *giver->party_bytes -= bytes;
    held -= bytes;
    giver->positions->erase(position);
    ++let_go;
  }
  return let_go;
}

// A viewer keeps its newest positions (time, then path); a report adds one at most, a file may hold
// more.
void keep_newest(Positions& positions) {
  if (positions.size() <= max_positions_per_viewer) return;
  std::vector<Positions::iterator> all;
  all.reserve(positions.size());
  for (auto it = positions.begin(); it != positions.end(); ++it) all.push_back(it);
  const auto kept = all.begin() + static_cast<std::ptrdiff_t>(max_positions_per_viewer);
  std::nth_element(all.begin(), kept, all.end(), [](const auto& a, const auto& b) {
    if (a->second.updatedAt != b->second.updatedAt) return a->second.updatedAt > b->second.updatedAt;
    return a->first < b->first;
  });
  for (auto it = kept; it != all.end(); ++it) positions.erase(*it);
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

  auto found = store.devices.find(std::string(viewer));
  if (found == store.devices.end()) {
    make_room_for_viewer(store, kept);
    found = store.devices.emplace(std::string(viewer), Positions{}).first;
  }
  auto& positions = found->second;
  if (auto it = positions.find(report.path); it != positions.end()) {
    const auto& held = it->second;
    if (report.duration.value() == 0.0 && held.duration.value() > 0.0 && held.fraction.value() > report.fraction.value()) return;
  }
  positions[report.path] = report;
  keep_newest(positions);
  keep_within_bytes(store, most_bytes, makers, &found->first, report.path);
}

std::size_t keep_progress_within(Progress& store, std::uint64_t most_bytes, const ProfileMakers& makers) {
  return keep_within_bytes(store, most_bytes, makers, nullptr, {});
}

bool forget_progress(Progress& store, std::string_view viewer, std::string_view path) {
  auto it = store.devices.find(std::string(viewer));
  if (it == store.devices.end()) return false;
  return it->second.erase(std::string(path)) > 0;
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
