/*
 * Tests household profiles at two levels: functions on a bare ProfileState that take the time as
 * an argument, and operations on a started Host whose effects are read back from the files it
 * saves. Creating a profile or signing in yields a token tied to a device key, and later calls go
 * by that token until it expires, is replaced or is signed out. The last group restarts the host
 * on the same folder to check that the record of which device made a profile survives, and that
 * the limits on stored progress and stars count by it.
 */
#include "pellix/host/core/profiles.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host_support.h"
#include "pellix/host/core/drives.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/profile_makers.h"
#include "pellix/host/core/progress.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/core/stars.h"

using namespace pellix::host;
using namespace pellix::host::testing;

namespace {

// Fixed, so that lock ends and token expiries can be compared to the second.
constexpr std::int64_t now = 1'700'000'000;

// The state holds one profile with colour 3 and one token for device "dev", because creating a
// profile also signs its device in.
ProfileState with_profile(std::string_view pin = "1234") {
  ProfileState s;
  auto made = create_profile(s, "Anna", pin, 3, "dev", false, now);
  EXPECT_TRUE(made.has_value());
  return s;
}

}  // namespace

// The limit counts characters, not bytes: 32 characters of two bytes, 64 bytes in all, pass, while
// 33 of three bytes fail. Outer white space goes and inner runs shrink to one space, and this
// happens before the empty check, so a name of nothing but blanks, a non-ASCII one included, is
// refused as missing.
TEST(ProfileNames, CleaningTable) {
  struct Case {
    std::string in;
    // Empty in a row without an error means that acceptance alone is checked, not the cleaned
    // text.
    std::optional<std::string> out;
    const char* error;
  } cases[] = {
      {"  Anna   Lena  ", "Anna Lena", nullptr},
      {"\t \xe3\x80\x80", std::nullopt, "a profile needs a name"},
      {"", std::nullopt, "a profile needs a name"},
      {std::string(32, 'a'), std::string(32, 'a'), nullptr},
      {std::string(33, 'a'), std::nullopt, "that name is longer than 32 letters"},
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xc3\xa9"; return s; }(), std::nullopt, nullptr},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\xe6\x97\xa5"; return s; }(), std::nullopt,
       "that name is longer than 32 letters"},
  };
  for (const auto& c : cases) {
    auto r = check_profile_name(c.in);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(r.error().kind(), HostError::Kind::BadRequest);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      if (c.out) {
        EXPECT_EQ(*r, *c.out);
      }
    }
  }
}

TEST(ProfilePins, RuleTable) {
  // A PIN is text, not a number: leading zeros count, so "0012" has four digits.
  for (std::string ok : {"0000", "1234", "12345678", "0012"}) EXPECT_TRUE(check_pin(ok).has_value()) << ok;
  // The last entry is four characters of three bytes each, none of them an ASCII digit.
  for (std::string bad : {"123", "123456789", "12a4", "", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94"}) {
    auto r = check_pin(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "a PIN is 4 to 8 digits");
  }
}

TEST(ProfilePins, HashesAreArgon2idPhcStringsWithARandomSalt) {
  // The salt differs per call, so equal PINs give different strings. Stored hashes therefore
  // cannot be compared with each other; verify_pin has to take the salt from the stored string.
  auto a = hash_pin("1234");
  auto b = hash_pin("1234");
  ASSERT_TRUE(a && b);
  // The cost settings are part of the string, so changing them in hash_pin breaks this line.
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_pin(*a, "1234"));
  EXPECT_FALSE(verify_pin(*a, "1235"));
  // A stored string that does not parse counts as a wrong PIN rather than an error, and so does
  // one that names another Argon2 variant.
  EXPECT_FALSE(verify_pin("not a phc string", "1234"));
  EXPECT_FALSE(verify_pin("$argon2i$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA", "1234"));
}

TEST(Profiles, CreateRules) {
  ProfileState s = with_profile();
  ASSERT_EQ(s.profiles.size(), 1u);
  const auto& p = s.profiles[0];
  EXPECT_EQ(p.id.size(), 16u);
  EXPECT_EQ(p.color, 3);
  EXPECT_EQ(p.created_at, now);
  ASSERT_EQ(s.tokens.size(), 1u);
  EXPECT_EQ(s.tokens[0].device_key, "dev");

  // Names are compared without case, and the message repeats the name as it was asked for, not as
  // it is stored.
  auto dup = create_profile(s, "ANNA", "1234", 0, "dev", false, now);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), HostError::Kind::Exists);
  EXPECT_EQ(dup.error().text(), "there is already a profile called ANNA");

  // A colour out of range wraps into 0 to 7 instead of failing: 9 gives 1 and 255 gives 7.
  auto colour = create_profile(s, "Nine", "1234", 9, "dev", false, now);
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->profile.color, 1);
  EXPECT_EQ(create_profile(s, "Max", "1234", 255, "dev", false, now)->profile.color, 7);
}

TEST(Profiles, AFullHouseholdRefusesNewNamesButReportsDuplicatesFirst) {
  ProfileState s;
  // Profiles are put straight into the state, without a PIN, so filling the household costs no
  // hashing.
  for (int i = 0; i < 24; ++i) s.profiles.push_back({std::to_string(i), "P" + std::to_string(i), 0, std::nullopt, 0, 0});
  auto full = create_profile(s, "New", "1234", 0, "dev", false, now);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "a host keeps up to 24 profiles");
  // Both refusals apply here, as the household is full and P3 exists; the duplicate is the one
  // reported.
  auto dup = create_profile(s, "p3", "1234", 0, "dev", false, now);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "there is already a profile called p3");
}

TEST(Profiles, LockoutTimesAndTexts) {
  ProfileState s = with_profile();
  auto id = s.profiles[0].id;
  std::int64_t t = now;
  // Captures t by reference, so moving t below moves the time of the next attempt.
  auto wrong = [&] { return sign_in_profile(s, id, "9999", "dev", false, t); };
  for (int i = 0; i < 4; ++i) {
    auto r = wrong();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "that PIN is not right");
    EXPECT_EQ(r.error().kind(), HostError::Kind::Denied);
  }
  EXPECT_EQ(s.failures[id].locked_until, 0);
  EXPECT_FALSE(wrong().has_value());  // the fifth locks for 30 s
  EXPECT_EQ(s.failures[id].locked_until, t + 30);
  // Refused before the PIN matters: one second into a lock of 30 leaves 29.
  auto locked = sign_in_profile(s, id, "1234", "dev", false, t + 1);  // even the right PIN
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text(), "too many wrong PINs; try again in 29 seconds");
  // The lock ends at exactly locked_until: an attempt at that second is checked again, and a wrong
  // one counts as the sixth.
  t += 30;
  EXPECT_FALSE(wrong().has_value());  // the sixth: 60 s
  EXPECT_EQ(s.failures[id].locked_until, t + 60);
  // Each further wrong PIN doubles the lock until the cap: 480 would become 960 and is held at
  // 900. Each round starts at the end of the previous lock, since an attempt inside it would not
  // count.
  for (std::int64_t expect : {120, 240, 480, 900, 900}) {
    t = s.failures[id].locked_until;
    EXPECT_FALSE(wrong().has_value());
    EXPECT_EQ(s.failures[id].locked_until - t, expect);
  }
  t = s.failures[id].locked_until;
  ASSERT_TRUE(sign_in_profile(s, id, "1234", "dev", false, t).has_value());
  // A right PIN removes the whole record, so the next wrong one starts counting from the first
  // again.
  EXPECT_FALSE(s.failures.contains(id));
}

TEST(Profiles, LockTextTable) {
  // Under 60 the text is in seconds, from 60 on in minutes rounded up, so 61 gives 2 and nobody is
  // told to come back too early. There is no singular form.
  struct Case {
    std::int64_t left;
    const char* text;
  } cases[] = {{1, "1 seconds"}, {59, "59 seconds"}, {60, "1 minutes"}, {61, "2 minutes"}, {900, "15 minutes"}};
  for (const auto& c : cases) EXPECT_EQ(lock_wait_text(c.left), c.text);
}

// The id comes from the caller. If failures were recorded before the profile is looked up, these
// 100 made-up ids would leave 100 records behind.
TEST(Profiles, WrongPinsForUnknownIdsKeepNoRecord) {
  ProfileState s = with_profile();
  for (int i = 0; i < 100; ++i) {
    auto r = sign_in_profile(s, "id" + std::to_string(i), "1234", "dev", false, now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "that profile was not found");
  }
  EXPECT_TRUE(s.failures.empty());
}

TEST(Profiles, TokensLifeReuseSignOutAndReset) {
  ProfileState s;
  auto made = create_profile(s, "Anna", "1234", 0, "dev", true, now);
  ASSERT_TRUE(made);
  auto id = made->profile.id;
  // A remembered token lasts 15,552,000 seconds (180 days) from its last use, the final second
  // included. This use renews it, so the next limit is twice that span after now, and one second
  // more fails.
  EXPECT_TRUE(use_profile_token(s, made->token, now + 15'552'000));
  EXPECT_FALSE(use_profile_token(s, made->token, now + 2 * 15'552'000 + 1));
  EXPECT_EQ(s.tokens.size(), 1u);  // kept until the next start drops it

  // Without remembering, the span is one day (86,400 seconds), and use extends it in the same way.
  auto once = sign_in_profile(s, id, "1234", "tv", false, now);
  ASSERT_TRUE(once);
  EXPECT_TRUE(use_profile_token(s, once->token, now + 86'400));
  EXPECT_FALSE(use_profile_token(s, once->token, now + 2 * 86'400 + 1));

  // Signing in again on the same device replaces that device's token.
  auto again = sign_in_profile(s, id, "1234", "tv", false, now);
  ASSERT_TRUE(again);
  EXPECT_FALSE(use_profile_token(s, once->token, now));
  // One token for "dev" from the create and one for "tv"; the replaced one is gone.
  EXPECT_EQ(s.tokens.size(), 2u);

  EXPECT_FALSE(sign_out_profile(s, "not stored"));
  EXPECT_TRUE(sign_out_profile(s, again->token));

  // A reset signs the profile out everywhere: the token of "dev", the one left after the sign-out
  // above, goes together with the hash.
  EXPECT_TRUE(reset_profile_pin(s, id));
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_FALSE(s.profiles[0].pin_hash);
  // With no PIN stored, the next sign-in sets one. The PIN rule still applies, so "12" is refused
  // instead of becoming the new PIN.
  auto bad_new = sign_in_profile(s, id, "12", "tv", false, now);
  ASSERT_FALSE(bad_new.has_value());
  EXPECT_EQ(bad_new.error().text(), "a PIN is 4 to 8 digits");
  ASSERT_TRUE(sign_in_profile(s, id, "4321", "tv", false, now));  // sets the new PIN
  EXPECT_TRUE(verify_pin(*s.profiles[0].pin_hash, "4321"));

  // The last number is the last use. "a" is exactly one day old and stays; "b" is one second past
  // the day, and "c", a remembered token, one second past 180 days.
  std::vector<ProfileToken> tokens{{"a", "p", "k", false, 0, now - 86'400}, {"b", "p", "k", false, 0, now - 86'401},
                                   {"c", "p", "k", true, 0, now - 15'552'001}};
  prune_profile_tokens(tokens, now);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token_hash, "a");
}

TEST(Profiles, HostOperationsSaveAndSessionsNoticeTheirTokenGone) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  auto made = create_profile_and_save(s, "Anna", "1234", 2, false, "dev");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(parse_host_config(read_file(h.config_path()))->profiles.size(), 1u);
  // A session holds the hash of its token, which is how it can be matched with the stored tokens.
  std::optional<ProfileSession> session = ProfileSession{made->profile.id, hash_token(made->token)};
  EXPECT_TRUE(check_profile_session(s, session).has_value());

  // The same device signs in again, which replaces the token that the session above rests on.
  auto second = sign_in_profile_and_save(s, made->profile.id, "1234", false, "dev");
  ASSERT_TRUE(second);
  auto r = check_profile_session(s, session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "signed out of this profile");
  // The check empties the session it is given, so the refusal is reported once; an empty session
  // then passes, as the next check shows.
  EXPECT_FALSE(session);
  std::optional<ProfileSession> none;
  EXPECT_TRUE(check_profile_session(s, none).has_value());

  EXPECT_EQ(list_profiles(s).size(), 1u);
  // An unknown token or id is not an error: the call succeeds and the value inside is false.
  EXPECT_FALSE(*sign_out_profile_and_save(s, "nope"));
  EXPECT_TRUE(*reset_profile_pin_and_save(s, made->profile.id));
  EXPECT_FALSE(*reset_profile_pin_and_save(s, "nope"));
  EXPECT_FALSE(parse_host_config(read_file(h.config_path()))->profiles[0].pin_hash);
}

TEST(Profiles, RemovingAProfileTakesItsProgressAndStars) {
  Host h;
  auto vault = h.dir.path / "Vault";
  std::filesystem::create_directories(vault);
  auto config = fresh_config();
  config.vault_path = vault;
  h.start(config);
  auto& s = *h.state;
  auto anna = create_profile_and_save(s, "Anna", "1234", 0, false, "dev");
  auto bob = create_profile_and_save(s, "Bob", "1234", 0, false, "dev");
  ASSERT_TRUE(anna && bob);
  exchange_stars(s, anna->profile.id, std::vector<Star>{{"a", "A", "film"}});
  // Progress is kept under "profile:" plus the id, stars under the bare id; removal has to use the
  // right key for each.
  record_progress(s, Watched{"v.mkv", 0.5, 10, 20, 0}, std::nullopt, "profile:" + anna->profile.id);

  EXPECT_TRUE(*remove_profile(s, anna->profile.id));
  EXPECT_FALSE(s.profiles.progress.lock()->store.devices.contains("profile:" + anna->profile.id));
  EXPECT_FALSE(s.profiles.stars.lock()->store.contains(anna->profile.id));
  auto stars = parse_stars(read_file(*s.profiles.stars.copy().file));
  ASSERT_TRUE(stars);
  EXPECT_TRUE(stars->empty());
  EXPECT_FALSE(*remove_profile(s, anna->profile.id));

  // A profile with neither writes neither store.
  std::filesystem::remove(*s.profiles.stars.copy().file);
  // The stars file was deleted just before, so a needless write would show as the file being back.
  EXPECT_TRUE(*remove_profile(s, bob->profile.id));
  EXPECT_FALSE(std::filesystem::exists(*s.profiles.stars.copy().file));
}

TEST(Profiles, SummariesNameTheSignedInDevicesNewestFirst) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  // The first token below names its device by the registry entry's first field, the second by the
  // 16-character one. A device has to be found by either, or the TV would be listed as no longer
  // paired.
  s.devices.registry.lock()->devices = {{"h1", "Phone", 0, 0, true, "", false}, {"h2", "TV", 0, 0, true, "0123456789abcdef", false}};
  {
    // The lock is held for this block alone and released before profile_summaries reads the same
    // accounts.
    auto p = s.profiles.accounts.lock();
    p->profiles = {{"p1", "Anna", 1, std::string("$argon2id$x"), 10, 20}};
    p->tokens = {{"t1", "p1", "h1", true, 0, 100}, {"t2", "p1", "0123456789abcdef", false, 0, 300},
                 {"t3", "p1", "gone", false, 0, 100}};
  }
  auto summaries = profile_summaries(s);
  ASSERT_EQ(summaries.size(), 1u);
  const auto& sum = summaries[0];
  EXPECT_TRUE(sum.hasPin);
  EXPECT_EQ(sum.createdAt, 10);
  ASSERT_EQ(sum.devices.size(), 3u);
  // 300 comes first; the two at 100 keep the order of their tokens. A token whose device is not in
  // the registry is still listed, under a fixed text.
  EXPECT_EQ(sum.devices[0], (ProfileDevice{"TV", false, 300}));
  EXPECT_EQ(sum.devices[1], (ProfileDevice{"Phone", true, 100}));
  EXPECT_EQ(sum.devices[2], (ProfileDevice{"A device no longer paired", false, 100}));
}

TEST(Profiles, UseSavesTheLastUseAtMostHourly) {
  Host h;
  h.start(fresh_config());
  auto& s = *h.state;
  auto made = create_profile_and_save(s, "Anna", "1234", 0, true, "dev");
  ASSERT_TRUE(made);
  auto stored = [&] { return parse_host_config(read_file(h.config_path()))->profile_tokens.at(0).last_used; };
  auto first = stored();
  // Ten minutes after the stored use the token still works, but the file is left alone.
  h.clock.unix_seconds += 600;
  EXPECT_TRUE(use_profile(s, made->token));
  EXPECT_EQ(stored(), first);
  // 600 + 3000 makes 3600 since the saved time. The hour runs from the last saved use, not from
  // the last use, or steady use would put off the save for good.
  h.clock.unix_seconds += 3000;
  EXPECT_TRUE(use_profile(s, made->token));
  EXPECT_EQ(stored(), first + 3600);
}

namespace {

// Which device made each profile, as a restart finds it.
struct MakersHost : Host {
  // dir belongs to the base Host, which is built before this member.
  std::filesystem::path vault = dir.path / "Vault";
  MakersHost() {
    std::filesystem::create_directories(vault);
    auto config = fresh_config();
    config.vault_path = vault;
    start(config);
  }
  // The host as the next start of the program finds it.
  void restart() {
    // The config is read back from disk, so nothing that was not saved survives. A failed ASSERT
    // leaves this function only; the calling test goes on.
    auto config = load_config(config_path(), "Host");
    ASSERT_TRUE(config) << config.error().text();
    auto started = start_host(std::move(*config), config_path(), options());
    ASSERT_TRUE(started) << started.error().text();
    // The old state ends here. References into it taken before a restart are dangling afterwards,
    // so tests must fetch *state again.
    state = std::move(*started);
  }
  std::filesystem::path makers_file() const { return profile_makers_path(config_path().parent_path()); }
  StoredMakers stored_makers() const { return pellix::json::read<StoredMakers>(read_file(makers_file())).value(); }
  // Returns a copy; the lock lasts until the end of this statement.
  ProfileMakers makers() { return state->profiles.accounts.lock()->makers; }
};

SignedIn made_by(HostState& state, std::string name, std::string device) {
  auto signed_in = create_profile_and_save(state, name, "1234", 0, false, device);
  EXPECT_TRUE(signed_in) << signed_in.error().text();
  return *signed_in;
}

// The number stands before the padding, so paths of one owner differ at any length that leaves
// room for it. With "home" and 3 the head is "home/0003/", 10 bytes; a smaller size would cut into
// it.
std::string path_of(std::string_view who, int i, std::size_t bytes) {
  auto path = fmt::format("{}/{:04}/", who, i);
  path.resize(bytes, 'x');
  return path;
}

}  // namespace

// A guest device makes two profiles and signs both out before the program ends; a home device keeps
// positions of its own and stars in a profile of its own. After the restart the guest's profiles, each
// holding less than home, take both stores past their bound: the guest, with its two profiles, gives
// way, and home keeps every position and every star. Known only from the sign-ins, the guest's profiles
// counted as two parties and home was cut.
TEST(ProfileMakers, WhoMadeAProfileOutlivesItsSignInsAndARestart) {
  MakersHost h;
  const auto home = made_by(*h.state, "Home", "home-device");
  const auto first = made_by(*h.state, "Guest one", "guest-device");
  const auto second = made_by(*h.state, "Guest two", "guest-device");
  // After this no token links the guest device to its two profiles, so the makers file is the one
  // place that still does.
  for (const auto* guest : {&first, &second}) ASSERT_TRUE(*sign_out_profile_and_save(*h.state, guest->token));

  // The watch progress as the last run left it: home and the two profiles, just within the bound.
  Progress left;
  // Hides the constant above. Times rise as positions are added, so home's are the oldest of all
  // and would go first if the store were cut by age alone.
  std::int64_t now = 1000;
  for (int i = 0; i < 900; ++i) {
    auto path = path_of("home", i, 1000);
    left.devices["home-device"][path] = {path, 0.5, 10, 600, now++};
  }
  for (const auto* guest : {&first, &second})
    for (int i = 0; left.devices["profile:" + guest->profile.id].size() < 500; ++i) {
      auto path = path_of(guest->profile.id, i, 1000);
      left.devices["profile:" + guest->profile.id][path] = {path, 0.5, 10, 600, now++};
    }
  // Filled up to a few KiB short of the bound, a few hundred bytes at a time.
  int filler = 0;
  // A filler position takes less than 600 bytes as written, its 200-byte path appearing twice, so
  // dividing the gap by 600 stops short of the target and the next pass measures again. At least
  // one is added per pass, or the loop would stall once the gap is below 600.
  for (auto size = pellix::json::write(left).size(); size < progress_store_bytes - 6000; size = pellix::json::write(left).size())
    for (auto more = std::max<std::size_t>(1, (progress_store_bytes - 6000 - size) / 600); more > 0; --more, ++filler) {
      // Numbers from 10,000 on stay clear of the paths already given to this profile, which would
      // otherwise be replaced instead of added.
      auto path = path_of(first.profile.id, 10'000 + filler, 200);
      left.devices["profile:" + first.profile.id][path] = {path, 0.5, 10, 600, now++};
    }
  const auto& home_positions = left.devices.at("home-device");
  for (const auto* guest : {&first, &second})
    ASSERT_GT(pellix::json::write(home_positions).size(), pellix::json::write(left.devices.at("profile:" + guest->profile.id)).size());
  // Goes to the file behind the running host's back: its own store knows nothing of this, so the
  // restart has to come before anything else saves progress.
  write_file(*h.state->profiles.progress.copy().file, pellix::json::write(left));

  h.restart();
  auto& s = *h.state;
  h.clock.unix_seconds += 10;
  // The store was left just under its bound; this one report, with the longest path allowed, takes
  // it over.
  record_progress(s, Watched{path_of("guest", 0, max_share_path_bytes), 0.5, 10, 600, 0}, std::nullopt,
                  "profile:" + second.profile.id);
  // A copy taken under the lock, so the checks below do not hold it.
  const auto positions = s.profiles.progress.lock()->store;
  // The report came in through the second profile, yet the first gives way: with the filler it
  // holds the most of the guest's party.
  EXPECT_LT(positions.devices.at("profile:" + first.profile.id).size(), left.devices.at("profile:" + first.profile.id).size())
      << "the guest gave way";
  EXPECT_EQ(positions.devices.at("home-device").size(), home_positions.size());
  EXPECT_TRUE(positions.devices.at("home-device") == home_positions);

  auto stars_of = [](std::string_view who, int count) {
    std::vector<Star> stars;
    for (int i = 0; i < count; ++i) stars.push_back({path_of(who, i, 1000), "n", "film"});
    return stars;
  };
  // The same shape with stars: home's 1800 are more than either guest profile's 1250 but fewer
  // than their 2500 together. Counted one by one, home would be cut first.
  const auto home_stars = stars_of("home", 1800);
  ASSERT_TRUE(exchange_stars(s, home.profile.id, home_stars) == home_stars);
  exchange_stars(s, first.profile.id, stars_of("one", 1250));
  const auto guest_kept = exchange_stars(s, second.profile.id, stars_of("two", 1250));
  // Passing nullopt reads a profile's stars without replacing them. The sum is compared because
  // either guest profile may be the one that was cut.
  EXPECT_LT(guest_kept.size() + exchange_stars(s, first.profile.id, std::nullopt).size(), 2500u) << "the guest gave way";
  const auto home_kept = exchange_stars(s, home.profile.id, std::nullopt);
  EXPECT_EQ(home_kept.size(), home_stars.size());
  EXPECT_TRUE(home_kept == home_stars);
}

// Made, kept on disk at once; removed, dropped from it; a restart knows only the profile still there.
TEST(ProfileMakers, TheMakerIsKeptWithTheProfileAndDroppedWithIt) {
  MakersHost h;
  const auto anna = made_by(*h.state, "Anna", "tablet");
  const auto bob = made_by(*h.state, "Bob", "0123456789abcdef");
  EXPECT_EQ(h.stored_makers().makers,
            (std::map<std::string, std::string>{{anna.profile.id, "tablet"}, {bob.profile.id, "0123456789abcdef"}}));
  EXPECT_TRUE(*remove_profile(*h.state, anna.profile.id));
  EXPECT_EQ(h.stored_makers().makers, (std::map<std::string, std::string>{{bob.profile.id, "0123456789abcdef"}}));
  // Bob's sign-in goes too: the file alone says who made him.
  ASSERT_TRUE(*sign_out_profile_and_save(*h.state, bob.token));
  h.restart();
  EXPECT_EQ(h.makers(), (ProfileMakers{{bob.profile.id, "0123456789abcdef"}}));
}

// A host from before the file knows a maker only from the create's sign-in: its first start writes what
// it knows, so a sign-out after it loses nothing; a profile the file names that "host.json" no longer
// holds is left out.
TEST(ProfileMakers, AHostFromBeforeTheFileKeepsWhatItsSignInsTell) {
  MakersHost h;
  const auto anna = made_by(*h.state, "Anna", "tablet");
  // Deleting the file puts the folder in the state of such an older host; the sign-in from the
  // create is still held.
  std::filesystem::remove(h.makers_file());
  h.restart();
  EXPECT_EQ(h.stored_makers().makers, (std::map<std::string, std::string>{{anna.profile.id, "tablet"}}));

  ASSERT_TRUE(*sign_out_profile_and_save(*h.state, anna.token));
  // With the sign-in gone, the file alone can name the tablet. The second id belongs to no profile
  // in the config, and it has to vanish from memory and from the rewritten file alike.
  write_file(h.makers_file(), fmt::format(R"({{"makers":{{"{}":"tablet","00000000deadbeef":"tablet"}}}})", anna.profile.id));
  h.restart();
  EXPECT_EQ(h.makers(), (ProfileMakers{{anna.profile.id, "tablet"}}));
  EXPECT_EQ(h.stored_makers().makers, (std::map<std::string, std::string>{{anna.profile.id, "tablet"}}));
}

// A file that does not parse, or is larger than any the host writes, is said in the log with why; the
// start takes the makers from the sign-ins still held and writes the file afresh.
TEST(ProfileMakers, ADamagedFileIsLoggedAndWrittenAfresh) {
  const struct {
    std::string text;
    // The reason as it must appear in the log. The first text breaks off after 15 characters,
    // hence column 15; the second is valid JSON padded with spaces, so its size alone is what
    // refuses it.
    std::string why;
  } cases[] = {
      {R"({"makers":{"a":)", "EOF while parsing a value at line 1 column 15"},
      {R"({"makers":{}})" + std::string(profile_makers_file_bytes, ' '), fmt::format("it is larger than {} bytes", profile_makers_file_bytes)},
  };
  for (const auto& c : cases) {
    MakersHost h;
    // Left signed in on purpose: the token is what the restart recovers the maker from.
    const auto anna = made_by(*h.state, "Anna", "tablet");
    write_file(h.makers_file(), c.text);
    // Cleared last, so that the count covers the restart alone.
    clear_log();
    h.restart();
    EXPECT_EQ(count_lines("warning", fmt::format("{} could not be read ({}); which device made each profile is taken from "
                                                 "the sign-ins still held",
                                                 display_path(h.makers_file()), c.why)),
              1u)
        << c.why;
    EXPECT_EQ(h.makers(), (ProfileMakers{{anna.profile.id, "tablet"}}));
    EXPECT_EQ(h.stored_makers().makers, (std::map<std::string, std::string>{{anna.profile.id, "tablet"}}));
  }
}
