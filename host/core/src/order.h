#pragma once
// The fixed orders of every list the host sorts. Every sort is stable: entries whose keys compare
// equal keep the order they had. The orders also decide which entries survive the cuts that
// follow them (collections, watch histories, the thumbnail cache, repeated episode numbers).
//
// Texts compare by their UTF-8 bytes; "lower-cased" means the full Unicode lower-case mapping,
// computed once per entry rather than once per comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/host/core/media_text.h"

namespace pellix::host {

// Sorts `list` stably by a key computed once per entry.
template <class T, class KeyOf, class Less = std::less<>>
void stable_sort_by_key(std::vector<T>& list, KeyOf key_of, Less less = {}) {
  if (list.size() < 2) return;
  using Key = std::decay_t<decltype(key_of(list.front()))>;
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(key_of(list[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (auto& [key, index] : keys) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

// A folder listing: the name lower-cased, nothing else (folders and files mixed).
template <class Entry>
void sort_dir_entries(std::vector<Entry>& entries) {
  stable_sort_by_key(entries, [](const Entry& e) { return unicode_lower(e.name); });
}

// The requested paths of an archive stream, as sent; repeats stay next to each other.
void sort_strings(std::vector<std::string>& paths);

// Title lower-cased, then the year (none first), then the id.
template <class Item>
void sort_library_items(std::vector<Item>& items) {
  stable_sort_by_key(
      items, [](const Item& item) { return std::pair<std::string, const Item*>(unicode_lower(item.title), &item); },
      [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second->year != b.second->year) return a.second->year < b.second->year;  // none first
        return a.second->id < b.second->id;
      });
}

template <class Season>
void sort_seasons(std::vector<Season>& seasons) {
  std::stable_sort(seasons.begin(), seasons.end(), [](const Season& a, const Season& b) { return a.number < b.number; });
}

// Number, then the larger file first, then the path.
template <class Episode>
void sort_episodes(std::vector<Episode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(), [](const Episode& a, const Episode& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.size != b.size) return a.size > b.size;
    return a.path < b.path;
  });
}

// Time descending (`mtime` of a collections entry, `updatedAt` of a watch-progress entry),
// then the path.
template <class Entry>
void sort_newest_first(std::vector<Entry>& entries) {
  auto time_of = [](const Entry& e) {
    if constexpr (requires { e.mtime; }) return e.mtime;
    else return e.updatedAt;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (time_of(a) != time_of(b)) return time_of(a) > time_of(b);
    return a.path < b.path;
  });
}

// Label (letter case counts), then the path.
template <class Track>
void sort_subtitle_tracks(std::vector<Track>& tracks) {
  std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.path < b.path;
  });
}

// One cached thumbnail picture.
struct ThumbCacheEntry {
  std::filesystem::path path;
  std::int64_t written = 0;  // last-write time
};

// Oldest first, then the path in path order.
void sort_thumb_cache_entries(std::vector<ThumbCacheEntry>& entries);

// The most recent sign-in first, nothing else: equal times keep the stored token order.
template <class Device>
void sort_profile_devices(std::vector<Device>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.lastUsed > b.lastUsed; });
}

}  // namespace pellix::host
