/*
 * Checks the file operations, most of all those that act on a single name beneath an open folder:
 * listing, copying, reading, writing, replacing, moving without replacing and removing trees. A
 * typical test fills a TempDir, opens it once, passes that handle along with names, and then looks
 * at the outcome through std::filesystem or read_file, so the code under test does not vouch for
 * itself. Failures and missing system calls are brought about by objects whose effect ends with
 * their life. Tests that need openat2 or mounts of their own skip themselves where these are not
 * to be had.
 */
#include "pellix/platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "pellix/platform/attributes.h"
#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::read_file;
using pellix::testing::TempDir;
using pellix::testing::write_file;
namespace pf = pellix::platform;

namespace {

// The span borrows the text's memory and copies nothing, so the text has to live until the call
// that uses the span returns. Literals and the named strings below do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string racer_name(int i) { return "racer-" + std::to_string(i); }

}  // namespace

TEST(Attributes, ReadOnlyFromTheOwnerAndHiddenFromTheDotExceptUploadFiles) {
  // Mode 0444 lacks the owner's write bit, 0200, and 0644 has it. The upload name is exempt from
  // the dot rule only in its full form: .pellix-notes starts the same way and stays hidden.
  EXPECT_TRUE(file_attributes("a", 0444).readonly);
  EXPECT_FALSE(file_attributes("a", 0644).readonly);
  EXPECT_TRUE(file_attributes(".profile", 0644).hidden);
  EXPECT_FALSE(file_attributes(".pellix-00112233445566778899aabbccddeeff.part", 0644).hidden);
  EXPECT_TRUE(file_attributes(".pellix-notes", 0644).hidden);
  EXPECT_FALSE(file_attributes("a", 0644).system);
}

TEST(Files, ListingReportsLinksAsThemselvesAndSkipsDotEntries) {
  TempDir t;
  write_file(t.path / "f.txt", "12345");
  fs::create_directory(t.path / "d");
  fs::create_symlink(t.path / "d", t.path / "link");
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  auto listing = FolderListing::open(*folder);
  ASSERT_TRUE(listing);
  // A folder is read in no promised order, so the names are gathered in a set. Had the dot entries
  // come through, they would be extra names in the comparison at the end.
  std::set<std::string> names;
  // Two questions are kept apart here: next gives nothing once the listing has ended, while an
  // item that is there may itself hold an error.
  while (auto item = listing->next()) {
    ASSERT_TRUE(*item);
    names.insert((*item)->name);
    if ((*item)->name == "f.txt") {
      EXPECT_EQ((*item)->meta.size, 5u);
    }
    if ((*item)->name == "d") {
      EXPECT_TRUE((*item)->meta.folder);
    }
    if ((*item)->name == "link") {
      EXPECT_TRUE((*item)->meta.link);
      EXPECT_FALSE((*item)->meta.folder);
      // The system gives a link the length of its target path as its size. The listing reports 0
      // instead, so that length is never taken for content.
      EXPECT_EQ((*item)->meta.size, 0u);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"f.txt", "d", "link"}));
  EXPECT_EQ(open_folder(t.path / "missing").error().code, std::errc::no_such_file_or_directory);
}

// A folder that opens but cannot be read (another process's map_files in /proc, which even root may
// not list; a read the seam fails after the first entry) ends its listing at the failure and says why,
// instead of failing the same read at every call; a listing read to its end has no failure.
TEST(Files, AListingWhoseReadFailsEndsThereAndSaysWhy) {
  TempDir t;
  for (const char* name : {"a", "b", "c"}) write_file(t.path / name, "x");
  struct Case {
    const char* what;
    fs::path folder;
    std::function<int()> before_read;
    std::size_t items;  // delivered before the failure, at most
    std::optional<std::errc> failure;
  };
  // Counts the calls of the check: the first returns 0, the second EIO and any later one 0 again.
  // A listing that tried once more after its failure would therefore not be stopped by the check,
  // and the last expectation of the loop would notice.
  int reads = 0;
  const Case cases[] = {
      {"read to its end", t.path, nullptr, 3, std::nullopt},
      {"a read failed by the seam", t.path, [&reads] { return reads++ == 1 ? EIO : 0; }, 1, std::errc::io_error},
      {"another process's map_files", "/proc/1/map_files", nullptr, 0, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = open_folder(c.folder);
    if (!folder) continue;  // not this machine's to open
    auto listing = FolderListing::open(*folder);
    ASSERT_TRUE(listing);
    // The argument is evaluated first, so the checked listing is built from the old one before
    // emplace replaces it.
    if (c.before_read) listing.emplace(FolderListing::reads_checked(std::move(*listing), c.before_read));
    std::size_t items = 0, calls = 0;
    while (auto item = listing->next()) {
      // The bound turns a listing that repeats its failure for ever into a failed test instead of
      // one that hangs.
      ASSERT_LT(++calls, 1000u) << "the listing never ends";
      if (*item) ++items;
    }
    // Only an upper bound, since a failing listing may end before it has delivered anything. The
    // exact count is asked for only where no failure is expected.
    EXPECT_LE(items, c.items);
    if (!c.failure) {
      EXPECT_EQ(items, c.items);
      EXPECT_FALSE(listing->failure());
      continue;
    }
    if (c.folder.native().starts_with("/proc") && !listing->failure() && items > 0) continue;  // the machine lets it list
    ASSERT_TRUE(listing->failure());
    EXPECT_EQ(listing->failure()->code, *c.failure);
    EXPECT_FALSE(listing->next());
  }
}

// A copy into a file of its own carries the mode and the times; what a copy writes to is never opened
// through a link, and a folder is no file to copy.
TEST(Files, CopyCarriesModeAndTimesAndNeverWritesThroughALink) {
  TempDir t;
  write_file(t.path / "a", "new content");
  ::chmod((t.path / "a").c_str(), 0640);
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  {
    // The inner scope closes this handle before the copy starts. The time set lies far in the
    // past, so a copy that merely got the present time cannot pass.
    auto dated = File::open_write_at(*folder, "a");
    ASSERT_TRUE(dated);
    ASSERT_TRUE(pf::set_modified_time(*dated, 1'000'000'000));
  }
  auto in = File::open_read_at(*folder, "a");
  ASSERT_TRUE(in);
  auto out = File::create_new_at(*folder, "b");
  ASSERT_TRUE(out);
  ASSERT_TRUE(pf::copy_contents(*in, *out));
  // The result of closing is checked as well, because some file systems report a failed write only
  // then.
  ASSERT_TRUE(out->close());
  EXPECT_EQ(read_file(t.path / "b"), "new content");
  auto meta = pf::metadata(t.path / "b", true);
  ASSERT_TRUE(meta);
  // A new file commonly ends up as 0644 under the usual umask, so finding 0640 shows that the mode
  // was carried over from the source.
  EXPECT_EQ(meta->mode & 0777, 0640u);
  EXPECT_EQ(meta->mtime_seconds, 1'000'000'000);

  write_file(t.path / "outside", "keep");
  fs::create_symlink(t.path / "outside", t.path / "trap");
  // The two refusals differ: opening for writing finds the link and will not follow it, while
  // creating finds the name taken, whatever holds it. In both cases the file behind the link keeps
  // its text.
  EXPECT_EQ(File::open_write_at(*folder, "trap").error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(File::create_new_at(*folder, "trap").error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(t.path / "outside"), "keep");

  fs::create_directory(t.path / "dir");
  EXPECT_EQ(File::open_read_at(*folder, "dir").error().code, std::errc::is_a_directory);
}

TEST(Files, ModifiedTimeBeforeNineteenSeventyAndOutOfRange) {
  TempDir t;
  write_file(t.path / "a", "x");
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  auto file = File::open_write_at(*folder, "a");
  ASSERT_TRUE(file);
  // One day before the epoch. A negative number of seconds has to come back unchanged and not as a
  // huge positive one.
  ASSERT_TRUE(pf::set_modified_time(*file, -86'400));
  EXPECT_EQ(pf::metadata(t.path / "a", true)->mtime_seconds, -86'400);
  // One second past either limit is refused and not pulled back to the limit, so the file keeps
  // the time it had.
  EXPECT_FALSE(pf::set_modified_time(*file, latest_file_time + 1));
  EXPECT_FALSE(pf::set_modified_time(*file, earliest_file_time - 1));
  EXPECT_EQ(pf::metadata(t.path / "a", true)->mtime_seconds, -86'400);
  // A default File stands for no open file, so even the valid time 0 fails.
  EXPECT_FALSE(pf::set_modified_time(File(), 0));
}

TEST(Files, PositionedWritesTruncateAndExactReads) {
  TempDir t;
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  auto made = File::create_new_at(*folder, "f");
  ASSERT_TRUE(made);
  auto file = File::open_write_at(*folder, "f");
  ASSERT_TRUE(file);
  // Eleven bytes are written, then five at offset 6 make it "hello there", and cutting at 8 leaves
  // "hello th". Each write names its own offset, so none depends on where an earlier one ended.
  ASSERT_TRUE(file->write_all_at(0, bytes("hello world")));
  ASSERT_TRUE(file->write_all_at(6, bytes("there")));
  ASSERT_TRUE(file->truncate(8));
  EXPECT_EQ(read_file(t.path / "f"), "hello th");
  ASSERT_TRUE(file->start_writeback(0, 8));
  ASSERT_TRUE(file->close());
  // After closing, the calls have to fail by themselves. The old descriptor number may already
  // belong to another file, which they would otherwise act on.
  EXPECT_FALSE(file->flush());
  EXPECT_FALSE(file->start_writeback(0, 8));

  auto in = File::open_read(t.path / "f");
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> out(3);
  // The length of the buffer says how much is read: three bytes from offset 2 of "hello th" are
  // "llo".
  ASSERT_TRUE(in->read_exact_at(2, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "llo");
  std::vector<std::uint8_t> past(4);
  // Four bytes from offset 6 would reach to 10, but the file ends at 8. Two bytes are there, and a
  // partly filled buffer counts as a failure, not as a short success.
  auto early = in->read_exact_at(6, past);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "failed to fill whole buffer");

  EXPECT_EQ(File::open_read(t.path).error().code, std::errc::is_a_directory);
  fs::create_symlink(t.path / "f", t.path / "link");
  EXPECT_EQ(File::open_write_at(*folder, "link").error().code, std::errc::too_many_symbolic_link_levels);
}

TEST(Files, MoveReplacesRemovalActsOnLinksAndTreesGoWhole) {
  TempDir t;
  write_file(t.path / "a", "A");
  write_file(t.path / "b", "B");
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(move_replace_at(*folder, "a", *folder, "b"));
  EXPECT_EQ(read_file(t.path / "b"), "A");
  EXPECT_FALSE(fs::exists(t.path / "a"));

  write_file(t.path / "tree/x/y.txt", "y");
  fs::create_symlink(t.path / "tree", t.path / "tree-link");
  // Removal by path and removal beneath a folder are both given a link to a full tree. Only the
  // link may go, which is why the file inside is looked for after each.
  ASSERT_TRUE(pf::remove_file(t.path / "tree-link"));
  EXPECT_TRUE(fs::exists(t.path / "tree/x/y.txt"));
  fs::create_symlink(t.path / "tree", t.path / "tree-link");
  ASSERT_TRUE(remove_file_at(*folder, "tree-link"));
  EXPECT_TRUE(fs::exists(t.path / "tree/x/y.txt"));
  EXPECT_EQ(remove_empty_folder_at(*folder, "tree").error().code, std::errc::directory_not_empty);
  ASSERT_TRUE(remove_tree_at(*folder, "tree"));
  EXPECT_FALSE(fs::exists(t.path / "tree"));

  ASSERT_TRUE(make_folder_at(*folder, "p"));
  EXPECT_TRUE(fs::is_directory(t.path / "p"));
  EXPECT_EQ(make_folder_at(*folder, "p").error().code, std::errc::file_exists);
  // The name b belongs to a file, yet the error is the same as for a folder: what holds the name
  // makes no difference.
  EXPECT_EQ(make_folder_at(*folder, "b").error().code, std::errc::file_exists);
  ASSERT_TRUE(remove_empty_folder_at(*folder, "p"));
  EXPECT_FALSE(fs::exists(t.path / "p"));
}

// Both ways of moving without replacing keep whatever is at the name, a dangling link included, and
// of many movers racing for one name exactly one gets it.
TEST(Files, AMoveThatMustNotReplaceKeepsWhatIsThereAndOneRacerWins) {
  struct Case {
    const char* what;
    MissingMoveCalls missing;
  };
  // The second case takes the plain way out of use, so the move has to go by a hard link. Making a
  // link fails if the name exists, which gives the same promise without a special rename.
  const Case cases[] = {{"in one rename", {}}, {"by a hard link", {.rename_no_replace = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lasts for one pass of the loop, so the calls taken away in one case are back for the next.
    InjectedMissingMoveCalls lacking(c.missing);
    TempDir t;
    auto folder = open_folder(t.path);
    ASSERT_TRUE(folder);
    const auto move = [&](const std::string& from, const std::string& to) {
      return move_no_replace_at(*folder, from, *folder, to);
    };
    write_file(t.path / "a", "A");
    ASSERT_TRUE(move("a", "new"));
    EXPECT_EQ(read_file(t.path / "new"), "A");
    EXPECT_FALSE(fs::exists(t.path / "a"));

    write_file(t.path / "b", "B");
    EXPECT_TRUE(move("b", "new").error().is(std::errc::file_exists));
    EXPECT_EQ(read_file(t.path / "new"), "A");
    EXPECT_EQ(read_file(t.path / "b"), "B");
    // A check that followed the link would find nothing at its target and call the name free. The
    // link itself is what occupies the name.
    fs::create_symlink(t.path / "nowhere", t.path / "dangling");
    EXPECT_TRUE(move("b", "dangling").error().is(std::errc::file_exists));
    EXPECT_TRUE(fs::is_symlink(t.path / "dangling"));

    constexpr int racers = 8;
    // Who wins depends on how the threads are scheduled, and a single round could come out right
    // by luck, so the race is run many times.
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < racers; ++i) write_file(t.path / racer_name(i), std::to_string(i));
      // A starting line: every thread counts itself in and waits until all eight are there, so
      // that the moves begin as close together as possible.
      std::atomic<int> ready{0};
      // Threads write to neighbouring elements at the same time, which is allowed for separate
      // ints. A vector<bool> packs its elements into shared words, and the same writes would be a
      // data race.
      std::vector<int> won(racers, 0);
      std::vector<std::thread> threads;
      for (int i = 0; i < racers; ++i)
        threads.emplace_back([&, i] {
          ++ready;
          while (ready.load() < racers) std::this_thread::yield();
          won[i] = move(racer_name(i), "raced").has_value();
        });
      // Joining comes before won is read, as it makes the threads' writes visible. A thread
      // destroyed while still joinable would end the program.
      for (auto& thread : threads) thread.join();
      int winners = 0;
      for (int i = 0; i < racers; ++i) {
        if (!won[i]) continue;
        ++winners;
        // Counting successes is not enough: the file at the name has to be the one whose mover was
        // told it won.
        EXPECT_EQ(read_file(t.path / "raced"), std::to_string(i));
      }
      EXPECT_EQ(winners, 1);
      // The name has to be free again for the next round. The winner's own name is already gone,
      // and fs::remove on a missing name just returns false.
      fs::remove(t.path / "raced");
      for (int i = 0; i < racers; ++i) fs::remove(t.path / racer_name(i));
    }
  }
}

TEST(Files, AHeldFileOutlivesItsNameAndALinkIsHeldAsItself) {
  TempDir t;
  write_file(t.path / "old", "old bytes");
  write_file(t.path / "new", "N");
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  auto held = File::hold_at(*folder, "old");
  ASSERT_TRUE(held);
  // The rename takes the last name away from the held file. Its link count drops to 0, but the
  // open descriptor keeps the content alive, so its 9 bytes are still counted while the name
  // already shows the new file.
  ASSERT_TRUE(move_replace_at(*folder, "new", *folder, "old"));
  struct stat st {};
  ASSERT_EQ(::fstat(held->fd(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 9);
  EXPECT_EQ(read_file(t.path / "old"), "N");

  fs::create_symlink(t.path / "old", t.path / "link");
  auto link = File::hold_at(*folder, "link");
  ASSERT_TRUE(link);
  // The descriptor refers to the link itself, so fstat describes the link and not the file it
  // points to.
  ASSERT_EQ(::fstat(link->fd(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(File::hold_at(*folder, "missing").error().code, std::errc::no_such_file_or_directory);
}

TEST(Files, CanonicalResolvesLinksAndFailsOnMissingParts) {
  TempDir t;
  fs::create_directories(t.path / "real/inner");
  fs::create_symlink(t.path / "real", t.path / "alias");
  // Worked through from the left: alias leads to real, the dot changes nothing, and inner followed
  // by .. comes back to real. The expected value is made canonical too, because the temporary
  // folder may itself lie behind a link.
  auto c = pf::canonical(t.path / "alias" / "." / "inner" / "..");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, fs::canonical(t.path / "real"));
  EXPECT_EQ(pf::canonical(t.path / "nope" / "x").error().code, std::errc::no_such_file_or_directory);
}

TEST(Files, AWholeReplaceLeavesTheNewFileAndNoTemporary) {
  TempDir t;
  write_file(t.path / "a.json", "old");
  auto replaced = pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "new");
  ASSERT_TRUE(replaced) << replaced.error().message();
  // Success can still carry a remark: this holds an error if the rename was done but the folder
  // could not be flushed.
  EXPECT_FALSE(replaced->folder_unflushed);
  EXPECT_EQ(read_file(t.path / "a.json"), "new");
  EXPECT_FALSE(fs::exists(t.path / "a.tmp"));

  // An exact mode holds against the umask and a leftover temporary file's own mode.
  write_file(t.path / "a.tmp", "a longer text left by an attempt that failed");
  ::chmod((t.path / "a.tmp").c_str(), 0644);
  // The leftover text is longer than the new content, so writing over it without cutting it would
  // leave a tail behind the braces. The mask 07777 also covers the setuid, setgid and sticky bits,
  // which an exact mode has to leave off.
  ASSERT_TRUE(pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "{}", {.mode = 0600, .exact_mode = true}));
  EXPECT_EQ(read_file(t.path / "a.json"), "{}");
  EXPECT_EQ(pf::metadata(t.path / "a.json", true)->mode & 07777, 0600u);
}

// Whatever stands at the temporary name is never written through: a link to another file, a dangling
// link, another file's second name. Each goes as itself and the new file is made in its place; a
// folder there fails the replace and leaves the target as it was.
TEST(Files, AReplaceNeverWritesThroughWhatStandsAtTheTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& temporary, const fs::path& other)> place;
    bool replaced;
  };
  const Case cases[] = {
      {"a link to another file", [](const fs::path& tmp, const fs::path& other) { fs::create_symlink(other, tmp); }, true},
      {"a dangling link", [](const fs::path& tmp, const fs::path& other) { fs::create_symlink(other.string() + "-not-yet", tmp); }, true},
      {"another file's second name", [](const fs::path& tmp, const fs::path& other) { fs::create_hard_link(other, tmp); }, true},
      {"a folder", [](const fs::path& tmp, const fs::path&) { fs::create_directory(tmp); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path other = t.path / "elsewhere" / "precious";
    fs::create_directories(other.parent_path());
    write_file(other, "precious");
    write_file(t.path / "a.json", "old");
    c.place(t.path / "a.tmp", other);
    auto replaced = pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "new", {.keep_temporary = true});
    EXPECT_EQ(replaced.has_value(), c.replaced);
    // For the second name this is the check that counts: both names share one file, so even
    // cutting the temporary file to nothing would have emptied this one.
    EXPECT_EQ(read_file(other), "precious");
    // This is where the dangling link points. Had the write followed the link, a new file would
    // have appeared here.
    EXPECT_FALSE(fs::exists(other.string() + "-not-yet"));
    EXPECT_EQ(read_file(t.path / "a.json"), c.replaced ? "new" : "old");
    // Were the link itself renamed over the target, reading through it could still give the right
    // text, so the kind of entry is checked as well.
    EXPECT_FALSE(fs::is_symlink(t.path / "a.json"));
    if (c.replaced) {
      // symlink_status looks at the name itself. A plain exists would follow a dangling link, find
      // nothing and wrongly report the name as free.
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "a.tmp")));
    }
  }
}

// Each step that can fail before the rename leaves the target as it was, and the temporary file only
// where the options keep it; a folder that cannot be flushed after the rename is told, not a failure.
TEST(Files, AnInjectedFailureFailsTheReplaceAtItsStep) {
  struct Case {
    ReplaceStep step;
    int error_number;
    bool keep_temporary;
    const char* left_temporary;  // nullptr: none
  };
  // What is kept shows how far the replace got. Failing at Create leaves nothing even when keeping
  // is asked for, at Write an empty file, and at Flush or Rename the whole new text.
  const Case cases[] = {
      {ReplaceStep::Create, EACCES, true, nullptr},  {ReplaceStep::Write, ENOSPC, false, nullptr},
      {ReplaceStep::Write, ENOSPC, true, ""},        {ReplaceStep::Flush, EIO, false, nullptr},
      {ReplaceStep::Flush, EIO, true, "new"},        {ReplaceStep::Rename, EXDEV, false, nullptr},
      {ReplaceStep::Rename, EXDEV, true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir t;
    write_file(t.path / "a.json", "old");
    // The failure is tied to the target's path, not to the temporary one, and to one step of the
    // replace.
    InjectedReplaceFailure injected(t.path / "a.json", c.step, c.error_number);
    auto replaced = pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "new", {.keep_temporary = c.keep_temporary});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code.value(), c.error_number);
    EXPECT_EQ(read_file(t.path / "a.json"), "old");
    // The empty string and nullptr mean different things here: an empty file has to be there, or
    // no file at all.
    if (c.left_temporary) EXPECT_EQ(read_file(t.path / "a.tmp"), c.left_temporary);
    else EXPECT_FALSE(fs::exists(t.path / "a.tmp"));
  }

  TempDir t;
  // The extra dot in the path shows that the injection goes by the place and not by the spelling.
  // It sits in an optional so that the test can end it early, while the rest of the scope goes on.
  std::optional<InjectedReplaceFailure> unflushed(std::in_place, t.path / "." / "a.json", ReplaceStep::FolderFlush, EIO);
  // A second injection alive at the same time, for another target. It must neither fail the
  // replace of a.json nor push the first one aside.
  InjectedReplaceFailure elsewhere(t.path / "b.json", ReplaceStep::Rename, EXDEV);
  auto replaced = pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "new");
  // The rename is already done when the folder is flushed, so the new content is in place and
  // calling this a failure would mislead the caller.
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(replaced->folder_unflushed);
  EXPECT_EQ(replaced->folder_unflushed->message(), "Input/output error");
  EXPECT_EQ(read_file(t.path / "a.json"), "new");
  unflushed.reset();
  replaced = pf::replace_whole(t.path / "a.tmp", t.path / "a.json", "newer");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->folder_unflushed) << "the failure ends with its holder";
  EXPECT_EQ(read_file(t.path / "a.json"), "newer");
}

TEST(Files, AWholeReadGoesToTheEndAndAFolderFails) {
  TempDir t;
  const std::string big(200'000, 'x');
  write_file(t.path / "big", big);
  EXPECT_EQ(pf::read_whole_file(t.path / "big").value(), big);
  write_file(t.path / "empty", "");
  EXPECT_EQ(pf::read_whole_file(t.path / "empty").value(), "");
  // A file whose size says nothing of its content.
  EXPECT_TRUE(pf::read_whole_file("/proc/self/status")->starts_with("Name:"));
  EXPECT_EQ(pf::read_whole_file(t.path).error().code, std::errc::is_a_directory);
  EXPECT_EQ(pf::read_whole_file(t.path / "missing").error().code, std::errc::no_such_file_or_directory);
  // Bounded: a file of exactly the bound is read, one byte more is refused, past a buffer's length too.
  for (std::size_t most : {std::size_t{10}, big.size() - 1, big.size(), big.size() + 1}) {
    SCOPED_TRACE(most);
    // With a bound of 10, ten bytes are read and the 200'000 of big are refused. With 199'999 big
    // is one byte too long, with 200'000 it just fits, and with 200'001 there is a byte to spare.
    write_file(t.path / "bounded", big.substr(0, std::min(most, big.size())));
    EXPECT_EQ(pf::read_whole_file(t.path / "bounded", most).value().size(), std::min(most, big.size()));
    auto longer = pf::read_whole_file(t.path / "big", most);
    if (most < big.size()) {
      EXPECT_EQ(longer.error().code, std::errc::file_too_large);
    } else {
      EXPECT_EQ(longer.value(), big);
    }
  }
  // Files in /proc report a size of 0, so a bound checked against the size alone would let this
  // through. The bytes really read have to be counted.
  EXPECT_EQ(pf::read_whole_file("/proc/self/status", 4).error().code, std::errc::file_too_large);
}

TEST(Files, WriteAllPutsEveryByteWhereTheFileStands) {
  TempDir t;
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  auto file = File::create_new_at(*folder, "f");
  ASSERT_TRUE(file);
  // That is 196'613 bytes, no multiple of 65536, so writing in pieces of that size or of a smaller
  // power of two above 4 ends in a partial one.
  const std::string big(3 * 65536 + 5, 'y');
  ASSERT_TRUE(pf::write_all(file->fd(), "head:"));
  // No offset is given: the first write moved the file's position to 5, and this one goes on from
  // there. The file ends up with both texts in order.
  ASSERT_TRUE(pf::write_all(file->fd(), bytes(big)));
  EXPECT_EQ(read_file(t.path / "f"), "head:" + big);
  ASSERT_TRUE(file->close());
  EXPECT_EQ(pf::write_all(-1, "x").error().code, std::errc::bad_file_descriptor);
}

// ---- Acting beneath an open folder ----

TEST(FilesBeneath, OneCallBeneathAFolderNeverFollowsALinkAndNamesAreSingle) {
  TempDir t;
  write_file(t.path / "in/deep/f.txt", "f");
  fs::create_symlink(t.path / "in/deep", t.path / "in/alias");
  fs::create_symlink("/etc", t.path / "in/away");
  auto folder = open_folder(t.path / "in");
  ASSERT_TRUE(folder);
  struct Case {
    // With keep_last_link a link at the end of the path is opened as itself, even one to /etc,
    // since nothing is followed. A link earlier in the path would have to be followed to go on, so
    // it is refused.
    const char* path;
    bool keep_last_link;
    std::optional<std::errc> error;
  } cases[] = {
      {"deep/f.txt", false, std::nullopt},
      {"alias/f.txt", false, std::errc::too_many_symbolic_link_levels},
      {"alias", false, std::errc::too_many_symbolic_link_levels},
      {"alias", true, std::nullopt},
      {"away", true, std::nullopt},
      {"deep/missing", false, std::errc::no_such_file_or_directory},
      {"deep/f.txt/x", false, std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_beneath(*folder, c.path, c.keep_last_link);
    // The call itself shows whether the kernel can do this. Skipping returns from the test
    // function, so the checks after the loop are not run either.
    if (!opened && opened.error().is(std::errc::function_not_supported)) GTEST_SKIP() << "the kernel has no openat2";
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().is(*c.error)) << opened.error().message();
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
    }
  }
  // Escapes are refused by the kernel, whatever they lead to.
  EXPECT_FALSE(open_beneath(*folder, "../in/deep", false));

  auto link = open_entry_at(*folder, "alias");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->metadata()->link);
  // Asking for a folder does not make the call follow the link. The entry is a link and no folder,
  // although it leads to one.
  EXPECT_EQ(open_entry_at(*folder, "alias", true).error().code, std::errc::not_a_directory);
  EXPECT_EQ(read_link_at(*folder, "away").value(), "/etc");
  // These names would lead up, mean the folder itself, reach deeper than one level or name
  // nothing. A name has to be a single entry of the folder, and calls that read and calls that
  // remove keep to the same rule.
  for (std::string_view name : {"..", ".", "deep/f.txt", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(open_entry_at(*folder, name));
    EXPECT_FALSE(File::open_read_at(*folder, name));
    EXPECT_FALSE(remove_file_at(*folder, name));
  }
  auto deep = open_entry_at(*folder, "deep", true);
  ASSERT_TRUE(deep);
  auto up = open_parent(*deep);
  ASSERT_TRUE(up);
  // The inode shows that going up from deep arrives at the folder the test started from, reached
  // this time through the handle alone.
  EXPECT_EQ(up->metadata()->inode, folder->metadata()->inode);
  auto file = File::open_read_at(*deep, "f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size().value(), 1u);
  auto own = file->duplicate();
  ASSERT_TRUE(own);
  std::uint8_t got = 0;
  // The buffer is one byte long, just the size of the file, so an exact read through the duplicate
  // succeeds only if it refers to the same content.
  ASSERT_TRUE(own->read_exact_at(0, std::span(&got, 1)));
  EXPECT_EQ(got, 'f');
  EXPECT_EQ(File::open_read_at(*folder, "alias").error().code, std::errc::too_many_symbolic_link_levels);
}

// A folder listed beneath another in one call: the folder itself when nothing is named, never through
// a link, never a file, never outside.
TEST(FilesBeneath, AListingBeneathAFolderOpensOnlyAFolderReachedWithoutALink) {
  TempDir t;
  write_file(t.path / "in/deep/f.txt", "f");
  write_file(t.path / "in/top.txt", "t");
  fs::create_symlink(t.path / "in/deep", t.path / "in/alias");
  auto folder = open_folder(t.path / "in");
  ASSERT_TRUE(folder);
  // Passes on the error of opening, or gives the names sorted, because the folder's own order is
  // not promised and the results are compared as lists.
  auto names_in = [&](std::string_view relative) -> std::expected<std::vector<std::string>, IoError> {
    auto listing = FolderListing::open_beneath(*folder, relative);
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::string> names;
    while (auto item = listing->next()) names.push_back((*item)->name);
    std::sort(names.begin(), names.end());
    return names;
  };
  // The first call also finds out whether the kernel has openat2, so the later ones can take it
  // for granted.
  auto root = names_in("");
  if (!root && root.error().is(std::errc::function_not_supported)) GTEST_SKIP() << "the kernel has no openat2";
  EXPECT_EQ(root.value(), (std::vector<std::string>{"alias", "deep", "top.txt"}));
  EXPECT_EQ(names_in("deep").value(), (std::vector<std::string>{"f.txt"}));
  // The link is refused for being a link, though its target is a folder that could be listed. The
  // error tells this apart from the plain file below.
  EXPECT_TRUE(names_in("alias").error().is(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(names_in("top.txt").error().is(std::errc::not_a_directory));
  EXPECT_TRUE(names_in("missing").error().is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(names_in(".."));
}

// Opening for reading never waits for a FIFO's writer nor reads a device: only a regular file opens.
TEST(FilesBeneath, OnlyARegularFileOpensForReading) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0644), 0);
  fs::create_directory(t.path / "dir");
  // Making a device node needs rights that an ordinary user lacks, so the device is tried only if
  // this worked. Numbers 1 and 5 are those of /dev/zero, which never comes to an end when read.
  const bool device = ::mknod((t.path / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  std::vector<std::string> specials = {"pipe"};
  if (device) specials.push_back("zero");
  for (const auto& name : specials) {
    SCOPED_TRACE(name);
    // ASSERT_FALSE returns only from this lambda, so a wrongly opened file ends one check and the
    // others still run.
    auto refused = [](const std::expected<File, IoError>& opened) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, std::errc::permission_denied);
      EXPECT_EQ(opened.error().message(), "not a regular file");
    };
    refused(File::open_read(t.path / name));
    refused(File::open_read_at(*folder, name));
    EXPECT_FALSE(pf::read_whole_file(t.path / name));
    // Its metadata can still be had: only opening for reading is refused, so a listing can show
    // such an entry for what it is.
    EXPECT_FALSE(metadata_at(*folder, name, false)->regular);
  }
  EXPECT_EQ(File::open_read_at(*folder, "dir").error().code, std::errc::is_a_directory);
}

TEST(FilesBeneath, ATreeIsRemovedByDescriptorsAndLinksInsideGoAsThemselves) {
  TempDir t;
  write_file(t.path / "keep/precious.txt", "p");
  write_file(t.path / "tree/a/b/c/d.txt", "d");
  write_file(t.path / "tree/a/e.txt", "e");
  // Twenty folders side by side, each with one inside, add breadth to the depth of the other
  // branch, so the removal has to come back and go on many times within one folder.
  for (int i = 0; i < 20; ++i) fs::create_directories(t.path / "tree/wide" / std::to_string(i) / "x");
  // The target lies outside the tree. Following this link while removing would delete
  // precious.txt, which is checked afterwards.
  fs::create_symlink(t.path / "keep", t.path / "tree/a/b/to-keep");
  fs::create_symlink(t.path / "nowhere", t.path / "tree/dangling");
  auto folder = open_folder(t.path);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(remove_tree_at(*folder, "tree"));
  EXPECT_FALSE(fs::exists(t.path / "tree"));
  EXPECT_EQ(read_file(t.path / "keep/precious.txt"), "p");
  // A link given as the tree goes as itself; a name already gone is what was asked.
  fs::create_symlink(t.path / "keep", t.path / "link");
  ASSERT_TRUE(remove_tree_at(*folder, "link"));
  EXPECT_FALSE(fs::is_symlink(t.path / "link"));
  EXPECT_TRUE(fs::exists(t.path / "keep/precious.txt"));
  EXPECT_TRUE(remove_tree_at(*folder, "gone"));
}

// Every way round a missing call gives one winner among racers for one name, a dangling link at the
// name is kept or given way as asked, and what is there already always stays.
TEST(FilesBeneath, AMoveThatMustNotReplaceHasOneWinnerWhateverTheDriveLacks) {
  struct Case {
    const char* what;
    MissingMoveCalls missing;
  } cases[] = {
      {"every call", {}},
      {"without renaming that does not replace", {.rename_no_replace = true}},
      {"without that or swapping", {.rename_no_replace = true, .rename_exchange = true}},
      {"without swapping", {.rename_exchange = true}},
      {"with nothing but a plain rename", {.rename_no_replace = true, .rename_exchange = true, .hard_links = true}},
  };
  constexpr int racers = 6;
  constexpr int rounds = 15;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InjectedMissingMoveCalls lacking(c.missing);
    TempDir t;
    auto folder = open_folder(t.path);
    ASSERT_TRUE(folder);
    write_file(t.path / "a", "A");
    write_file(t.path / "there", "T");
    // Replace gives way only to a dangling link: a real file at the name still makes the move
    // fail.
    EXPECT_TRUE(move_no_replace_at(*folder, "a", *folder, "there", DanglingLink::Replace).error().is(std::errc::file_exists));
    EXPECT_EQ(read_file(t.path / "there"), "T");
    fs::create_symlink(t.path / "nowhere", t.path / "dangling");
    EXPECT_TRUE(move_no_replace_at(*folder, "a", *folder, "dangling").error().is(std::errc::file_exists));
    EXPECT_TRUE(fs::is_symlink(t.path / "dangling"));
    // This link leads to an existing file, so it is not dangling and stays even when Replace is
    // asked for.
    fs::create_symlink(t.path / "there", t.path / "live");
    EXPECT_TRUE(move_no_replace_at(*folder, "a", *folder, "live", DanglingLink::Replace).error().is(std::errc::file_exists));
    // After the move the name holds the file itself. Had the move gone through the link, the file
    // would be at nowhere instead.
    ASSERT_TRUE(move_no_replace_at(*folder, "a", *folder, "dangling", DanglingLink::Replace));
    EXPECT_EQ(read_file(t.path / "dangling"), "A");
    // Linux makes no hard links to folders, so moving one needs another way than a file does when
    // the special renames are missing.
    fs::create_directories(t.path / "d/inner");
    ASSERT_TRUE(move_no_replace_at(*folder, "d", *folder, "moved"));
    EXPECT_TRUE(fs::is_directory(t.path / "moved/inner"));

    for (int round = 0; round < rounds; ++round) {
      // Folders and files race, onto a free name or onto a dangling link.
      const bool onto_link = round % 2 == 1;
      // Of the 15 rounds, the seven odd ones begin with a dangling link at the name. Several
      // movers may then find it there together, and still only one may take its place.
      if (onto_link) fs::create_symlink(t.path / "nowhere", t.path / "raced");
      for (int i = 0; i < racers; ++i) {
        // Even numbers are files and odd ones folders, three of each. Each carries its number, a
        // folder in the file mark inside it, so the winner can be recognised afterwards.
        if (i % 2 == 0) write_file(t.path / racer_name(i), std::to_string(i));
        else write_file(t.path / racer_name(i) / "mark", std::to_string(i));
      }
      std::atomic<int> ready{0};
      std::vector<int> won(racers, 0);
      std::vector<std::thread> threads;
      for (int i = 0; i < racers; ++i)
        threads.emplace_back([&, i] {
          ++ready;
          while (ready.load() < racers) std::this_thread::yield();
          won[i] = move_no_replace_at(*folder, racer_name(i), *folder, "raced", DanglingLink::Replace).has_value();
        });
      for (auto& thread : threads) thread.join();
      int winners = 0;
      for (int i = 0; i < racers; ++i) {
        if (!won[i]) {
          EXPECT_TRUE(fs::exists(t.path / racer_name(i))) << "a loser keeps its entry, round " << round;
          continue;
        }
        ++winners;
        // The winner's old name has to be gone, or the entry would have been copied or linked and
        // not moved.
        EXPECT_FALSE(fs::exists(t.path / racer_name(i)));
        EXPECT_EQ(read_file(i % 2 == 0 ? t.path / "raced" : t.path / "raced" / "mark"), std::to_string(i));
      }
      EXPECT_EQ(winners, 1) << "round " << round;
      // What was raced for may be a file or a folder with content, and remove_all takes either. It
      // also accepts that the winner's old name no longer exists.
      fs::remove_all(t.path / "raced");
      for (int i = 0; i < racers; ++i) fs::remove_all(t.path / racer_name(i));
      // Nothing of the host's own is left behind.
      for (const auto& item : fs::directory_iterator(t.path))
        EXPECT_FALSE(item.path().filename().string().starts_with(".pellix-")) << item.path();
    }
  }
}

// A folder bound in from elsewhere on the same drive, and a drive of its own, are other mounts: a
// listing numbers them apart, and a removal never walks into one, whichever folder of the tree it
// lies in, so nothing it shows is removed.
TEST(FilesOwnMounts, ARemovalNeverWalksIntoAnotherMount) {
  // Mounting needs special rights, and outside a namespace of its own the mounts would show up for
  // the rest of the machine, so the test runs only when the variable says it may.
  if (!std::getenv("PELLIX_OWN_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own";
  TempDir t;
  write_file(t.path / "outside/keep.txt", "kept");
  struct Case {
    const char* what;
    const char* at;  // where it is mounted, beneath t.path
    const char* removed;
  };
  const Case cases[] = {
      {"a folder bound deep inside", "tree/a/b/bound", "tree"},
      {"a folder bound at the top", "tree", "tree"},
      {"a drive of its own inside", "tree/a/ram", "tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, as the end of the pass removes the tree.
    write_file(t.path / "tree/a/b/c.txt", "c");
    write_file(t.path / "tree/a/d.txt", "d");
    fs::create_directories(t.path / c.at);
    const bool ram = std::string_view(c.at).ends_with("ram");
    // A bind mount shows the same drive and has the same device number as its surroundings, so
    // only the mount's own number can give it away. The tmpfs differs in both.
    const int mounted = ram ? ::mount("pellix-ram", (t.path / c.at).c_str(), "tmpfs", 0, "size=1m")
                            : ::mount((t.path / "outside").c_str(), (t.path / c.at).c_str(), nullptr, MS_BIND, nullptr);
    ASSERT_EQ(mounted, 0) << std::strerror(errno);
    // Written after mounting, so the file lies on the mounted drive. Written before, it would be
    // hidden beneath the mount.
    if (ram) write_file(t.path / c.at / "keep.txt", "kept");
    auto folder = open_folder(t.path);
    ASSERT_TRUE(folder);
    auto listing = FolderListing::open(*folder);
    ASSERT_TRUE(listing);
    std::optional<std::uint64_t> outside, tree;
    while (auto item = listing->next()) {
      ASSERT_TRUE(*item);
      if ((*item)->name == "outside") outside = (*item)->mount;
      if ((*item)->name == "tree") tree = (*item)->mount;
    }
    ASSERT_TRUE(outside && tree);
    // Only in the second case is tree itself the mount point, so only there may its number differ
    // from that of outside. In the other cases the mount lies deeper and does not show at this
    // level.
    EXPECT_EQ(*outside == *tree, std::string_view(c.at) != "tree");
    auto bound = open_folder(t.path / c.at);
    ASSERT_TRUE(bound);
    EXPECT_NE(bound->mount().value(), folder->mount().value());

    auto removed = remove_tree_at(*folder, c.removed);
    ASSERT_FALSE(removed);
    // The removal as a whole fails when it meets the mount. What it had already removed elsewhere
    // in the tree is not checked, only that nothing under the mount is lost.
    EXPECT_TRUE(removed.error().is(std::errc::device_or_resource_busy)) << removed.error().message();
    EXPECT_EQ(read_file(t.path / c.at / "keep.txt"), "kept");
    // The handle bound is still open on the mount and would make a plain unmount fail as busy, so
    // the mount is detached. This has to come before the remove_all below, which would otherwise
    // walk into the mount and delete the kept file.
    ASSERT_EQ(::umount2((t.path / c.at).c_str(), MNT_DETACH), 0);
    EXPECT_EQ(read_file(t.path / "outside/keep.txt"), "kept");
    fs::remove_all(t.path / "tree");
  }
}
