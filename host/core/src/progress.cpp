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

}  // namespace

void store_watched(Progress& store, std::string_view viewer, Watched report, std::int64_t now,
                   const ViewerKeys& kept) {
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
