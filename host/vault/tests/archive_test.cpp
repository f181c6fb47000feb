#include "pellix/host/vault/archive.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <asio/thread_pool.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "faulty_files.h"
#include "vault_support.h"

namespace pellix::host {
namespace {

using testing::TempVault;

struct Entry {
  int kind = 0;
  std::string name;
  std::uint64_t value = 0;
  std::string content;  // the file's bytes or the failure's message

  friend bool operator==(const Entry&, const Entry&) = default;
};

Entry archive_file(std::string name, std::uint64_t mtime, std::string content) { return {1, std::move(name), mtime, std::move(content)}; }
Entry failure(std::string name, std::string message) { return {3, std::move(name), 0, std::move(message)}; }

// Reads a plain body the way a device does; fails the test on any fault of the format.
struct BodyReader {
  std::string_view body;
  std::size_t at = 0;
  bool ok = true;

  std::uint64_t uint(int width) {
    if (at + width > body.size()) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t(std::uint8_t(body[at + i])) << (8 * i);
    at += width;
    return v;
  }
  std::string text(std::uint64_t n) {
    if (at + n > body.size()) {
      ok = false;
      return {};
    }
    std::string out(body.substr(at, n));
    at += n;
    return out;
  }
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (;;) {
      auto kind = uint(1);
      if (!ok) return out;
      if (kind == 0) break;
      Entry e;
      e.kind = static_cast<int>(kind);
      e.name = text(uint(2));
      e.value = uint(8);
      e.content = text(kind == 1 ? uint(8) : uint(2));
      if (!ok || (kind != 1 && kind != 3)) {
        ok = false;
        return out;
      }
      out.push_back(std::move(e));
    }
    if (at != body.size()) ok = false;
    return out;
  }
};

std::string as_text(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from);
}

// The body after the header, through the zstd program when the stream says it is compressed.
std::string decoded_body(const std::vector<std::uint8_t>& stream, const testing::TempDir& dir, int* status = nullptr) {
  if (stream[6] == 0) return as_text(stream, archive_header_bytes);
  auto in = dir.path / "body.zst";
  auto out = dir.path / "body";
  testing::write_file(in, as_text(stream, archive_header_bytes));
  std::string command = "zstd -q -d -f --long=31 '" + in.string() + "' -o '" + out.string() + "' 2>/dev/null";
  int rc = std::system(command.c_str());
  if (status) *status = rc;
  if (rc != 0) return {};
  return testing::read_file(out);
}

std::vector<Entry> decode(const std::vector<std::uint8_t>& stream, const testing::TempDir& dir) {
  EXPECT_GE(stream.size(), archive_header_bytes + 1);
  EXPECT_EQ(as_text(stream).substr(0, 4), "PLLX");
  EXPECT_EQ(stream[4], 1);
  EXPECT_EQ(stream[5], 0);
  EXPECT_EQ(as_text(stream).substr(8, 4), std::string(4, '\0'));
  auto body = decoded_body(stream, dir);
  BodyReader reader{body};
  auto entries = reader.entries();
  EXPECT_TRUE(reader.ok) << "the body does not read";
  return entries;
}

TEST(Archive, HeaderFlagsAndLevels) {
  TempVault v;
  struct Case {
    bool accept;
    std::optional<std::int32_t> level;
    int compressed;
    int byte7;
  };
  const Case cases[] = {{false, 7, 0, 0}, {true, std::nullopt, 1, 1}, {true, 0, 1, 1}, {true, -5, 1, 1},
                        {true, 9, 1, 9},  {true, 12, 1, 9}};
  for (const auto& c : cases) {
    auto stream = build_archive(v.vault, {}, c.accept, c.level);
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)[6], c.compressed);
    EXPECT_EQ((*stream)[7], c.byte7);
    EXPECT_TRUE(decode(*stream, v.dir).empty());
  }
  // An empty request is the header and the end byte.
  auto plain = build_archive(v.vault, {}, false, std::nullopt).value();
  EXPECT_EQ(plain.size(), archive_header_bytes + 1);
  EXPECT_EQ(plain.back(), 0);
}

TEST(Archive, EntriesInByteOrderWithFailuresInTheirPlaces) {
  TempVault v;
  v.put("a", "alpha");
  v.put("b", "bravo");
  v.put("Dir/c.txt", "charlie");
  std::filesystem::last_write_time(v.at("a"), std::filesystem::file_time_type::clock::from_sys(
                                                  std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000))));
  std::filesystem::last_write_time(v.at("b"), std::filesystem::file_time_type::clock::from_sys(
                                                  std::chrono::sys_seconds(std::chrono::seconds(-100))));
  std::filesystem::create_directory_symlink(v.outside, v.at("out"));
  auto mtime = [&](std::string_view rel) {
    return static_cast<std::uint64_t>(platform::metadata(v.at(rel), true)->mtime_seconds);
  };
  std::vector<std::string> paths = {"b", "a", "a", "Dir\\c.txt", "../x", "Dir", "missing", "out/y", "", "./b"};
  // Sorted by bytes: "", "../x", "./b", "Dir", "Dir\c.txt", "a", "a", "b", "missing", "out/y".
  const std::vector<Entry> expected = {
      failure("!rejected/0", "Is a directory"),
      failure("!rejected/1", "path escapes the share root: ../x: contains '..'"),
      archive_file("b", 0, "bravo"),
      failure("Dir", "Is a directory"),
      archive_file("Dir/c.txt", mtime("Dir/c.txt"), "charlie"),
      archive_file("a", 1'600'000'000, "alpha"),
      archive_file("a", 1'600'000'000, "alpha"),
      archive_file("b", 0, "bravo"),
      failure("missing", "missing was not found"),
      failure("out/y", "out/y was not found"),
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto stream = build_archive(v.vault, paths, compressed, 3);
    ASSERT_TRUE(stream) << stream.error().text();
    auto entries = decode(*stream, v.dir);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].kind, expected[i].kind);
      EXPECT_EQ(entries[i].name, expected[i].name);
      EXPECT_EQ(entries[i].value, expected[i].value);
      EXPECT_EQ(entries[i].content, expected[i].content);
    }
  }
  // A link leading out of the vault, with a file there.
  testing::write_file(v.outside / "y", "secret");
  auto stream = build_archive(v.vault, {"out/y"}, false, std::nullopt).value();
  EXPECT_EQ(decode(stream, v.dir), (std::vector<Entry>{failure("out/y", "out/y resolves outside the vault")}));
}

// A file that opens but does not read is a failure entry in its place, read by the writer or ahead
// on the pool: the reads reach the drive through the vault's file seam.
TEST(Archive, AFileThatDoesNotReadIsAFailureInItsPlace) {
  TempVault v;
  v.put("a", "alpha");
  v.put("b", "bravo");
  auto drive = std::make_shared<testing::FaultyFiles>();
  v.use_files(drive);
  auto injected = drive->inject([](testing::FileStep step, std::string_view) { return step == testing::FileStep::Read ? EIO : 0; });
  asio::thread_pool pool(2);
  const std::vector<Entry> expected = {failure("a", "Input/output error"), failure("b", "Input/output error")};
  for (asio::thread_pool* on : {static_cast<asio::thread_pool*>(nullptr), &pool}) {
    SCOPED_TRACE(on ? "ahead" : "alone");
    auto stream = build_archive(v.vault, {"b", "a"}, false, std::nullopt, archive_total_limit, on);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(decode(*stream, v.dir), expected);
  }
}

// Files found and read ahead on a pool, and compressed on zstd's threads, make the same stream: the
// same plain bytes, the same body inside the one frame, the same refusals. The files are more than the
// read-ahead window holds and more than one compression job.
TEST(Archive, ReadingAheadGivesTheSameStream) {
  TempVault v;
  std::vector<std::string> paths;
  for (int i = 0; i < 2500; ++i) {
    auto rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    std::string text;
    for (int line = 0; line < 20 + i % 500; ++line) text += "line " + std::to_string(line * i) + " of " + rel + "\n";
    v.put(rel, text);
    paths.push_back(rel);
  }
  paths.insert(paths.end(), {"missing", "d1", "../x", "d3/f3"});
  asio::thread_pool pool(3);
  auto alone = build_archive(v.vault, paths, false, std::nullopt).value();
  auto ahead = build_archive(v.vault, paths, false, std::nullopt, archive_total_limit, &pool).value();
  EXPECT_EQ(ahead, alone);
  auto compressed = build_archive(v.vault, paths, true, 3, archive_total_limit, &pool).value();
  EXPECT_EQ(compressed[6], 1);
  EXPECT_EQ(compressed[7], 3);
  ASSERT_GT(alone.size(), archive_zstd_job);
  EXPECT_EQ(decoded_body(compressed, v.dir), as_text(alone, archive_header_bytes));

  v.put("ten", "0123456789");
  auto repeated = build_archive(v.vault, std::vector<std::string>(4, "ten"), false, std::nullopt, 96, &pool);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "frame declares 128 bytes, which exceeds the 96 byte limit");
  v.put("big", "");
  std::filesystem::resize_file(v.at("big"), archive_file_limit + 1);
  auto over = build_archive(v.vault, {"ten", "big", "ten"}, true, 1, archive_total_limit, &pool);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "frame declares 67108865 bytes, which exceeds the 67108864 byte limit");
}

// A batch after another takes over its compressor and its buffer, also one a refused batch left
// half-way through a frame or at another level, and writes the same bytes as a fresh one.
TEST(Archive, ABatchAfterAnotherGivesTheSameStreamAsAFreshOne) {
  TempVault v;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    auto rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    std::string text;
    for (int line = 0; line < 50 + i; ++line) text += "line " + std::to_string(line * i) + " of " + rel + "\n";
    v.put(rel, text);
    paths.push_back(rel);
  }
  v.put("z-big", "");  // sorted last: refused once the frame is well under way
  std::filesystem::resize_file(v.at("z-big"), archive_file_limit + 1);
  const auto fresh3 = build_archive(v.vault, paths, true, 3).value();
  const auto fresh5 = build_archive(v.vault, paths, true, 5).value();
  const auto plain = build_archive(v.vault, paths, false, std::nullopt).value();

  asio::thread_pool pool(3);
  auto first = build_archive(v.vault, paths, true, 3, archive_total_limit, &pool).value();
  EXPECT_EQ(first, fresh3);
  keep_archive_buffer(std::move(first), pool);
  EXPECT_EQ(build_archive(v.vault, paths, true, 5, archive_total_limit, &pool).value(), fresh5);
  auto with_big = paths;
  with_big.push_back("z-big");
  EXPECT_FALSE(build_archive(v.vault, with_big, true, 3, archive_total_limit, &pool));
  auto again = build_archive(v.vault, paths, true, 3, archive_total_limit, &pool).value();
  EXPECT_EQ(again, fresh3);
  keep_archive_buffer(std::move(again), pool);
  EXPECT_EQ(build_archive(v.vault, paths, false, std::nullopt, archive_total_limit, &pool).value(), plain);
}

TEST(Archive, DamagedOrTruncatedStreamsDoNotRead) {
  TempVault v;
  v.put("f.txt", std::string(10'000, 'z'));
  auto plain = build_archive(v.vault, {"f.txt"}, false, std::nullopt).value();
  auto compressed = build_archive(v.vault, {"f.txt"}, true, 5).value();
  EXPECT_EQ(decode(compressed, v.dir), decode(plain, v.dir));

  // Cut the plain body anywhere and it no longer reads to its end byte.
  for (std::size_t cut : {archive_header_bytes + 1, archive_header_bytes + 10, plain.size() - 1}) {
    std::string body = as_text(plain, archive_header_bytes).substr(0, cut - archive_header_bytes);
    BodyReader reader{body};
    reader.entries();
    EXPECT_FALSE(reader.ok) << cut;
  }
  // One flipped byte inside the frame fails its checksum; a cut frame fails too.
  auto damaged = compressed;
  damaged[damaged.size() - 6] ^= 0x01;
  int status = 0;
  decoded_body(damaged, v.dir, &status);
  EXPECT_NE(status, 0);
  auto truncated = compressed;
  truncated.resize(truncated.size() - 3);
  decoded_body(truncated, v.dir, &status);
  EXPECT_NE(status, 0);
}

TEST(Archive, SizeLimits) {
  TempVault v;
  v.put("exact", std::string(archive_file_limit, 'x'));
  auto stream = build_archive(v.vault, {"exact"}, false, std::nullopt);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->size(), archive_header_bytes + 1 + 2 + 5 + 8 + 8 + archive_file_limit + 1);

  std::filesystem::resize_file(v.at("exact"), archive_file_limit + 1);
  auto over = build_archive(v.vault, {"a-small-one", "exact"}, true, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "frame declares 67108865 bytes, which exceeds the 67108864 byte limit");

  // The whole stream is bounded too (here at a small total): one file named again and again is
  // refused before anything is sent. Each entry of "ten" takes 1 + 2 + 3 + 8 + 8 + 10 = 32 bytes.
  v.put("ten", "0123456789");
  EXPECT_TRUE(build_archive(v.vault, std::vector<std::string>(3, "ten"), false, std::nullopt, 96));
  auto repeated = build_archive(v.vault, std::vector<std::string>(4, "ten"), false, std::nullopt, 96);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), HostError::Kind::Proto);
  EXPECT_EQ(repeated.error().text(), "frame declares 128 bytes, which exceeds the 96 byte limit");
  EXPECT_EQ(archive_total_limit, 268'435'456u);
}

TEST(Archive, EntryNamesAndMessagesHaveTheirLimits) {
  std::vector<std::uint8_t> buffer;
  auto writer = write_archive_header(std::move(buffer), false, 0).value();
  auto refused = write_archive_entry(writer, ArchiveEntryKind::File, std::string(4097, 'n'), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "path escapes the share root: path exceeds 4096 bytes");
  EXPECT_TRUE(write_archive_entry(writer, ArchiveEntryKind::File, std::string(4096, 'n'), 0));
}

}  // namespace
}  // namespace pellix::host
