/*
 * Pins down the JSON text of a release record in both directions, and the reading of a GitHub
 * release answer. write_release gives one exact compact text, while parse_release takes an object
 * or a positional array and reports a refusal as a message whose wording is part of the contract.
 * read_gh_release is more lenient about missing keys but still refuses wrong types and repeated
 * keys. The tests share only a constant sample, which they copy before changing.
 */
#include <gtest/gtest.h>

#include "pellix/update/release.h"

namespace pellix::update {
namespace {

// The quotes inside the notes make the writer escape something, and the filled checksumUrl is what
// the tests clear to get the second form.
const Release sample{.version = "1.5.0",
                     .notes = "* Faster \"scans\"",
                     .pageUrl = "https://github.com/pellix/pellix-host/releases/tag/v1.5.0",
                     .installerName = "Host-Setup.exe",
                     .installerUrl = "https://example.invalid/Host-Setup.exe",
                     .installerBytes = 123456789,
                     .checksumUrl = "https://example.invalid/Host-Setup.exe.sha256"};

TEST(ReleaseRecord, WrittenCompactWithAllSevenKeys) {
  // The adjacent raw strings join into one text, so this comparison fixes key order, the absence
  // of spaces and the escaping of quotes together.
  EXPECT_EQ(write_release(sample),
            R"({"version":"1.5.0","notes":"* Faster \"scans\"","pageUrl":"https://github.com/pellix/pellix-host/releases/tag/v1.5.0",)"
            R"("installerName":"Host-Setup.exe","installerUrl":"https://example.invalid/Host-Setup.exe",)"
            R"("installerBytes":123456789,"checksumUrl":"https://example.invalid/Host-Setup.exe.sha256"})");
  Release without = sample;
  without.checksumUrl.reset();
  // A record without a checksum keeps its seventh key and writes null there, so the set of keys
  // doesn't depend on the value.
  EXPECT_TRUE(write_release(without).ends_with(R"("installerBytes":123456789,"checksumUrl":null})"));
  // No release at all is written as a bare null. That text does not read back: parse_release
  // refuses "null", as RefusedForms shows, so a caller must handle it before parsing.
  EXPECT_EQ(write_release(std::nullopt), "null");
}

TEST(ReleaseRecord, ReadsBackWhatItWrites) {
  Release without = sample;
  without.checksumUrl.reset();
  for (const Release& release : {sample, without}) {
    const auto read = parse_release(write_release(release));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, release);
  }
}

TEST(ReleaseRecord, AcceptedForms) {
  // The braces are left off so that a case can add its own tail. The byte count is 2^64 - 1, the
  // largest an unsigned 64-bit field holds, and would lose digits if it passed through a double.
  const std::string head =
      R"("version":"1.5","notes":"","pageUrl":"p","installerName":"../x/Host.exe","installerUrl":"u","installerBytes":18446744073709551615)";
  struct Case {
    std::string text;
    std::optional<std::string> checksum;
  };
  // An absent checksumUrl and a null one both read as no checksum, and an unknown key is skipped
  // with its nested value. The array form goes by position in the order of the written keys, and
  // there the last place must be present even if null.
  const Case cases[] = {
      {"{" + head + "}", std::nullopt},
      {"{" + head + R"(,"checksumUrl":null})", std::nullopt},
      {"{" + head + R"(,"checksumUrl":"c","pageExtra":{"a":[1,2]}})", "c"},
      {R"(["1.5","","p","../x/Host.exe","u",18446744073709551615,null])", std::nullopt},
      {R"(["1.5","","p","../x/Host.exe","u",18446744073709551615,"c"])", "c"},
  };
  for (const Case& c : cases) {
    const auto read = parse_release(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(read->checksumUrl, c.checksum) << c.text;
    // The name comes back exactly as written, folder parts included; parsing does not reduce it to
    // a file name.
    EXPECT_EQ(read->installerName, "../x/Host.exe");
    EXPECT_EQ(read->installerBytes, 18446744073709551615u);
  }
}

TEST(ReleaseRecord, RefusedForms) {
  const std::string head = R"("version":"1.5","notes":"","pageUrl":"p","installerName":"n","installerUrl":"u")";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // A number's spelling decides its type: 1e3 is a whole number in value, yet it is refused as
  // floating point and shown as 1000.0. Array length is checked both ways, so six elements fail as
  // well as eight.
  const Case cases[] = {
      {"{" + head + "}", "missing field `installerBytes`"},
      {"{" + head + R"(,"installerBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + head + R"(,"installerBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + head + R"(,"installerBytes":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"{" + head + R"(,"installerBytes":"5"})", "invalid type: string \"5\", expected u64"},
      {"{" + head + R"(,"installerBytes":5,"checksumUrl":7})", "invalid type: integer `7`, expected a string"},
      {R"({"notes":"","pageUrl":"p","installerName":"n","installerUrl":"u","installerBytes":1})",
       "missing field `version`"},
      {R"(["1.5","","p","n","u",5])", "invalid length 6, expected struct Release with 7 elements"},
      {R"(["1.5","","p","n","u",5,null,"extra"])", "invalid length 8, expected fewer elements in array"},
      {R"("1.5")", "invalid type: string \"1.5\", expected struct Release"},
      {"null", "invalid type: null, expected struct Release"},
  };
  for (const Case& c : cases) {
    const auto read = parse_release(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.message_start)) << c.text << ": " << read.error().message();
  }
}

TEST(ReleaseRecord, AnArrayLongerThanSevenIsRefusedByItsWholeLength) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The reported length counts top-level elements beyond the seventh too: seven plus [1,2] and
  // {"a":0} make 9, each nested value counting once. Length errors carry no position, whereas the
  // type error points at column 25, the closing quote of "5", and the syntax error at column 30,
  // the closing bracket.
  const Case cases[] = {
      {R"(["1.5","","p","n","u",5,null,"extra"])", "invalid length 8, expected fewer elements in array"},
      {R"(["1.5","","p","n","u",5,"c",[1,2],{"a":0}])", "invalid length 9, expected fewer elements in array"},
      {R"( [ "1.5" , "" , "p" , "n" , "u" , 5 , null , null ] )", "invalid length 8, expected fewer elements in array"},
      // A fault among the seven comes first; a syntax fault stays what it is.
      {R"(["1.5","","p","n","u","5",null,"extra"])",
       "invalid type: string \"5\", expected u64 at line 1 column 25"},
      {R"(["1.5","","p","n","u",5,null,])", "trailing comma at line 1 column 30"},
  };
  for (const Case& c : cases) {
    const auto read = parse_release(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.message) << c.text;
  }
}

TEST(GhRelease, MissingKeysTakeTheirDefaults) {
  const auto release = read_gh_release(R"({"assets":[{"name":"Host.exe"}],"unknown":{"deep":[null]}})");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->tag_name, "");
  EXPECT_EQ(release->body, "");
  EXPECT_FALSE(release->draft);
  // This has to stop the test on a wrong count, because the lines below index the first asset.
  ASSERT_EQ(release->assets.size(), 1u);
  EXPECT_EQ(release->assets[0].name, "Host.exe");
  EXPECT_EQ(release->assets[0].browser_download_url, "");
  EXPECT_EQ(release->assets[0].size, 0u);
}

TEST(GhRelease, NullBodyIsAReleaseWithoutNotes) {
  // Null is accepted for body alone among the fields tried here; UnreadableAnswers refuses it for
  // tag_name, html_url, draft, assets and an asset's name and size.
  const auto release = read_gh_release(R"({"tag_name":"v1.5.0","body":null})");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->body, "");
}

TEST(GhRelease, UnreadableAnswers) {
  // Besides nulls and wrong types, a repeated key is refused at both levels rather than letting
  // the first or last win, and so is anything but whitespace after the value.
  const char* cases[] = {
      "",
      "   ",
      "[]x",
      R"({"tag_name":null})",
      R"({"html_url":null})",
      R"({"draft":null})",
      R"({"assets":null})",
      R"({"assets":[{"size":null}]})",
      R"({"assets":[{"name":null}]})",
      R"({"assets":[{"size":-1}]})",
      R"({"draft":"yes"})",
      R"({"body":5})",
      R"({"tag_name":"v1","tag_name":"v2"})",
      R"({"assets":[{"name":"a","name":"b"}]})",
      R"({"tag_name":"v1"} {})",
      R"("release")",
  };
  for (const char* text : cases) EXPECT_FALSE(read_gh_release(text)) << text;
  EXPECT_TRUE(read_gh_release(" {\"tag_name\":\"v1\"} \n"));
}

}  // namespace
}  // namespace pellix::update
