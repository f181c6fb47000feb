/*
 * Turns share-relative paths into real paths beneath the vault and carries out listing, stat,
 * reading, folder making, rename, copy, delete and attribute probing on them. The path-taking jobs
 * first go through one of three resolvers: one follows links all the way, one leaves the last name
 * unfollowed, and one is for a name about to be created. Resolvers compare canonical paths with
 * vault.root component by component, so the root must be canonical too. They answer "not found"
 * for anything in the withheld folder. Failures come back as HostError values, worded with share
 * paths.
 */
#include "pellix/host/vault/files.h"

#include <fmt/format.h>

#include "pellix/host/core/drives.h"
#include "pellix/host/core/media_text.h"
#include "pellix/host/core/order.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/json/utf8.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/attributes.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// The name is moved out last, because the attributes are worked out from it first. A link to a
// folder is shown as a file, and any folder metadata gives size 0. For a time before 1970, floor
// seconds -2 with 500,000,000 nanoseconds (-1.5 s) becomes -1.
DirEntry entry_from(std::string name, const platform::Metadata& meta) {
  DirEntry entry;
  auto attributes = platform::file_attributes(name, meta.mode);
  entry.kind = meta.folder && !meta.link ? EntryKind::Dir : EntryKind::File;
  entry.size = meta.folder ? 0 : meta.size;
  entry.mtime = seconds_toward_zero(meta.mtime_seconds, meta.mtime_nanos);
  entry.readonly = attributes.readonly;
  entry.hidden = attributes.hidden || attributes.system;
  entry.name = std::move(name);
  return entry;
}

std::unexpected<HostError> outside(std::string_view cleaned) {
  return std::unexpected(HostError::denied(fmt::format("{} resolves outside the vault", cleaned)));
}

std::unexpected<HostError> mapped(std::string_view name, const platform::IoError& error) {
  return std::unexpected(io_error_to_host_error(name, error));
}

// A cleaned path split at its last "/": (parent, name); no "/" gives an empty parent.
std::pair<std::string_view, std::string_view> split_last(std::string_view cleaned) {
  // "a/b/c" gives ("a/b", "c"). The views point into the argument, so the cleaned string must
  // outlive them.
  auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return {{}, cleaned};
  return {cleaned.substr(0, slash), cleaned.substr(slash + 1)};
}

// The canonical folder `parent` (cleaned) inside the vault; `name` is what messages call it.
std::expected<fs::path, HostError> resolve_folder(const VaultRoot& vault, std::string_view parent, std::string_view name) {
  // An entry directly in the vault has no parent text, and the root is taken as it stands.
  if (parent.empty()) return vault.root;
  auto folder = platform::canonical(vault.root / parent);
  if (!folder) return mapped(name, folder.error());
  // Checked after links are resolved, since a link within the vault may lead out of it.
  if (!path_within(*folder, vault.root)) return outside(name);
  if (is_withheld(vault, *folder)) return std::unexpected(HostError::not_found(std::string(name)));
  return std::move(*folder);
}

// The share-relative text of a path inside the vault, for messages.
std::string relative_text(const VaultRoot& vault, const fs::path& path) {
  auto rel = path.lexically_relative(vault.root).generic_string();
  return rel == "." ? std::string() : rel;
}

// Whether an operation on `entry` would carry the withheld folder along.
bool holds_withheld(const VaultRoot& vault, const fs::path& entry) {
  // The arguments are the reverse of those in is_withheld: this asks whether the withheld folder
  // lies at or beneath the entry, not whether the entry lies in it.
  return !vault.withheld.empty() && path_within(vault.withheld, entry);
}

std::unexpected<HostError> permission_denied(std::string_view name) {
  return std::unexpected(HostError::denied(fmt::format("{}: permission denied", name)));
}

}  // namespace

// Compares whole components, so "/srv/vault2" is not within "/srv/vault", while a path is within
// itself. The test is purely textual: links, ".." and letter case are not evened out, so callers
// must pass paths in the same resolved form.
bool path_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // "/srv/vault/" iterates with an empty last component, which would otherwise match nothing in
    // the path and make the answer false.
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool is_withheld(const VaultRoot& vault, const fs::path& path) {
  // The empty test matters: an empty prefix has no components, so path_within would return true
  // and every path would count as withheld.
  return !vault.withheld.empty() && path_within(path, vault.withheld);
}

fs::path withheld_folder(const fs::path& config_dir) {
  // When the folder cannot be resolved, the absolute path with "." and ".." removed is used
  // instead, and the path as given if even that fails. Links are not followed in that fallback.
  if (auto found = platform::canonical(config_dir)) return *found;
  std::error_code ec;
  auto absolute = fs::absolute(config_dir, ec);
  return (ec ? config_dir : absolute).lexically_normal();
}

// For jobs that act on what a path leads to. The empty path means the root. Containment and the
// withheld rule are tested on the resolved path, so a link is judged by its target.
std::expected<fs::path, HostError> resolve_vault_path(const VaultRoot& vault, std::string_view path) {
  if (path.empty()) return vault.root;
  auto cleaned = net::clean_share_path(path);
  if (!cleaned) return std::unexpected(HostError::proto(std::move(cleaned.error())));
  auto resolved = platform::canonical(vault.root / *cleaned);
  if (!resolved) return mapped(*cleaned, resolved.error());
  if (!path_within(*resolved, vault.root)) return outside(*cleaned);
  if (is_withheld(vault, *resolved)) return std::unexpected(HostError::not_found(*cleaned));
  return std::move(*resolved);
}

// For rename and delete, which must act on a link itself and not on its target. Only the parent is
// resolved; the last name is then joined on and must exist.
std::expected<fs::path, HostError> resolve_vault_entry(const VaultRoot& vault, std::string_view path) {
  if (path.empty()) return vault.root;
  auto cleaned = net::clean_share_path(path);
  if (!cleaned) return std::unexpected(HostError::proto(std::move(cleaned.error())));
  auto [parent, name] = split_last(*cleaned);
  auto folder = resolve_folder(vault, parent, *cleaned);
  if (!folder) return std::unexpected(std::move(folder.error()));
  fs::path entry = *folder / name;
  if (auto meta = platform::metadata(entry, false); !meta) return mapped(*cleaned, meta.error());
  // The parent check does not cover this case: the entry may be the withheld folder itself, whose
  // parent is an ordinary folder.
  if (is_withheld(vault, entry)) return std::unexpected(HostError::not_found(*cleaned));
  return entry;
}

// The parent must already resolve, but the new name may or may not exist; callers test that
// themselves. The name rules apply to the last component only, so existing parents with unusual
// names stay usable.
std::expected<fs::path, HostError> resolve_new_entry(const VaultRoot& vault, std::string_view path) {
  auto cleaned = net::clean_share_path(path);
  if (!cleaned) return std::unexpected(HostError::proto(std::move(cleaned.error())));
  auto [parent, name] = split_last(*cleaned);
  if (auto refused = check_windows_name(name)) return std::unexpected(HostError::bad_request(std::move(*refused)));
  auto folder = resolve_folder(vault, parent, parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  fs::path entry = *folder / name;
  if (is_withheld(vault, entry)) return std::unexpected(HostError::not_found(*cleaned));
  return entry;
}

std::optional<std::string> check_windows_name(std::string_view name) {
  static constexpr std::string_view forbidden = "\"*/:<>?\\|";
  for (std::size_t at = 0; at < name.size();) {
    std::size_t start = at;
    // next_char moves `at` past the character, so `start` keeps where it began and the message can
    // quote its bytes. Negative results fall through both tests.
    std::int32_t c = next_char(name, at);
    if (c >= 0 && c < 0x20)
      return fmt::format("\u201c{}\u201d cannot be used as a name on the host's drive: Windows does not allow a control "
                         "character in a name. Rename it and try again.",
                         name);
    if (c >= 0 && c < 0x80 && forbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return fmt::format("\u201c{}\u201d cannot be used as a name on the host's drive: Windows does not allow "
                         "\u201c{}\u201d in a name. Rename it and try again.",
                         name, name.substr(start, at - start));
  }
  if (name.ends_with('.') || name.ends_with(' '))
    return fmt::format("\u201c{}\u201d cannot be used as a name on the host's drive: Windows does not allow a name to "
                       "end in a dot or a space.",
                       name);
  // A reserved name stays reserved with an extension, so only the part before the first dot
  // counts. Trailing white space is dropped too: "con .txt" gives "con ", then "con", then "CON",
  // and is refused.
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  std::size_t end = 0;
  for (std::size_t at = 0; at < stem.size();) {
    if (!is_white_space(next_char(stem, at))) end = at;
  }
  stem = stem.substr(0, end);
  std::string upper;
  for (char ch : stem) upper.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  // COM1 to COM9 and LPT1 to LPT9 are refused; "COM0" fails the digit test and "COM10" the length
  // test, so both pass.
  bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                  (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                   upper[3] <= '9');
  if (reserved)
    return fmt::format("\u201c{}\u201d is a name Windows keeps for itself, so it cannot be used on the host's drive. "
                       "Rename it and try again.",
                       name);
  return std::nullopt;
}

std::expected<std::vector<DirEntry>, HostError> list_folder(const VaultRoot& vault, std::string_view path) {
  auto folder = resolve_vault_path(vault, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto listing = platform::FolderListing::open(*folder);
  // The path resolved, so a file in place of the folder is no missing path.
  if (!listing && listing.error().is(std::errc::not_a_directory)) return std::unexpected(HostError::io(listing.error()));
  if (!listing) return mapped(path, listing.error());
  std::vector<DirEntry> entries;
  while (auto item = listing->next()) {
    // The outer value says whether there is another item, the inner one whether it could be read.
    // An unreadable item is skipped and the rest are still listed.
    if (!*item) continue;
    auto& listed = **item;
    if (!json::is_utf8(listed.name)) continue;
    if (is_withheld(vault, *folder / listed.name)) continue;
    entries.push_back(entry_from(std::move(listed.name), listed.meta));
  }
  sort_dir_entries(entries);
  return entries;
}

std::expected<DirEntry, HostError> stat_entry(const VaultRoot& vault, std::string_view path) {
  auto resolved = resolve_vault_path(vault, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto meta = platform::metadata(*resolved, true);
  if (!meta) return mapped(path, meta.error());
  // The name comes from the resolved path, so a link is described under its target's name. The
  // vault's own name stands in when the path has no last component or it is not UTF-8.
  std::string name = resolved->filename().string();
  if (name.empty() || !json::is_utf8(name)) name = vault.name;
  return entry_from(std::move(name), *meta);
}

std::expected<OpenRange, HostError> open_range(const VaultRoot& vault, std::string_view path, std::uint64_t offset,
                                               std::uint64_t length) {
  auto resolved = resolve_vault_path(vault, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Tested on the resolved path, so a link to a part file is refused as well.
  if (is_part_file(*resolved)) return std::unexpected(part_file_refusal(path));
  auto file = platform::File::open_read(*resolved);
  if (!file) return mapped(path, file.error());
  auto size = file->size();
  if (!size) return mapped(path, size.error());
  OpenRange range{std::move(*file), offset, 0};
  // With size 100, offset 90 and length 50 this gives 10. Subtracting from the size avoids the
  // overflow that offset + length could cause, and the comparison before it keeps the subtraction
  // from wrapping. At or past the end the length stays 0.
  if (offset < *size) range.length = std::min(*size - offset, length);
  return range;
}

// `at` counts from the start of the range, not of the file. Nothing here compares it with
// range.length, so the caller must keep at + out.size() within that.
std::expected<void, HostError> read_range_piece(const OpenRange& range, std::string_view path, std::uint64_t at,
                                                std::span<std::uint8_t> out) {
  if (auto read = range.file.read_exact_at(range.offset + at, out); !read) return mapped(path, read.error());
  return {};
}

std::expected<void, HostError> make_folder(const VaultRoot& vault, std::string_view path) {
  auto target = resolve_new_entry(vault, path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (platform::exists(*target)) return std::unexpected(HostError::exists(std::string(path)));
  if (auto made = platform::make_folder(*target); !made) return mapped(path, made.error());
  return {};
}

std::expected<void, HostError> rename_entry(const VaultRoot& vault, std::string_view from, std::string_view to) {
  auto source = resolve_vault_entry(vault, from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve_new_entry(vault, to);
  if (!target) return std::unexpected(std::move(target.error()));
  // Moving a folder that holds the configuration folder would carry it where devices can read it.
  if (holds_withheld(vault, *source)) return permission_denied(from);
  // The same entry under another spelling (a drive that ignores case), or another link to it.
  bool same = false;
  // Links are not followed here, so the comparison is between the two entries themselves. Renaming
  // "a.txt" to "A.txt" on a drive that ignores case finds one device and inode under both names,
  // and the "exists" refusal is skipped.
  auto moving = platform::metadata(*source, false);
  if (moving) {
    if (auto b = platform::metadata(*target, false)) same = moving->device == b->device && moving->inode == b->inode;
  }
  if (!same && platform::exists(*target)) return std::unexpected(HostError::exists(std::string(to)));
  // The system answers this with "invalid argument", which would read as a name the drive refuses.
  if (!same && moving && moving->folder && !moving->link && path_within(*target, *source))
    return std::unexpected(
        HostError::denied(fmt::format("{} is inside {}, and a folder cannot be moved into itself", to, from)));
  if (auto moved = platform::move_replace(*source, *target); !moved) return mapped(from, moved.error());
  return {};
}

std::expected<void, HostError> copy_entry(const VaultRoot& vault, std::string_view from, std::string_view to) {
  // Follows links, so copying a link copies what it leads to.
  auto source = resolve_vault_path(vault, from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve_new_entry(vault, to);
  if (!target) return std::unexpected(std::move(target.error()));
  if (platform::exists(*target)) return std::unexpected(HostError::exists(std::string(to)));
  // Without this, copying "a" to "a/b" would keep finding its own output. It must come before the
  // first folder is made.
  if (path_within(*target, *source))
    return std::unexpected(HostError::denied(fmt::format("{} is inside {}, so copying would never finish", to, from)));
  auto meta = platform::metadata(*source, true);
  if (!meta) return mapped(from, meta.error());
  if (meta->folder) return copy_tree(vault, *source, *target, from);
  if (auto copied = platform::copy_file(*source, *target); !copied) return mapped(from, copied.error());
  return {};
}

// Walks with an explicit stack of (source folder, target folder) pairs, so deep trees do not use
// up the call stack. `source` must be resolved already, because items are compared with the
// withheld folder by their joined paths. The first failure ends the copy.
std::expected<void, HostError> copy_tree(const VaultRoot& vault, const fs::path& source, const fs::path& target,
                                         std::string_view from) {
  std::vector<std::pair<fs::path, fs::path>> stack{{source, target}};
  while (!stack.empty()) {
    auto [folder, into] = std::move(stack.back());
    stack.pop_back();
    // Made before the listing is read, so empty folders are copied too and files have somewhere to
    // land.
    if (auto made = platform::make_folders(into); !made) return mapped(from, made.error());
    auto listing = platform::FolderListing::open(folder);
    if (!listing) return mapped(from, listing.error());
    while (auto item = listing->next()) {
      if (!*item) continue;
      fs::path item_source = folder / (*item)->name;
      fs::path item_target = into / (*item)->name;
      if (is_withheld(vault, item_source)) continue;  // as if it were not there
      const auto& meta = (*item)->meta;
      if (meta.folder && !meta.link) {
        stack.emplace_back(std::move(item_source), std::move(item_target));
        continue;
      }
      if (meta.link) {
        // A copy follows the link; what it leads to must be the vault's to give.
        auto leads_to = platform::canonical(item_source);
        // A link that leads nowhere ends the whole copy here.
        if (!leads_to) return mapped(from, leads_to.error());
        auto name = relative_text(vault, item_source);
        if (!path_within(*leads_to, vault.root)) return outside(name);
        if (is_withheld(vault, *leads_to)) return std::unexpected(HostError::not_found(name));
      }
      if (auto copied = platform::copy_file(item_source, item_target); !copied) return mapped(from, copied.error());
    }
  }
  return {};
}

std::expected<void, HostError> remove_entry(const VaultRoot& vault, std::string_view path, bool recursive) {
  auto entry = resolve_vault_entry(vault, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // An empty path resolves to the root, so it is caught here before anything is deleted.
  if (*entry == vault.root) return std::unexpected(HostError::denied("the vault root cannot be removed"));
  auto meta = platform::metadata(*entry, false);
  if (!meta) return mapped(path, meta.error());
  // A link to a folder takes this branch, so the link goes and the folder's contents stay.
  if (!meta->folder || meta->link) {
    if (auto removed = platform::remove_file(*entry); !removed) return mapped(path, removed.error());
    return {};
  }
  if (recursive) {
    // Refuses the whole removal before anything is deleted, rather than leaving the tree half
    // gone.
    if (holds_withheld(vault, *entry)) return permission_denied(path);
    if (auto removed = platform::remove_tree(*entry); !removed) return mapped(path, removed.error());
    return {};
  }
  auto removed = platform::remove_empty_folder(*entry);
  if (removed) return {};
  // Looks inside only after the removal has failed, to tell "not empty" from other causes;
  // otherwise the original error is reported.
  if (auto listing = platform::FolderListing::open(*entry); listing && dir_has_entries(*listing))
    return std::unexpected(HostError::not_empty(std::string(path)));
  return mapped(path, removed.error());
}

// Takes one item from the listing, so a later walk of the same listing would miss it.
bool dir_has_entries(platform::FolderListing& listing) { return listing.next().has_value(); }

std::pair<std::uint64_t, std::uint64_t> vault_space(const VaultRoot& vault) { return disk_space(vault.root.native()); }

// Checks each prefix in turn: "a/b" tests "a", then "a/b". Attributes are read from the resolved
// path, so a link is judged by its target's name and mode.
bool probe_entry(const VaultRoot& vault, std::string_view path) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // One past the size ends the loop after the last segment. A trailing "/" leaves start equal to
    // the size, giving one more pass with an empty segment, which is skipped.
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (segment.empty()) continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(segment);
    auto resolved = resolve_vault_path(vault, prefix);
    if (!resolved) return false;
    auto meta = platform::metadata(*resolved, false);
    if (!meta) continue;
    auto attributes = platform::file_attributes(resolved->filename().native(), meta->mode);
    if (attributes.hidden || attributes.system) return true;
  }
  return false;
}

}  // namespace pellix::host
