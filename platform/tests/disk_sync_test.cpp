/*
 * Checks that syncing a file or a folder gives the system's own error number, and that a test can
 * watch and fail those syncs. error_number makes each result one number, 0 for success. While a
 * WatchedSyncs lives, its callback is told the kind and path, and a nonzero number it returns
 * becomes the sync's error.
 */
#include "pellix/platform/disk_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::TempDir;
using pellix::testing::write_file;

namespace {

int error_number(const std::expected<void, IoError>& done) { return done ? 0 : done.error().code.value(); }

}  // namespace

TEST(DiskSync, FilesAndFoldersAreSyncedAndALinkIsNoFile) {
  TempDir t;
  write_file(t.path / "a.bin", "data");
  fs::create_symlink("a.bin", t.path / "link");
  EXPECT_EQ(error_number(sync_file(t.path / "a.bin")), 0);
  EXPECT_EQ(error_number(sync_folder(t.path)), 0);
  EXPECT_EQ(error_number(sync_file(t.path / "link")), ELOOP);
  EXPECT_EQ(error_number(sync_file(t.path / "none")), ENOENT);
  EXPECT_EQ(error_number(sync_folder(t.path / "a.bin")), ENOTDIR);
}

TEST(DiskSync, AWatchingTestSeesEverySyncBeforeItIsMadeAndCanFailIt) {
  TempDir t;
  write_file(t.path / "a.bin", "data");
  std::vector<std::pair<SyncKind, fs::path>> seen;
  {
    WatchedSyncs watching([&](SyncKind kind, const fs::path& path) {
      seen.emplace_back(kind, path);
      return kind == SyncKind::Folder ? EIO : 0;
    });
    EXPECT_EQ(error_number(sync_file(t.path / "a.bin")), 0);
    EXPECT_EQ(error_number(sync_folder(t.path)), EIO);
    // Told of it even when it would fail on its own.
    EXPECT_EQ(error_number(sync_file(t.path / "none")), ENOENT);
  }
  // The watcher ended with its scope, so this sync succeeds again and adds no fourth entry to
  // seen.
  EXPECT_EQ(error_number(sync_folder(t.path)), 0);
  const std::vector<std::pair<SyncKind, fs::path>> expected{
      {SyncKind::File, t.path / "a.bin"}, {SyncKind::Folder, t.path}, {SyncKind::File, t.path / "none"}};
  EXPECT_EQ(seen, expected);
}
