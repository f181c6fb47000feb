/*
 * Checks how version text becomes a comparable Version, and how pick_installer uses it to decide
 * whether a release is offered over the running one. With Installers::Windows an offer also needs
 * a qualifying asset, which supplies the name, address and size, and a checksum if one matches.
 * With Installers::None the page alone is offered. The asset and release_with helpers build
 * otherwise acceptable releases, so a test changes just the detail it is about.
 */
#include "pellix/update/release.h"

#include <gtest/gtest.h>

namespace pellix::update {
namespace {

TEST(ParseVersion, Table) {
  struct Case {
    std::string_view text;
    std::optional<Version> version;
  };
  // Outer whitespace, including the no-break space, and leading v's of either case are dropped,
  // and missing parts count as zero. A part may have one plus sign and leading zeros but must fit
  // 32 bits: 4294967295 passes and 4294967296 is refused rather than wrapped.
  const Case cases[] = {
      {"1.4.4", Version{1, 4, 4}},
      {"v1.5.0", Version{1, 5, 0}},
      {"V1.5", Version{1, 5, 0}},
      {" \t1.5\u00a0\n", Version{1, 5, 0}},
      {"vV2", Version{2, 0, 0}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"4294967295.0", Version{4294967295u, 0, 0}},
      {"01.002", Version{1, 2, 0}},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"v1.5.0-beta", std::nullopt},
      {"1.5.0.1", std::nullopt},
      {"1..5", std::nullopt},
      {"1.5.", std::nullopt},
      {".1", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.-0", std::nullopt},
      {"1.5 beta", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << "\"" << c.text << "\"";
}

TEST(ParseVersion, ComparesAsNumbers) {
  // As text "1.4.10" would sort before "1.4.9"; as numbers 10 beats 9.
  EXPECT_GT(*parse_version("1.4.10"), *parse_version("1.4.9"));
  EXPECT_GT(*parse_version("2"), *parse_version("1.99.99"));
}

// The address is derived from the name, so a test can tell from the URL which asset was chosen.
GhAsset asset(std::string name, std::uint64_t size = 10) {
  return {name, "https://example.invalid/" + name, size};
}

GhRelease release_with(std::string tag, std::vector<GhAsset> assets) {
  return {.tag_name = std::move(tag), .body = "", .html_url = "https://example.invalid/page", .draft = false,
          .prerelease = false, .assets = std::move(assets)};
}

// The choice of the Windows installer, where one is run.
TEST(PickInstaller, TagsAgainstRunningVersion) {
  struct Case {
    std::string tag;
    bool offered;
  };
  // An offer needs a tag that parses and is strictly greater than 1.4.4. "1.4" reads as 1.4.0 and
  // is older, an equal version is not offered, and an unreadable tag gives no offer instead of an
  // error.
  const Case cases[] = {
      {"v1.5.0", true}, {"V1.5", true}, {"  1.5  ", true}, {"1.4.10", true}, {"1.4.4", false},
      {"v1.4.4", false}, {"1.4", false}, {"1.3.99", false}, {"v1.5.0-beta", false}, {"1.5.0.1", false},
      {"1..5", false}, {"1.5.", false}, {"4294967296.0", false}, {"", false},
  };
  for (const Case& c : cases) {
    const auto picked = pick_installer(release_with(c.tag, {asset("Host-Setup.exe")}), "1.4.4", Installers::Windows);
    EXPECT_EQ(picked.has_value(), c.offered) << "tag \"" << c.tag << "\"";
  }
}

TEST(PickInstaller, DraftsAndPrereleasesAreSkipped) {
  // The tag is far newer and the asset qualifies, so the flag alone can be what stops the offer.
  GhRelease draft = release_with("v9.0.0", {asset("Host-Setup.exe")});
  draft.draft = true;
  EXPECT_FALSE(pick_installer(draft, "1.4.4", Installers::Windows));
  GhRelease pre = release_with("v9.0.0", {asset("Host-Setup.exe")});
  pre.prerelease = true;
  EXPECT_FALSE(pick_installer(pre, "1.4.4", Installers::Windows));
  // A running version that can't be parsed also means no offer, however new the release is.
  EXPECT_FALSE(pick_installer(release_with("v9", {asset("Host-Setup.exe")}), "not a version", Installers::Windows));
}

TEST(PickInstaller, VersionKeepsAllButLeadingLowerV) {
  // The offered version is the tag's own text, less its leading lower-case v's. Parsing forgives
  // more than this removal does: " v1.5 " is accepted as 1.5.0, but it begins with a space, so
  // nothing is taken off.
  EXPECT_EQ(pick_installer(release_with("V1.5", {asset("host.exe")}), "1.4.4", Installers::Windows)->version, "V1.5");
  EXPECT_EQ(pick_installer(release_with("vv1.5", {asset("host.exe")}), "1.4.4", Installers::Windows)->version, "1.5");
  EXPECT_EQ(pick_installer(release_with(" v1.5 ", {asset("host.exe")}), "1.4.4", Installers::Windows)->version, " v1.5 ");
}

TEST(PickInstaller, AssetNames) {
  struct Case {
    std::string name;
    bool qualifies;
  };
  // A name qualifies when, ignoring case, it contains "host" and ends in ".exe". The match is on
  // any substring, so "ghost.exe" passes, while a trailing space spoils the ending.
  const Case cases[] = {
      {"Host-Setup.EXE", true}, {"myhost_x64.exe", true}, {"ghost.exe", true}, {"HOST.exe", true},
      {"Host-Setup.msi", false}, {"Host-Setup.exe.sha256", false}, {"Setup.exe", false}, {"", false},
      {"host.exe ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_installer(release_with("2.0", {asset(c.name)}), "1.4.4", Installers::Windows).has_value(), c.qualifies)
        << "asset \"" << c.name << "\"";
  }
}

TEST(PickInstaller, FirstQualifyingAssetAndItsChecksum) {
  // The checksum stands before its installer here, so it has to be found by name and not by
  // position. The differing sizes, 5 and 999, show that list order picks the installer, not size.
  const GhRelease release = release_with("v1.5.0", {
                                                       asset("Host-Setup.exe.sha256"),
                                                       asset("notes.txt"),
                                                       asset("Host-Setup.exe", 5),
                                                       asset("Other-Host.exe", 999),
                                                       asset("Other-Host.exe.sha256"),
                                                   });
  const auto picked = pick_installer(release, "1.4.4", Installers::Windows);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->installerName, "Host-Setup.exe");
  EXPECT_EQ(picked->installerUrl, "https://example.invalid/Host-Setup.exe");
  EXPECT_EQ(picked->installerBytes, 5u);
  EXPECT_EQ(picked->checksumUrl, "https://example.invalid/Host-Setup.exe.sha256");
  EXPECT_EQ(picked->pageUrl, "https://example.invalid/page");
}

TEST(PickInstaller, ChecksumNameMatchesCaseExactly) {
  // Case is ignored when choosing the installer but not when pairing the checksum, which must be
  // the chosen name plus ".sha256". Without a match the installer is still offered, with no
  // checksum.
  const auto picked =
      pick_installer(release_with("1.5", {asset("Host-Setup.exe"), asset("Host-Setup.EXE.sha256")}), "1.4.4", Installers::Windows);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->checksumUrl, std::nullopt);
}

TEST(PickInstaller, NotesAreTrimmed) {
  GhRelease release = release_with("1.5", {asset("host.exe")});
  // Trimming covers the ideographic space U+3000 as well as ASCII whitespace, and leaves the blank
  // line between the notes alone.
  release.body = "\u3000\r\n  * Faster scans\n\n* Fixes \t\n";
  EXPECT_EQ(pick_installer(release, "1.4.4", Installers::Windows)->notes, "* Faster scans\n\n* Fixes");
}

// Where no installer runs, a newer release is offered by its page, whatever it carries; what is not
// offered stays so.
TEST(PickInstaller, WithoutInstallersANewerReleaseIsOfferedByItsPage) {
  // The first list would qualify on Windows, the second has no .exe and the third is empty; the
  // outcome must be the same for all three.
  const std::vector<GhAsset> carried[] = {
      {asset("Host-Setup.exe", 5), asset("Host-Setup.exe.sha256")},
      {asset("Host-Setup.msi"), asset("notes.txt")},
      {},
  };
  for (const auto& assets : carried) {
    GhRelease release = release_with("v1.5.0", assets);
    release.body = " * Faster scans\n";
    const auto offered = pick_installer(release, "1.4.4", Installers::None);
    ASSERT_TRUE(offered) << assets.size() << " assets";
    // Comparing the whole record proves that the 5-byte installer and its checksum leave no trace.
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(*offered, (Release{.version = "1.5.0", .notes = "* Faster scans", .pageUrl = "https://example.invalid/page",
                                 .installerName = "", .installerUrl = "", .installerBytes = 0, .checksumUrl = std::nullopt}));
  }
  GhRelease draft = release_with("v9.0.0", {});
  draft.draft = true;
  GhRelease pre = release_with("v9.0.0", {});
  pre.prerelease = true;
  // Assets don't matter in this mode, so the empty lists can't be the reason for refusal: it is
  // the draft flag, the prerelease flag, an equal version and an unreadable tag in turn.
  for (const GhRelease& quiet : {draft, pre, release_with("1.4.4", {}), release_with("v1.5.0-beta", {})}) {
    EXPECT_FALSE(pick_installer(quiet, "1.4.4", Installers::None)) << quiet.tag_name;
  }
}

}  // namespace
}  // namespace pellix::update
