/*
 * Checks listing, path resolution, entry details and the hidden-entry probe against real files and
 * symbolic links on disk. Each test gets a new vault folder from the fixture, fills it, and
 * compares what the calls return; the folder around the vault stands for everything outside it.
 */
#include "pellix/host/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "pellix/host/state.h"

namespace {

using namespace pellix::host;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart; tests within one process reuse
    // the name after TearDown has removed the folder.
    auto dir = std::filesystem::temp_directory_path() / ("pellix-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "vault");
    // Canonical needs an existing folder, hence the order. Resolved paths are compared with this
    // root, so a link in the temporary path must not remain in it.
    vault_.root = std::filesystem::canonical(dir / "vault");
    vault_.name = "Vault";
    outside_ = std::filesystem::canonical(dir);
  }
  // The vault lies inside this folder, so both go.
  void TearDown() override { std::filesystem::remove_all(outside_); }

  void add(const std::string& path, const std::string& text = "") {
    auto file = vault_.root / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  VaultRoot vault_;
  std::filesystem::path outside_;
};

TEST_F(Files, ListingFromTheListingAlone) {
  add("Zebra/x");
  add("apple", "12345");
  add(".hidden");
  add(".pellix-1.part");
  add("Éclair");
  std::filesystem::create_symlink(vault_.root / "Zebra", vault_.root / "link");
  // The byte 0xff never occurs in UTF-8, and the expected names below leave this entry out.
  add(std::string("bad-\xff-name"));
  auto entries = list_folder(vault_, "");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Letter case does not decide the order: by plain bytes "Zebra" would come before "apple".
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".pellix-1.part", "apple", "link", "Zebra", "Éclair"}));
  EXPECT_TRUE((*entries)[0].hidden);
  EXPECT_FALSE((*entries)[1].hidden);  // the host's own upload file stays visible
  EXPECT_EQ((*entries)[2].size, 5u);
  EXPECT_EQ((*entries)[3].kind, EntryKind::File);  // a link counts as a file and is not followed
  EXPECT_EQ((*entries)[4].kind, EntryKind::Dir);
  EXPECT_EQ((*entries)[4].size, 0u);

  auto linked = stat_entry(vault_, "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->kind, EntryKind::Dir);  // followed here
  EXPECT_EQ(linked->name, "Zebra");
  // The empty path is the root, named after its folder "vault" and not the vault's display name
  // "Vault".
  EXPECT_EQ(stat_entry(vault_, "")->name, "vault");
  EXPECT_EQ(list_folder(vault_, "missing").error().text(), "missing was not found");
}

TEST_F(Files, ResolutionNeverLeavesTheVault) {
  add("a/b.txt");
  std::ofstream(outside_ / "secret") << "x";
  std::filesystem::create_symlink(outside_, vault_.root / "out");
  // The doubled slash counts as one.
  EXPECT_EQ(*resolve_vault_path(vault_, "a//b.txt"), vault_.root / "a/b.txt");
  // The target exists, so the refusal comes from where the link leads.
  EXPECT_EQ(resolve_vault_path(vault_, "out/secret").error().text(), "out/secret resolves outside the vault");
  EXPECT_EQ(resolve_vault_path(vault_, "../vault").error().kind(), HostError::Kind::Proto);
  EXPECT_EQ(resolve_vault_path(vault_, "nothing").error().kind(), HostError::Kind::NotFound);
}

TEST_F(Files, ProbeFindsAHiddenFolderOnTheWay) {
  add(".dots/a.jpg");
  add("Photos/2019/a.jpg");
  add("Photos/.b.jpg");
  // The hidden part is a folder here, and the file itself in the next check.
  EXPECT_TRUE(probe_entry(vault_, ".dots/a.jpg"));
  EXPECT_TRUE(probe_entry(vault_, "Photos/.b.jpg"));
  EXPECT_FALSE(probe_entry(vault_, "Photos/2019/a.jpg"));
  EXPECT_FALSE(probe_entry(vault_, "Photos/gone/.x"));  // stops at the part that does not resolve
  EXPECT_FALSE(probe_entry(vault_, ""));
}

}  // namespace
