#include "pellix/host/vault/jobs.h"

#include <fmt/format.h>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/order.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/vault.h"
#include "pellix/json/utf8.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/attributes.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

DirEntry entry_from(std::string name, const platform::Metadata& meta) {
  DirEntry entry;
  auto attributes = platform::file_attributes(name, meta.mode);
  if (meta.folder && !meta.link) entry.kind = EntryKind::Dir;
  else if (meta.link || meta.regular) entry.kind = EntryKind::File;
  else entry.kind = EntryKind::Special;
  entry.size = meta.folder ? 0 : meta.size;
  entry.mtime = seconds_toward_zero(meta.mtime_seconds, meta.mtime_nanos);
  entry.readonly = attributes.readonly;
  entry.hidden = attributes.hidden || attributes.system;
  entry.name = std::move(name);
  return entry;
}

std::unexpected<HostError> mapped(std::string_view name, const platform::IoError& error) {
  return std::unexpected(io_error_to_host_error(name, error));
}

// Whether the share path `inner` is `outer` or lies inside it.
bool share_within(std::string_view inner, std::string_view outer) { return path_within(fs::path(inner), fs::path(outer)); }

std::unexpected<HostError> permission_denied(std::string_view name) {
  return std::unexpected(HostError::denied(fmt::format("{}: permission denied", name)));
}

// Whether something a device should not overwrite is at the name: a link that leads nowhere is not.
bool taken(const platform::FileSystem& files, const NewEntry& target) {
  return files.metadata_at(target.folder, target.name, true).has_value();
}

// Moves the copy made under `temporary` beside the target into the target's place, unless another got
// there first.
std::expected<void, HostError> place_copy(const platform::FileSystem& files, const NewEntry& target,
                                          const std::string& temporary, std::string_view to, std::string_view from) {
  auto moved = files.move_no_replace_at(target.folder, temporary, target.folder, target.name,
                                        platform::DanglingLink::Replace);
  if (moved) return {};
  if (moved.error().is(std::errc::file_exists)) return std::unexpected(HostError::exists(std::string(to)));
  return mapped(from, moved.error());
}

// One file into a new name in `into`, carrying its mode and times; a half copy does not stay.
std::expected<void, platform::IoError> copy_file_into(const platform::FileSystem& files, const platform::File& in,
                                                      const platform::Handle& into, const std::string& name) {
  auto meta = in.metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto out = files.create_new_at(into, name, meta->mode & 07777);
  if (!out) return std::unexpected(std::move(out.error()));
  auto copied = files.copy_contents(in, *out);
  if (copied) copied = out->close();
  if (!copied) (void)files.remove_file_at(into, name);
  return copied;
}

struct CopiedFolder {
  platform::Handle from;
  std::string from_share;  // for the names of links in messages
  platform::Handle into;
};

// Depth first, sub-folders in the reverse of the listing's order; what was copied before a failure
// stays. Every folder is entered by its descriptor without following a link, so a folder renamed
// away and replaced by a link meanwhile stops the copy instead of leading it elsewhere.
std::expected<void, HostError> copy_tree(const Vault::Inside& inside, const VaultEntry& source, platform::Handle into,
                                         std::string_view from) {
  const platform::FileSystem& files = inside.files();
  const auto withheld = inside.withheld_identity();
  // The copy's own folder, met again when it lies inside what is copied, is not copied into itself.
  auto own = into.metadata();
  if (!own) return mapped(from, own.error());
  const EntryIdentity copy_itself = identity_of(*own);
  auto start = source.entry.duplicate();
  if (!start) return mapped(from, start.error());
  std::vector<CopiedFolder> stack;
  stack.push_back({std::move(*start), source.share, std::move(into)});
  while (!stack.empty()) {
    CopiedFolder folder = std::move(stack.back());
    stack.pop_back();
    auto listing = files.list(folder.from);
    if (!listing) return mapped(from, listing.error());
    const auto device = folder.from.device();
    while (auto item = listing->next()) {
      if (!*item) continue;
      const auto& listed = **item;
      const EntryIdentity identity = identity_of(listed.meta);
      if (identity == copy_itself || (withheld && identity == *withheld)) continue;  // as if it were not there
      if (inside.left_out(folder.from, device, listed)) continue;
      if (listed.meta.folder && !listed.meta.link) {
        if (auto made = files.make_folder_at(folder.into, listed.name); !made) return mapped(from, made.error());
        auto sub_from = files.open_entry_at(folder.from, listed.name, true);
        if (!sub_from) return mapped(from, sub_from.error());
        auto sub_into = files.open_entry_at(folder.into, listed.name, true);
        if (!sub_into) return mapped(from, sub_into.error());
        stack.push_back({std::move(*sub_from), joined_share(folder.from_share, listed.name), std::move(*sub_into)});
        continue;
      }
      std::expected<platform::File, platform::IoError> in = std::unexpected(platform::IoError{});
      if (listed.meta.link) {
        // A copy follows the link; what it leads to must be the vault's to give.
        auto leads_to = inside.follow_link(folder.from, folder.from_share, listed.name,
                                          joined_share(folder.from_share, listed.name), from);
        if (!leads_to) return std::unexpected(std::move(leads_to.error()));
        auto opened = inside.vault().open_regular(*leads_to);
        if (opened) in = Vault::Inside::take(std::move(*opened));
        else in = std::unexpected(std::move(opened.error()));
      } else if (listed.meta.regular) {
        in = files.open_read_at(folder.from, listed.name);
      } else {
        in = std::unexpected(platform::not_a_regular_file());
      }
      if (!in) return mapped(from, in.error());
      if (auto copied = copy_file_into(files, *in, folder.into, listed.name); !copied) return mapped(from, copied.error());
    }
    // A folder read only in part is no copy of it.
    if (listing->failure()) return mapped(from, *listing->failure());
  }
  return {};
}

}  // namespace


namespace {

// An item that fails to be read counts, and so does a folder that cannot be read.
bool dir_has_entries(platform::FolderListing& listing) {
  return listing.next().has_value() || listing.failure().has_value();
}

// A folder that cannot be read to its end is refused with its error rather than told in part.
std::expected<std::vector<DirEntry>, platform::IoError> entries_of(const Vault::Inside& in, const platform::Handle& folder,
                                                                   platform::FolderListing& listing,
                                                                   const std::optional<EntryIdentity>& withheld) {
  const auto device = folder.device();
  std::vector<DirEntry> entries;
  while (auto item = listing.next()) {
    if (!*item) continue;
    auto& listed = **item;
    if (!json::is_utf8(listed.name)) continue;
    if (withheld && identity_of(listed.meta) == *withheld) continue;
    if (in.left_out(folder, device, listed)) continue;
    entries.push_back(entry_from(std::move(listed.name), listed.meta));
  }
  if (listing.failure()) return std::unexpected(*listing.failure());
  sort_dir_entries(entries);
  return entries;
}

// The first mount a removal of a tree would meet: where, and whether devices are shown it.
struct MountMet {
  std::string share;
  bool shown = true;
};

// A folder on the way down the look through a tree: who it is, its share path, and the folders in it
// still to be looked through.
struct LookedLevel {
  EntryIdentity identity;
  std::string share;
  std::vector<std::string> folders;
};

// Looks through the whole tree at `top` for another mount (a drive, or a folder or file bound in
// from elsewhere) before anything of it is removed: a removal that stopped at one would have removed
// what it met before. Links are not followed, and a folder is held open only while it is looked at.
std::expected<std::optional<MountMet>, platform::IoError> mount_in_tree(const Vault::Inside& in, const VaultEntry& top) {
  const platform::FileSystem& files = in.files();
  auto above = top.folder.mount();
  if (!above) return std::unexpected(std::move(above.error()));
  auto own = top.entry.mount();
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own != *above) return MountMet{top.share, !in.left_out(top.folder, top.entry)};
  auto current = top.entry.duplicate();
  if (!current) return std::unexpected(std::move(current.error()));
  std::vector<LookedLevel> levels;
  // Lists `current`, entered as `share`: the mount met in it, if any.
  auto enter = [&](std::string share) -> std::expected<std::optional<MountMet>, platform::IoError> {
    auto meta = current->metadata();
    if (!meta) return std::unexpected(std::move(meta.error()));
    LookedLevel level{identity_of(*meta), std::move(share), {}};
    auto listing = files.list(*current);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto device = current->device();
    while (auto item = listing->next()) {
      if (!*item) {
        if ((*item).error().is(std::errc::no_such_file_or_directory)) continue;
        return std::unexpected(std::move((*item).error()));
      }
      const auto& listed = **item;
      if (listed.mount != *own)
        return MountMet{joined_share(level.share, listed.name), !in.left_out(*current, device, listed)};
      if (listed.meta.folder && !listed.meta.link) level.folders.push_back(listed.name);
    }
    if (listing->failure()) return std::unexpected(*listing->failure());
    levels.push_back(std::move(level));
    return std::nullopt;
  };
  if (auto met = enter(top.share); !met || *met) return met;
  while (!levels.empty()) {
    LookedLevel& level = levels.back();
    if (!level.folders.empty()) {
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      auto sub = files.open_entry_at(*current, name, true);
      if (!sub) {
        // Gone, or no folder any more, meanwhile: nothing to look through there.
        if (sub.error().is(std::errc::no_such_file_or_directory) || sub.error().is(std::errc::not_a_directory)) continue;
        return std::unexpected(std::move(sub.error()));
      }
      std::string share = joined_share(level.share, name);
      auto mount = sub->mount();
      if (!mount) return std::unexpected(std::move(mount.error()));
      if (*mount != *own) return MountMet{std::move(share), !in.left_out(*current, *sub)};
      current = std::move(sub);
      if (auto met = enter(std::move(share)); !met || *met) return met;
      continue;
    }
    levels.pop_back();
    if (levels.empty()) break;
    // Up again by "..", which must be the folder this one was entered from.
    auto parent = files.open_parent(*current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto meta = parent->metadata();
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (identity_of(*meta) != levels.back().identity)
      return std::unexpected(platform::IoError::with_text("a folder moved while it was being looked through",
                                                          std::make_error_code(std::errc::io_error)));
    current = std::move(*parent);
  }
  return std::nullopt;
}

std::unexpected<HostError> mount_refusal(std::string_view path, const VaultEntry& top, const MountMet& met) {
  constexpr std::string_view then = "so nothing was removed. Unmount it on the host and try again.";
  if (!met.shown)
    return std::unexpected(HostError::denied(fmt::format("{} holds a folder mounted from another drive, {}", path, then)));
  if (met.share == top.share)
    return std::unexpected(HostError::denied(fmt::format("{} is mounted from another drive, {}", path, then)));
  return std::unexpected(
      HostError::denied(fmt::format("{} inside {} is mounted from another drive, {}", met.share, path, then)));
}

// A folder's listing, and the folder, whose items are looked at in it.
struct Listed {
  platform::Handle folder;
  platform::FolderListing listing;
};

// The usual case in one call: the folder opened beneath the root when no link or mount is on the way
// and the withheld folder lies elsewhere. None sends the path the whole way round, which also gives
// every error its own text.
std::optional<Listed> listing_beneath(const Vault::Inside& in, std::string_view path) {
  const auto& withheld = in.vault().root().withheld;
  if (!withheld.empty() && path_within(withheld, in.folder())) return std::nullopt;
  std::string cleaned;
  if (!path.empty()) {
    auto checked = net::clean_share_path(path);
    if (!checked) return std::nullopt;
    cleaned = std::move(*checked);
  }
  auto root = in.vault().open_root();
  if (!root) return std::nullopt;
  const platform::FileSystem& files = in.files();
  auto folder = cleaned.empty() ? std::expected<platform::Handle, platform::IoError>(std::move(*root))
                                 : files.open_beneath(*root, cleaned, false);
  if (!folder) return std::nullopt;
  auto listing = files.list(*folder);
  if (!listing) return std::nullopt;
  return Listed{std::move(*folder), std::move(*listing)};
}

}  // namespace

std::expected<std::vector<DirEntry>, HostError> Vault::list(std::string_view path) const {
  // A vault on one of the kernel's own file systems has its root, empty, and nothing beneath it.
  if (!root_->on_kernel_file_system) {
    if (auto listed = listing_beneath(inside(), path)) {
      auto entries = entries_of(inside(), listed->folder, listed->listing, std::nullopt);
      if (!entries) return mapped(path, entries.error());
      return std::move(*entries);
    }
  }
  auto folder = find(path, LastLink::Follow);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto meta = folder->entry.metadata();
  if (!meta) return mapped(path, meta.error());
  // The path resolved, so a file in place of the folder is no missing path.
  if (!meta->folder) return std::unexpected(HostError::io(platform::IoError::from_errno(ENOTDIR)));
  auto listing = files().list(folder->entry);
  if (!listing) return mapped(path, listing.error());
  const auto in = inside();
  auto entries = entries_of(in, folder->entry, *listing, in.withheld_identity());
  if (!entries) return mapped(path, entries.error());
  return std::move(*entries);
}

std::expected<DirEntry, HostError> Vault::stat(std::string_view path) const {
  auto found = find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  auto meta = found->entry.metadata();
  if (!meta) return mapped(path, meta.error());
  std::string name = found->name.empty() ? folder().filename().string() : found->name;
  if (name.empty() || !json::is_utf8(name)) name = root_->name;
  return entry_from(std::move(name), *meta);
}

std::expected<OpenRange, HostError> Vault::open_range(std::string_view path, std::uint64_t offset,
                                                      std::uint64_t length) const {
  auto found = find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  if (names_part_file(found->share)) return std::unexpected(part_file_refusal(path));
  auto file = open_regular(*found);
  if (!file) return mapped(path, file.error());
  auto size = file->size();
  if (!size) return mapped(path, size.error());
  OpenRange range{std::move(*file), offset, 0};
  if (offset < *size) range.length = std::min(*size - offset, length);
  return range;
}

std::expected<void, HostError> read_range_piece(const OpenRange& range, std::string_view path, std::uint64_t at,
                                                std::span<std::uint8_t> out) {
  if (auto read = range.file.read_at(range.offset + at, out); !read) return mapped(path, read.error());
  return {};
}

std::expected<void, HostError> Vault::make_folder(std::string_view path) const {
  auto target = find_new(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (taken(files(), *target)) return std::unexpected(HostError::exists(std::string(path)));
  if (auto made = files().make_folder_at(target->folder, target->name); !made) return mapped(path, made.error());
  return {};
}

std::expected<void, HostError> Vault::move(std::string_view from, std::string_view to) const {
  auto source = find(from, LastLink::Keep);
  if (!source) return std::unexpected(std::move(source.error()));
  // An upload's temporary file is its device's: no other takes it anywhere, as none reads it.
  if (names_part_file(source->share)) return std::unexpected(part_file_refusal(from));
  auto target = find_new(to);
  if (!target) return std::unexpected(std::move(target.error()));
  // Moving a folder that holds the configuration folder would carry it where devices can read it.
  if (inside().holds_withheld(source->share)) return permission_denied(from);
  // The same entry under another spelling (a drive that ignores case), or another link to it.
  bool same = false;
  auto moving = source->entry.metadata();
  if (moving) {
    if (auto b = files().metadata_at(target->folder, target->name, false)) same = identity_of(*moving) == identity_of(*b);
  }
  if (!same && taken(files(), *target)) return std::unexpected(HostError::exists(std::string(to)));
  // The system answers this with "invalid argument", which would read as a name the drive refuses.
  if (!same && moving && moving->folder && !moving->link && share_within(target->share, source->share))
    return std::unexpected(
        HostError::denied(fmt::format("{} is inside {}, and a folder cannot be moved into itself", to, from)));
  // Only the same entry may be renamed over; onto anything else a second rename racing for the name
  // finds it taken.
  auto moved = same ? files().move_replace_at(source->folder, source->name, target->folder, target->name)
                    : files().move_no_replace_at(source->folder, source->name, target->folder, target->name,
                                                      platform::DanglingLink::Replace);
  if (!moved && !same && moved.error().is(std::errc::file_exists))
    return std::unexpected(HostError::exists(std::string(to)));
  if (!moved) return mapped(from, moved.error());
  return {};
}

std::expected<void, HostError> Vault::copy(std::string_view from, std::string_view to) const {
  auto source = find(from, LastLink::Follow);
  if (!source) return std::unexpected(std::move(source.error()));
  if (names_part_file(source->share)) return std::unexpected(part_file_refusal(from));
  auto target = find_new(to);
  if (!target) return std::unexpected(std::move(target.error()));
  if (taken(files(), *target)) return std::unexpected(HostError::exists(std::string(to)));
  if (share_within(target->share, source->share))
    return std::unexpected(HostError::denied(fmt::format("{} is inside {}, so copying would never finish", to, from)));
  auto meta = source->entry.metadata();
  if (!meta) return mapped(from, meta.error());
  if (meta->folder) {
    // Made here and now or not at all, so of two copies racing for the name one gets it; it is filled
    // through its own descriptor, whatever is renamed to its name meanwhile.
    if (auto made = files().make_folder_at(target->folder, target->name); !made) {
      if (made.error().is(std::errc::file_exists)) return std::unexpected(HostError::exists(std::string(to)));
      return mapped(from, made.error());
    }
    auto into = files().open_entry_at(target->folder, target->name, true);
    if (!into) return mapped(from, into.error());
    return copy_tree(inside(), *source, std::move(*into), from);
  }
  // Made whole under a name of the host's own, then moved into place: a second copy racing for the
  // name finds it taken instead of mixing its bytes into this one.
  const std::string temporary = platform::fresh_part_name();
  auto in = open_regular(*source);
  if (!in) return mapped(from, in.error());
  if (auto copied = copy_file_into(files(), Inside::file(*in), target->folder, temporary); !copied) return mapped(from, copied.error());
  auto placed = place_copy(files(), *target, temporary, to, from);
  if (!placed) (void)files().remove_file_at(target->folder, temporary);
  return placed;
}

std::expected<void, HostError> Vault::remove(std::string_view path, bool recursive) const {
  auto entry = find(path, LastLink::Keep);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->name.empty()) return std::unexpected(HostError::denied("the vault root cannot be removed"));
  auto meta = entry->entry.metadata();
  if (!meta) return mapped(path, meta.error());
  if (!meta->folder || meta->link) {
    if (auto removed = files().remove_file_at(entry->folder, entry->name); !removed) return mapped(path, removed.error());
    return {};
  }
  if (recursive) {
    if (inside().holds_withheld(entry->share)) return permission_denied(path);
    // As rm's --one-file-system, and before anything goes, so that the tree is left whole.
    auto met = mount_in_tree(inside(), *entry);
    if (!met) return mapped(path, met.error());
    if (*met) return mount_refusal(path, *entry, **met);
    if (auto removed = files().remove_tree_at(entry->folder, entry->name); !removed) return mapped(path, removed.error());
    return {};
  }
  auto removed = files().remove_empty_folder_at(entry->folder, entry->name);
  if (removed) return {};
  if (auto listing = files().list(entry->entry); listing && dir_has_entries(*listing))
    return std::unexpected(HostError::not_empty(std::string(path)));
  return mapped(path, removed.error());
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, HostError> Vault::space() const {
  // From the folder opened and known as the vault, so a drive just unmounted is not connected rather
  // than the figures of the drive beneath its mount point.
  auto root = open_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto space = files().space(*root);
  if (!space) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair{space->free, space->total};
}

bool Vault::probe(std::string_view path) const {
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (segment.empty()) continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(segment);
    auto found = find(prefix, LastLink::Follow);
    if (!found) return false;
    auto meta = found->entry.metadata();
    if (!meta) continue;
    const std::string name = found->name.empty() ? folder().filename().string() : found->name;
    auto attributes = platform::file_attributes(name, meta->mode);
    if (attributes.hidden || attributes.system) return true;
  }
  return false;
}

std::expected<void, HostError> Vault::remove_file(std::string_view path) const {
  auto entry = find(path, LastLink::Keep);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->name.empty()) return std::unexpected(HostError::denied("the vault root cannot be removed"));
  if (auto removed = files().remove_file_at(entry->folder, entry->name); !removed) return mapped(path, removed.error());
  return {};
}

}  // namespace pellix::host
