/*
 * Checks the parsing helpers of the protocol: cleaning share paths, hex, constant-time comparison,
 * upload ids and chunk payloads. Most tests walk a table that pairs an input with the exact result
 * or error text, so a changed message fails as well as a changed decision. Upload ids are built on
 * the hex decoder and pass its errors on.
 */
#include "pellix/net/protocol.h"

#include <gtest/gtest.h>

namespace {

using namespace pellix::net;

struct PathCase {
  std::string path;
  std::string want;  // the cleaned path, or the refusal's reason
  bool refused;
};

// These two make a table row each, one for a path that is accepted and one for a path that is
// refused.
PathCase ok(std::string path, std::string want) { return {std::move(path), std::move(want), false}; }
PathCase no(std::string path, std::string reason) { return {std::move(path), std::move(reason), true}; }

TEST(SharePath, Table) {
  // Rows near a limit show where each rule stops: 4096 bytes pass and 4097 do not; "1:x" is no
  // drive because 1 is no letter; com0, lpt10 and .con are not device names, while "dir/con.txt"
  // is one despite its extension. The bytes C2 85 encode U+0085, so control characters outside
  // ASCII are found too.
  const PathCase cases[] = {
      ok("a/./b//c/", "a/b/c"),
      ok("a\\b", "a/b"),
      ok("Films/Amélie (2001).mkv", "Films/Amélie (2001).mkv"),
      ok("1:x", "1:x"),
      ok("a/ b", "a/ b"),
      ok("console/com0/lpt10/.con", "console/com0/lpt10/.con"),
      ok(std::string(4096, 'a'), std::string(4096, 'a')),
      no("", "empty"),
      no(std::string(4097, 'a'), "too long"),
      no(std::string("a\0b", 3), "contains NUL"),
      no("a\x01" "b", "contains a control character"),
      no("a\x1f", "contains a control character"),
      no("a\x7f", "contains a control character"),
      no("a\xc2\x85", "contains a control character"),
      no("a\xc2\x9f", "contains a control character"),
      no("//server/share", "UNC prefix"),
      no("\\\\server\\share", "UNC prefix"),
      no("/", "absolute"),
      no("/etc", "absolute"),
      no("\\etc", "absolute"),
      no("C:x", "drive letter"),
      no("c:/x", "drive letter"),
      // A drive hidden behind "." segments is still a drive.
      no("./C:/Windows", "drive letter"),
      no(".\\.\\c:", "drive letter"),
      no("a/../b", "contains '..'"),
      no("..", "contains '..'"),
      no("a/b.", "segment ends with a dot or space"),
      no("a /b", "segment ends with a dot or space"),
      no("...", "segment ends with a dot or space"),
      no("Con", "reserved Windows device name"),
      no("dir/con.txt", "reserved Windows device name"),
      no("LPT9.log", "reserved Windows device name"),
      no("a/nul", "reserved Windows device name"),
      no("COM1/x", "reserved Windows device name"),
      no("aux.tar.gz", "reserved Windows device name"),
      no(".", "resolves to nothing"),
      no("./", "resolves to nothing"),
      no(".//./", "resolves to nothing"),
      // The first check that applies decides.
      no("\x01/..", "contains a control character"),
      no("a/../con", "contains '..'"),
  };
  for (const auto& c : cases) {
    auto got = clean_share_path(c.path);
    if (!c.refused) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
      // Cleaning only drops or replaces characters, so the result is never longer than the input.
      EXPECT_LE(got->size(), c.path.size());
      // The checks below are for refused paths only.
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path << " came out as " << *got;
    // This must hold before get<>() is dereferenced below, hence ASSERT and not EXPECT.
    ASSERT_EQ(got.error().kind(), ProtoError::Kind::UnsafePath);
    // The refusal names the path as received, backslashes included.
    EXPECT_EQ(got.error().get<ProtoError::UnsafePath>()->text, c.path + ": " + c.want);
    EXPECT_EQ(got.error().text(), "path escapes the share root: " + c.path + ": " + c.want);
  }
}

TEST(Hex, EncodeAndDecode) {
  // 00 and 0a show that each byte gives two digits, leading zero included.
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x7e};
  EXPECT_EQ(hex_encode(ByteView(bytes)), "000aff7e");
  EXPECT_EQ(hex_encode(ByteView()), "");
  auto decoded = hex_decode("0aFf");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (Bytes{0x0a, 0xff}));
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hex, DecodeErrors) {
  // An odd length is reported before any digit is looked at, or at least instead of it. In "0g"
  // the bad digit is the second of its pair, and the newline is shown escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "malformed message: hex string has an odd length (3)"},
      {"zz", "malformed message: 'z' is not a hex digit"},
      {"0g", "malformed message: 'g' is not a hex digit"},
      {"0\n", "malformed message: '\\n' is not a hex digit"},
      {"\xc3\xa9", "malformed message: '\xc3\x83' is not a hex digit"},  // byte C3 shown as the character U+00C3
  };
  for (const auto& [text, want] : cases) {
    auto got = hex_decode(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind(), ProtoError::Kind::Malformed);
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ConstantTimeEq, Answers) {
  EXPECT_TRUE(constant_time_eq(std::string_view(), std::string_view()));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  // Texts of different length are unequal even when one starts with the other.
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  EXPECT_FALSE(constant_time_eq("", "a"));
}

TEST(UploadId, Parses) {
  // 32 digits of either case make the 16 bytes; encoding them again gives lower case.
  auto id = parse_upload_id("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(hex_encode(ByteView(*id)), "00112233445566778899aabbccddeeff");

  // 30 valid digits decode to 15 bytes, so the refusal comes from the length check and not from
  // the decoder.
  auto short_id = parse_upload_id(std::string(30, 'a'));
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().text(), "malformed message: upload id is 15 bytes, expected 16");
  // The decoder's own error comes through unchanged.
  EXPECT_EQ(parse_upload_id("abc").error().text(), "malformed message: hex string has an odd length (3)");
}

TEST(ChunkPayload, Splits) {
  // The layout is 16 bytes of upload id, 8 bytes of offset and then the data. 24 bytes are
  // therefore the smallest payload, with no data at all.
  Bytes body(24);
  for (std::size_t i = 0; i < 16; ++i) body[i] = static_cast<std::uint8_t>(i);
  // Lowest byte first, so this reads as 0x0102030405060708.
  const std::uint8_t offset[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  std::copy(std::begin(offset), std::end(offset), body.begin() + 16);

  auto empty = split_chunk_payload(body);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->upload_id[15], 15);
  EXPECT_EQ(empty->offset, 0x0102030405060708ull);
  EXPECT_TRUE(empty->data.empty());

  // Growing the vector may move its storage, so the payload is split again and the earlier result
  // is no longer used.
  body.push_back('d');
  auto one = split_chunk_payload(body);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->data.size(), 1u);
  EXPECT_EQ(one->data.data(), body.data() + 24);  // not copied

  // A view one byte short of the fixed part.
  auto short_body = split_chunk_payload(ByteView(body.data(), 23));
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().text(), "malformed message: chunk payload is 23 bytes, needs at least 24");
}

}  // namespace
