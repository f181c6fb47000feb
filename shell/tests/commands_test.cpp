/*
 * Runs commands by name against a real host in a temporary folder and checks the text they give
 * back. Harness::call finds the command, parses its arguments and waits for its result, which
 * rejection_text turns into one string to compare. Other checks skip that path and call the
 * command table, the mapping of host errors and the argument readers directly. Each test that
 * needs a host builds its own Harness, so settings changed in one do not reach the next.
 */
#include "pellix/shell/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "command_harness.h"
#include "pellix/catalog/catalog.h"
#include "pellix/shell/app_config.h"

namespace pellix::shell {
namespace {

using testing::Harness;

// The prefixes keep the three outcomes apart: an answer and a failure of the work are marked,
// while refused arguments appear as their bare text. A command that wrongly ran would therefore
// show as "answered ..." in a failed comparison.
std::string rejection_text(const CommandResult& result) {
  if (result) return "answered " + *result;
  if (auto* arg = std::get_if<ArgumentError>(&result.error())) return arg->text;
  return "error " + std::get<CommandError>(result.error()).message;
}

// The size and the list work together: 29 distinct names, all of the 29 below among them, leave no
// room for an extra one. A new command has to be added to both.
TEST(CommandTable, HoldsTheTwentyNineNamesExactly) {
  std::set<std::string_view> names;
  for (const auto& entry : command_table()) names.insert(entry.name);
  EXPECT_EQ(names.size(), 29u);
  for (const char* name : {"status", "app_version", "build_info", "check_update", "download_update", "install_update",
                           "list_drives", "choose_vault", "set_host_name", "devices", "revoke_device", "rename_device",
                           "set_device_writable", "pending_pairings", "deny_pairing", "set_require_pin",
                           "set_start_with_windows", "set_library_enabled", "rescan_library", "set_posters",
                           "set_tmdb_key", "set_sections", "set_conversion", "set_conversion_at_once",
                           "measure_conversion", "reset_profile_pin", "remove_profile", "open_log_folder",
                           "open_vault_folder"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Names match whole and by case: a trailing space, a missing last letter or an empty name finds
  // nothing.
  for (const char* wrong : {"Status", "status ", "statu", "", "plugin:window|close"}) {
    EXPECT_EQ(find_command(wrong), nullptr) << wrong;
  }
}

// Each text names the argument first and then the reason, and is compared in full, so a change of
// wording shows here. The u32 cases lie just outside the range: -1 below it and 4294967296, which
// is 2^32, one above the largest value. The columns count from 1: in {"atOnce":01} the digit after
// the leading zero is the 12th character, and in {"require":tru} the closing brace is the 15th.
TEST(CommandArguments, MissingAndMismatchedKeysAreRejectedBeforeTheWork) {
  struct Case {
    const char* command;
    const char* args;
    bool bytes;
    const char* rejection;
  } cases[] = {
      {"set_require_pin", "{}", false,
       "invalid args `require` for command `set_require_pin`: command set_require_pin missing required key require"},
      {"set_device_writable", R"({"id":"a","writable":"true"})", false,
       "invalid args `writable` for command `set_device_writable`: invalid type: string \"true\", expected a boolean"},
      {"set_device_writable", R"({"writable":true})", false,
       "invalid args `id` for command `set_device_writable`: command set_device_writable missing required key id"},
      {"set_conversion_at_once", R"({"atOnce":-1})", false,
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid value: integer `-1`, expected u32"},
      {"set_conversion_at_once", R"({"atOnce":2.5})", false,
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid type: floating point `2.5`, expected u32"},
      {"set_conversion_at_once", R"({"atOnce":4294967296})", false,
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid value: integer `4294967296`, expected u32"},
      {"set_host_name", R"({"name":5})", false,
       "invalid args `name` for command `set_host_name`: invalid type: integer `5`, expected a string"},
      {"choose_vault", R"({"path":"/media/films"})", false,
       "invalid args `name` for command `choose_vault`: command choose_vault missing required key name"},
      {"set_tmdb_key", "{}", true,
       "invalid args `key` for command `set_tmdb_key`: command set_tmdb_key expected a value for key key but the IPC "
       "call used a bytes payload"},
      {"download_update", "{}", false,
       "invalid args `release` for command `download_update`: command download_update missing required key release"},
      // Text that is not JSON is refused whole, with the reader's text and place.
      {"set_conversion_at_once", R"({"atOnce":01})", false,
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid number at line 1 column 12"},
      {"set_require_pin", R"({"require":tru})", false,
       "invalid args `require` for command `set_require_pin`: expected ident at line 1 column 15"},
      {"set_require_pin", "[true]", false,
       "invalid args `require` for command `set_require_pin`: the arguments are not an object"},
  };
  // One host serves all the cases, which works because a refused call does not get as far as
  // changing it.
  Harness h;
  for (const auto& c : cases) EXPECT_EQ(rejection_text(h.call(c.command, c.args, c.bytes)), c.rejection) << c.command;
}

// This asks only that the arguments are accepted; the command itself may still fail. Leaving out
// atOnce is allowed, unlike the required keys in the test above.
TEST(CommandArguments, AbsentAtOnceCountsAsNullAndExtraKeysAreIgnored) {
  Harness h;
  for (const char* args : {"{}", R"({"atOnce":null})", R"({"atOnce":12})", R"({"atOnce":0})"}) {
    EXPECT_FALSE(rejection_text(h.call("set_conversion_at_once", args)).starts_with("invalid args")) << args;
  }
  auto plain = h.call("status", "{}");
  // The unused keys hold nested values and a brace inside a string, so the reader must step over
  // them by structure and not stop at the first closing brace.
  auto extra = h.call("status", R"({"verbose":true,"id":[1,{"a":"}"}]})");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(extra);
  EXPECT_EQ(*plain, *extra);
}

TEST(CommandAnswers, VersionBuildAndErrorObjects) {
  Harness h;
  // Answers are JSON text, so the quotes belong to the expected value. The version is written out
  // here and has to change along with the program's.
  EXPECT_EQ(h.call("app_version", "{}").value(), "\"1.4.4\"");
  auto build = h.call("build_info", "{}").value();
  EXPECT_TRUE(build.starts_with("\"")) << build;
  EXPECT_NE(build.find(" \u00b7 built 20"), std::string::npos) << build;
  EXPECT_EQ(build, "\"" + build_text() + "\"");
  // The catalog built in is the last thing said.
  bool full = pellix::catalog::embedded_catalog_kind() == pellix::catalog::CatalogKind::Full;
  // The ending depends on which catalog was built in, so the test asks the catalog and accepts
  // either kind.
  EXPECT_TRUE(build.ends_with(full ? " \u00b7 full title catalog\"" : " \u00b7 short title catalog\"")) << build;
  EXPECT_EQ(invoke_error_from({"denied", "no \"way\""}), R"({"kind":"denied","message":"no \"way\""})");
}

// Not found, denied, exists and pairing keep their kind, and the other errors listed become
// "error" with their message intact. not_found adds "was not found" to the name it is given, while
// not_found_sentence passes its text through unchanged.
TEST(CommandErrors, OnlyFourHostErrorsKeepAKindOfTheirOwn) {
  using host::HostError;
  struct Case {
    HostError error;
    const char* kind;
    const char* message;
  } cases[] = {
      {HostError::not_found("Films/a.mkv"), "notfound", "Films/a.mkv was not found"},
      {HostError::not_found_sentence("This host has no vault yet."), "notfound", "This host has no vault yet."},
      {HostError::denied("Films: permission denied"), "denied", "Films: permission denied"},
      {HostError::exists("Films"), "exists", "Films already exists"},
      {HostError::not_empty("Films"), "error", "Films is not empty"},
      {HostError::bad_request("a host needs a name"), "error", "a host needs a name"},
      {HostError::pairing_refused("The PIN was wrong."), "pairing", "The PIN was wrong."},
      {HostError::unavailable("Busy."), "error", "Busy."},
      {HostError::unauthenticated(), "error", "not authenticated"},
      {HostError::signed_out(), "error", "signed out of this profile"},
  };
  for (auto& c : cases) {
    auto mapped = into_command_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind) << c.message;
    EXPECT_EQ(mapped.message, c.message);
  }
  // Kept out of the table because the rest of the message comes from the system's own error text,
  // which differs between platforms; only the prefix is fixed.
  auto io = into_command_error(HostError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(io.kind, "error");
  EXPECT_TRUE(io.message.starts_with("io: ")) << io.message;
}

TEST(CommandStatus, AnswersTheWholeSnapshotOfTheRunningHost) {
  Harness h;
  auto answer = h.call("status", "{}");
  ASSERT_TRUE(answer);
  const std::string& s = *answer;
  auto host_id = h.host().identity.fingerprint;
  // The start is matched as one piece, which fixes the order of the first fields as well as their
  // values.
  EXPECT_TRUE(s.starts_with("{\"hostId\":\"" + host_id + "\",\"hostName\":\"Test host\",\"port\":7742,\"requirePin\":true,"))
      << s;
  for (const char* part : {"\"vault\":null,", "\"deviceCount\":0,", "\"profiles\":[],",
                           "\"sections\":{\"movies\":true,\"series\":true,\"videos\":true,\"music\":true,\"photos\":true},",
                           "\"serving\":false,\"problem\":null,",
                           "\"library\":{\"enabled\":false,\"scanning\":false,\"films\":0,"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
  }
  // The lock is released at the end of this statement. Holding it across the call could leave the
  // command waiting for it while this thread waits for the command.
  h.state->problem->lock()->emplace("Sharing stopped.");
  auto stopped = h.call("status", "{}");
  h.state->problem->lock()->reset();
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->find("\"serving\":false,\"problem\":\"Sharing stopped.\","), std::string::npos) << *stopped;
  EXPECT_TRUE(stopped->ends_with("\"byHand\":null,\"limit\":1,\"active\":[]}}")) << *stopped;
}

TEST(CommandArgumentReader, ReadsScalarsStrictly) {
  EXPECT_EQ(read_string(R"("a\"b\u00e9\ud83d\ude00")").value(), "a\"b\u00e9\U0001F600");
  EXPECT_EQ(read_bool("false").value(), false);
  // 4294967295 is the largest u32 and still accepted; a number in quotes is not taken as a number.
  EXPECT_EQ(read_optional_u32("4294967295").value(), 4294967295u);
  EXPECT_FALSE(read_optional_u32("\"1\""));
  EXPECT_FALSE(CommandArgs::parse("[1,2]"));
  EXPECT_FALSE(CommandArgs::parse(R"({"a":1} x)"));
  auto nested = CommandArgs::parse(R"({"sections":{"movies":false,"x":[true,[]]},"b":"}"})");
  ASSERT_TRUE(nested);
  // raw gives back the value's text as it was sent, so a string keeps its quotes and the brace
  // inside it does not end the object.
  EXPECT_EQ(nested->raw("sections").value(), R"({"movies":false,"x":[true,[]]})");
  EXPECT_EQ(nested->raw("b").value(), R"("}")");
}

}  // namespace
}  // namespace pellix::shell
