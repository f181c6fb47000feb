#include "pellix/host/vault/resolve.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/share_paths.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// Why a walk stopped short of an entry. Withheld: the host's configuration folder, or a mount of the
// kernel's own file systems; either is as if it were not there.
struct Stopped {
  enum class Why { Io, Outside, Withheld };
  Why why = Why::Io;
  platform::IoError error = {};
};

std::unexpected<Stopped> stopped(platform::IoError error) { return std::unexpected(Stopped{Stopped::Why::Io, std::move(error)}); }
std::unexpected<Stopped> stopped(Stopped::Why why) { return std::unexpected(Stopped{why, {}}); }

std::unexpected<HostError> outside(std::string_view name) {
  return std::unexpected(HostError::denied(fmt::format("{} resolves outside the vault", name)));
}

// A walk that stopped, as a job tells it: `shown` names the path looked for, `from` what failed on
// the drive.
std::unexpected<HostError> told(const Stopped& stop, std::string_view shown, std::string_view from) {
  switch (stop.why) {
    case Stopped::Why::Outside: return outside(shown);
    case Stopped::Why::Withheld: return std::unexpected(HostError::not_found(std::string(shown)));
    case Stopped::Why::Io: break;
  }
  return std::unexpected(io_error_to_host_error(from, stop.error));
}

using Id = EntryIdentity;

Id id_of(const platform::Metadata& meta) { return identity_of(meta); }

// The vault as one job holds it.
struct Beneath {
  const Vault::Inside& in;
  const platform::FileSystem& files;
  const fs::path& folder;  // the vault's, canonical
  std::shared_ptr<const platform::Handle> root;
  Id root_id;
  // The withheld folder, when it lies inside the vault.
  std::optional<Id> withheld;
  std::vector<std::string> root_names;  // the root's own path, name by name
};

// `from` names what the job looked for, in its errors.
std::expected<Beneath, HostError> beneath(const Vault::Inside& in, std::string_view from) {
  auto opened = in.vault().open_root();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto root = std::make_shared<const platform::Handle>(std::move(*opened));
  auto meta = root->metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(from, meta.error()));
  Beneath b{in, in.files(), in.folder(), std::move(root), id_of(*meta), in.withheld_identity(), {}};
  for (const auto& part : b.folder.relative_path()) {
    if (!part.empty()) b.root_names.push_back(part.string());
  }
  return b;
}

std::deque<std::string> names_of(std::string_view text) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string share_of(const std::vector<std::string>& at) {
  std::string share;
  for (const auto& name : at) {
    if (!share.empty()) share.push_back('/');
    share.append(name);
  }
  return share;
}


// Where a walk stands: a folder beneath the root, and its names from the root.
struct Place {
  platform::Handle folder;
  std::vector<std::string> at;
};

std::expected<Place, Stopped> root_place(const Beneath& b) {
  auto root = b.root->duplicate();
  if (!root) return stopped(std::move(root.error()));
  return Place{std::move(*root), {}};
}

bool is_withheld_folder(const Beneath& b, const platform::Handle& folder) {
  if (!b.withheld) return false;
  auto meta = folder.metadata();
  return meta && id_of(*meta) == *b.withheld;
}

// The names of an absolute link's text after the root's own, when the text names the root or a path
// inside it as written.
std::optional<std::deque<std::string>> inside_as_written(const Beneath& b, std::deque<std::string> names) {
  std::erase(names, std::string("."));
  if (names.size() < b.root_names.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.root_names.size(); ++i)
    if (names[i] != b.root_names[i]) return std::nullopt;
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(b.root_names.size()));
  return names;
}

// A link that leaves the vault's folder on its way (an absolute one written through some other path,
// or ".." above the root) keeps the meaning the drive gives it: the drive resolves the path outside,
// and only a result back inside the vault is walked again, beneath the root.
std::expected<std::pair<Place, std::deque<std::string>>, Stopped> reenter(const Beneath& b, const fs::path& text,
                                                                          LastLink last) {
  fs::path lookup = text;
  fs::path kept;
  if (last == LastLink::Keep) {
    auto name = text.filename();
    if (!name.empty() && name != "." && name != "..") {
      kept = name;
      lookup = text.parent_path();
    }
  }
  auto canonical = platform::canonical(lookup);
  if (!canonical) return stopped(std::move(canonical.error()));
  fs::path full = kept.empty() ? *canonical : *canonical / kept;
  if (!path_within(full, b.folder)) return stopped(Stopped::Why::Outside);
  std::deque<std::string> names;
  std::size_t skip = 0;
  for (const auto& part : b.folder) {
    if (!part.empty()) ++skip;
  }
  for (const auto& part : full) {
    if (part.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    names.push_back(part.string());
  }
  auto root = root_place(b);
  if (!root) return std::unexpected(std::move(root.error()));
  return std::pair{std::move(*root), std::move(names)};
}

// The folder a walk ended in (by "." or ".."), as an entry of its own.
std::expected<VaultEntry, Stopped> folder_reached(const Beneath& b, Place place) {
  VaultEntry found;
  found.share = share_of(place.at);
  if (place.at.empty()) {
    auto root = b.root->duplicate();
    if (!root) return stopped(std::move(root.error()));
    found.folder = std::move(*root);
  } else {
    auto parent = b.files.open_parent(place.folder);
    if (!parent) return stopped(std::move(parent.error()));
    found.folder = std::move(*parent);
    found.name = place.at.back();
  }
  found.entry = std::move(place.folder);
  return found;
}

// Walks `names` from `place` one name at a time, never following a link by the drive's own
// resolution: each link is read and its text walked in turn, from the root when it is absolute.
std::expected<VaultEntry, Stopped> walk(const Beneath& b, Place place, std::deque<std::string> names, LastLink last) {
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    const bool last_name = names.empty();
    if (name.empty() || name == ".") {
      if (last_name) return folder_reached(b, std::move(place));
      continue;
    }
    if (name == "..") {
      auto here = place.folder.metadata();
      if (!here) return stopped(std::move(here.error()));
      if (id_of(*here) == b.root_id) {
        fs::path text = b.folder.parent_path();
        for (const auto& rest : names) text /= rest;
        auto back = reenter(b, text, last);
        if (!back) return std::unexpected(std::move(back.error()));
        place = std::move(back->first);
        names = std::move(back->second);
        if (names.empty()) return folder_reached(b, std::move(place));
        continue;
      }
      auto parent = b.files.open_parent(place.folder);
      if (!parent) return stopped(std::move(parent.error()));
      place.folder = std::move(*parent);
      if (!place.at.empty()) place.at.pop_back();
      if (last_name) return folder_reached(b, std::move(place));
      continue;
    }
    if (!last_name) {
      // A folder on the way, the usual case, in one call.
      auto folder = b.files.open_entry_at(place.folder, name, true);
      if (folder) {
        if (is_withheld_folder(b, *folder) || b.in.left_out(place.folder, *folder))
          return stopped(Stopped::Why::Withheld);
        place.folder = std::move(*folder);
        place.at.push_back(std::move(name));
        continue;
      }
      if (!folder.error().is(std::errc::not_a_directory)) return stopped(std::move(folder.error()));
    }
    auto entry = b.files.open_entry_at(place.folder, name, false);
    if (!entry) return stopped(std::move(entry.error()));
    if (b.in.left_out(place.folder, *entry)) return stopped(Stopped::Why::Withheld);
    auto meta = entry->metadata();
    if (!meta) return stopped(std::move(meta.error()));
    if (meta->link && (!last_name || last == LastLink::Follow)) {
      if (++links > most_links_followed) return stopped(platform::IoError::from_errno(ELOOP));
      auto text = b.files.read_link_at(place.folder, name);
      if (!text) return stopped(std::move(text.error()));
      auto target = names_of(*text);
      if (text->starts_with('/')) {
        if (auto inside = inside_as_written(b, target)) {
          auto root = root_place(b);
          if (!root) return std::unexpected(std::move(root.error()));
          place = std::move(*root);
          target = std::move(*inside);
        } else {
          fs::path full(*text);
          for (const auto& rest : names) full /= rest;
          auto back = reenter(b, full, last);
          if (!back) return std::unexpected(std::move(back.error()));
          place = std::move(back->first);
          names = std::move(back->second);
          if (names.empty()) return folder_reached(b, std::move(place));
          continue;
        }
      }
      names.insert(names.begin(), std::make_move_iterator(target.begin()), std::make_move_iterator(target.end()));
      if (names.empty()) return folder_reached(b, std::move(place));
      continue;
    }
    // A file where a folder was expected on the way.
    if (!last_name) return stopped(platform::IoError::from_errno(ENOTDIR));
    if (meta->folder && b.withheld && id_of(*meta) == *b.withheld) return stopped(Stopped::Why::Withheld);
    VaultEntry found;
    found.share = joined_share(share_of(place.at), name);
    found.folder = std::move(place.folder);
    found.name = std::move(name);
    found.entry = std::move(*entry);
    return found;
  }
  return folder_reached(b, std::move(place));
}

std::expected<VaultEntry, Stopped> root_entry(const Beneath& b) {
  auto root = root_place(b);
  if (!root) return std::unexpected(std::move(root.error()));
  return folder_reached(b, std::move(*root));
}

// Errors on the way that walking name by name would meet just the same.
bool settled(const platform::IoError& error) {
  return error.is(std::errc::no_such_file_or_directory) || error.is(std::errc::not_a_directory) ||
         error.is(std::errc::permission_denied) || error.is(std::errc::filename_too_long);
}

// A cleaned path, the folder part in one call where the kernel can and no link is on the way.
std::expected<VaultEntry, Stopped> find_cleaned(const Beneath& b, std::string_view cleaned, LastLink last) {
  if (cleaned.empty()) return root_entry(b);
  auto slash = cleaned.rfind('/');
  std::expected<Place, Stopped> start = std::unexpected(Stopped{});
  std::deque<std::string> names;
  if (slash != std::string_view::npos && !b.withheld) {
    auto parent = cleaned.substr(0, slash);
    auto folder = b.files.open_beneath(*b.root, parent, false);
    if (folder) {
      std::vector<std::string> at;
      for (auto& name : names_of(parent)) at.push_back(std::move(name));
      start = Place{std::move(*folder), std::move(at)};
      names.emplace_back(cleaned.substr(slash + 1));
    } else if (settled(folder.error())) {
      return stopped(std::move(folder.error()));
    }
  }
  if (!start) {
    start = root_place(b);
    if (!start) return std::unexpected(std::move(start.error()));
    names = names_of(cleaned);
  }
  return walk(b, std::move(*start), std::move(names), last);
}

std::expected<std::string, HostError> cleaned_path(std::string_view path) {
  auto cleaned = net::clean_share_path(path);
  if (!cleaned) return std::unexpected(HostError::proto(std::move(cleaned.error())));
  return std::move(*cleaned);
}

}  // namespace

std::expected<VaultEntry, HostError> Vault::find(std::string_view path, LastLink last) const {
  std::string cleaned;
  if (!path.empty()) {
    auto checked = cleaned_path(path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    cleaned = std::move(*checked);
  }
  const auto in = inside();
  auto b = beneath(in, cleaned);
  if (!b) return std::unexpected(std::move(b.error()));
  auto found = find_cleaned(*b, cleaned, last);
  if (!found) return told(found.error(), cleaned, cleaned);
  return std::move(*found);
}

std::expected<NewEntry, HostError> Vault::find_new(std::string_view path) const {
  auto cleaned = cleaned_path(path);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  std::string_view whole = *cleaned;
  auto slash = whole.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view{} : whole.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (auto refused = check_windows_name(name)) return std::unexpected(HostError::bad_request(std::move(*refused)));
  // A vault that holds nothing takes nothing either: a folder made on some of these file systems is a
  // new control group or a kernel setting.
  if (root_->on_kernel_file_system)
    return std::unexpected(io_error_to_host_error(*cleaned, platform::IoError::from_errno(EACCES)));
  const auto in = inside();
  auto b = beneath(in, parent);
  if (!b) return std::unexpected(std::move(b.error()));
  auto folder = find_cleaned(*b, parent, LastLink::Follow);
  if (!folder) return told(folder.error(), parent, parent);
  NewEntry entry{std::move(folder->entry), std::string(name), joined_share(folder->share, name), std::string(parent)};
  if (in.is_withheld(entry.share)) return std::unexpected(HostError::not_found(std::move(*cleaned)));
  return entry;
}

std::expected<platform::Handle, platform::IoError> Vault::Inside::find_folder_again(std::string_view cleaned,
                                                                                    EntryIdentity identity) const {
  auto b = beneath(*this, cleaned);
  // A vault no longer connected holds no folder to find again.
  if (!b) return std::unexpected(platform::IoError::from_errno(ENOENT));
  auto found = find_cleaned(*b, cleaned, LastLink::Follow);
  if (!found) {
    if (found.error().why == Stopped::Why::Io) return std::unexpected(std::move(found.error().error));
    return std::unexpected(platform::IoError::from_errno(ENOENT));
  }
  auto meta = found->entry.metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!meta->folder || identity_of(*meta) != identity) return std::unexpected(platform::IoError::from_errno(ENOENT));
  return std::move(found->entry);
}

std::expected<VaultEntry, HostError> Vault::Inside::follow_link(const platform::Handle& folder,
                                                                std::string_view folder_share, std::string_view name,
                                                                std::string_view shown, std::string_view from) const {
  auto b = beneath(*this, from);
  if (!b) return std::unexpected(std::move(b.error()));
  auto held = folder.duplicate();
  if (!held) return std::unexpected(io_error_to_host_error(from, held.error()));
  Place place{std::move(*held), {}};
  for (auto& part : names_of(folder_share)) place.at.push_back(std::move(part));
  auto found = walk(*b, std::move(place), {std::string(name)}, LastLink::Follow);
  if (!found) return told(found.error(), shown, from);
  return std::move(*found);
}

std::expected<VaultFile, platform::IoError> Vault::open_regular(const VaultEntry& found) const {
  auto meta = found.entry.metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->folder) return std::unexpected(platform::IoError::from_errno(EISDIR));
  if (!meta->regular) return std::unexpected(platform::not_a_regular_file());
  auto file = files().open_read_at(found.folder, found.name);
  if (!file) return std::unexpected(std::move(file.error()));
  return VaultFile(std::move(*file), shared_files());
}

}  // namespace pellix::host
