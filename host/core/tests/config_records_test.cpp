// "host.json": the settings record with its devices, profiles and sign-ins.

#include "pellix/host/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pellix::host;
namespace fs = std::filesystem;
namespace json = pellix::json;

// The keys every file must hold, for cases that vary one thing.
constexpr std::string_view required = R"("cert_der":"aa","key_der":"bb","vault_name":"V","host_name":"H","port":1)";

// Puts braces round the required keys and `extra`, so `extra` must hold at least one whole member:
// the comma before it is always written. A key that `required` already has becomes a duplicate,
// which is how `with(R"("port":1)")` gets "duplicate field `port`".
std::string with(std::string_view extra) { return "{" + std::string(required) + "," + std::string(extra) + "}"; }

// Gives the reader's bare error text, without the line and column that ErrorsCarryTheirPosition
// looks for in `message()`. Text that reads gives "(read)", so a refused form that is suddenly
// accepted shows up as a plain mismatch instead of asking a good result for its error.
template <class T>
std::string error_of(std::string_view text) {
  auto read = json::read<T>(text);
  return read ? std::string("(read)") : read.error().text;
}

// The record that `fixture_text` spells out; change the two together. Members not set here keep
// their defaults, and those show in the text as well, such as `require_pin` true and an empty
// `profile_tokens`.
HostConfig fixture() {
  HostConfig c;
  c.cert_der = "3082";
  c.key_der = "3081";
  c.vault_path = fs::path("/srv/media");
  c.vault_name = "Vault";
  c.host_name = "Den";
  c.port = 7742;
  c.profiles.push_back(Profile{"0123456789abcdef", "Ann", 3, std::nullopt, 100, 0});
  c.sections.music = false;
  c.convert_at_once = 2;
  c.convert_measured = Measured{"the processor", 3, 1.5, 1700000000, 2};
  c.devices.push_back(Device{"ab", "Phone", 10, -5, true, "", false});
  return c;
}

// Compared byte for byte: members in this order, two spaces a level, an empty list as `[]` on its
// key's line, and no newline after the last brace.
constexpr std::string_view fixture_text = R"({
  "cert_der": "3082",
  "key_der": "3081",
  "vault_path": "/srv/media",
  "vault_name": "Vault",
  "host_name": "Den",
  "port": 7742,
  "require_pin": true,
  "start_with_windows": false,
  "library_enabled": false,
  "posters": false,
  "tmdb_key": "",
  "profiles": [
    {
      "id": "0123456789abcdef",
      "name": "Ann",
      "color": 3,
      "pin_hash": null,
      "created_at": 100,
      "last_used": 0
    }
  ],
  "profile_tokens": [],
  "sections": {
    "movies": true,
    "series": true,
    "videos": true,
    "music": false,
    "photos": true
  },
  "convert_enabled": true,
  "convert_at_once": 2,
  "convert_measured": {
    "by": "the processor",
    "atOnce": 3,
    "speed": 1.5,
    "at": 1700000000,
    "settings": 2
  },
  "devices": [
    {
      "token_hash": "ab",
      "name": "Phone",
      "paired_at": 10,
      "last_seen": -5,
      "writable": true,
      "device_id": "",
      "named_by_host": false
    }
  ]
})";

TEST(HostConfigText, IsExactlyTheIndentedForm) {
  auto text = host_config_text(fixture());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, fixture_text);
}

// Comparing the records as well as the bytes matters: a member that is read but never written
// could go wrong without changing the text.
TEST(HostConfigText, ReadingAndWritingAgainGivesTheSameBytes) {
  auto read = parse_host_config(fixture_text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, fixture());
  EXPECT_EQ(host_config_text(*read).value(), fixture_text);
}

// The eighteen keys are the ones in the text below. The array form counts nineteen members,
// because `progress_per_device` is read but not written.
TEST(HostConfigText, OnlyTheRequiredKeysReadWithEveryDefaultAndWriteAllEighteen) {
  auto read = parse_host_config("{" + std::string(required) + "}");
  ASSERT_TRUE(read) << read.error().message();
  HostConfig expected;
  expected.cert_der = "aa";
  expected.key_der = "bb";
  expected.vault_name = "V";
  expected.host_name = "H";
  expected.port = 1;
  EXPECT_EQ(*read, expected);
  // The comparison above holds whatever the defaults are, since `expected` takes them from the
  // same type. These checks pin the values themselves, so a changed default fails here.
  EXPECT_FALSE(read->vault_path);
  EXPECT_TRUE(read->require_pin);
  EXPECT_TRUE(read->convert_enabled);
  EXPECT_EQ(read->sections, (Sections{true, true, true, true, true}));

  const std::string text = host_config_text(*read).value();
  // Optional members without a value are written as null rather than left out, so a saved file
  // shows every key it can hold.
  EXPECT_EQ(text, R"({
  "cert_der": "aa",
  "key_der": "bb",
  "vault_path": null,
  "vault_name": "V",
  "host_name": "H",
  "port": 1,
  "require_pin": true,
  "start_with_windows": false,
  "library_enabled": false,
  "posters": false,
  "tmdb_key": "",
  "profiles": [],
  "profile_tokens": [],
  "sections": {
    "movies": true,
    "series": true,
    "videos": true,
    "music": true,
    "photos": true
  },
  "convert_enabled": true,
  "convert_at_once": null,
  "convert_measured": null,
  "devices": []
})");
}

// Files that read, and what they read as.
TEST(HostConfigRead, AcceptedForms) {
  // `check` looks only at what its case is about. An ASSERT inside it leaves the lambda alone, not
  // the test, so the loop goes on to the next case.
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const HostConfig&)> check;
  };
  // An object is matched by exact key, and keys it does not know are skipped. An array is matched
  // by position and may stop once the values left all have defaults: `[false,true]` for the
  // sections turns movies off, sets series on and leaves the other three on.
  const std::vector<Case> cases = {
      {"vault path null is no vault", with(R"("vault_path":null)"), [](auto& c) { EXPECT_FALSE(c.vault_path); }},
      {"port 0", R"({"cert_der":"a","key_der":"b","vault_name":"V","host_name":"H","port":0})",
       [](auto& c) { EXPECT_EQ(c.port, 0); }},
      {"empty sections are all on", with(R"("sections":{})"),
       [](auto& c) { EXPECT_EQ(c.sections, (Sections{true, true, true, true, true})); }},
      {"music alone off", with(R"("sections":{"music":false})"),
       [](auto& c) { EXPECT_EQ(c.sections, (Sections{true, true, true, false, true})); }},
      {"sections as an array stop early", with(R"("sections":[false,true])"),
       [](auto& c) { EXPECT_EQ(c.sections, (Sections{false, true, true, true, true})); }},
      {"at once 0 is set by hand", with(R"("convert_at_once":0)"),
       [](auto& c) { EXPECT_EQ(c.convert_at_once, std::optional<std::uint32_t>(0)); }},
      {"measured without settings, integer speed", with(R"("convert_measured":{"by":"x","atOnce":1,"speed":3,"at":-4})"),
       [](auto& c) {
         // Must come before the dereference below, which needs a value to be there. The speed is
         // given as the integer 3 and reads as 3.0; the settings left out read as 0.
         ASSERT_TRUE(c.convert_measured);
         EXPECT_EQ(*c.convert_measured, (Measured{"x", 1, 3.0, -4, 0}));
       }},
      {"measured as an array of four", with(R"("convert_measured":["x",1,2.5,9])"),
       [](auto& c) { EXPECT_EQ(c.convert_measured, (Measured{"x", 1, 2.5, 9, 0})); }},
      {"progress_per_device is read", with(R"("progress_per_device":true)"),
       [](auto& c) { EXPECT_TRUE(c.progress_per_device); }},
      {"Port beside port is dropped", with(R"("Port":9)"), [](auto& c) { EXPECT_EQ(c.port, 1); }},
      {"unknown keys of any depth are read over", with(R"("later":{"a":[[[{}]]],"b":null})"),
       [](auto& c) { EXPECT_EQ(c.host_name, "H"); }},
      {"first six values of the array form", R"(["a","b",null,"V","H",7])",
       [](auto& c) {
         // Position decides here: the null in third place is the vault path and the 7 in sixth is
         // the port. Port is the last member without a default, so the array may end there.
         EXPECT_EQ(c.port, 7);
         EXPECT_FALSE(c.vault_path);
         EXPECT_TRUE(c.require_pin);
         EXPECT_TRUE(c.devices.empty());
       }},
      {"device without id and host naming", with(R"("devices":[{"token_hash":"t","name":"n","paired_at":1,"last_seen":2,"writable":false}])"),
       [](auto& c) { EXPECT_EQ(c.devices.at(0), (Device{"t", "n", 1, 2, false, "", false})); }},
      {"device as an array of five", with(R"("devices":[["t","n",-1,-2,true]])"),
       [](auto& c) { EXPECT_EQ(c.devices.at(0), (Device{"t", "n", -1, -2, true, "", false})); }},
      {"two devices with one token hash both stay",
       with(R"("devices":[["t","a",1,1,true],["t","b",1,1,true]])"),
       [](auto& c) {
         // The size is checked first because the next line indexes without a bounds check. Devices
         // keep the file's order, and an equal token hash neither merges nor refuses them.
         ASSERT_EQ(c.devices.size(), 2u);
         EXPECT_EQ(c.devices[1].name, "b");
       }},
      {"profile without color, PIN and last use",
       with(R"("profiles":[{"id":"p","name":"A","created_at":5}])"),
       [](auto& c) { EXPECT_EQ(c.profiles.at(0), (Profile{"p", "A", 0, std::nullopt, 5, 0})); }},
      {"profile colours 7 and 200, PIN null",
       with(R"("profiles":[{"id":"p","name":"A","color":7,"pin_hash":null,"created_at":5},["q","B",200,"$argon2id$x",6]])"),
       [](auto& c) {
         // Colours are bounded only by their eight bits: 200 is kept as it stands, while
         // RefusedForms shows 256 and -1 failing. The second profile is an array of five, so its
         // last use is the default 0.
         EXPECT_EQ(c.profiles.at(0).color, 7);
         EXPECT_EQ(c.profiles.at(1), (Profile{"q", "B", 200, "$argon2id$x", 6, 0}));
       }},
      {"profile token", with(R"("profile_tokens":[["h","p","d",true,1,2]])"),
       [](auto& c) { EXPECT_EQ(c.profile_tokens.at(0), (ProfileToken{"h", "p", "d", true, 1, 2})); }},
  };
  // A case that does not read ends the whole test at the ASSERT, leaving later cases untried; the
  // trace names the case that did it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_host_config(c.text);
    ASSERT_TRUE(read) << read.error().message();
    c.check(*read);
  }
}

// Files that fail, one family of faults per block.
TEST(HostConfigRead, RefusedForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text expects the first fault met. Duplicates are reported as they are read, missing
  // fields only at the object's end and in member order: `{"atOnce":1}` lacks `by`, `speed` and
  // `at`, and names `by`. For a short array the length is the position of the first value that has
  // no default: `["p","A"]` reports 4, because colour and PIN at 2 and 3 may be absent but
  // `created_at` at 4 may not. An array that is too long gives "trailing characters".
  const std::vector<Case> cases = {
      // The record itself.
      {R"({"key_der":"b","vault_name":"V","host_name":"H"})", "missing field `cert_der`"},
      {R"({"cert_der":"a","key_der":"b","vault_name":"V","host_name":"H","Port":1})", "missing field `port`"},
      {with(R"("port":1)"), "duplicate field `port`"},
      {R"("host")", R"(invalid type: string "host", expected struct HostConfig)"},
      {R"(["a","b",null,"V","H"])", "invalid length 5, expected struct HostConfig with 19 elements"},
      {R"(["a","b"])", "invalid length 2, expected struct HostConfig with 19 elements"},
      {R"(["a","b",null,"V","H",1,true,false,false,false,"",false,[],[],{},true,null,null,[],1])",
       "trailing characters"},
      // Kinds and ranges of its members.
      {with(R"("vault_path":5)"), "invalid type: integer `5`, expected path string"},
      {with(R"("require_pin":null)"), "invalid type: null, expected a boolean"},
      {with(R"("progress_per_device":"true")"), R"(invalid type: string "true", expected a boolean)"},
      {R"({"cert_der":"a","key_der":"b","vault_name":"V","host_name":"H","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"cert_der":"a","key_der":"b","vault_name":"V","host_name":"H","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {with(R"("convert_at_once":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("tmdb_key":null)"), "invalid type: null, expected a string"},
      {with(R"("devices":null)"), "invalid type: null, expected a sequence"},
      // Sections and the conversion measurement.
      {with(R"("sections":null)"), "invalid type: null, expected struct Sections"},
      {with(R"("sections":{"music":false,"music":true})"), "duplicate field `music`"},
      {with(R"("sections":[true,true,true,true,true,true])"), "trailing characters"},
      {with(R"("convert_measured":{"by":"x","atOnce":1,"speed":null,"at":1})"), "invalid type: null, expected f64"},
      {with(R"("convert_measured":{"by":"x","atOnce":1,"speed":1})"), "missing field `at`"},
      {with(R"("convert_measured":{"atOnce":1})"), "missing field `by`"},
      {with(R"("convert_measured":["x",1,2.5])"), "invalid length 3, expected struct Measured with 5 elements"},
      {with(R"("convert_measured":5)"), "invalid type: integer `5`, expected struct Measured"},
      // Devices.
      {with(R"("devices":[{"name":"n"}])"), "missing field `token_hash`"},
      {with(R"("devices":[{"token_hash":"t","Name":"n","paired_at":1,"last_seen":1,"writable":true}])"),
       "missing field `name`"},
      {with(R"("devices":[{"token_hash":"t","name":"n","name":"n"}])"), "duplicate field `name`"},
      {with(R"("devices":[["t","n",1,1,true,null]])"), "invalid type: null, expected a string"},
      {with(R"("devices":[["t","n",1,1,1]])"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("devices":[["t","n",1,1,"true"]])"), R"(invalid type: string "true", expected a boolean)"},
      {with(R"("devices":[["t","n",1.5,1,true]])"), "invalid type: floating point `1.5`, expected i64"},
      {with(R"("devices":[["t","n",1]])"), "invalid length 3, expected struct Device with 7 elements"},
      {with(R"("devices":["d"])"), R"(invalid type: string "d", expected struct Device)"},
      // Profiles and their sign-ins.
      {with(R"("profiles":[["p","A",256,null,1]])"), "invalid value: integer `256`, expected u8"},
      {with(R"("profiles":[["p","A",-1,null,1]])"), "invalid value: integer `-1`, expected u8"},
      {with(R"("profiles":[["p","A"]])"), "invalid length 4, expected struct Profile with 6 elements"},
      {with(R"("profiles":[["p","A",1,5,1]])"), "invalid type: integer `5`, expected a string"},
      {with(R"("profile_tokens":[{"token_hash":"h","profile_id":"p","device_key":"d","created_at":1,"last_used":1}])"),
       "missing field `remembered`"},
      {with(R"("profile_tokens":[["h","p"]])"), "invalid length 2, expected struct ProfileToken with 6 elements"},
  };
  // EXPECT rather than ASSERT, so one run reports every case whose wording has changed, each with
  // its text.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<HostConfig>(c.text), c.error) << c.text;
  }
}

TEST(HostConfigRead, ErrorsCarryTheirPosition) {
  auto read = parse_host_config("{\n  \"port\": 1,\n  \"port\": 2\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "duplicate field `port` at line 3 column 8");
  // Column 0 means that no character was read at all.
  EXPECT_EQ(parse_host_config("").error().message(), "EOF while parsing a value at line 1 column 0");
  // A byte order mark is not skipped; its first byte already fails, at column 1.
  EXPECT_EQ(parse_host_config("\xEF\xBB\xBF{}").error().message(), "expected value at line 1 column 1");
}

TEST(HostConfigText, ProgressPerDeviceAndUnknownKeysAreGoneAfterTheNextSave) {
  // Three kinds of key that must not come back: one that is known but never written, one that
  // differs from a known key only in case, and one that is unknown.
  auto read = parse_host_config(with(R"("progress_per_device":true,"Port":9,"extra":[1,2])"));
  ASSERT_TRUE(read);
  const std::string text = host_config_text(*read).value();
  EXPECT_EQ(text.find("progress_per_device"), std::string::npos);
  EXPECT_EQ(text.find("Port"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Held in memory all the same, for every later save's record.
  EXPECT_TRUE(read->progress_per_device);
}

TEST(HostConfigText, AVaultPathThatIsNotUnicodeIsNotWritten) {
  HostConfig config = fixture();
  // Four ways to break UTF-8: a byte that never occurs in it, an encoded surrogate, an overlong
  // slash, and a three-byte sequence cut after two.
  for (const char* bad : {"/srv/\xff", "/srv/\xed\xa0\x80", "/srv/\xc0\xaf", "/srv/\xe2\x82"}) {
    config.vault_path = fs::path(bad);
    auto text = host_config_text(config);
    ASSERT_FALSE(text) << bad;
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
  // Two-byte and four-byte characters are valid, so it is malformed bytes that are refused, not
  // everything beyond ASCII.
  config.vault_path = fs::path("/srv/Fïlms \xf0\x9f\x8e\xac");
  EXPECT_TRUE(host_config_text(config));
}

// Non-finite speeds would be written as null, which the reader refuses: the file would stop the
// next start. The record makes them 0 when they are assigned.
TEST(HostConfigText, ANonFiniteSpeedIsStoredAsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // The finite rows pin the number format: a whole number keeps its ".0", negative zero keeps its
  // sign, and a large one takes an exponent with a plus sign.
  const struct {
    double given;
    std::string written;
  } cases[] = {{std::nan(""), "0.0"}, {inf, "0.0"}, {-inf, "0.0"}, {1.25, "1.25"}, {-0.0, "-0.0"}, {1e16, "1e+16"}};
  for (const auto& c : cases) {
    HostConfig config = fixture();
    config.convert_measured->speed = c.given;
    const std::string text = host_config_text(config).value();
    // The key in front and the comma and newline behind fix the whole number: "0.0" can match
    // neither "-0.0" nor "0.05".
    EXPECT_NE(text.find("\"speed\": " + c.written + ",\n"), std::string::npos) << c.written;
    auto again = parse_host_config(text);
    ASSERT_TRUE(again) << again.error().message();
    // Texts are compared rather than records because -0.0 equals 0.0 as a double, so a lost sign
    // would go unseen.
    EXPECT_EQ(host_config_text(*again).value(), text);
  }
  // No writer is involved here, which shows that the assignment itself turns the value into 0.
  Measured m;
  m.speed = std::nan("");
  EXPECT_EQ(m.speed.value(), 0.0);
}

class HostConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pellix-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that cannot be opened gives an empty string, which then fails the comparison with
  // `fixture_text`.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // fails the comparison too. When `stat` fails, the failure is recorded and the zeroed `info`
  // gives 0.
  static unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path root_;
};

// The file holds the private key and token hashes: only its user may read it or its folder.
TEST_F(HostConfigFile, IsWrittenOwnerOnlyInAnOwnerOnlyFolder) {
  // A umask only takes permission bits away, so a strict one could hide a mode that is too wide.
  // With 0 the test sees what the save itself asks for. The mask belongs to the whole process, so
  // it is put back before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(0);
  // Neither folder exists yet, so the save has to make both, and the mode of each is checked
  // below.
  const fs::path path = root_ / "config" / "Pellix" / "host.json";
  json::StoreFile file(path, host_config_store_options);
  auto saved = file.save([] { return fixture(); });
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(contents(path), fixture_text);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "config" / "Pellix" / "host.tmp"));
}

TEST_F(HostConfigFile, AnUnwritableRecordLeavesTheFileAsItWas) {
  const fs::path path = root_ / "host.json";
  json::StoreFile file(path, host_config_store_options);
  // Puts a good file in place first; without it the last check would have nothing to find
  // unchanged.
  ASSERT_TRUE(file.save([] { return fixture(); }));
  auto failed = file.save([] {
    HostConfig config = fixture();
    config.vault_path = fs::path("/\xff");
    return config;
  });
  ASSERT_FALSE(failed);
  // Tells a record that cannot be put into text from a drive that failed.
  EXPECT_FALSE(failed.error().is_io());
  EXPECT_EQ(failed.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(contents(path), fixture_text);
}

}  // namespace
