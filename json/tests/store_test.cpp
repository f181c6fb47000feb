// Store writing in a temporary folder: folders, the temporary file, modes, failures, per-vault targets,
// concurrent saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "pellix/json/store.h"
#include "pellix/platform/files.h"

namespace {

namespace fs = std::filesystem;
namespace json = pellix::json;
namespace platform = pellix::platform;

// Each test works in a folder of its own, made empty before it and deleted after it, so checks
// that a file does not exist cannot be met or upset by another test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps tests of one run apart, and the process id keeps two runs going at once
    // apart. Since ids are reused, an old folder may still stand under the same name, so it is
    // cleared first.
    root_ = fs::temp_directory_path() / (std::string("pellix-json-") + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code passed in, a failed removal is reported there instead of thrown out of
    // the clean-up.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A file that cannot be opened reads as an empty string, just like an empty file. Tests that
  // care about the difference ask `fs::exists` as well.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The mask drops the file type bits, so the result compares directly with values such as 0600.
  // `stat` follows links, so for a link this is the mode of the file it points to.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  // Saves "[2]" over "[1]" with the replace failing at `step`: the save must fail and leave "[1]".
  static json::SaveError refused_over_old_text(const fs::path& target, platform::ReplaceStep step, int error) {
    EXPECT_TRUE(json::write_store_text(target, "[1]"));
    // Set up after the first write, so that "[1]" lands normally and only the second write meets
    // the failure.
    platform::InjectedReplaceFailure failing(target, step, error);
    auto saved = json::write_store_text(target, "[2]");
    EXPECT_FALSE(saved);
    EXPECT_EQ(contents(target), "[1]");
    // After a save that wrongly succeeded there is no error to read. The empty one lets the
    // caller's own checks run on and fail normally.
    return saved ? json::SaveError{} : saved.error();
  }
  fs::path root_;
};

struct Counter {
  std::uint64_t revision = 0;
  std::vector<std::string> names;
  static constexpr auto json_record() {
    using namespace pellix::json;
    // The order of the fields here is the order of the keys in the text. The expected strings in
    // these tests depend on it: `Counter{7, {"x"}}` becomes `{"revision":7,"names":["x"]}`.
    return record("Counter", field("revision", &Counter::revision), field("names", &Counter::names));
  }
};

// Only the last extension is swapped, and a name without one gains `.tmp`. The folder part stays,
// so the temporary file sits beside its target and is put in place by a rename within one folder.
TEST_F(StoreTest, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(json::temporary_path("/c/host.json"), fs::path("/c/host.tmp"));
  EXPECT_EQ(json::temporary_path("collections-0123456789abcdef.json"), fs::path("collections-0123456789abcdef.tmp"));
  EXPECT_EQ(json::temporary_path("/c/plain"), fs::path("/c/plain.tmp"));
}

TEST_F(StoreTest, CreatesFoldersAndWritesTheRecord) {
  const fs::path target = root_ / "a" / "b" / "library-1.json";
  // No options are given, and neither `a` nor `b` exists yet, so this also pins down that creating
  // folders is the default.
  json::StoreFile store(target);
  ASSERT_TRUE(store.save([] { return Counter{7, {"x"}}; }));
  EXPECT_EQ(contents(target), R"({"revision":7,"names":["x"]})");
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "library-1.tmp"));

  json::StoreFile indented(root_ / "host.json", {.layout = json::Layout::Indented});
  ASSERT_TRUE(indented.save([] { return Counter{1, {}}; }));
  // The indented layout uses two spaces, keeps an empty list as `[]` on its line and ends without
  // a newline.
  EXPECT_EQ(contents(root_ / "host.json"), "{\n  \"revision\": 1,\n  \"names\": []\n}");
}

TEST_F(StoreTest, WithoutFolderCreationAMissingFolderFails) {
  const fs::path target = root_ / "missing" / "stars-1.json";
  json::StoreFile store(target, {.create_folders = false});
  // A snapshot that is a `std::string` is taken as finished text and written as it stands, not
  // quoted as a JSON string.
  auto saved = store.save([] { return std::string("{}"); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(saved.error().message.empty());
  // The failed save must not leave the folder behind as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // A file where a folder should be: creating the folders fails, nothing is written.
  std::ofstream(root_ / "file") << "x";
  auto blocked = json::write_store_text(root_ / "file" / "sub" / "library-1.json", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
  EXPECT_EQ(contents(root_ / "file"), "x");
}

TEST_F(StoreTest, ReplacesALeftoverTemporaryFileAndSetsModes) {
  const fs::path folder = root_ / "Pellix";
  const fs::path target = folder / "host.json";
  fs::create_directories(folder);
  {
    std::ofstream leftover(folder / "host.tmp");
    // Longer than the "{}" saved below: writing over it without cutting it off would leave its
    // tail behind the new text.
    leftover << "a much longer text left by a save that failed half way";
  }
  // Mode 0644, wider than the 0600 the store asks for. Reusing this file without setting its mode
  // would carry 0644 over to the target.
  fs::permissions(folder / "host.tmp", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  json::StoreFile store(target, {.file_mode = 0600, .folder_mode = 0700});
  ASSERT_TRUE(store.save([] { return std::string("{}"); }));
  EXPECT_EQ(contents(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(folder / "host.tmp"));

  // Here both folders are missing, unlike above where `Pellix` was already there. Only the
  // innermost one has its mode checked.
  const fs::path fresh = root_ / "new" / "Pellix" / "host.json";
  json::StoreFile created(fresh, {.file_mode = 0600, .folder_mode = 0700});
  ASSERT_TRUE(created.save([] { return std::string("{}"); }));
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
  EXPECT_EQ(mode_of(fresh), 0600u);
}

// A link at the temporary name, to a file the user can write, is removed as itself: neither that
// file's content nor its mode is touched, and the store is written as always.
TEST_F(StoreTest, ALinkAtTheTemporaryNameLeavesTheFileItPointsToAlone) {
  const fs::path folder = root_ / "Pellix";
  fs::create_directories(folder);
  const fs::path pointed = root_ / "notes.txt";
  std::ofstream(pointed) << "the user's own notes";
  fs::permissions(pointed, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // `vault-drive.tmp` is the temporary name for `vault-drive.json`. Simply opening it for writing
  // would follow the link and empty `notes.txt`.
  fs::create_symlink(pointed, folder / "vault-drive.tmp");
  json::StoreFile store(folder / "vault-drive.json", {.file_mode = 0600});
  ASSERT_TRUE(store.save([] { return std::string("{}"); }));
  EXPECT_EQ(contents(pointed), "the user's own notes");
  EXPECT_EQ(mode_of(pointed), 0644u);
  EXPECT_EQ(contents(folder / "vault-drive.json"), "{}");
  // Had the link itself been written through and renamed, the target would still read "{}", but
  // from `notes.txt`. This check tells the two apart.
  EXPECT_FALSE(fs::is_symlink(folder / "vault-drive.json"));
  // `symlink_status` looks at the link and not at what it points to, so a link left behind would
  // be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "vault-drive.tmp")));
}

TEST_F(StoreTest, AFailedRenameLeavesTheTargetAndTheTemporaryFile) {
  const fs::path target = root_ / "watched-1.json";
  ASSERT_TRUE(json::write_store_text(target, "{\"entries\":{\"a\":1}}"));
  // The rename comes after the new text has been written, so this failure finds a complete
  // temporary file, whereas one at `Create` finds none.
  platform::InjectedReplaceFailure refused(target, platform::ReplaceStep::Rename, EXDEV);
  json::StoreFile store(target);
  auto saved = store.save([] { return std::string("{\"entries\":{}}"); });
  ASSERT_FALSE(saved);
  // `is_io` separates a failure of the file system from a record that could not be turned into
  // text, as in the test with `Broken`.
  EXPECT_TRUE(saved.error().is_io());
  EXPECT_EQ(saved.error().message, "Invalid cross-device link");
  EXPECT_EQ(contents(target), "{\"entries\":{\"a\":1}}");
  // The new text stays whole under the temporary name. A later save has to cope with such a
  // leftover, which the test on leftover files covers.
  EXPECT_EQ(contents(root_ / "watched-1.tmp"), "{\"entries\":{}}");
}

// Once the new file is in place the save has happened, whatever the folder flush says afterwards.
TEST_F(StoreTest, AFolderThatCannotBeFlushedAfterTheRenameIsAWarningNotAFailure) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = std::make_shared<spdlog::logger>(std::string(json::store_log_target), lines);
  // Has to be registered before the save, as the warning is looked for in the logger of this name.
  spdlog::register_logger(logger);
  const fs::path target = root_ / "host.json";
  platform::InjectedReplaceFailure unflushed(target, platform::ReplaceStep::FolderFlush, EIO);
  json::StoreFile store(target);
  auto saved = store.save([] { return Counter{7, {"a"}}; });
  // Dropped before the first check, so that an assertion ending the test early cannot leave the
  // logger registered. spdlog refuses a second logger of the same name.
  spdlog::drop(std::string(json::store_log_target));
  // The streamed message is evaluated only when the check fails, so `error()` is not read after a
  // good save.
  EXPECT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(contents(target), R"({"revision":7,"names":["a"]})");
  EXPECT_FALSE(fs::exists(root_ / "host.tmp"));
  auto logged = lines->last_raw();
  // An assertion and not an expectation, since `logged[0]` below needs an entry to exist.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::warn);
  EXPECT_EQ(std::string(logged[0].payload.begin(), logged[0].payload.end()),
            target.string() + " was saved, but its folder could not be flushed to disk: Input/output error");
}

// The temporary file cannot be made in a folder the host may not write to.
TEST_F(StoreTest, AReadOnlyFolderFailsBeforeTheTargetIsTouched) {
  const fs::path target = root_ / "stars-1.json";
  // The failure is injected rather than made with folder permissions, which would not stop a test
  // run as root.
  auto error = refused_over_old_text(target, platform::ReplaceStep::Create, EACCES);
  EXPECT_EQ(error.code, std::errc::permission_denied);
  EXPECT_FALSE(fs::exists(root_ / "stars-1.tmp"));
}

// A drive that fills up while the text is written: the target keeps its old text.
TEST_F(StoreTest, AFullDriveLeavesTheTargetAsItWas) {
  // The failure strikes while the temporary file is being filled, before any rename. Whether that
  // file stays behind is not checked here.
  auto error = refused_over_old_text(root_ / "library-1.json", platform::ReplaceStep::Write, ENOSPC);
  EXPECT_EQ(error.code, std::errc::no_space_on_device);
  EXPECT_EQ(error.message, "No space left on device");
}

// A field format whose `write` fails for any value, to stand for data that cannot be expressed in
// JSON. The text given to `fail` is the message the caller of `save` gets to see.
struct Unwritable {
  static constexpr bool fallible = true;
  static bool read(json::Reader&, int&) { return true; }
  static bool write(json::Writer& w, const int&) {
    w.fail("path contains invalid UTF-8 characters");
    return false;
  }
};

struct Broken {
  int path = 0;
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("Broken", field_with<Unwritable>("path", &Broken::path));
  }
};

TEST_F(StoreTest, ARecordThatCannotBeWrittenLeavesNoFile) {
  const fs::path target = root_ / "host.json";
  // The text is written as given, with no check that it is JSON.
  ASSERT_TRUE(json::write_store_text(target, "old"));
  json::StoreFile store(target);
  auto saved = store.save([] { return Broken{}; });
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().is_io());
  EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(contents(target), "old");
  // Unlike a failed rename, a record that cannot be written leaves no temporary file either.
  EXPECT_FALSE(fs::exists(root_ / "host.tmp"));
}

// A per-vault store: each snapshot names its file, and one that names none leaves every file alone.
TEST_F(StoreTest, ASaverWritesWhereItsSnapshotSaysAndASkippedSnapshotWritesNothing) {
  json::StoreSaver saves({.create_folders = false});
  std::optional<fs::path> file = root_ / "watched-1.json";  // the owner's current file; none: no vault
  Counter counter{1, {"a"}};
  int saved = 0;
  // Reads `file` and `counter` by reference each time it is called, so changing them between saves
  // redirects the same saver to another file.
  auto snapshot = [&]() -> std::optional<json::StoreSnapshot<Counter>> {
    if (!file) return std::nullopt;
    return json::StoreSnapshot<Counter>{*file, counter};
  };
  ASSERT_TRUE(saves.save(snapshot, [&] { ++saved; }));
  file = root_ / "watched-2.json";
  counter = {2, {"b"}};
  ASSERT_TRUE(saves.save(snapshot, [&] { ++saved; }));
  EXPECT_EQ(contents(root_ / "watched-1.json"), R"({"revision":1,"names":["a"]})");
  EXPECT_EQ(contents(root_ / "watched-2.json"), R"({"revision":2,"names":["b"]})");
  EXPECT_EQ(saved, 2);

  file.reset();
  counter = {3, {"c"}};
  // Skipping counts as success: the result is true, though nothing is written and the follow-up
  // does not run.
  EXPECT_TRUE(saves.save(snapshot, [&] { ++saved; }));
  EXPECT_EQ(saved, 2) << "nothing was written, so nothing was saved";
  EXPECT_EQ(contents(root_ / "watched-2.json"), R"({"revision":2,"names":["b"]})");
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename());
  // A directory is listed in no fixed order. Comparing the whole list also shows up any leftover
  // temporary file or unexpected target.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"watched-1.json", "watched-2.json"}));

  // The saver's options hold for every file: this one does not create a missing folder.
  auto failed = saves.save([&] { return json::StoreSnapshot<std::string>{root_ / "gone" / "watched-3.json", "{}"}; },
                           [&] { ++saved; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(saved, 2) << "a failed save does not run what follows a save";
}

// An owner whose change reaches memory only once its file holds it: no other save may take its copy
// in between, or it would write the settings without the change.
TEST_F(StoreTest, WhatFollowsASaveRunsBeforeAnyOtherSnapshotIsTaken) {
  const fs::path target = root_ / "host.json";
  json::StoreFile store(target);
  std::mutex owner_lock;
  std::vector<std::string> in_memory;  // guarded by owner_lock
  // The change goes into the copy alone; `in_memory` gains it only in the follow-up of the save.
  // The lock is held just for the copying, so the follow-up can take it again.
  auto copy_with = [&](const std::string& change) {
    std::lock_guard lock(owner_lock);
    Counter copy{0, in_memory};
    if (!change.empty()) copy.names.push_back(change);
    return copy;
  };
  std::atomic<bool> second_took{false};
  // Declared out here because it must be joined after the first save returns. Joining it inside
  // the follow-up would wait forever, as the second save is itself waiting for the first to
  // finish.
  std::thread second;
  ASSERT_TRUE(store.save([&] { return copy_with("first"); },
                         [&] {
                           second = std::thread([&] {
                             ASSERT_TRUE(store.save([&] {
                               second_took = true;
                               return copy_with("");
                             }));
                           });
                           // Were the save lock let go already, the second save would take its copy now.
                           std::this_thread::sleep_for(std::chrono::milliseconds(50));
                           // The second save must still be waiting at this point, with its
                           // snapshot function not yet called.
                           EXPECT_FALSE(second_took.load());
                           std::lock_guard lock(owner_lock);
                           in_memory.push_back("first");
                         }));
  second.join();
  // The second save writes last and adds nothing of its own, so "first" is there only if its copy
  // was taken after the follow-up. A copy taken earlier would have left `names` empty.
  EXPECT_EQ(contents(target), R"({"revision":0,"names":["first"]})");
}

// Each snapshot is a long text of one repeated digit run, so an interleaved write would show as a mix.
TEST_F(StoreTest, ConcurrentSavesNeverInterleaveAndTheLastSnapshotWins) {
  const fs::path target = root_ / "collections-1.json";
  json::StoreFile store(target);
  std::mutex owner_lock;
  std::uint64_t revision = 0;  // guarded by owner_lock
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  auto snapshot = [&] {
    std::lock_guard lock(owner_lock);
    ++revision;
    // The letter follows from the revision: revision 27 gives 27 % 26 = 1, so 'b'. A reader can
    // thus check all 200 names against the revision in the same text.
    return Counter{revision, std::vector<std::string>(200, std::string(100, static_cast<char>('a' + revision % 26)))};
  };
  std::thread watcher([&] {
    while (!done) {
      const std::string text = contents(target);
      // Before the first save there is no file and the read gives an empty string, which is not a
      // torn write.
      if (text.empty()) continue;
      // A mix can show in two ways: as text that no longer parses, or as names whose letter does
      // not belong to the revision.
      auto read = json::read<Counter>(text);
      if (!read) {
        ++torn;
        continue;
      }
      for (const auto& name : read->names) {
        if (name != std::string(100, static_cast<char>('a' + read->revision % 26))) ++torn;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(store.save(snapshot));
    });
  }
  for (auto& s : savers) s.join();
  // Set only after all savers have joined, so the watcher keeps reading for as long as they write.
  done = true;
  watcher.join();

  EXPECT_EQ(torn.load(), 0);
  auto last = json::read<Counter>(contents(target));
  ASSERT_TRUE(last);
  // Four threads with 25 saves each take 100 snapshots. The highest revision ends up in the file
  // only if snapshots are written in the order they are taken; a copy taken before waiting for its
  // turn could land after a newer one.
  EXPECT_EQ(last->revision, 100u);
  EXPECT_FALSE(fs::exists(root_ / "collections-1.tmp"));
}

}  // namespace
