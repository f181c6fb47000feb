/*
 * Compares paths by their components, without opening them, to tell how a share path relates to
 * the withheld configuration folder, and checks new names against the rules of Windows.
 * withheld_share turns that folder into a share path, which is_withheld and holds_withheld compare
 * in opposite directions. withheld_identity asks the drive instead, for callers that compare
 * device and inode. When the withheld path is empty or lies outside the open folder, all three
 * find nothing withheld.
 */
#include "pellix/host/vault/share_paths.h"

#include <fmt/format.h>

#include "pellix/host/core/media_text.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"

namespace pellix::host {

namespace fs = std::filesystem;

// An empty prefix has no components, so every path lies within it; the share root, "", relies on
// this.
bool path_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // "/v/Media/" ends in an empty component that "/v/Media/a" lacks, so it must not be compared.
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::string joined_share(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return fmt::format("{}/{}", folder, name);
}

fs::path shown_path(const Vault& vault, std::string_view share) {
  const fs::path& folder = vault.folder();
  // Appending an empty share would leave a trailing separator on the folder.
  return share.empty() ? folder : folder / share;
}

std::optional<std::string> Vault::Inside::withheld_share() const {
  const fs::path& withheld = vault_.root().withheld;
  if (withheld.empty() || !path_within(withheld, folder())) return std::nullopt;
  auto rel = withheld.lexically_relative(folder()).generic_string();
  // The vault folder itself being withheld gives "", which path_within takes as holding every
  // share; "." would match none of them.
  return rel == "." ? std::string() : rel;
}

bool Vault::Inside::is_withheld(std::string_view share) const {
  auto withheld = withheld_share();
  return withheld && path_within(fs::path(share), fs::path(*withheld));
}

bool Vault::Inside::holds_withheld(std::string_view share) const {
  auto withheld = withheld_share();
  // Also true for the withheld folder itself, and for the root whenever something is withheld.
  return withheld && path_within(fs::path(*withheld), fs::path(share));
}

fs::path withheld_folder(const fs::path& config_dir) {
  if (auto found = platform::canonical(config_dir)) return *found;
  // Reached when canonical fails, as for a missing folder: links then stay unresolved.
  std::error_code ec;
  auto absolute = fs::absolute(config_dir, ec);
  return (ec ? config_dir : absolute).lexically_normal();
}

std::optional<EntryIdentity> Vault::Inside::withheld_identity() const {
  const fs::path& withheld = vault_.root().withheld;
  if (withheld.empty() || !path_within(withheld, folder())) return std::nullopt;
  auto meta = platform::metadata(withheld, true);
  // None here can also mean the metadata could not be read, not just that nothing is withheld.
  if (!meta) return std::nullopt;
  return identity_of(*meta);
}

std::optional<std::string> check_windows_name(std::string_view name) {
  static constexpr std::string_view forbidden = "\"*/:<>?\\|";
  for (std::size_t at = 0; at < name.size();) {
    std::size_t start = at;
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
  // Only what precedes the first dot counts: "nul.tar.gz" is refused as "nul".
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  std::size_t end = 0;
  for (std::size_t at = 0; at < stem.size();) {
    // next_char has moved `at` past the character, so `end` lands behind the last one that is not
    // white space: "con .txt" gives "con".
    if (!is_white_space(next_char(stem, at))) end = at;
  }
  stem = stem.substr(0, end);
  std::string upper;
  for (char ch : stem) upper.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  // COM1 to COM9 are refused, while COM0 and COM10 pass.
  bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                  (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                   upper[3] <= '9');
  if (reserved)
    return fmt::format("\u201c{}\u201d is a name Windows keeps for itself, so it cannot be used on the host's drive. "
                       "Rename it and try again.",
                       name);
  return std::nullopt;
}

}  // namespace pellix::host
