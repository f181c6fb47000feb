/*
 * Runs whole uploads against a test vault, from begin through chunks to commit or abort, and
 * checks the returned results and the files left on disk. Begin makes a temporary file named after
 * the upload's id in the target's folder, chunks add to it in order, and commit checks length and
 * hash before moving it to the target's name. An upload table links the calls by id, while the
 * temporary file alone is enough to resume with a new table. The later tests break this path on
 * purpose, with injected drive errors, a cancelled finish and a file system that is really full.
 */
#include "pellix/host/vault/uploads.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "faulty_files.h"
#include "pellix/host/core/deadline.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/blake3.h"
#include "pellix/platform/attributes.h"
#include "vault_support.h"

namespace pellix::host {
namespace {

using testing::TempVault;

net::ByteView upload_bytes(std::string_view text) { return net::as_bytes(text); }

// A vault on a drive a test can fail at any step, an upload table and a runtime, with the four
// operations as plain calls.
struct UploadsFixture {
  // Destruction runs from the last member to the first, so the table goes before the runtime, and
  // the runtime before the drive and the vault.
  TempVault v;
  // Shared with the vault, so a test can inject faults through this pointer while the vault goes
  // on using the same object.
  std::shared_ptr<testing::FaultyFiles> drive = std::make_shared<testing::FaultyFiles>();
  Runtime rt{1, 2};
  UploadTable table{"uploads lock"};

  // The drive is put in before any upload begins, so every step a test takes through the fixture
  // can be made to fail.
  UploadsFixture() { v.use_files(drive); }

  // `resume` is the id of an earlier upload as hex text; without it the upload gets an id of its
  // own, returned in the result.
  std::expected<UploadStart, HostError> begin(std::string path, std::uint64_t size, bool overwrite = false,
                                              std::optional<std::string> resume = std::nullopt) {
    return testing::run(rt, begin_upload(table, rt.blocking_pool(), v.vault, std::move(path), size, overwrite,
                                         std::move(resume)));
  }
  // On success the value is the number of bytes held so far, which is also the offset the next
  // chunk must name.
  std::expected<std::uint64_t, HostError> chunk(const net::UploadId& id, std::uint64_t offset, std::string_view data) {
    return testing::run(rt, write_chunk(table, rt.blocking_pool(), id, offset, upload_bytes(data)));
  }
  std::expected<void, HostError> commit(const net::UploadId& id, std::string hash,
                                        std::optional<std::int64_t> mtime = std::nullopt) {
    return testing::run(rt, commit_upload(table, rt.blocking_pool(), id, std::move(hash), mtime));
  }
  // There is no result to look at, so tests judge an abort by the missing temporary file and by
  // how a later chunk is answered.
  void abort(const net::UploadId& id) { testing::run(rt, abort_upload(table, rt.blocking_pool(), id)); }
  // The temporary file lies beside its target, so `folder` is the target's folder, or "" for the
  // top of the vault.
  std::filesystem::path temp_of(std::string_view folder, const net::UploadId& id) const {
    return v.at(folder) / temp_upload_name(id);
  }
};

// Waits for the same write access to the body that the tests use to hold an upload. False means
// either that the access was not given or that the file is gone.
asio::awaitable<bool> file_open(std::shared_ptr<Upload> upload) {
  auto body = co_await upload->body.write();
  co_return body && (*body)->file.has_value();
}
// Empties the file slot but leaves the entry in its table, so a chunk still finds the upload yet
// has nothing to write to.
asio::awaitable<void> take_file(std::shared_ptr<Upload> upload) {
  auto body = co_await upload->body.write();
  if (body) (*body)->file.reset();
}

// Success gets a text of its own, so a call that should have failed shows up as a plain mismatch
// instead of asking a good result for its error.
std::string error_text(const auto& result) { return result ? std::string("(succeeded)") : result.error().text(); }

TEST(UploadNames, TemporaryFilesAreNamedAfterTheIdAndRecognised) {
  net::UploadId id{};
  // Each byte is one hex digit twice, from 00 and 11 up to ff, so a wrong order or a dropped
  // leading zero would show in the name.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(temp_upload_name(id), ".pellix-00112233445566778899aabbccddeeff.part");
  EXPECT_TRUE(pellix::platform::is_upload_part_name(".pellix-x.part"));
  // The part between prefix and suffix may be empty, but the match is case-sensitive and the
  // suffix must end the name.
  EXPECT_TRUE(pellix::platform::is_upload_part_name(".pellix-.part"));
  EXPECT_FALSE(pellix::platform::is_upload_part_name(".pellix-x.PART"));
  EXPECT_FALSE(pellix::platform::is_upload_part_name("pellix-x.part"));
  EXPECT_FALSE(pellix::platform::is_upload_part_name(".pellix-x.part.mkv"));
}

TEST(Uploads, ChunksInOrderThenAVerifiedCommitMovesTheFileIntoPlace) {
  UploadsFixture f;
  f.v.put("Films/.keep", "");
  auto start = f.begin("Films/holiday.mkv", 10);
  ASSERT_TRUE(start) << error_text(start);
  EXPECT_EQ(start->offset, 0u);
  EXPECT_TRUE(std::filesystem::exists(f.temp_of("Films", start->id)));
  EXPECT_FALSE(std::filesystem::exists(f.v.at("Films/holiday.mkv")));

  EXPECT_EQ(f.chunk(start->id, 0, "hello").value(), 5u);
  EXPECT_EQ(f.chunk(start->id, 5, "").value(), 5u);  // an empty chunk changes nothing
  // The refused chunk leaves the count at 5: the chunks below at offset 5 are judged by other
  // rules.
  EXPECT_EQ(error_text(f.chunk(start->id, 0, "again")),
            "chunk for Films/holiday.mkv arrived at offset 0, expected 5");
  // 5 bytes held and 6 more make 11, one above the declared 10. The chunk is refused whole, not
  // cut to fit, so "world" still goes in at offset 5.
  EXPECT_EQ(error_text(f.chunk(start->id, 5, "world!")),
            "Films/holiday.mkv would exceed the 10 bytes it was declared to be");
  EXPECT_EQ(f.chunk(start->id, 5, "world").value(), 10u);  // ending exactly at the size

  // The time is one day before the epoch, so a negative modification time must reach the file
  // unchanged.
  auto committed = f.commit(start->id, net::blake3_hex("helloworld"), -86'400);
  ASSERT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(f.v.get("Films/holiday.mkv"), "helloworld");
  EXPECT_FALSE(std::filesystem::exists(f.temp_of("Films", start->id)));
  EXPECT_EQ(platform::metadata(f.v.at("Films/holiday.mkv"), true)->mtime_seconds, -86'400);

  // An empty chunk at offset 10 would be accepted if the entry still existed, so this error shows
  // that the commit removed the id.
  EXPECT_EQ(error_text(f.chunk(start->id, 10, "")), "no such upload");
  EXPECT_EQ(error_text(f.commit(start->id, net::blake3_hex("helloworld"))), "no such upload");
}

// No chunk is ever sent, so the empty target can only come from the file that begin made.
TEST(Uploads, AnEmptyUploadCommitsWithTheHashOfNothing) {
  UploadsFixture f;
  auto start = f.begin("empty.txt", 0);
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.commit(start->id, net::blake3_hex("")));
  EXPECT_TRUE(std::filesystem::is_regular_file(f.v.at("empty.txt")));
  EXPECT_EQ(std::filesystem::file_size(f.v.at("empty.txt")), 0u);
}

TEST(Uploads, EveryCommitFailureDeletesTheTemporaryFileAndForgetsTheId) {
  struct Case {
    const char* what;
    std::string sent;
    std::string hash;
    bool make_target_meanwhile;
    std::string expected;
    std::string stray_bytes = "";  // written into the temporary file behind the upload's back
  };
  const std::string data = "0123456789";
  // The hash is right except for its letter case: commit compares it as lower-case text and takes
  // upper case for a mismatch.
  std::string upper = net::blake3_hex(data);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // In the first case both the length and the hash are wrong. The error names the length, so the
  // count is checked before the hash.
  const Case cases[] = {
      {"one byte missing", data.substr(0, 9), net::blake3_hex(data), false, "a.bin is 9 bytes, expected 10"},
      {"another hash", data, net::blake3_hex("other"), false, "a.bin did not survive the transfer intact"},
      {"upper-case hex", data, upper, false, "a.bin did not survive the transfer intact"},
      {"a target made meanwhile", data, net::blake3_hex(data), true, "a.bin already exists"},
      // The counter and the hash agree; only the file's own length shows the damage.
      {"stray bytes in the file", data, net::blake3_hex(data), false, "a.bin did not survive the transfer intact", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadsFixture f;
    auto start = f.begin("a.bin", 10);
    ASSERT_TRUE(start);
    ASSERT_TRUE(f.chunk(start->id, 0, c.sent));
    // The target appears only after begin has found the name free, so the commit itself has to
    // notice it.
    if (c.make_target_meanwhile) f.v.put("a.bin", "theirs");
    // Appending makes the file 11 bytes while the upload has counted 10. The stream is a
    // temporary, closed at the end of this statement, so the byte is on disk before the commit.
    if (!c.stray_bytes.empty()) std::ofstream(f.temp_of("", start->id), std::ios::app) << c.stray_bytes;
    EXPECT_EQ(error_text(f.commit(start->id, c.hash)), c.expected);
    EXPECT_FALSE(std::filesystem::exists(f.temp_of("", start->id)));
    // The offset is the one the upload would expect next, so only a forgotten id can give this
    // error.
    EXPECT_EQ(error_text(f.chunk(start->id, c.sent.size(), "")), "no such upload");
    if (c.make_target_meanwhile) {
      EXPECT_EQ(f.v.get("a.bin"), "theirs");
    }
  }
}

TEST(Uploads, BeginRefusals) {
  UploadsFixture f;
  f.v.put("old.txt", "old");
  f.v.put("Folder/x", "");
  EXPECT_EQ(error_text(f.begin("old.txt", 3)), "old.txt already exists");
  // Overwriting is allowed here and still refused: it may replace a file but not a folder.
  EXPECT_EQ(error_text(f.begin("Folder", 3, true)), "Folder is a directory");
  EXPECT_EQ(error_text(f.begin("missing/new.txt", 3)), "missing was not found");
  EXPECT_EQ(f.begin("../new.txt", 3).error().kind(), HostError::Kind::Proto);
  EXPECT_EQ(f.begin("new.txt", 3, false, std::string("not hex")).error().kind(), HostError::Kind::Proto);

  // Overwriting keeps the old file until the commit replaces it.
  auto start = f.begin("old.txt", 3, true);
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.chunk(start->id, 0, "new"));
  // The chunk went to the temporary file, so readers of the target see the old content until the
  // commit.
  EXPECT_EQ(f.v.get("old.txt"), "old");
  ASSERT_TRUE(f.commit(start->id, net::blake3_hex("new")));
  EXPECT_EQ(f.v.get("old.txt"), "new");
}

TEST(Uploads, AResumeAfterARestartGoesOnFromWhatTheTemporaryFileHolds) {
  UploadsFixture f;
  auto start = f.begin("movie.mkv", 8);
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.chunk(start->id, 0, "abc"));
  std::string hex = net::hex_encode(net::ByteView(start->id));

  // The host restarts: the table is gone, the temporary file stays.
  UploadTable fresh{"uploads lock"};
  // The new table has never seen this id, so the offset of 3 can only come from the length of the
  // temporary file.
  auto resumed = testing::run(f.rt, begin_upload(fresh, f.rt.blocking_pool(), f.v.vault, "movie.mkv", 8, false,
                                                 std::string(hex.begin(), hex.end())));
  ASSERT_TRUE(resumed) << error_text(resumed);
  EXPECT_EQ(resumed->id, start->id);
  EXPECT_EQ(resumed->offset, 3u);
  ASSERT_TRUE(testing::run(f.rt, write_chunk(fresh, f.rt.blocking_pool(), start->id, 3, upload_bytes("defgh"))));
  // The hash covers all eight bytes though this table was sent only the last five, so the resume
  // must have hashed the "abc" already on disk.
  ASSERT_TRUE(testing::run(f.rt, commit_upload(fresh, f.rt.blocking_pool(), start->id, net::blake3_hex("abcdefgh"),
                                               std::nullopt)));
  EXPECT_EQ(f.v.get("movie.mkv"), "abcdefgh");
}

TEST(Uploads, AResumeOfAnOpenUploadClosesTheOldEntrysFile) {
  UploadsFixture f;
  auto start = f.begin("a.txt", 6);
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.chunk(start->id, 0, "ab"));
  // Keeps the first entry alive through its shared pointer, so it can still be questioned after
  // the resume has replaced it in the table.
  auto old = lookup_upload(f.table, start->id).value();
  auto resumed = f.begin("a.txt", 6, false, net::hex_encode(net::ByteView(start->id)));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->offset, 2u);
  // Two entries with the same temporary file open could both write to it, so the replaced one must
  // have let go of its file.
  EXPECT_FALSE(testing::run(f.rt, file_open(old)));
  ASSERT_TRUE(f.chunk(start->id, 2, "cdef"));
  ASSERT_TRUE(f.commit(start->id, net::blake3_hex("abcdef")));
  EXPECT_EQ(f.v.get("a.txt"), "abcdef");
}

TEST(Uploads, ResumeLengthRules) {
  UploadsFixture f;
  net::UploadId id{};
  // This byte's hex digits are letters, so the upper-case form really differs from the lower-case
  // one.
  id.fill(0xab);
  std::string hex = net::hex_encode(net::ByteView(id));
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

  // No temporary file: the same id starts again from 0.
  auto fresh = f.begin("x.bin", 4, false, upper);
  // A resume id is read in either letter case, unlike the hash given to a commit.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, id);
  EXPECT_EQ(fresh->offset, 0u);
  // Clears the entry and its file, so the next part starts from only the temporary file it plants
  // itself.
  f.abort(id);
  EXPECT_FALSE(std::filesystem::exists(f.temp_of("", id)));

  // Exactly the declared size: the device may commit at once.
  f.v.put(temp_upload_name(id), "full");
  auto whole = f.begin("x.bin", 4, false, hex);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->offset, 4u);
  // The commit passes without a single chunk, so the four bytes found on disk were both counted
  // and hashed by the resume.
  ASSERT_TRUE(f.commit(id, net::blake3_hex("full")));
  EXPECT_EQ(f.v.get("x.bin"), "full");

  // Longer than declared: the partial file is thrown away.
  f.v.put(temp_upload_name(id), "too long");
  // The name comes from the id alone, so the planted file is found for y.bin too. It holds 8 bytes
  // where 4 are declared, and no offset could continue that.
  EXPECT_EQ(error_text(f.begin("y.bin", 4, false, hex)), "the partial upload for y.bin is larger than the file it claims to be");
  EXPECT_FALSE(std::filesystem::exists(f.temp_of("", id)));
}

TEST(Uploads, AbortDeletesTheTemporaryFileAndAnUnknownIdIsFine) {
  UploadsFixture f;
  net::UploadId unknown{};
  // This table never began the id; aborting it has to return quietly, since a device may give up
  // an upload the host no longer knows.
  f.abort(unknown);
  auto start = f.begin("b.txt", 4);
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.chunk(start->id, 0, "ab"));
  f.abort(start->id);
  EXPECT_FALSE(std::filesystem::exists(f.temp_of("", start->id)));
  EXPECT_FALSE(std::filesystem::exists(f.v.at("b.txt")));
  EXPECT_EQ(error_text(f.chunk(start->id, 2, "cd")), "no such upload");
}

TEST(Uploads, AChunkAfterTheFileWasTakenIsRefusedAsFinished) {
  UploadsFixture f;
  auto start = f.begin("c.txt", 4);
  ASSERT_TRUE(start);
  auto upload = lookup_upload(f.table, start->id).value();
  testing::run(f.rt, take_file(upload));
  // The offset is right, so the missing file is what refuses the chunk. The next line has both
  // faults and reports the offset, which shows that the offset is checked first.
  EXPECT_EQ(error_text(f.chunk(start->id, 0, "ab")), "c.txt has already been finished");
  EXPECT_EQ(error_text(f.chunk(start->id, 1, "ab")), "chunk for c.txt arrived at offset 1, expected 0");
}

// A commit or an abort called off while a chunk still holds the upload leaves the upload as it was: the
// device goes on with it and commits it.
TEST(Uploads, AFinishCalledOffLeavesTheUploadToGoOn) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool committing : {true, false}) {
    SCOPED_TRACE(committing ? "a commit" : "an abort");
    UploadsFixture f;
    auto start = f.begin("d.txt", 4);
    ASSERT_TRUE(start);
    ASSERT_TRUE(f.chunk(start->id, 0, "ab"));
    auto upload = lookup_upload(f.table, start->id).value();
    auto& pool = f.rt.blocking_pool();
    const auto id = start->id;
    const std::string hash = net::blake3_hex("abcd");
    // Has three outcomes: empty when the time limit ran out, false when a chunk or commit was
    // refused, true when the upload went through.
    std::optional<bool> went_on;
    // The lambda is called on the spot, and its captures must outlive the coroutine. They do, as
    // the temporary lambda lasts until the whole `run` expression ends.
    testing::run(f.rt, stranded([&]() -> asio::awaitable<void> {
      {
        // Stands in for a chunk still being written: while this is held, the commit or abort below
        // has to wait for the body.
        auto chunk_writing = co_await upload->body.write();
        auto finishing = [&]() -> asio::awaitable<void> {
          if (committing)
            (void)co_await commit_upload(f.table, pool, id, hash, std::nullopt);
          else
            co_await abort_upload(f.table, pool, id);
        };
        // Long enough for the finish to start and reach its wait, which it cannot get past while
        // the body is held.
        asio::steady_timer a_while(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        // The first side to end cancels the other, so the timer calls off the waiting finish. The
        // block then closes and releases the body, which the steps below need.
        co_await (finishing() || a_while.async_wait(asio::use_awaitable));
      }
      auto going_on = [&]() -> asio::awaitable<bool> {
        // Offset 2 follows the "ab" sent before, so the cancelled finish must have changed neither
        // the count nor the file.
        auto chunked = co_await write_chunk(f.table, pool, id, 2, upload_bytes("cd"));
        if (!chunked) co_return false;
        auto committed = co_await commit_upload(f.table, pool, id, hash, std::nullopt);
        co_return committed.has_value();
      };
      auto on = going_on();
      // Without a limit, a body left locked by the cancelled finish would hang the test instead of
      // failing it.
      auto limit = Deadline::after(std::chrono::seconds(60));
      went_on = co_await within(std::move(on), std::move(limit));
    }()));
    ASSERT_TRUE(went_on) << "the upload stayed held";
    EXPECT_TRUE(*went_on);
    EXPECT_EQ(f.v.get("d.txt"), "abcd");
  }
}

TEST(Uploads, HashOfAPartialFileCoversAllOfIt) {
  TempVault v;
  // 3 MiB and 17 bytes is no round size, so a reader working in blocks must also hash a short last
  // piece.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  v.put("p.part", big);
  auto file = platform::File::open_read(v.at("p.part"));
  ASSERT_TRUE(file);
  auto hashed = hash_partial_upload(*file, *platform::system_files());
  ASSERT_TRUE(hashed);
  // The function hands back a hash still open, which is finished here; a resumed upload can
  // instead go on adding chunks to it.
  EXPECT_EQ(net::hex_encode(net::ByteView(hashed->finish())), net::blake3_hex(big));
}

// A drive that fails at a step of an upload or of a read: each gives the error a person can act on,
// and no file is left half made. A failed chunk leaves the temporary file as the count says, so the
// chunk sent again commits whole; a failed move leaves neither the target nor the temporary file.
TEST(Uploads, ADriveThatFailsAtAStepGivesItsErrorAndLeavesNothingHalfMade) {
  using testing::FileStep;
  struct Case {
    const char* what;
    FileStep step;
    int number;
    std::string expected;
  };
  const Case cases[] = {
      {"a chunk on a full drive", FileStep::Write, ENOSPC,
       "The drive is full, so a.bin could not be written. Free some space on it and try again."},
      {"a chunk on a failing disk", FileStep::Write, EIO, "io: Input/output error"},
      {"the commit's move", FileStep::Move, EIO, "io: Input/output error"},
      {"a piece of a read", FileStep::Read, EIO, "io: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadsFixture f;
    auto start = f.begin("a.bin", 8);
    ASSERT_TRUE(start);
    ASSERT_TRUE(f.chunk(start->id, 0, "abc"));
    const auto temp = f.temp_of("", start->id);
    // Gives the error number for the step under test and 0, meaning no fault, for each other step.
    auto failing = [&](FileStep step, std::string_view) { return step == c.step ? c.number : 0; };
    if (c.step == FileStep::Write) {
      {
        // The fault lasts as long as this object, so the inner block ends it before the chunk is
        // sent again.
        auto faults = f.drive->inject(failing);
        EXPECT_EQ(error_text(f.chunk(start->id, 3, "defgh")), c.expected);
      }
      EXPECT_EQ(std::filesystem::file_size(temp), 3u);
    }
    // In the write cases this is the retry at the same offset; in the others it is the first
    // sending of these bytes.
    ASSERT_TRUE(f.chunk(start->id, 3, "defgh"));
    if (c.step == FileStep::Move) {
      auto faults = f.drive->inject(failing);
      EXPECT_EQ(error_text(f.commit(start->id, net::blake3_hex("abcdefgh"))), c.expected);
      // A commit that fails on the move is final: the temporary file goes too, so the device has
      // to start again from the first byte.
      EXPECT_FALSE(std::filesystem::exists(temp));
      EXPECT_FALSE(std::filesystem::exists(f.v.at("a.bin")));
      continue;
    }
    ASSERT_TRUE(f.commit(start->id, net::blake3_hex("abcdefgh")));
    EXPECT_EQ(f.v.get("a.bin"), "abcdefgh");
    // Four bytes from offset 2 of "abcdefgh" are "cdef", so a read that ignored the range's start
    // would be noticed.
    auto range = Vault(f.v.vault).open_range("a.bin", 2, 4);
    ASSERT_TRUE(range);
    std::string piece(4, '\0');
    auto out = std::span(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size());
    if (c.step == FileStep::Read) {
      auto faults = f.drive->inject(failing);
      EXPECT_EQ(error_text(read_range_piece(*range, "a.bin", 0, out)), c.expected);
    }
    // The same range is read again after the failure, so one failed piece must not spoil an open
    // range.
    ASSERT_TRUE(read_range_piece(*range, "a.bin", 0, out));
    EXPECT_EQ(piece, "cdef");
  }
}

// A drive that fills up in the middle of a chunk: whatever part of the chunk reached the file must
// not stay, so the retried chunk lands where it belongs and the commit finds the file intact.
TEST(Uploads, AChunkThatFailsOnAFullDriveLeavesNoStrayBytes) {
  // A tiny file system of our own, in a mount namespace of this process only. The runtime's threads
  // are started afterwards, so they see it too.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here";
  // Makes every mount private first, as a shared one would pass the small file system below on to
  // the rest of the machine.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  testing::TempDir dir;
  auto small = dir.path / "small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);

  Runtime rt{1, 2};
  UploadTable table{"uploads lock"};
  const Vault vault = testing::vault_of(std::filesystem::canonical(small), "Small");
  // 16 KiB and 40 KiB make 56 KiB, which fits the 64 KiB drive while it is empty, so the retry can
  // succeed once the filler is gone.
  const std::string first(16 * 1024, 'a');
  const std::string second(40 * 1024, 'b');
  auto start = testing::run(rt, begin_upload(table, rt.blocking_pool(), vault, "big.bin",
                                             first.size() + second.size(), false, std::nullopt));
  ASSERT_TRUE(start);
  ASSERT_TRUE(testing::run(rt, write_chunk(table, rt.blocking_pool(), start->id, 0, upload_bytes(first))));

  // Fill the drive so that only part of the second chunk fits.
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    std::string block(4096, 'f');
    // Stops once the filler passes 32 KiB, at nine blocks or 36 KiB. With the first chunk's 16 KiB
    // that leaves about 12 KiB, so the second chunk can be written only in part.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      if (std::filesystem::file_size(small / "filler") > 32 * 1024) break;
    }
  }
  auto failed = testing::run(rt, write_chunk(table, rt.blocking_pool(), start->id, first.size(), upload_bytes(second)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "The drive is full, so big.bin could not be written. Free some space on it and try again.");
  auto temp = small / temp_upload_name(start->id);
  // Back to exactly 16 KiB: whatever part of the second chunk was written has been cut off again.
  EXPECT_EQ(std::filesystem::file_size(temp), first.size());

  std::filesystem::remove(small / "filler");
  // Sent at the same offset as the failed try, which is accepted only if the failure did not move
  // the count.
  auto retried = testing::run(rt, write_chunk(table, rt.blocking_pool(), start->id, first.size(), upload_bytes(second)));
  ASSERT_TRUE(retried) << error_text(retried);
  // The hash covers both chunks once, so bytes of the failed try left in the running hash would
  // make this commit fail.
  ASSERT_TRUE(testing::run(
      rt, commit_upload(table, rt.blocking_pool(), start->id, net::blake3_hex(first + second), std::nullopt)));
  EXPECT_EQ(std::filesystem::file_size(small / "big.bin"), first.size() + second.size());
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace pellix::host
