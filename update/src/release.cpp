/*
 * Decides whether a published release is worth offering and converts releases from and to JSON.
 * read_gh_release decodes the feed, pick_installer compares versions and selects the installer
 * with its checksum, and write_release encodes the offer. parse_release reads such a record back
 * when a download is requested. Nothing here keeps state or does any input or output.
 */
#include "pellix/update/release.h"

#include <charconv>

#include <fmt/format.h>

#include "pellix/json/json.h"
#include "pellix/update/text.h"

namespace pellix::update {
namespace {

// One leading plus is accepted; it is removed because from_chars rejects it. The digit loop
// refuses signs and suffixes, and from_chars reports overflow: 4294967295 is read, 4294967296 is
// not.
std::optional<std::uint32_t> version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode(text);
  while (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t parts[3] = {0, 0, 0};
  for (int index = 0;; ++index) {
    if (index == 3) return std::nullopt;
    const std::size_t dot = text.find('.');
    const auto value = version_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[index] = *value;
    if (dot == std::string_view::npos) break;
    // After a trailing dot the remaining text is empty, and the next round refuses it.
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<Release> pick_installer(const GhRelease& release, std::string_view running, Installers installers) {
  if (release.draft || release.prerelease) return std::nullopt;
  const auto offered = parse_version(release.tag_name);
  const auto current = parse_version(running);
  // Versions compare as numbers, part by part, so 1.4.10 is newer than 1.4.4. An equal version, or
  // one that cannot be read on either side, gives no offer.
  if (!offered || !current || *offered <= *current) return std::nullopt;

  std::string_view version = release.tag_name;
  while (version.starts_with('v')) version.remove_prefix(1);
  Release offer{
      .version = std::string(version),
      .notes = std::string(trim_unicode(release.body)),
      .pageUrl = release.html_url,
      .installerName = {},
      .installerUrl = {},
      .installerBytes = 0,
      .checksumUrl = std::nullopt,
  };
  // A Windows installer is of no use here, whatever the release carries.
  if (installers == Installers::None) return offer;

  const GhAsset* installer = nullptr;
  for (const GhAsset& asset : release.assets) {
    const std::string name = lower_ascii(asset.name);
    // The name is matched in lower case, and the first matching asset in the feed's order wins.
    if (!name.empty() && name.ends_with(".exe") && name.find("host") != std::string::npos) {
      installer = &asset;
      break;
    }
  }
  if (installer == nullptr) return std::nullopt;

  // Searched over the whole list: the checksum may be listed before its installer.
  std::optional<std::string> checksum_url;
  // This match is exact, case included: "Host.exe" needs "Host.exe.sha256". Without it the release
  // is still offered, but download_installer refuses to fetch it.
  const std::string checksum_name = installer->name + ".sha256";
  for (const GhAsset& asset : release.assets) {
    if (asset.name == checksum_name) {
      checksum_url = asset.browser_download_url;
      break;
    }
  }

  offer.installerName = installer->name;
  offer.installerUrl = installer->browser_download_url;
  offer.installerBytes = installer->size;
  offer.checksumUrl = std::move(checksum_url);
  return offer;
}

// The return value tells whether reading succeeded, not whether a null was found; is_null carries
// that. The string is read only when no null was there.
bool TextOrNull::read(json::Reader& r, std::string& out) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    out.clear();
    return true;
  }
  return r.read_string(out);
}

std::optional<GhRelease> read_gh_release(std::string_view text) {
  auto release = json::read<GhRelease>(text);
  if (!release) return std::nullopt;
  return std::move(*release);
}

std::string write_release(const std::optional<Release>& release) { return json::write(release); }

namespace {

// The number of elements of a well-formed array standing alone in `text`.
std::optional<std::size_t> array_length(std::string_view text) {
  json::Reader r(text);
  char next = 0;
  // Anything but an array gives no count, so parse_release keeps its first error for objects.
  if (!r.peek_value(next) || next != '[' || !r.open()) return std::nullopt;
  std::size_t length = 0;
  for (;;) {
    const int element = r.next_element();
    if (element < 0) return std::nullopt;
    if (element == 0) break;
    if (!r.skip_value()) return std::nullopt;
    ++length;
  }
  if (!r.end_array() || !r.finish()) return std::nullopt;
  return length;
}

}  // namespace

std::expected<Release, json::Error> parse_release(std::string_view text) {
  auto release = json::read<Release>(text);
  // Depends on the exact error text of the JSON reader; if that wording changes, the array case
  // below is no longer reached.
  if (release || release.error().text != "trailing characters") return release;
  // The argument arrives as a whole value: seven elements read, more left over, is a wrong length of
  // the array, counted whole, not stray text after it.
  constexpr std::size_t members = 7;
  // An array of nine values reports "invalid length 9". Seven values followed by stray text do not
  // stand alone, so no length is found and the original error is returned.
  if (auto length = array_length(text); length && *length > members)
    return std::unexpected(json::Error{fmt::format("invalid length {}, expected fewer elements in array", *length)});
  return release;
}

}  // namespace pellix::update
