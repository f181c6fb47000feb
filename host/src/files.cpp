/*
 * Maps share-relative paths to real ones and reads the metadata found there. Listing, single
 * lookup and hidden test all go through resolve_vault_path first, which cleans the text, follows
 * links and then compares the result with the root. Failures to resolve a path become a HostError,
 * except in the hidden test, which answers false. No state is kept between calls.
 */
#include "pellix/host/files.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "pellix/host/media/order.h"
#include "pellix/host/media/text.h"
#include "pellix/host/state.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/attributes.h"

namespace pellix::host {

namespace {

// Call it directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (media::next_char(text, at) < 0) return false;
  }
  return true;
}

// Component by component: "/v/Media2/a" does not lie inside "/v/Media".
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // "/v/Media/" iterates as "/", "v", "Media" and an empty last part, which "/v/Media/a" has no
    // match for.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    // The end test comes first, so a path shorter than the root is never read past its end.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Whole seconds since 1970, the fraction dropped toward zero.
std::int64_t seconds_toward_zero(const timespec& t) {
  std::int64_t seconds = t.tv_sec;
  // A time of -1.5 s is held as -2 s plus 500000000 ns; adding one gives -1, where the plain field
  // would give -2.
  if (seconds < 0 && t.tv_nsec > 0) ++seconds;
  return seconds;
}

DirEntry entry_from(std::string name, const struct stat& st) {
  DirEntry entry;
  bool folder = S_ISDIR(st.st_mode);
  auto attributes = platform::file_attributes(name, st.st_mode);
  entry.kind = folder ? EntryKind::Dir : EntryKind::File;
  entry.size = folder ? 0 : static_cast<std::uint64_t>(st.st_size);
  entry.mtime = seconds_toward_zero(st.st_mtim);
  entry.readonly = attributes.readonly;
  entry.hidden = attributes.hidden || attributes.system;
  // Moved last, because file_attributes above still needs the name.
  entry.name = std::move(name);
  return entry;
}

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<std::filesystem::path, HostError> resolve_vault_path(const VaultRoot& vault, std::string_view path) {
  if (path.empty()) return vault.root;
  auto cleaned = net::clean_share_path(path);
  if (!cleaned) return std::unexpected(HostError::proto(std::move(cleaned.error())));
  std::error_code ec;
  // Needs an existing entry and replaces links by their targets, so the check below judges where
  // the path really ends: a link to "/etc" arrives there as "/etc" and is denied.
  auto canonical = std::filesystem::canonical(vault.root / *cleaned, ec);
  if (ec) return std::unexpected(io_error_to_host_error(*cleaned, ec));
  // The comparison is by name, so vault.root must itself be canonical; a root spelled through a
  // link would match no resolved path.
  if (!lies_inside(canonical, vault.root))
    return std::unexpected(HostError::denied(fmt::format("{} resolves outside the vault", *cleaned)));
  return canonical;
}

std::expected<std::vector<DirEntry>, HostError> list_folder(const VaultRoot& vault, std::string_view path) {
  auto folder = resolve_vault_path(vault, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
  if (!dir) return std::unexpected(io_error_to_host_error(path, last_error()));
  // The descriptor belongs to the directory stream and closes with it. Lookups relative to it need
  // no full path per entry.
  const int fd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) break;
    std::string_view name = item->d_name;
    if (name == "." || name == ".." || !valid_utf8(name)) continue;
    struct stat st {};
    // One metadata read per entry, links not followed; an entry gone meanwhile is left out.
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(entry_from(std::string(name), st));
  }
  media::sort_dir_entries(entries);
  return entries;
}

std::expected<DirEntry, HostError> stat_entry(const VaultRoot& vault, std::string_view path) {
  auto resolved = resolve_vault_path(vault, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(io_error_to_host_error(path, last_error()));
  std::string name = resolved->filename().string();
  // The file name is empty for a root such as "/", so the vault's own name stands in.
  if (name.empty() || !valid_utf8(name)) name = vault.name;
  return entry_from(std::move(name), st);
}

bool probe_entry(const VaultRoot& vault, std::string_view path) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Without a further slash, start moves past the size and ends the loop. "a//b" gives the parts
    // "a", "" and "b", tested as "a" and "a/b"; an empty path tests nothing.
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (segment.empty()) continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(segment);
    // Each prefix is resolved anew, so a hidden folder is noticed even when the entry below it is
    // not hidden.
    auto resolved = resolve_vault_path(vault, prefix);
    if (!resolved) return false;
    struct stat st {};
    // An entry that vanished after resolving is passed over, and the next prefix decides.
    if (::lstat(resolved->c_str(), &st) != 0) continue;
    auto attributes = platform::file_attributes(resolved->filename().native(), st.st_mode);
    if (attributes.hidden || attributes.system) return true;
  }
  return false;
}

}  // namespace pellix::host
