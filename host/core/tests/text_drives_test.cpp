/*
 * Checks the host's text cleaning, drive names, shown paths and login autostart against exact
 * expected results. The text and drive tests call functions on fixed inputs and share nothing. The
 * autostart round trip works on a real entry in a temporary folder that XDG_CONFIG_HOME points to.
 * That variable belongs to the whole process, so the test saves the old value first and puts it
 * back in its last lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "pellix/host/core/autostart.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/text.h"

using namespace pellix::host;
namespace fs = std::filesystem;

TEST(HostText, CountsTakesAndCleansByCharacter) {
  // "é" is two bytes in UTF-8, so this string holds six bytes but five characters.
  EXPECT_EQ(text::count_chars("héllo"), 5u);
  EXPECT_EQ(text::take_chars("ééé", 2), "éé");
  EXPECT_EQ(text::take_chars("ab", 5), "ab");
  // The literals are split because a hex escape takes in any hex digits that follow: "\x01b" would
  // be one escape. The bytes C2 85 are the single control character U+0085, so they must go
  // together.
  EXPECT_EQ(text::drop_controls("a\x01" "b\x7f" "c\xc2\x85" "d"), "abcd");
  // E3 80 80 is U+3000, the ideographic space, which has to count as white space like a tab.
  EXPECT_EQ(text::collapse_white_space("  a \t\xe3\x80\x80 b  "), "a b");
  EXPECT_EQ(text::collapse_white_space("\xe3\x80\x80\t "), "");
  EXPECT_EQ(text::trim("\xc2\xa0 x y \n"), "x y");
}

TEST(Drives, NamesFromLabelOrKind) {
  struct Case {
    DriveInfo drive;
    const char* shown;
  } cases[] = {
      {drive_info("C:\\", "", "fixed", 0, 0), "Local Disk (C:)"},
      {drive_info("D:\\", "", "cdrom", 0, 0), "Disc Drive (D:)"},
      {drive_info("E:\\", "Backup", "removable", 0, 0), "Backup (E:)"},
      {drive_info("F:\\", "   ", "network", 0, 0), "Network Drive (F:)"},
      {drive_info("R:\\", "", "other", 0, 0), "Local Disk (R:)"},
      {drive_info("/media/u/Stick", "", "removable", 0, 0), "Removable Disk (/media/u/Stick)"},
      {drive_info("/", " Root ", "fixed", 0, 0), "Root (/)"},
      {drive_info("", "", "fixed", 0, 0), "Local Disk (?:)"},
  };
  // A label is trimmed before use, so one of blanks alone falls back to the name for the kind. A
  // drive root loses its backslash, other paths are shown whole, and an empty path becomes "?:".
  for (const auto& c : cases) EXPECT_EQ(drive_name(c.drive), c.shown);
}

TEST(Drives, DisplayPathDropsVerbatimPrefixes) {
  EXPECT_EQ(display_path("\\\\?\\C:\\Media"), "C:\\Media");
  EXPECT_EQ(display_path("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
  EXPECT_EQ(display_path("/srv/media"), "/srv/media");
  EXPECT_EQ(display_path(""), "");
  EXPECT_EQ(display_path(fs::path(std::string("/a\xff" "b"))), "/a\xef\xbf\xbd" "b");
  // A path that does not exist gives two zeros, not an error.
  EXPECT_EQ(disk_space("/nonexistent/x"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// Shown paths have one U+FFFD for each byte that is not UTF-8, a cut-off character too.
TEST(Drives, DisplayPathReplacesEachBadByte) {
  EXPECT_EQ(display_path(fs::path(std::string("/a\xE2\x82" "b"))), "/a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

TEST(HostAutostart, StartedAtLoginOnlyForTheExactArgument) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(started_at_login(V{"prog", "--startup"}));
  EXPECT_TRUE(started_at_login(V{"prog", "a", "b", "--startup"}));
  // The first argument is the program's own name, so it does not count even when it matches.
  EXPECT_FALSE(started_at_login(V{"--startup"}));
  EXPECT_FALSE(started_at_login(V{"prog", "--Startup"}));
  EXPECT_FALSE(started_at_login(V{"prog", "--startupx"}));
}

TEST(HostAutostart, OnOffThroughTheEntryInTheConfigHome) {
  std::string pattern = (fs::temp_directory_path() / "pellix-autostart-host-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs a writable string.
  fs::path home = ::mkdtemp(pattern.data());
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards `old`
  // only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart(false).has_value());  // off when there is no entry
  ASSERT_TRUE(set_autostart(true).has_value());
  auto data = read_autostart();
  ASSERT_TRUE(data);
  // The program path is quoted, and the argument after it is the one started_at_login looks for.
  EXPECT_TRUE(data->starts_with("\""));
  EXPECT_TRUE(data->ends_with("\" --startup"));
  EXPECT_TRUE(autostart_enabled());
  ASSERT_TRUE(set_autostart(false).has_value());
  EXPECT_FALSE(autostart_enabled());

  // A config home that is a file: the entry's folder cannot be opened.
  auto blocked = home / "file";
  { std::FILE* f = std::fopen(blocked.c_str(), "w"); std::fclose(f); }
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  auto r = set_autostart(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not open the startup list (" + std::to_string(ENOTDIR) + ")");

  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}
