// The dashboard's commands on a running host, through the command table: devices and pairing, the
// host, library, conversion and profile settings, the vault and the drives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "command_harness.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/media/library.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/shell/args.h"
#include "pellix/shell/host_link.h"
#include "pellix/host/server/host.h"

namespace pellix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::outcome;
using testing::read_file;

// Two distinct 64-character keys. The same string names a device in the registry, the traffic
// counters, the kicks and the "id" the commands take and answer.
const std::string phone_hash(64, 'a');
const std::string tablet_hash(64, 'b');

// Puts a device straight into the registry in memory and saves nothing, so the config file learns
// of it only once some command saves.
void pair(Harness& h, const std::string& token_hash, const std::string& name, std::string device_id = "") {
  host::Device d;
  d.token_hash = token_hash;
  d.name = name;
  d.paired_at = 1'700'000'000;
  d.last_seen = 1'700'000'100;
  d.device_id = std::move(device_id);
  h.host().devices.registry.lock()->devices.push_back(d);
}

// The file's identity: every save puts a new file in place.
ino_t file_id(const fs::path& p) {
  struct stat st{};
  // A missing file gives 0, so two looks at a file that was never written compare equal, while a
  // first save shows up as a change just as a replaced file does.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool dashboard_contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value the next receive of a broadcast gives, or none when nothing was sent.
template <class T>
std::optional<T> next_of(Harness& h, typename host::Broadcast<T>::Receiver& rx) {
  // recv is awaitable, so it has to run as a coroutine on the host's executor; the future carries
  // its result back to the test's thread. The outer optional check covers a failed receive, the
  // get_if a message that holds something other than a T.
  auto task = [&rx]() -> asio::awaitable<std::optional<T>> {
    auto got = co_await rx.recv();
    if (!got) co_return std::nullopt;
    if (auto* v = std::get_if<T>(&got->value)) co_return *v;
    co_return std::nullopt;
  };
  auto future = asio::co_spawn(h.runtime->executor(), task, asio::use_future);
  // The wait is bounded so that a broadcast that was not sent fails the caller's comparison
  // instead of hanging the test run.
  if (future.wait_for(2s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(DashboardArguments, RefusedBeforeAnythingChanges) {
  Harness h;
  pair(h, phone_hash, "Phone");
  auto before = file_id(h.config_file());
  // The messages are compared in full. Where a column is given it counts inside the value's own
  // text, not the whole arguments, and points at the last character of the offending part: null
  // ends at column 4, the 1 in [true,1] stands at column 7, and "no" in {"movies":"no"} closes at
  // column 14.
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  } cases[] = {
      {"revoke_device", "{}", "invalid args `id` for command `revoke_device`: command revoke_device missing required key id"},
      {"rename_device", R"({"id":"x"})",
       "invalid args `name` for command `rename_device`: command rename_device missing required key name"},
      {"deny_pairing", R"({"id":5})", "invalid args `id` for command `deny_pairing`: invalid type: integer `5`, expected a string"},
      {"set_conversion_at_once", R"({"atOnce":3.0})",
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid type: floating point `3.0`, expected u32"},
      {"set_conversion_at_once", R"({"atOnce":"3"})",
       "invalid args `atOnce` for command `set_conversion_at_once`: invalid type: string \"3\", expected u32"},
      {"set_library_enabled", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_library_enabled`: invalid type: string \"yes\", expected a boolean"},
      {"set_sections", R"({"sections":[true,true,true,true,true,false]})",
       "invalid args `sections` for command `set_sections`: invalid length 6, expected fewer elements in array"},
      {"set_sections", R"({"sections":null})",
       "invalid args `sections` for command `set_sections`: invalid type: null, expected struct Sections at line 1 column 4"},
      {"set_sections", R"({"sections":[true,1]})",
       "invalid args `sections` for command `set_sections`: invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"set_sections", R"({"sections":{"movies":"no"}})",
       "invalid args `sections` for command `set_sections`: invalid type: string \"no\", expected a boolean at line 1 column 14"},
      {"reset_profile_pin", R"({"id":null})",
       "invalid args `id` for command `reset_profile_pin`: invalid type: null, expected a string"},
      {"remove_profile", "{}", "invalid args `id` for command `remove_profile`: command remove_profile missing required key id"},
      {"choose_vault", R"({"path":7,"name":""})",
       "invalid args `path` for command `choose_vault`: invalid type: integer `7`, expected a string"},
      {"set_tmdb_key", "{}", "invalid args `key` for command `set_tmdb_key`: command set_tmdb_key missing required key key"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(h.call(c.command, c.args)), c.rejection) << c.command << " " << c.args;
  // Three separate traces of a refused command are looked for: a save, a lost device and changed
  // sections. The rows include commands that would have touched each of them.
  EXPECT_EQ(file_id(h.config_file()), before);
  EXPECT_EQ(host::devices(h.host()).size(), 1u);
  EXPECT_TRUE(host::sections(h.host()) == host::Sections{});
}

// A field the argument does not mention keeps its default of true, and unknown keys are passed
// over. An array is read by position as movies, series, videos, music, photos, so
// [false,true,false] turns off movies and videos and leaves the last two on.
TEST(DashboardArguments, SectionsAsObjectOrShortArray) {
  struct Case {
    const char* json;
    host::Sections want;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"music":false,"other":1})", {true, true, true, false, true}},
      {"[false,true,false]", {false, true, false, true, true}},
      {"[false,false,false,false,false]", {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto got = parse_sections_argument(c.json);
    // The error text exists only on failure, and the value below may be read only on success, so
    // this has to be an ASSERT.
    ASSERT_TRUE(got) << c.json << ": " << got.error();
    EXPECT_TRUE(*got == c.want) << c.json;
  }
}

TEST(DashboardDevices, UnknownIdsAnswerFalseAndSaveNothing) {
  Harness h;
  pair(h, phone_hash, "Phone");
  auto before = file_id(h.config_file());
  EXPECT_EQ(outcome(h.call("revoke_device", R"({"id":"nobody"})")), "false");
  EXPECT_EQ(outcome(h.call("rename_device", R"({"id":"nobody","name":"x"})")), "false");
  EXPECT_EQ(outcome(h.call("set_device_writable", R"({"id":"nobody","writable":true})")), "false");
  EXPECT_EQ(outcome(h.call("deny_pairing", R"({"id":"nobody"})")), "false");
  // The two profile commands answer the whole status rather than true or false, so for them
  // "nothing happened" means the answer equals a status taken just before.
  auto status = outcome(h.call("status"));
  EXPECT_EQ(outcome(h.call("reset_profile_pin", R"({"id":"nobody"})")), status);
  EXPECT_EQ(outcome(h.call("remove_profile", R"({"id":"nobody"})")), status);
  EXPECT_EQ(file_id(h.config_file()), before);
}

TEST(DashboardDevices, ListWithCountersAndRatesMeasuredBetweenCalls) {
  Harness h;
  pair(h, phone_hash, "Phone");
  pair(h, tablet_hash, "Tablet");
  // Opened twice on purpose: connections are counted, and the device is online as long as the
  // count is above zero.
  h.host().traffic.connection_opened(phone_hash);
  h.host().traffic.connection_opened(phone_hash);
  h.host().traffic.add_sent(phone_hash, 1'000'000);
  // The first call shows no rates, whatever was sent before.
  auto first = outcome(h.call("devices"));
  // Compared as a whole, which fixes the order of the keys, the order of the devices and the way
  // rates are written: 0.0 rather than 0.
  EXPECT_EQ(first, "[{\"id\":\"" + phone_hash +
                       "\",\"name\":\"Phone\",\"pairedAt\":1700000000,\"lastSeen\":1700000100,\"writable\":false,"
                       "\"online\":true,\"connections\":2,\"sent\":1000000,\"received\":0,\"sendRate\":0.0,\"receiveRate\":0.0},"
                       "{\"id\":\"" + tablet_hash +
                       "\",\"name\":\"Tablet\",\"pairedAt\":1700000000,\"lastSeen\":1700000100,\"writable\":false,"
                       "\"online\":false,\"connections\":0,\"sent\":0,\"received\":0,\"sendRate\":0.0,\"receiveRate\":0.0}]");
  // Two seconds after the first call, 2,000,000 bytes sent make 1,000,000 a second and 500
  // received make 250. The totals keep growing from the first call's 1,000,000.
  h.clock.advance(2s);
  h.host().traffic.add_sent(phone_hash, 2'000'000);
  h.host().traffic.add_received(phone_hash, 500);
  auto second = outcome(h.call("devices"));
  EXPECT_TRUE(dashboard_contains(second, "\"sent\":3000000,\"received\":500,\"sendRate\":1000000.0,\"receiveRate\":250.0}")) << second;
  // 50 ms later nothing is measured: the same rates, and the interval keeps its start.
  h.clock.advance(50ms);
  // These bytes show in the total at once but in no rate yet. Had the short call restarted the
  // interval, they would be missing from the next measurement.
  h.host().traffic.add_sent(phone_hash, 9'000'000);
  auto third = outcome(h.call("devices"));
  EXPECT_TRUE(dashboard_contains(third, "\"sent\":12000000,\"received\":500,\"sendRate\":1000000.0,\"receiveRate\":250.0}")) << third;
  // With the 50 ms before, one full second has passed since the second call, so the 9,000,000
  // bytes give exactly 9,000,000 a second. Both connections must be closed before the device
  // counts as offline.
  h.clock.advance(950ms);
  h.host().traffic.connection_closed(phone_hash);
  h.host().traffic.connection_closed(phone_hash);
  auto fourth = outcome(h.call("devices"));
  EXPECT_TRUE(dashboard_contains(fourth, "\"online\":false,\"connections\":0,\"sent\":12000000,\"received\":500,"
                               "\"sendRate\":9000000.0,\"receiveRate\":0.0}"))
      << fourth;
}

// While the page does not ask (its window hidden), the shell measures the rates itself, so the page's
// first call on its return shows what moves now, not an average over the time it was away.
TEST(DashboardDevices, RatesStayMeasuredWhileThePageDoesNotAsk) {
  Harness h;
  pair(h, phone_hash, "Phone");
  h.host().traffic.connection_opened(phone_hash);
  // Answers whether it measured. It works on the same rates state as the devices command, which is
  // how it can tell when the page last asked.
  auto measure = [&] { return host::dashboard::measure_rates_when_unasked(h.host(), h.state->rates, rates_quiet); };
  // Before the page's first call nothing is measured: that call still shows no rates.
  h.host().traffic.add_sent(phone_hash, 1'000'000);
  h.clock.advance(5s);
  EXPECT_FALSE(measure());
  EXPECT_TRUE(dashboard_contains(outcome(h.call("devices")), "\"sendRate\":0.0,\"receiveRate\":0.0}"));
  // While the page asks every second, the shell leaves the measuring to it.
  h.clock.advance(1s);
  EXPECT_FALSE(measure());
  EXPECT_TRUE(dashboard_contains(outcome(h.call("devices")), "\"sendRate\":0.0,"));
  // The page goes quiet: what is sent meanwhile is measured by the shell, and so is the stillness after.
  h.clock.advance(1s);
  // The page last asked at 6 s on the test's clock. At 7 s it has been quiet for one second, which
  // is still within its normal rhythm; at 7.5 s it has been quiet for 1.5 s and the shell takes
  // over.
  EXPECT_FALSE(measure());
  h.clock.advance(500ms);
  h.host().traffic.add_sent(phone_hash, 2'000'000);
  // This measurement takes in the 2,000,000 bytes. The next two cover intervals in which nothing
  // was sent, so the rate has fallen back to zero by the time the page returns.
  EXPECT_TRUE(measure());
  h.clock.advance(1500ms);
  EXPECT_TRUE(measure());
  h.clock.advance(1500ms);
  EXPECT_TRUE(measure());
  h.clock.advance(500ms);
  // Without the shell's measuring this would be 2,000,000 bytes over 5.5 s.
  auto back = outcome(h.call("devices"));
  EXPECT_TRUE(dashboard_contains(back, "\"sent\":3000000,\"received\":0,\"sendRate\":0.0,\"receiveRate\":0.0}")) << back;
}

TEST(DashboardDevices, RenameWritableAndRevokeSaveAndTellTheDevice) {
  Harness h;
  pair(h, phone_hash, "Phone");
  pair(h, tablet_hash, "Tablet");
  // Subscribed before the commands run, so that the messages of both the phone and the tablet land
  // in this one receiver, in the order they were sent.
  auto kicks = h.host().devices.kicks.subscribe();
  EXPECT_EQ(outcome(h.call("rename_device", R"({"id":")" + phone_hash + R"(","name":"  \u0007 "})")), "true");
  EXPECT_EQ(host::devices(h.host())[0].name, "Unnamed device");
  EXPECT_TRUE(host::devices(h.host())[0].named_by_host);
  EXPECT_EQ(outcome(h.call("set_device_writable", R"({"id":")" + phone_hash + R"(","writable":true})")), "true");
  EXPECT_EQ(next_of<std::string>(h, kicks), phone_hash);
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"writable\": true"));

  // The tablet gets a connection and a devices call first, so that the rates have had the chance
  // to take it up before the check that revoking drops it.
  h.host().traffic.connection_opened(tablet_hash);
  ASSERT_TRUE(h.call("devices"));
  EXPECT_EQ(outcome(h.call("revoke_device", R"({"id":")" + tablet_hash + R"("})")), "true");
  // Getting the tablet here also shows that the rename and the writable switch together sent a
  // single kick for the phone; a second one would have come out first.
  EXPECT_EQ(next_of<std::string>(h, kicks), tablet_hash);
  EXPECT_FALSE(h.state->rates.lock()->rates.contains(tablet_hash));
  EXPECT_FALSE(dashboard_contains(read_file(h.config_file()), tablet_hash));
  EXPECT_EQ(host::devices(h.host()).size(), 1u);
}

TEST(DashboardDevices, AFailedSaveStillEndsTheDevicesFeedsThenAnswersTheError) {
  Harness h;
  pair(h, phone_hash, "Phone");
  pair(h, tablet_hash, "Tablet");
  auto kicks = h.host().devices.kicks.subscribe();
  auto stored = read_file(h.config_file());
  h.block_saves();
  auto writable = outcome(h.call("set_device_writable", R"({"id":")" + phone_hash + R"(","writable":true})"));
  // Only the prefix is compared, since the rest of the text comes from the failure itself.
  EXPECT_TRUE(writable.starts_with("error: io: ")) << writable;
  EXPECT_EQ(next_of<std::string>(h, kicks), phone_hash);
  EXPECT_TRUE(host::devices(h.host())[0].writable);  // in force in memory until the next save

  auto revoked = outcome(h.call("revoke_device", R"({"id":")" + tablet_hash + R"("})"));
  EXPECT_TRUE(revoked.starts_with("error: io: ")) << revoked;
  EXPECT_EQ(next_of<std::string>(h, kicks), tablet_hash);
  // The revoked device is gone from memory although the file still lists what it did before: a
  // save that fails must not leave the device connected or paired in the running host.
  EXPECT_EQ(host::devices(h.host()).size(), 1u);
  EXPECT_EQ(read_file(h.config_file()), stored);
}

// A request lives 180 seconds and the seconds left are rounded down: after 0.5 s, 179.5 become
// 179. After 179.5 s the remaining half second reads 0 and the request is still listed; it goes
// when the full 180 have passed.
TEST(DashboardPairing, RequestsWithTheirSecondsLeftUntilTheyLapse) {
  Harness h;
  auto request = host::pair_begin(h.host(), "Kitchen tablet", "", std::string(64, '1'));
  ASSERT_TRUE(request) << request.error().text();
  auto listed = [&] { return outcome(h.call("pending_pairings")); };
  EXPECT_EQ(listed(), "[{\"id\":\"" + request->id + "\",\"deviceName\":\"Kitchen tablet\",\"pin\":\"" + *request->pin +
                          "\",\"secondsLeft\":180}]");
  h.clock.advance(500ms);
  EXPECT_TRUE(dashboard_contains(listed(), "\"secondsLeft\":179}")) << listed();
  h.clock.advance(179s);
  EXPECT_TRUE(dashboard_contains(listed(), "\"secondsLeft\":0}")) << listed();
  h.clock.advance(500ms);
  EXPECT_EQ(listed(), "[]");

  // Switching PINs empties the list; a request made then has none.
  auto again = host::pair_begin(h.host(), "Kitchen tablet", "", std::string(64, '2'));
  ASSERT_TRUE(again);
  auto status = outcome(h.call("set_require_pin", R"({"require":false})"));
  EXPECT_TRUE(dashboard_contains(status, "\"requirePin\":false,")) << status;
  EXPECT_EQ(listed(), "[]");
  auto plain = host::pair_begin(h.host(), "Old phone", "", std::string(64, '3'));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(dashboard_contains(listed(), "\"deviceName\":\"Old phone\",\"pin\":null,")) << listed();
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"require_pin\": false"));
  // The first call removes the request, so the same id is unknown to the second.
  EXPECT_EQ(outcome(h.call("deny_pairing", R"({"id":")" + plain->id + R"("})")), "true");
  EXPECT_EQ(outcome(h.call("deny_pairing", R"({"id":")" + plain->id + R"("})")), "false");
  EXPECT_EQ(listed(), "[]");
}

TEST(DashboardSettings, HostNameStartEntryAndConversion) {
  Harness h;
  // Points the autostart entry into the harness's directory; without it the test would switch the
  // entry of whoever runs it.
  setenv("XDG_CONFIG_HOME", h.dir.c_str(), 1);
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_host_name", R"({"name":" \t Den\n"})")), "\"hostName\":\"Den\","));
  // The name is trimmed before it is judged, so blanks alone are refused like an empty name. A
  // name that is too long is not refused but cut, here from 70 characters to 64.
  EXPECT_EQ(outcome(h.call("set_host_name", R"({"name":" \n "})")), "error: a host needs a name");
  std::string long_name(70, 'x');
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_host_name", R"({"name":")" + long_name + R"("})")),
                       "\"hostName\":\"" + std::string(64, 'x') + "\","));
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), std::string(64, 'x')));

  // The answer follows the session's autostart entry.
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_start_with_windows", R"({"enabled":true})")), "\"startWithWindows\":true,"));
  EXPECT_TRUE(fs::exists(h.dir / "autostart"));
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_start_with_windows", R"({"enabled":false})")), "\"startWithWindows\":false,"));

  // A number above the maximum is lowered to 12 rather than refused, and the lowered number is
  // what gets saved.
  auto twelve = outcome(h.call("set_conversion_at_once", R"({"atOnce":20})"));
  EXPECT_TRUE(dashboard_contains(twelve, "\"byHand\":12,\"limit\":12,")) << twelve;
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"convert_at_once\": 12"));
  // Zero is a choice of its own and must not be taken for "automatic". That is what a missing
  // atOnce means: it is saved as null, and the limit is then worked out by the host.
  auto zero = outcome(h.call("set_conversion_at_once", R"({"atOnce":0})"));
  EXPECT_TRUE(dashboard_contains(zero, "\"byHand\":0,\"limit\":0,")) << zero;
  auto automatic = outcome(h.call("set_conversion_at_once", "{}"));
  EXPECT_TRUE(dashboard_contains(automatic, "\"byHand\":null,\"limit\":1,")) << automatic;
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"convert_at_once\": null"));
  auto off = outcome(h.call("set_conversion", R"({"enabled":false})"));
  EXPECT_TRUE(dashboard_contains(off, "\"conversion\":{\"enabled\":false,")) << off;
  EXPECT_FALSE(h.host().converter.enabled.load());
  // Measuring is accepted while conversion is off and must not switch it back on.
  EXPECT_TRUE(dashboard_contains(outcome(h.call("measure_conversion")), "\"conversion\":{\"enabled\":false,"));
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // test's directory. The EXPECT checks above do not leave the function, so this line is reached
  // even when one fails.
  unsetenv("XDG_CONFIG_HOME");
}

TEST(DashboardSettings, AFailedSaveAnswersTheErrorAndKeepsTheChangeInMemory) {
  Harness h;
  h.block_saves();
  auto named = outcome(h.call("set_host_name", R"({"name":"Attic"})"));
  EXPECT_TRUE(named.starts_with("error: io: ")) << named;
  EXPECT_EQ(host::host_name(h.host()), "Attic");
  h.allow_saves();
  // The command itself has nothing to do with the name. A save writes the whole configuration, so
  // the first one that succeeds also stores what an earlier failure left in memory.
  EXPECT_TRUE(h.call("set_require_pin", R"({"require":true})"));
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"host_name\": \"Attic\""));
}

TEST(DashboardLibrary, SwitchesKeyAndSections) {
  Harness h;
  fs::create_directories(h.dir / "Films");
  ASSERT_TRUE(h.call("choose_vault", R"({"path":")" + (h.dir / "Films").string() + R"(","name":"Films"})"));
  auto index = host::library_index_file(h.host());
  ASSERT_TRUE(index);
  // The temporary stream closes at the end of the statement, so the index file is on disk before
  // the command that should delete it runs.
  std::ofstream(*index) << "{}";
  {
    // The block releases the lock before the command is called, which needs the same index to
    // empty it.
    auto library = h.host().library.index.lock();
    library->items.resize(3);
    library->scanned_at = 1234;
  }
  auto off = outcome(h.call("set_library_enabled", R"({"enabled":false})"));
  EXPECT_TRUE(dashboard_contains(off, "\"library\":{\"enabled\":false,")) << off;
  EXPECT_TRUE(dashboard_contains(off, "\"films\":0,\"series\":0,\"uncertain\":0,\"withArt\":0,")) << off;
  // Switching the library off drops the items and the index file but keeps the time of the last
  // scan.
  EXPECT_TRUE(dashboard_contains(off, "\"scannedAt\":1234,")) << off;
  EXPECT_FALSE(fs::exists(*index));
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"library_enabled\": false"));
  EXPECT_TRUE(h.call("set_library_enabled", R"({"enabled":false})"));  // again: nothing left to delete
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_library_enabled", R"({"enabled":true})")), "\"library\":{\"enabled\":true,"));

  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_posters", R"({"enabled":true})")), "\"posters\":true,"));
  auto keyed = outcome(h.call("set_tmdb_key", R"({"key":"  k3y \t"})"));
  EXPECT_TRUE(dashboard_contains(keyed, "\"hasKey\":true,")) << keyed;
  // The status tells only that there is a key. The key itself must not reach the page, even right
  // after it was typed there.
  EXPECT_FALSE(dashboard_contains(keyed, "k3y"));
  EXPECT_EQ(h.host().config.lock()->tmdb_key, "k3y");
  EXPECT_TRUE(dashboard_contains(outcome(h.call("set_tmdb_key", R"({"key":"   "})")), "\"hasKey\":false,"));
  EXPECT_TRUE(dashboard_contains(outcome(h.call("rescan_library")), "\"library\":{\"enabled\":true,"));

  auto music = outcome(h.call("set_sections", R"({"sections":{"music":false}})"));
  EXPECT_TRUE(dashboard_contains(music, "\"sections\":{\"movies\":true,\"series\":true,\"videos\":true,\"music\":false,\"photos\":true}"))
      << music;
  // Each call starts from the defaults, not from the stored sections: music was switched off just
  // before, is not covered by this three-element array, and so comes back on.
  auto three = outcome(h.call("set_sections", R"({"sections":[false,true,false]})"));
  EXPECT_TRUE(dashboard_contains(three, "\"sections\":{\"movies\":false,\"series\":true,\"videos\":false,\"music\":true,\"photos\":true}"))
      << three;
}

TEST(DashboardLibrary, AFailedSaveStopsTheFollowUp) {
  Harness h;
  h.host().config.lock()->library_enabled = true;
  h.host().library.index.lock()->items.resize(2);
  h.block_saves();
  auto off = outcome(h.call("set_library_enabled", R"({"enabled":false})"));
  EXPECT_TRUE(off.starts_with("error: io: ")) << off;
  // The items are cleared only after a successful save. Here the switch is already off in memory,
  // but the index stays as it was.
  EXPECT_EQ(h.host().library.index.lock()->items.size(), 2u);
  EXPECT_FALSE(host::library_enabled(h.host()));
}

TEST(DashboardProfiles, ResetAndRemove) {
  Harness h;
  auto made = host::create_profile_and_save(h.host(), "Ann", "1234", 3, true, phone_hash);
  ASSERT_TRUE(made) << made.error().text();
  auto id = made->profile.id;
  auto status = outcome(h.call("status"));
  EXPECT_TRUE(dashboard_contains(status, "\"name\":\"Ann\",\"color\":3,\"hasPin\":true,")) << status;
  // The id is matched byte for byte.
  EXPECT_EQ(outcome(h.call("reset_profile_pin", R"({"id":" )" + id + R"("})")), status);
  auto reset = outcome(h.call("reset_profile_pin", R"({"id":")" + id + R"("})"));
  EXPECT_TRUE(dashboard_contains(reset, "\"name\":\"Ann\",\"color\":3,\"hasPin\":false,")) << reset;
  // Resetting the PIN also ends the profile's sign-ins; a token handed out under the old PIN must
  // not go on working.
  EXPECT_TRUE(h.host().profiles.accounts.lock()->tokens.empty());
  auto removed = outcome(h.call("remove_profile", R"({"id":")" + id + R"("})"));
  EXPECT_TRUE(dashboard_contains(removed, "\"profiles\":[],")) << removed;
  EXPECT_FALSE(dashboard_contains(read_file(h.config_file()), "\"Ann\""));
}

TEST(DashboardVault, MissingPathsFilesAndFolders) {
  Harness h;
  fs::create_directories(h.dir / "Media");
  std::ofstream(h.dir / "a file") << "x";
  auto before = file_id(h.config_file());
  struct Case {
    std::string path;
    std::string answer;
  } refused[] = {
      {(h.dir / "gone").string(),
       "notfound: " + (h.dir / "gone").string() + " is not there any more. Plug it back in, or pick another drive."},
      {(h.dir / "a file").string(),
       "notfound: " + (h.dir / "a file").string() + " is not there any more. Plug it back in, or pick another drive."},
      {"", "notfound:  is not there any more. Plug it back in, or pick another drive."},
  };
  // A missing path, a plain file and an empty path share one answer. The empty one leaves two
  // blanks after "notfound:", because the path is put into the sentence unchanged.
  for (const auto& c : refused) {
    EXPECT_EQ(outcome(h.call("choose_vault", R"({"path":")" + c.path + R"(","name":"x"})")), c.answer);
  }
  EXPECT_EQ(file_id(h.config_file()), before);
  EXPECT_EQ(outcome(h.call("open_vault_folder")), "notfound: no drive has been chosen yet");

  auto media = (h.dir / "Media").string();
  auto chosen = outcome(h.call("choose_vault", R"({"path":")" + media + R"(//","name":"  Films  "})"));
  EXPECT_TRUE(dashboard_contains(chosen, "\"vault\":{\"path\":\"" + media + "\",\"name\":\"Films\",")) << chosen;
  EXPECT_TRUE(dashboard_contains(chosen, "\"available\":true,\"unwatchedFolders\":0}")) << chosen;
  // The status shows the path without its trailing slashes, while the setting keeps them. The
  // comparison can tell the two apart, since a trailing separator counts as an empty last element
  // of an fs::path.
  EXPECT_EQ(host::vault_path(h.host()), fs::path(media + "//"));  // as sent
  EXPECT_TRUE(dashboard_contains(read_file(h.config_file()), "\"vault_name\": \"Films\""));
  auto unnamed = outcome(h.call("choose_vault", R"({"path":")" + media + R"(//","name":" "})"));
  EXPECT_TRUE(dashboard_contains(unnamed, "\"name\":\"" + media + "\",")) << unnamed;
}

// Unlike the other settings, which keep a change in memory when the save fails, the vault's path
// and name go back to the old ones.
TEST(DashboardVault, AFailedSaveLeavesTheSettingsOnTheServedVault) {
  Harness h;
  fs::create_directories(h.dir / "First");
  fs::create_directories(h.dir / "Second");
  auto first = (h.dir / "First").string();
  ASSERT_TRUE(h.call("choose_vault", R"({"path":")" + first + R"(","name":"First"})"));
  h.block_saves();
  auto failed = outcome(h.call("choose_vault", R"({"path":")" + (h.dir / "Second").string() + R"(","name":"Second"})"));
  EXPECT_TRUE(failed.starts_with("error: io: ")) << failed;
  EXPECT_EQ(host::vault_path(h.host()), fs::path(first));
  EXPECT_EQ(host::vault_name(h.host()), "First");
  EXPECT_TRUE(dashboard_contains(outcome(h.call("status")), "\"vault\":{\"path\":\"" + first + "\",\"name\":\"First\","));
  // The next save still files everything under the vault that is served.
  h.allow_saves();
  ASSERT_TRUE(h.call("set_host_name", R"({"name":"Den"})"));
  auto stored = read_file(h.config_file());
  EXPECT_TRUE(dashboard_contains(stored, "\"vault_name\": \"First\"")) << stored;
  EXPECT_FALSE(dashboard_contains(stored, "Second")) << stored;
}

// A name that is not blank wins, trimmed. Otherwise the path stands in, without its trailing
// slashes or backslashes, so "///" leaves nothing at all.
TEST(DashboardVault, DisplayNames) {
  struct Case {
    const char* path;
    const char* name;
    const char* shown;
  } cases[] = {
      {"D:\\", "  Films  ", "Films"}, {"D:\\", "", "D:"}, {"E:\\Media\\\\", " ", "E:\\Media"},
      {"/media/u/Backup/", "", "/media/u/Backup"}, {"///", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host::vault_display_name(c.path, c.name), c.shown) << c.path;
}

TEST(DashboardDrives, ViewsOfEachKind) {
  std::vector<host::DriveInfo> drives = {
      host::drive_info("C:\\", "  System ", "fixed", 10, 20), host::drive_info("D:\\", "", "fixed", 1, 2),
      host::drive_info("F:\\", "", "removable", 1, 2),       host::drive_info("E:\\", "", "cdrom", 0, 0),
      host::drive_info("Z:\\", "", "network", 0, 0),         host::drive_info("R:\\", "", "other", 5, 5),
      host::drive_info("/media/u/Backup", "Backup", "removable", 3, 4),
  };
  // The name is the trimmed label, or a wording chosen by kind when there is none, followed by the
  // place in brackets; "other" is worded like a fixed disk. In these rows ready is false just
  // where the total is 0. The raw strings need the j delimiter because the text itself contains )"
  // after each drive's place.
  EXPECT_EQ(host::dashboard::drive_views_json(drives),
            R"j([{"path":"C:\\","name":"System (C:)","label":"System","kind":"fixed","free":10,"total":20,"ready":true},)j"
            R"j({"path":"D:\\","name":"Local Disk (D:)","label":"","kind":"fixed","free":1,"total":2,"ready":true},)j"
            R"j({"path":"F:\\","name":"Removable Disk (F:)","label":"","kind":"removable","free":1,"total":2,"ready":true},)j"
            R"j({"path":"E:\\","name":"Disc Drive (E:)","label":"","kind":"cdrom","free":0,"total":0,"ready":false},)j"
            R"j({"path":"Z:\\","name":"Network Drive (Z:)","label":"","kind":"network","free":0,"total":0,"ready":false},)j"
            R"j({"path":"R:\\","name":"Local Disk (R:)","label":"","kind":"other","free":5,"total":5,"ready":true},)j"
            R"j({"path":"/media/u/Backup","name":"Backup (/media/u/Backup)","label":"Backup","kind":"removable","free":3,"total":4,"ready":true}])j");
}

TEST(DashboardDrives, TheRealMountTable) {
  Harness h;
  auto answer = outcome(h.call("list_drives"));
  ASSERT_TRUE(answer.starts_with("[")) << answer;
  // Free space moves while others write; the drives themselves do not.
  for (const auto& d : host::list_drives()) {
    // The compared piece stops after the name, so the free and total figures, which may differ
    // between the two listings, play no part.
    EXPECT_TRUE(dashboard_contains(answer, "{\"path\":\"" + d.root + "\",\"name\":\"" + host::drive_name(d) + "\",")) << d.root;
  }
  // This machine's root is among them, named after its place.
  EXPECT_TRUE(dashboard_contains(answer, "{\"path\":\"/\",\"name\":\"")) << answer;
  EXPECT_TRUE(dashboard_contains(answer, " (/)\",")) << answer;
}

}  // namespace
}  // namespace pellix::shell
