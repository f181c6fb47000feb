#pragma once
// The release feed's answer, the choice of the installer in it, and the Release record that
// travels to the dashboard and back.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/json/codec.h"
#include "pellix/update/installers.h"

namespace pellix::update {

inline constexpr std::string_view running_version = "1.4.4";

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "v1.5", " 1.4.10 ", "+1.+2" read; "1.5.0-beta", "1..5", "1.5." and parts over 32 bits do not.
std::optional<Version> parse_version(std::string_view text);

// The feed publishes a release without notes with "body": null.
struct TextOrNull {
  static bool read(json::Reader& r, std::string& out);
  static void write(json::Writer& w, const std::string& value) { w.string(value); }
};

struct GhAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("GhAsset", field("name", &GhAsset::name, Defaulted),
                  field("browser_download_url", &GhAsset::browser_download_url, Defaulted),
                  field("size", &GhAsset::size, Defaulted));
  }
};

struct GhRelease {
  std::string tag_name;
  std::string body;
  std::string html_url;
  bool draft = false;
  bool prerelease = false;
  std::vector<GhAsset> assets;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("GhRelease", field("tag_name", &GhRelease::tag_name, Defaulted),
                  field_with<TextOrNull>("body", &GhRelease::body, Defaulted),
                  field("html_url", &GhRelease::html_url, Defaulted), field("draft", &GhRelease::draft, Defaulted),
                  field("prerelease", &GhRelease::prerelease, Defaulted),
                  field("assets", &GhRelease::assets, Defaulted));
  }
};

struct Release {
  std::string version;
  std::string notes;
  std::string pageUrl;
  std::string installerName;
  std::string installerUrl;
  std::uint64_t installerBytes = 0;
  std::optional<std::string> checksumUrl;  // written as null when absent
  friend bool operator==(const Release&, const Release&) = default;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Release", field("version", &Release::version), field("notes", &Release::notes),
                  field("pageUrl", &Release::pageUrl), field("installerName", &Release::installerName),
                  field("installerUrl", &Release::installerUrl), field("installerBytes", &Release::installerBytes),
                  field("checksumUrl", &Release::checksumUrl));
  }
};

// The Release on offer when the feed's release is newer than `running` and carries a host
// installer; no input or output of its own. Where no installer runs (Installers::None) every newer
// release is offered by its version, notes and page, with no installer and no checksum.
std::optional<Release> pick_installer(const GhRelease& release, std::string_view running, Installers installers);

// The feed's answer: one GhRelease, only white space after it. A key of the wrong type or given
// twice makes it unreadable; a null `body` is a release without notes.
std::optional<GhRelease> read_gh_release(std::string_view text);

// The check's answer for the dashboard: one compact object with all seven keys, or null.
std::string write_release(const std::optional<Release>& release);

// Reads the `release` argument of a download: an object by key or an array of the seven values.
// (A record holding a Release member reads it the same way through its json_record.)
std::expected<Release, json::Error> parse_release(std::string_view text);

}  // namespace pellix::update
