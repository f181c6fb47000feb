/*
 * Exercises the desktop entry that starts the program at login: where it lives, how its command is
 * quoted, and how it is written, read back and removed. The file tests work in a temporary folder
 * and pass the entry's path in, so the user's own startup list stays untouched. Only the path test
 * changes the environment.
 */
#include "pellix/platform/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::ScopedEnv;
using pellix::testing::TempDir;
using pellix::testing::write_file;

TEST(Autostart, EntryFileFollowsXdgConfigHomeThenHome) {
  // Both are as they were once the test ends.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
  ScopedEnv home("HOME", "/home/u");
  // Both variables are set here, so this shows that XDG_CONFIG_HOME wins; each unset below then
  // takes away one more source until no path is left.
  EXPECT_EQ(autostart_entry_file(), fs::path("/x/config/autostart/pellix-host.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_entry_file(), fs::path("/home/u/.config/autostart/pellix-host.desktop"));
  ::unsetenv("HOME");
  EXPECT_EQ(autostart_entry_file(), std::nullopt);
}

TEST(Autostart, QuotesExecArguments) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/pellix-host"), "\"/usr/bin/pellix-host\"");
  // Each quote, dollar, backtick and backslash gains one backslash, while spaces stay as they are
  // inside the outer quotes.
  EXPECT_EQ(quote_exec_argument("/a \"b\" $c `d` \\e"), "\"/a \\\"b\\\" \\$c \\`d\\` \\\\e\"");
}

TEST(Autostart, WriteReadRemoveRoundTrip) {
  TempDir t;
  auto file = t.path / "config" / "autostart" / "pellix-host.desktop";
  EXPECT_EQ(read_autostart_entry(file), std::nullopt);
  // The second command holds a space, a backslash, a percent sign and a dollar, so whatever the
  // writer escapes the reader must undo exactly.
  for (std::string exec : {std::string("\"/opt/pellix/pellix-host\" --startup"),
                           quote_exec_argument("/odd \\path/100% $x") + " --startup"}) {
    // The first pass has to create the missing folders; the second replaces an entry that is
    // already there.
    ASSERT_TRUE(write_autostart_entry(file, exec).has_value());
    EXPECT_EQ(read_autostart_entry(file), exec);
  }
  ASSERT_TRUE(remove_autostart_entry(file).has_value());
  EXPECT_EQ(read_autostart_entry(file), std::nullopt);
  // Removing an entry that is not there succeeds.
  EXPECT_TRUE(remove_autostart_entry(file).has_value());
}

TEST(Autostart, TheEntryShowsAsTheInstalledProgramDoes) {
  TempDir t;
  auto file = t.path / "autostart" / "pellix-host.desktop";
  ASSERT_TRUE(write_autostart_entry(file, "\"/usr/local/bin/pellix-host\" --startup").has_value());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nName=Pellix Host\nExec=\"/usr/local/bin/pellix-host\" --startup\n"
            "Icon=pellix-host\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, EntriesThatDoNotStartTheProgramReadAsNone) {
  TempDir t;
  auto file = t.path / "e.desktop";
  // The first case is the readable baseline; the others lack Exec, have another type or group, or
  // are hidden or switched off.
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/p\" --startup\n", true},
      {"[Desktop Entry]\nType=Application\n", false},
      {"[Desktop Entry]\nType=Link\nExec=/p\n", false},
      {"[Other]\nType=Application\nExec=/p\n", false},
      {"[Desktop Entry]\nType=Application\nExec=/p\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=/p\nX-GNOME-Autostart-enabled=false\n", false},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(read_autostart_entry(file).has_value(), c.readable) << c.text;
  }
  // Group and type are right here, yet an Exec value of 3000 characters still reads as none.
  write_file(file, "[Desktop Entry]\nType=Application\nExec=" + std::string(3000, 'a') + "\n");
  EXPECT_EQ(read_autostart_entry(file), std::nullopt);
  fs::remove(file);
  // A directory at the entry's path must read as none, just as a missing file does.
  fs::create_directories(file);
  EXPECT_EQ(read_autostart_entry(file), std::nullopt);
}

TEST(Autostart, FailuresCarryTheirNumberedTexts) {
  TempDir t;
  write_file(t.path / "plainfile", "x");
  // A plain file stands where a parent folder is needed, hence ENOTDIR in the text.
  auto blocked = write_autostart_entry(t.path / "plainfile" / "autostart" / "pellix-host.desktop", "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "could not open the startup list (" + std::to_string(ENOTDIR) + ")");

  fs::create_directories(t.path / "asdir.desktop");
  // With a file inside, the directory cannot be replaced or removed as an empty one could.
  write_file(t.path / "asdir.desktop" / "inside", "x");
  auto over_dir = write_autostart_entry(t.path / "asdir.desktop", "x");
  ASSERT_FALSE(over_dir.has_value());
  // Only the start is compared, which leaves the error number open.
  EXPECT_TRUE(over_dir.error().message().starts_with("could not write the startup entry ("));

  auto remove_dir = remove_autostart_entry(t.path / "asdir.desktop");
  ASSERT_FALSE(remove_dir.has_value());
  EXPECT_EQ(remove_dir.error().message(), "could not remove the startup entry (" + std::to_string(EISDIR) + ")");
}

TEST(Autostart, ProgramPathIsThisTestBinary) {
  auto p = program_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_absolute());
  EXPECT_NE(p->filename().string().find("pellix_platform_tests"), std::string::npos);
}
