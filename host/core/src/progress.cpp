#include "pellix/host/core/progress.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "pellix/host/core/order.h"
#include "pellix/host/core/text.h"

namespace pellix::host {
namespace {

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

std::uint64_t position_bytes(const std::string& key, const Watched& watched) {
  return key.size() + watched.path.size() + position_fixed_bytes;
}

// Past its bound the store's oldest positions go (ties: viewer key, then path), never the report just
// stored. Only viewers past `max_viewers` or a file from elsewhere bring it there.
void keep_store_within_bound(Progress& store, std::string_view viewer, std::string_view path, std::uint64_t most_bytes) {
  std::uint64_t held = 0;
  for (const auto& [_, positions] : store.devices)
    for (const auto& [key, watched] : positions) held += position_bytes(key, watched);
  if (held <= most_bytes) return;
  using Viewer = decltype(store.devices)::iterator;
  struct Held {
    Viewer viewer;
    Positions::iterator position;
  };
  std::vector<Held> order;
  for (auto v = store.devices.begin(); v != store.devices.end(); ++v)
    for (auto p = v->second.begin(); p != v->second.end(); ++p) order.push_back({v, p});
  std::sort(order.begin(), order.end(), [](const Held& a, const Held& b) {
    if (a.position->second.updatedAt != b.position->second.updatedAt)
      return a.position->second.updatedAt < b.position->second.updatedAt;
    if (a.viewer->first != b.viewer->first) return a.viewer->first < b.viewer->first;
    return a.position->first < b.position->first;
  });
  for (const auto& [v, p] : order) {
    if (held <= most_bytes) return;
    if (v->first == viewer && p->first == path) continue;
    held -= position_bytes(p->first, p->second);
    v->second.erase(p);
  }
}

}  // namespace

void store_watched(Progress& store, std::string_view viewer, Watched report, std::int64_t now,
                   const ViewerKeys& kept, std::uint64_t most_bytes) {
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

  if (positions.size() > max_positions_per_viewer) {
    std::vector<Watched> order;
    order.reserve(positions.size());
    for (const auto& [_, w] : positions) order.push_back(w);
    sort_newest_first(order);
    for (std::size_t i = max_positions_per_viewer; i < order.size(); ++i) positions.erase(order[i].path);
  }
  keep_store_within_bound(store, viewer, report.path, most_bytes);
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
